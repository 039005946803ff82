/*
 * Converts with the reentrant localtime_r; a failed conversion yields a zeroed tm.
 */
#include "platform/local_time.h"

namespace kx71::platform {

std::tm local_time(std::time_t t) noexcept {
  std::tm local{};
  if (!::localtime_r(&t, &local)) return std::tm{};
  return local;
}

}  // namespace kx71::platform
