/*
 * Converts with localtime_s, whose nonzero error result yields a zeroed tm.
 */
#include "platform/local_time.h"

#include <time.h>

namespace kx71::platform {

std::tm local_time(std::time_t t) noexcept {
  std::tm local{};
  if (::localtime_s(&local, &t) != 0) return std::tm{};
  return local;
}

}  // namespace kx71::platform
