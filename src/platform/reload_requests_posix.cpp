#include "platform/reload_requests.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

namespace kx71::platform {
namespace {

// The ReloadRequests alive: its pipe's write end, and whether SIGHUP came
// since the last wait() returned. Plain atomics: the handler uses them.
std::atomic<int> g_reload_pipe{-1};
std::atomic<bool> g_hangup{false};
struct sigaction g_previous_hangup {};

extern "C" void on_hangup(int) {
  const int saved_errno = errno;  // the interrupted code may be about to read it
  g_hangup.store(true);
  const char byte = 'h';
  // The pipe is non-blocking: a full one already wakes the waiter.
  [[maybe_unused]] const ssize_t n = ::write(g_reload_pipe.load(), &byte, 1);
  errno = saved_errno;
}

}  // namespace

// As with the stop requests (process_signals_posix.cpp): the constructing
// thread and every thread it starts later block SIGHUP, which wait() then
// reads from a signalfd; a thread that ran before takes it through
// on_hangup.
struct ReloadRequests::Channel {
  int read_end = -1;
  int write_end = -1;
  int signal_fd = -1;
  sigset_t hangup{};
  sigset_t previous_mask{};
  std::atomic<bool> cancelled{false};
  std::mutex requested_lock;  // guards requested_by
  std::string requested_by;   // a request() not yet returned by wait()
};

ReloadRequests::ReloadRequests() : channel_(std::make_unique<Channel>()) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot make the reload request pipe");
  }
  channel_->read_end = ends[0];
  channel_->write_end = ends[1];
  sigemptyset(&channel_->hangup);
  sigaddset(&channel_->hangup, SIGHUP);
  channel_->signal_fd = ::signalfd(-1, &channel_->hangup, SFD_CLOEXEC | SFD_NONBLOCK);
  if (channel_->signal_fd < 0) {
    const int error = errno;
    ::close(channel_->read_end);
    ::close(channel_->write_end);
    throw std::system_error(error, std::generic_category(), "cannot make the reload request signalfd");
  }
  g_hangup.store(false);
  g_reload_pipe.store(channel_->write_end);
  struct sigaction action {};
  action.sa_handler = on_hangup;
  sigemptyset(&action.sa_mask);
  // Blocking calls cut short by the signal retry on their own (socket.cpp).
  action.sa_flags = SA_RESTART;
  sigaction(SIGHUP, &action, &g_previous_hangup);
  pthread_sigmask(SIG_BLOCK, &channel_->hangup, &channel_->previous_mask);
}

ReloadRequests::~ReloadRequests() {
  sigaction(SIGHUP, &g_previous_hangup, nullptr);
  pthread_sigmask(SIG_SETMASK, &channel_->previous_mask, nullptr);
  g_reload_pipe.store(-1);
  ::close(channel_->signal_fd);
  ::close(channel_->read_end);
  ::close(channel_->write_end);
}

std::string ReloadRequests::wait() {
  for (;;) {
    if (channel_->cancelled.load()) return "";
    signalfd_siginfo info{};
    while (::read(channel_->signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      g_hangup.store(true);
    }
    // Cleared before the reload runs: a signal during it asks for one more.
    if (g_hangup.exchange(false)) return "SIGHUP";
    {
      std::lock_guard lock(channel_->requested_lock);
      if (!channel_->requested_by.empty()) return std::exchange(channel_->requested_by, std::string());
    }
    pollfd readable[2] = {{.fd = channel_->read_end, .events = POLLIN, .revents = 0},
                          {.fd = channel_->signal_fd, .events = POLLIN, .revents = 0}};
    if (::poll(readable, 2, -1) < 0 && errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "waiting for a reload request");
    }
    char drained[16];
    while (::read(channel_->read_end, drained, sizeof drained) > 0) {
    }
  }
}

void ReloadRequests::request(const std::string& by) {
  {
    std::lock_guard lock(channel_->requested_lock);
    channel_->requested_by = by.empty() ? "request" : by;
  }
  const char byte = 'r';
  [[maybe_unused]] const ssize_t n = ::write(channel_->write_end, &byte, 1);
}

void ReloadRequests::cancel() {
  channel_->cancelled.store(true);
  const char byte = 'c';
  [[maybe_unused]] const ssize_t n = ::write(channel_->write_end, &byte, 1);
}

bool reload_signal_supported() noexcept { return true; }

}  // namespace kx71::platform
