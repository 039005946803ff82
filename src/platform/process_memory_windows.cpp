/*
 * Reports the process's resident memory on Windows as its working set size, or nothing when the
 * query fails.
 */
#include "platform/process_memory.h"

#include <windows.h>
#include <psapi.h>

namespace kx71::platform {

std::optional<std::uint64_t> resident_memory_bytes() noexcept {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
  return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

}  // namespace kx71::platform
