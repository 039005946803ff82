#include "platform/process_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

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

// The StopRequests alive: its pipe's write end, the signal that asked first,
// and what SIGTERM and SIGINT did before. Plain atomics: the handler reads and
// writes them.
std::atomic<int> g_stop_pipe{-1};
std::atomic<int> g_stop_signal{0};
constexpr int kStopSignals[] = {SIGTERM, SIGINT};
struct sigaction g_previous_stop[2] {};

extern "C" void on_stop_signal(int signal_number) {
  const int saved_errno = errno;  // the interrupted code may be about to read it
  int none = 0;
  if (g_stop_signal.compare_exchange_strong(none, signal_number)) {
    // The next one, of either kind, ends the process the usual way.
    for (const int s : kStopSignals) ::signal(s, SIG_DFL);
    const char byte = 's';
    // The pipe is non-blocking: a full one already wakes the waiter.
    [[maybe_unused]] const ssize_t n = ::write(g_stop_pipe.load(), &byte, 1);
  }
  errno = saved_errno;
}

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "a signal";
  }
}

}  // namespace

// Two ways a stop request reaches wait(). Threads started after the
// constructor (every server thread, when it is made first) inherit a mask
// that blocks SIGTERM and SIGINT, so the signals stay pending and wait()
// reads them from a signalfd: no handler interrupts a thread. A thread that
// was already running takes a signal through on_stop_signal, which writes
// to the pipe. The blocked form matters beyond tidiness: a handler cannot
// run while its thread sits in a restarted accept() under some runtimes
// (ThreadSanitizer defers it until the call returns, which may be never).
struct StopRequests::Channel {
  int read_end = -1;
  int write_end = -1;
  int signal_fd = -1;
  sigset_t stop_signals{};
  sigset_t previous_mask{};
  std::atomic<bool> cancelled{false};
  bool handed_out = false;  // wait() returned the request
};

StopRequests::StopRequests() : channel_(std::make_unique<Channel>()) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make the stop request pipe");
  }
  channel_->read_end = ends[0];
  channel_->write_end = ends[1];
  sigemptyset(&channel_->stop_signals);
  for (const int s : kStopSignals) sigaddset(&channel_->stop_signals, s);
  channel_->signal_fd = ::signalfd(-1, &channel_->stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (channel_->signal_fd < 0) {
    const int error = errno;
    ::close(channel_->read_end);
    ::close(channel_->write_end);
    throw std::system_error(error, std::generic_category(), "cannot make the stop request signalfd");
  }
  g_stop_signal.store(0);
  g_stop_pipe.store(channel_->write_end);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Blocking calls cut short by the signal retry on their own (socket.cpp).
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) sigaction(kStopSignals[i], &action, &g_previous_stop[i]);
  pthread_sigmask(SIG_BLOCK, &channel_->stop_signals, &channel_->previous_mask);
}

StopRequests::~StopRequests() {
  for (int i = 0; i < 2; ++i) sigaction(kStopSignals[i], &g_previous_stop[i], nullptr);
  pthread_sigmask(SIG_SETMASK, &channel_->previous_mask, nullptr);
  g_stop_pipe.store(-1);
  ::close(channel_->signal_fd);
  ::close(channel_->read_end);
  ::close(channel_->write_end);
}

std::string StopRequests::wait() {
  for (;;) {
    if (channel_->cancelled.load()) return "";
    signalfd_siginfo info{};
    if (::read(channel_->signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      on_stop_signal(static_cast<int>(info.ssi_signo));
    }
    const int s = g_stop_signal.load();
    if (s != 0 && !channel_->handed_out) {
      // The next request ends the process the usual way: its default action
      // is back (on_stop_signal), and this thread takes it while it waits
      // here again.
      pthread_sigmask(SIG_UNBLOCK, &channel_->stop_signals, nullptr);
      channel_->handed_out = true;
      return signal_name(s);
    }
    // Both ends are non-blocking: wait for either to become readable.
    pollfd readable[2] = {{.fd = channel_->read_end, .events = POLLIN, .revents = 0},
                          {.fd = channel_->signal_fd, .events = POLLIN, .revents = 0}};
    if (::poll(readable, 2, -1) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waiting for a stop request");
    }
    char drained[16];
    while (::read(channel_->read_end, drained, sizeof drained) > 0) {
    }
  }
}

void StopRequests::cancel() {
  channel_->cancelled.store(true);
  const char byte = 'c';
  [[maybe_unused]] const ssize_t n = ::write(channel_->write_end, &byte, 1);
}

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
