// The process's environment variables.
//
// On Windows the process environment is the operating system's block, which
// a host changes at run time (Python's os.environ does, through the
// Universal C runtime). Our code links the older msvcrt, whose getenv()
// reads its own copy taken when it started and never sees those changes;
// this reads the block itself. On POSIX it is getenv().
#pragma once

#include <optional>
#include <string>

namespace kx71::platform {

// The value of the variable `name` (UTF-8), or std::nullopt when it is not
// set. An empty value is returned as the empty string.
std::optional<std::string> environment_variable(const char* name);

}  // namespace kx71::platform
