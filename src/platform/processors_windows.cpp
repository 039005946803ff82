#include "platform/processors.h"

#include <windows.h>

#include <algorithm>
#include <bit>
#include <thread>

namespace kx71::platform {

// The process's affinity covers its processor group (up to 64 logical
// processors), which is where its threads run unless moved on purpose.
int available_processors() noexcept {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0)
    return std::max(1, std::popcount(static_cast<unsigned long long>(process_mask)));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace kx71::platform
