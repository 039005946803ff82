// TCP sockets for the grinding server: a move-only RAII Socket, the peer
// address record and strict UTF-8 decoding of received bytes.
#pragma once

#include <atomic>
#include <chrono>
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
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), closed_(other.closed_.load()) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A listening IPv4 socket with SO_REUSEADDR, bound to host:port.
  // Throws SocketError (e.g. "[Errno 98] Address already in use").
  static Socket listen_or_throw(const std::string& host, int port, int backlog);

  // Blocks for the next connection; EINTR and connections aborted before
  // they were accepted are retried. Throws SocketError on other failures.
  std::pair<Socket, PeerAddress> accept_or_throw();

  // One receive of at most `max_bytes`; "" means the peer closed. Throws
  // SocketError on failure or when the receive time-out expires ("timed out").
  std::string recv_or_throw(size_t max_bytes);

  // Sends all of `data` or throws SocketError.
  void send_all_or_throw(std::string_view data);

  // Receive time-out; zero means none.
  void set_recv_timeout(std::chrono::duration<double> timeout);
  // Send time-out; zero means none.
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
};

}  // namespace kx71
