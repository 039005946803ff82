#include "platform/process_signals.h"

#include <windows.h>

namespace kx71::platform {
namespace {

// The CtrlCStop alive; the console's handler thread reads it.
std::atomic<std::atomic<bool>*> g_ctrl_c_stop{nullptr};
std::atomic<bool> g_stop_asked{false};

BOOL WINAPI on_console_control(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  std::atomic<bool>* stop = g_ctrl_c_stop.load();
  // A second Ctrl-C goes on to the next handler, which ends the program.
  if (stop == nullptr || g_stop_asked.exchange(true)) return FALSE;
  stop->store(true);
  return TRUE;
}

}  // namespace

// Windows raises no signal for a write to a closed connection: the send
// fails with WSAECONNRESET or WSAECONNABORTED.
void ignore_broken_pipe_signal() noexcept {}

CtrlCStop::CtrlCStop(std::atomic<bool>& stop) {
  stop.store(false);
  g_stop_asked.store(false);
  g_ctrl_c_stop.store(&stop);
  ::SetConsoleCtrlHandler(on_console_control, TRUE);
}

CtrlCStop::~CtrlCStop() {
  ::SetConsoleCtrlHandler(on_console_control, FALSE);
  g_ctrl_c_stop.store(nullptr);
}

}  // namespace kx71::platform
