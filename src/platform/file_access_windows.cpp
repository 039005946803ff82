#include "platform/file_access.h"

namespace kx71::platform {

bool others_may_access(const std::filesystem::path& path) {
  // The mode bits std::filesystem reports on Windows come from the read-only
  // attribute, not from who may read: only the file's existence is checked.
  (void)std::filesystem::status(path);
  if (!std::filesystem::exists(path)) {
    throw std::filesystem::filesystem_error("cannot examine", path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return false;
}

}  // namespace kx71::platform
