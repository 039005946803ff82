// What the process holds in memory, for the cell's metrics.
#pragma once

#include <cstdint>
#include <optional>

namespace kx71::platform {

// The process's resident memory in bytes (POSIX: the resident set, Windows:
// the working set); nullopt where the system does not say. Never throws;
// any thread.
std::optional<std::uint64_t> resident_memory_bytes() noexcept;

}  // namespace kx71::platform
