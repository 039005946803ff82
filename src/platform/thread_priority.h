// Scheduling priority of the calling thread.
#pragma once

namespace kx71::platform {

// The calling thread yields the processors to the process's other threads
// when they are busy (POSIX: nice 10 for this thread on Linux; Windows: below
// normal). Best effort: a refusal leaves the priority as it was.
void lower_this_thread_priority() noexcept;

}  // namespace kx71::platform
