#include "platform/process_signals.h"

namespace kx71::platform {

// Windows raises no signal for a write to a closed connection: the send
// fails with WSAECONNRESET or WSAECONNABORTED.
void ignore_broken_pipe_signal() noexcept {}

}  // namespace kx71::platform
