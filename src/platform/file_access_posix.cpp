/*
 * Reads a file's mode with stat and reports whether any group or other permission bit is set.
 */
#include "platform/file_access.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace kx71::platform {

bool others_may_access(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::filesystem::filesystem_error("cannot examine", path, std::error_code(errno, std::generic_category()));
  }
  // Owner bits don't count: 0600 gives false, 0640 true.
  return (st.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

}  // namespace kx71::platform
