// Process-wide signal set-up for programs that write to sockets.
#pragma once

namespace kx71::platform {

// A peer that vanishes must never end the process: on POSIX, writing to a
// closed connection raises SIGPIPE, which this ignores (the write then fails
// with EPIPE). Windows has no such signal; nothing to do there. Call once,
// early in main().
void ignore_broken_pipe_signal() noexcept;

}  // namespace kx71::platform
