#include "platform/process_signals.h"

#include <csignal>

namespace kx71::platform {

void ignore_broken_pipe_signal() noexcept { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kx71::platform
