#include "platform/process_signals.h"

#include <signal.h>

#include <csignal>

namespace kx71::platform {
namespace {

// The CtrlCStop alive, and what SIGINT did before it.
std::atomic<std::atomic<bool>*> g_ctrl_c_stop{nullptr};
struct sigaction g_previous_interrupt {};

extern "C" void on_interrupt(int) {
  if (std::atomic<bool>* stop = g_ctrl_c_stop.load()) stop->store(true);
  // A second Ctrl-C ends the program the usual way.
  signal(SIGINT, SIG_DFL);
}

}  // namespace

void ignore_broken_pipe_signal() noexcept { std::signal(SIGPIPE, SIG_IGN); }

CtrlCStop::CtrlCStop(std::atomic<bool>& stop) {
  stop.store(false);
  g_ctrl_c_stop.store(&stop);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, &g_previous_interrupt);
}

CtrlCStop::~CtrlCStop() {
  sigaction(SIGINT, &g_previous_interrupt, nullptr);
  g_ctrl_c_stop.store(nullptr);
}

}  // namespace kx71::platform
