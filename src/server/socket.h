// TCP sockets for the grinding server: a move-only RAII Socket, the peer
// address record and strict UTF-8 decoding of received bytes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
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

// accept() failed for lack of descriptors or kernel memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM). The listener itself is fine: the caller backs off and
// accepts again.
class ResourceExhausted : public SocketError {
 public:
  using SocketError::SocketError;
};

// A send on a connection that this process had already shut down
// ("[Errno 9] Bad file descriptor"): nothing was sent.
class ConnectionClosed : public SocketError {
 public:
  using SocketError::SocketError;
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

// An IPv4 address range: one address ("127.0.0.2", a /32) or a network in
// prefix form ("127.0.0.0/8"). Address bits beyond the prefix are ignored, so
// "127.0.0.1/8" is the range 127.0.0.0/8.
struct Ipv4Range {
  uint32_t network = 0;  // host byte order, bits beyond the prefix zero
  int prefix = 32;       // 0-32

  // Parses "A.B.C.D" or "A.B.C.D/N" (dotted decimal, N 0-32). Throws
  // std::invalid_argument naming the text otherwise.
  static Ipv4Range parse_or_throw(std::string_view text);
  // True if `ip`, dotted IPv4 text as in PeerAddress::ip, lies in the range;
  // false for anything that is not an IPv4 address.
  bool contains(const std::string& ip) const;
  // "127.0.0.0/8"
  std::string str() const;
};

// One descriptor held in reserve (on /dev/null), so that a listener that has
// hit the descriptor limit can still take a pending connection and close it
// instead of leaving it to wait in the backlog. Holds nothing if it could not
// be opened; reserve() tries again.
class SpareDescriptor {
 public:
  SpareDescriptor() { reserve(); }
  ~SpareDescriptor() { release(); }
  SpareDescriptor(const SpareDescriptor&) = delete;
  SpareDescriptor& operator=(const SpareDescriptor&) = delete;
  void reserve();  // opens the spare if it is not held
  void release();  // closes it, freeing one descriptor

 private:
  int fd_ = -1;
};

// Decodes `bytes` as UTF-8 with strict error handling (no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence). Returns the
// same bytes as text; throws DecodeError naming the offending byte.
std::string decode_utf8_strict(std::string_view bytes);

// How many bytes at the end of `bytes` (1 to 3) are the beginning of a
// multi-byte character that more bytes could still complete validly, as when
// a receive limit cut the character; 0 when `bytes` ends on a character
// boundary or its end could not become valid UTF-8 whatever follows. Looks at
// the last four bytes only; what comes before them is not checked.
size_t incomplete_utf8_tail(std::string_view bytes);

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
  // they were accepted are retried. Throws ResourceExhausted when the process
  // or system is out of descriptors or memory (on Linux EMFILE comes at once,
  // whether or not a connection is pending), SocketError on other failures.
  std::pair<Socket, PeerAddress> accept_or_throw();

  // After ResourceExhausted: if a connection is pending on this listener,
  // frees `spare` for a moment to accept it, closes it at once and takes the
  // spare back. Returns the closed connection's peer, or nothing when none
  // was pending or it could not be accepted. Never blocks, never throws.
  std::optional<PeerAddress> shed_pending_connection(SpareDescriptor& spare);

  // One receive of at most `max_bytes`; "" means the peer closed. Throws
  // SocketError on failure or when the receive time-out expires ("timed out").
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
  // stream and runs its clean-up.
  void send_all_or_throw(std::string_view data);

  // Receive time-out, per receive; zero means none. Set before the socket is
  // shared between threads.
  void set_recv_timeout(std::chrono::duration<double> timeout);
  // Send time-out, per whole send_all_or_throw() call including the wait for
  // the send lock; zero means none. Set before the socket is shared between
  // threads.
  void set_send_timeout(std::chrono::duration<double> timeout);

  // Waits up to `timeout` for a connection to accept (or anything else to
  // read); false when none came. Retries EINTR like the blocking calls.
  bool wait_readable(std::chrono::milliseconds timeout);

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
  // The send lock: one send_all_or_throw() at a time. A flag under a plain
  // mutex and a condition variable rather than a timed mutex, whose timed
  // lock ThreadSanitizer cannot follow.
  std::mutex send_mutex_;             // guards sending_
  std::condition_variable send_free_;
  bool sending_ = false;              // a send_all_or_throw() is running
  class SendTurn;                     // holds the send lock for one call
};

}  // namespace kx71
