// TCP sockets for the grinding server: a move-only RAII Socket, the peer
// address record and strict UTF-8 decoding of received bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace kx71 {

// A failed socket operation; what() is the system's error text, e.g.
// "[Errno 104] Connection reset by peer" or "timed out".
class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Received bytes that are not valid UTF-8.
class DecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An IPv4 peer: dotted address text and port.
struct PeerAddress {
  std::string ip;
  int port = 0;

  // The console form: ('127.0.0.1', 54321)
  std::string str() const;
  friend bool operator==(const PeerAddress&, const PeerAddress&) = default;
};

// Decodes `bytes` as UTF-8 with strict error handling (no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence). Returns the
// same bytes as text; throws DecodeError naming the offending byte.
std::string decode_utf8_strict(std::string_view bytes);

// Called on the calling thread each time a blocking socket call (accept,
// receive, send) was interrupted by a signal, right before the call is
// retried. The default (nullptr) does nothing, so the call simply resumes. A
// hook may throw to abandon the call: the Python module raises the host's
// KeyboardInterrupt this way, with an exception type that is not a
// std::exception so that it passes the server's catch points. Thread-safe.
using InterruptHook = void (*)();
void set_interrupt_hook(InterruptHook hook);

// A TCP socket descriptor. Move-only; the destructor closes it.
//
// Sharing: connections are held through std::shared_ptr<Socket> so that one
// thread can close() a connection while another is blocked in recv() on it:
// close() only shuts the connection down (waking the receiver, which then
// sees end of stream), and the descriptor itself is released when the last
// owner lets go, so it can never be reused under a thread still using it.
// Sends never raise SIGPIPE.
//
// Sending: every send_all_or_throw() holds the socket's own send lock, so
// messages written by different threads (a reply, a relayed robot chunk, a
// "PING") reach the peer whole, one after the other, never interleaved. With
// a send time-out set, waiting for that lock and handing the bytes to the
// kernel together must finish within it, so a peer that stops reading can
// hold a sending thread (and whatever lock that thread holds) only that long.
//
// Every blocking call (accept, connect, recv, send, poll) retries EINTR in one
// helper in socket.cpp, the single place for a hook that must run when a
// signal interrupts a wait.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  // Moving takes the descriptor and the settings; the send lock stays behind
  // (a socket that is being moved is not in use by another thread).
  Socket(Socket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), closed_(other.closed_.load()), send_timeout_(other.send_timeout_) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A listening IPv4 socket with SO_REUSEADDR, bound to host:port.
  // Throws SocketError (e.g. "[Errno 98] Address already in use").
  static Socket listen_or_throw(const std::string& host, int port, int backlog);

  // A TCP connection to the IPv4 address `host` (dotted text) and `port`.
  // Throws SocketError (e.g. "[Errno 111] Connection refused").
  static Socket connect_or_throw(const std::string& host, int port);

  // Blocks for the next connection; EINTR and connections aborted before
  // they were accepted are retried. Throws SocketError on other failures.
  std::pair<Socket, PeerAddress> accept_or_throw();

  // One receive of at most `max_bytes`; "" means the peer closed. Throws
  // SocketError on failure or when the receive time-out expires ("timed out").
  std::string recv_or_throw(size_t max_bytes);

  // Sends all of `data` under the send lock, or throws SocketError: the
  // system's error (e.g. "[Errno 32] Broken pipe"), "timed out" when the
  // send time-out expires first (part of `data` may have been sent then),
  // "[Errno 9] Bad file descriptor" after close(). Any thread.
  void send_all_or_throw(std::string_view data);

  // Receive time-out, per receive; zero means none. Set before the socket is
  // shared between threads.
  void set_recv_timeout(std::chrono::duration<double> timeout);
  // Send time-out, per whole send_all_or_throw() call including the wait for
  // the send lock; zero means none. Set before the socket is shared between
  // threads.
  void set_send_timeout(std::chrono::duration<double> timeout);

  // Shuts the connection down in both directions; later sends fail and a
  // pending or later recv() sees end of stream. Thread-safe, idempotent.
  void close();

  // The locally bound port (after listen_or_throw).
  int local_port() const;
  bool is_open() const { return fd_ >= 0 && !closed_; }

 private:
  int fd_ = -1;
  std::atomic<bool> closed_{false};
  std::chrono::duration<double> send_timeout_{0};
  // Held for each whole send_all_or_throw(); guards nothing else.
  std::timed_mutex send_mutex_;
};

}  // namespace kx71
