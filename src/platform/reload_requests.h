// Requests to reload a running server's models, matrix and configuration
// file without a restart: POSIX SIGHUP (systemd's `ExecReload=/bin/kill -HUP
// $MAINPID`); on Windows, whatever the service code hands to request() (its
// PARAMCHANGE control, `kx71.exe service reload`).
#pragma once

#include <memory>
#include <string>

namespace kx71::platform {

// While this lives, a reload request does not end the process (SIGHUP's
// default) but is handed to wait(), for the reload to run on an ordinary
// thread: the handler only wakes that thread, nothing but async-signal-safe
// work happens there. Requests that come while no one waits, or while a
// reload runs, are folded into one: the next wait() returns once for all of
// them. The previous handling comes back when it ends. One at a time per
// process; construct and destroy on the same thread.
class ReloadRequests {
 public:
  // Throws std::system_error when the wake-up channel cannot be had.
  ReloadRequests();
  ~ReloadRequests();
  ReloadRequests(const ReloadRequests&) = delete;
  ReloadRequests& operator=(const ReloadRequests&) = delete;

  // Blocks until a reload is requested and returns what asked for it
  // ("SIGHUP", or the name request() was given); returns "" once cancel()
  // ran. One thread at a time.
  std::string wait();
  // Asks for a reload as the signal does, naming `by`. Any thread; not from
  // a signal handler.
  void request(const std::string& by);
  // Makes wait() return "" now or when it is next called. Any thread.
  void cancel();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

// True where the operating system itself delivers reload requests (SIGHUP);
// false on Windows, where only the service code's request() does.
bool reload_signal_supported() noexcept;

}  // namespace kx71::platform
