#include "platform/process_signals.h"

#include <windows.h>

#include <string>
#include <system_error>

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

// The StopRequests alive: its event, what asked first, and the event its
// destructor sets, which a console close waits for (Windows ends the process
// when the handler of a close returns).
std::atomic<HANDLE> g_stop_event{nullptr};
std::atomic<HANDLE> g_stop_done{nullptr};
std::atomic<long> g_stop_kind{-1};  // the event, -1 before one (CTRL_C_EVENT is 0)
std::atomic<bool> g_stop_requested{false};
// How long a console close waits for the orderly stop: Windows allows some
// five seconds before it ends the process anyway.
constexpr DWORD kCloseWaitMs = 4500;

BOOL WINAPI on_stop_request(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  const HANDLE stop_event = g_stop_event.load();
  // A second request goes on to the next handler, which ends the program.
  if (stop_event == nullptr || g_stop_requested.exchange(true)) return FALSE;
  g_stop_kind.store(static_cast<long>(event));
  ::SetEvent(stop_event);
  if (event == CTRL_CLOSE_EVENT) {
    if (const HANDLE done = g_stop_done.load()) ::WaitForSingleObject(done, kCloseWaitMs);
  }
  return TRUE;
}

const char* stop_name(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return "Ctrl-C";
    case CTRL_BREAK_EVENT: return "Ctrl-Break";
    case CTRL_CLOSE_EVENT: return "the console's close";
    default: return "a stop request";
  }
}

}  // namespace

struct StopRequests::Channel {
  HANDLE wake = nullptr;  // manual reset: a request or cancel()
  HANDLE done = nullptr;  // set when this ends, for a console close
  std::atomic<bool> cancelled{false};
  bool handed_out = false;  // wait() returned the request
};

StopRequests::StopRequests() : channel_(std::make_unique<Channel>()) {
  channel_->wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  channel_->done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (channel_->wake == nullptr || channel_->done == nullptr) {
    const DWORD error = ::GetLastError();
    if (channel_->wake) ::CloseHandle(channel_->wake);
    if (channel_->done) ::CloseHandle(channel_->done);
    throw std::system_error(static_cast<int>(error), std::system_category(), "cannot make the stop request event");
  }
  g_stop_requested.store(false);
  g_stop_kind.store(-1);
  g_stop_event.store(channel_->wake);
  g_stop_done.store(channel_->done);
  ::SetConsoleCtrlHandler(on_stop_request, TRUE);
}

StopRequests::~StopRequests() {
  ::SetEvent(channel_->done);
  ::SetConsoleCtrlHandler(on_stop_request, FALSE);
  g_stop_event.store(nullptr);
  g_stop_done.store(nullptr);
  // A close handler may still wait on `done`: the handle stays open (the
  // process ends soon after a stop anyway).
  ::CloseHandle(channel_->wake);
}

std::string StopRequests::wait() {
  for (;;) {
    if (channel_->cancelled.load()) return "";
    if (const long kind = g_stop_kind.load(); kind >= 0 && !channel_->handed_out) {
      channel_->handed_out = true;
      ::ResetEvent(channel_->wake);  // a later wait() sleeps until cancel()
      return stop_name(static_cast<DWORD>(kind));
    }
    ::WaitForSingleObject(channel_->wake, INFINITE);
  }
}

void StopRequests::cancel() {
  channel_->cancelled.store(true);
  ::SetEvent(channel_->wake);
}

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
