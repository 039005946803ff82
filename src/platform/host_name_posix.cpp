/*
 * Host name from gethostname, or empty when the call fails.
 */
#include "platform/host_name.h"

#include <unistd.h>

namespace kx71::platform {

std::string host_name() {
  char name[256] = {};
  // Passing one less keeps the last zeroed byte as a terminator.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace kx71::platform
