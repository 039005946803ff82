#include "platform/process_memory.h"

#include <unistd.h>

#include <cstdio>

namespace kx71::platform {

std::optional<std::uint64_t> resident_memory_bytes() noexcept {
  // The second field of statm is the resident set in pages; reading it costs
  // no parse of the longer status file.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (read != 2 || page <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(page);
}

}  // namespace kx71::platform
