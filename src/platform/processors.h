// How many logical processors this process may run on.
#pragma once

namespace kx71::platform {

// The processors in the calling thread's CPU affinity (so a `taskset` or
// `start /affinity` limit counts), at least 1. Falls back to the machine's
// logical processor count when the affinity cannot be read.
int available_processors() noexcept;

}  // namespace kx71::platform
