// Who besides the owner may use a file.
#pragma once

#include <filesystem>

namespace kx71::platform {

// True when users other than the file's owner may read or change it (POSIX:
// any group or other permission bit). Windows guards files by access lists,
// which a user's own folders keep private by default; there this answers
// false. Throws std::filesystem::filesystem_error when the file cannot be
// examined.
bool others_may_access(const std::filesystem::path& path);

}  // namespace kx71::platform
