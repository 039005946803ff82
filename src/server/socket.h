// TCP sockets for the grinding server and the operator client: a move-only
// RAII Socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/socket_ops.h"
#include "server/ipv4_address.h"
#include "server/socket_error.h"

namespace kx71 {

class SpareDescriptor;

// A TCP socket. Move-only; the destructor closes it.
//
// Sharing: connections are held through std::shared_ptr<Socket> so that one
// thread can close() a connection while another is blocked in recv() on it:
// close() wakes the receiver, which then sees end of stream. On POSIX close()
// only shuts the connection down and the descriptor is released when the
// last owner lets go, so it can never be reused under a thread still using
// it. Windows wakes a blocked receive only by closing the handle: close()
// releases it there, once, and every later call on this object fails cleanly
// (a receive sees end of stream, a send throws ConnectionClosed) without
// touching the handle again. Sends never raise SIGPIPE.
//
// Sending: every send_all_or_throw() holds the socket's own send lock, so
// messages written by different threads (a reply, a relayed robot chunk, a
// "PING") reach the peer whole, one after the other, never interleaved. With
// a send time-out set, waiting for that lock and handing the bytes to the
// system together must finish within it, so a peer that stops reading can
// hold a sending thread (and whatever lock that thread holds) only that long.
//
// Every blocking call (accept, connect, recv, send, poll) retries EINTR in one
// helper in socket.cpp, which runs the process's interrupt hook before each
// retry (platform/process_signals.h).
class Socket {
 public:
  Socket() = default;
  explicit Socket(platform::SocketHandle handle) : handle_(handle) {}
  ~Socket();
  // Moving takes the handle and the settings; the locks stay behind (a socket
  // that is being moved is not in use by another thread).
  Socket(Socket&& other) noexcept
      : handle_(std::exchange(other.handle_, platform::kNoSocket)),
        closed_(other.closed_.load()),
        released_(other.released_.load()),
        send_timeout_(other.send_timeout_) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A listening IPv4 socket that may bind again at once after a restart,
  // bound to host:port. Throws SocketError (e.g. "[Errno 98] Address already
  // in use", problem() kAddressInUse).
  static Socket listen_or_throw(const std::string& host, int port, int backlog);

  // A TCP connection to the IPv4 address `host` (dotted text) and `port`.
  // Throws SocketError (e.g. "[Errno 111] Connection refused").
  static Socket connect_or_throw(const std::string& host, int port);

  // Blocks for the next connection; EINTR and connections aborted before
  // they were accepted are retried. Throws ResourceExhausted when the process
  // or system is out of descriptors or memory (on Linux EMFILE comes at once,
  // whether or not a connection is pending), SocketError on other failures
  // and after close().
  std::pair<Socket, PeerAddress> accept_or_throw();

  // After ResourceExhausted: if a connection is pending on this listener,
  // frees `spare` for a moment to accept it, closes it at once and takes the
  // spare back. Returns the closed connection's peer, or nothing when none
  // was pending or it could not be accepted. Never blocks, never throws.
  std::optional<PeerAddress> shed_pending_connection(SpareDescriptor& spare);

  // One receive of at most `max_bytes`; "" means the peer closed, or this
  // socket was closed (close()) before or during the receive. Throws
  // SocketError on failure or when the receive time-out expires ("timed
  // out").
  std::string recv_or_throw(size_t max_bytes);

  // Sends all of `data` under the send lock, or throws SocketError: the
  // system's error (e.g. "[Errno 32] Broken pipe"), "timed out" when the
  // send time-out expires before any byte of `data` left, ConnectionClosed
  // after close(). Any thread.
  //
  // A send that fails after part of `data` left (a time-out, or an interrupt
  // hook that throws) would leave the peer a torn message followed by later
  // ones as if nothing had happened, so it shuts the connection down
  // (close()) before it throws; the message then reads e.g. "timed out after
  // 1126 of 4096 bytes; connection shut down". The peer sees the stream end
  // right after the torn message, and the connection's worker sees end of
  // stream and runs its clean-up. (On Windows a send that timed out cannot
  // tell whether part of its bytes left, so every such time-out ends the
  // connection.)
  void send_all_or_throw(std::string_view data);

  // Receive time-out, per receive, rounded up to whole milliseconds; zero
  // means none. Set before the socket is shared between threads, or by the
  // one thread that receives.
  void set_recv_timeout(std::chrono::duration<double> timeout);
  // Send time-out, per whole send_all_or_throw() call including the wait for
  // the send lock; zero means none. Set before the socket is shared between
  // threads.
  void set_send_timeout(std::chrono::duration<double> timeout);

  // Waits up to `timeout` for a connection to accept (or anything else to
  // read); false when none came. Retries EINTR like the blocking calls.
  bool wait_readable(std::chrono::milliseconds timeout);

  // Ends the connection: a receive, accept or wait blocked on it in another
  // thread returns, later sends fail and a later recv() sees end of stream.
  // Thread-safe, idempotent.
  void close();

  // The locally bound port (after listen_or_throw).
  int local_port() const;

 private:
  // The handle for a call, or nothing once close() released it (Windows).
  // Another thread's close() may release it right after this returns; the
  // call then fails on a handle that Windows does not hand out again at once.
  std::optional<platform::SocketHandle> live_handle() const;

  platform::SocketHandle handle_ = platform::kNoSocket;  // constant while shared
  std::atomic<bool> closed_{false};    // close() ran
  std::atomic<bool> released_{false};  // close() released the handle
  std::mutex close_mutex_;             // guards the wake-up and release in close()
  std::chrono::duration<double> send_timeout_{0};
  // The send lock: one send_all_or_throw() at a time. A flag under a plain
  // mutex and a condition variable rather than a timed mutex, whose timed
  // lock ThreadSanitizer cannot follow.
  std::mutex send_mutex_;             // guards sending_
  std::condition_variable send_free_;
  bool sending_ = false;              // a send_all_or_throw() is running
  class SendTurn;                     // holds the send lock for one call
};

}  // namespace kx71
