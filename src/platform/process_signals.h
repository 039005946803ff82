// Process-wide signal set-up: what a signal or the console's Ctrl-C does.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace kx71::platform {

// A peer that vanishes must never end the process: on POSIX, writing to a
// closed connection raises SIGPIPE, which this ignores (the write then fails
// with EPIPE). Windows has no such signal; nothing to do there. Call once,
// early in main().
void ignore_broken_pipe_signal() noexcept;

// While this lives, Ctrl-C sets `stop` instead of ending the process (POSIX:
// SIGINT; Windows: the console's Ctrl-C and Ctrl-Break), so a long run can
// finish what is in flight; a second Ctrl-C ends the process the usual way.
// The previous handling comes back when it ends. One at a time per process;
// construct and destroy on the same thread.
class CtrlCStop {
 public:
  explicit CtrlCStop(std::atomic<bool>& stop);
  ~CtrlCStop();
  CtrlCStop(const CtrlCStop&) = delete;
  CtrlCStop& operator=(const CtrlCStop&) = delete;
};

// While this lives, the requests to stop the process do not end it at once:
// POSIX SIGTERM and SIGINT; on Windows the console's Ctrl-C, Ctrl-Break and
// close. The first one is handed to wait(), for an orderly stop on an
// ordinary thread (the handler itself only wakes that thread: nothing but
// async-signal-safe work happens there). A second request while the stop
// runs ends the process the usual way, for an operator who will not wait; the
// journal's database and the log's lines are written so that this loses at
// most the line or record in flight. The previous handling comes back when it
// ends. One at a time per process; construct and destroy on the same thread.
class StopRequests {
 public:
  // Throws std::system_error when the wake-up channel cannot be had.
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Blocks until a stop is requested and returns what asked for it
  // ("SIGTERM", "SIGINT", "Ctrl-C", ...), once; returns "" once cancel() ran.
  // A request that came before the call is returned at once. Call it again
  // after the request to wait for cancel(): on POSIX the thread waiting there
  // is the one a second request ends the process on, so keep one waiting
  // while the stop runs. One thread at a time; construct this before the
  // process starts other threads, which then leave the signals to it.
  std::string wait();
  // Makes wait() return "" now or when it is next called. Any thread.
  void cancel();

 private:
  struct Channel;
  std::unique_ptr<Channel> channel_;
};

// Called on the calling thread each time a blocking call (the sockets'
// accept, receive, send, wait) was interrupted by a signal, right before the
// call is retried. The default (nullptr) does nothing, so the call simply
// resumes. A hook may throw to abandon the call: the Python module raises the
// host's KeyboardInterrupt this way, with an exception type that is not a
// std::exception so that it passes the server's catch points. Thread-safe.
using InterruptHook = void (*)();
void set_interrupt_hook(InterruptHook hook);
// Runs the hook set, if any; what it throws passes through.
void run_interrupt_hook();

}  // namespace kx71::platform
