#include "server/socket.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/process_signals.h"
#include "server/spare_descriptor.h"

namespace kx71 {
namespace {

using Clock = std::chrono::steady_clock;

namespace os = platform;

// Runs the system call `call` again for as long as a signal interrupts it
// (result < 0 with EINTR); returns its first other result, the error code
// intact. Every blocking call of this file goes through here, so whatever
// must happen when a signal interrupts a wait has this one place: the
// interrupt hook runs before each retry (and may throw to abandon the call).
template <typename Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || !os::is_interrupted(os::last_socket_error())) return result;
    os::run_interrupt_hook();
  }
}

SocketProblem problem_of(int err) {
  if (os::is_address_in_use(err)) return SocketProblem::kAddressInUse;
  if (os::is_access_denied(err)) return SocketProblem::kAccessDenied;
  if (os::is_address_not_available(err)) return SocketProblem::kAddressNotAvailable;
  return SocketProblem::kOther;
}

[[noreturn]] void throw_error(int err) {
  if (os::is_timed_out(err)) throw SocketError("timed out");
  throw SocketError(os::socket_error_text(err), problem_of(err));
}

[[noreturn]] void throw_last_error() { throw_error(os::last_socket_error()); }

// What a call on a socket that close() released fails with.
[[noreturn]] void throw_closed() { throw ConnectionClosed(os::socket_error_text(os::closed_socket_error())); }

// Milliseconds from now until `deadline`, rounded up, 0 when it has passed.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

PeerAddress peer_of(const os::Ipv4Endpoint& endpoint) {
  return PeerAddress{.ip = dotted_ipv4(endpoint.address), .port = endpoint.port};
}

// The socket address of HOST:PORT; throws SocketError for a port outside
// 0-65535 or a host that is not a dotted IPv4 address.
os::Ipv4Endpoint ipv4_address_or_throw(const std::string& host, int port) {
  if (port < 0 || port > 65535) throw SocketError("port must be 0-65535, got " + std::to_string(port));
  const std::optional<uint32_t> address = parse_dotted_ipv4(host);
  if (!address) throw SocketError("invalid IPv4 address '" + host + "'");
  return os::Ipv4Endpoint{.address = *address, .port = static_cast<uint16_t>(port)};
}

}  // namespace

// The send lock for one send_all_or_throw(): taken by the constructor (false
// from taken() when the deadline passed first), released by the destructor.
class Socket::SendTurn {
 public:
  SendTurn(Socket& sock, Clock::time_point deadline) : sock_(sock) {
    std::unique_lock lock(sock_.send_mutex_);
    const auto free = [&] { return !sock_.sending_; };
    if (deadline == Clock::time_point::max()) {
      sock_.send_free_.wait(lock, free);
    } else if (!sock_.send_free_.wait_until(lock, deadline, free)) {
      return;
    }
    sock_.sending_ = taken_ = true;
  }
  ~SendTurn() {
    if (!taken_) return;
    {
      std::lock_guard lock(sock_.send_mutex_);
      sock_.sending_ = false;
    }
    sock_.send_free_.notify_one();
  }
  SendTurn(const SendTurn&) = delete;
  SendTurn& operator=(const SendTurn&) = delete;
  bool taken() const { return taken_; }

 private:
  Socket& sock_;
  bool taken_ = false;
};

Socket::~Socket() {
  if (!released_) os::close_socket(handle_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (!released_) os::close_socket(handle_);
    handle_ = std::exchange(other.handle_, os::kNoSocket);
    closed_ = other.closed_.load();
    released_ = other.released_.load();
    send_timeout_ = other.send_timeout_;
  }
  return *this;
}

std::optional<os::SocketHandle> Socket::live_handle() const {
  if (released_ || handle_ == os::kNoSocket) return std::nullopt;
  return handle_;
}

Socket Socket::listen_or_throw(const std::string& host, int port, int backlog) {
  const os::Ipv4Endpoint local = ipv4_address_or_throw(host, port);
  Socket sock(os::open_tcp_socket());  // closes the handle on every failure below
  if (sock.handle_ == os::kNoSocket) throw_last_error();
  if (os::allow_quick_rebind(sock.handle_) != 0) throw_last_error();
  if (os::bind_ipv4(sock.handle_, local) != 0) throw_last_error();
  if (os::listen_on(sock.handle_, backlog) != 0) throw_last_error();
  return sock;
}

Socket Socket::connect_or_throw(const std::string& host, int port) {
  const os::Ipv4Endpoint remote = ipv4_address_or_throw(host, port);
  Socket sock(os::open_tcp_socket());
  if (sock.handle_ == os::kNoSocket) throw_last_error();
  // An interrupted connect goes on in the background and cannot simply be
  // called again, so EINTR is a failure here.
  if (os::connect_ipv4(sock.handle_, remote) != 0) throw_last_error();
  return sock;
}

std::pair<Socket, PeerAddress> Socket::accept_or_throw() {
  for (;;) {
    const std::optional<os::SocketHandle> listener = live_handle();
    if (!listener) throw_closed();
    os::Ipv4Endpoint peer{};
    const os::SocketHandle h = retry_on_eintr([&] { return os::accept_ipv4(*listener, &peer, false); });
    if (h == os::kNoSocket) {
      const int err = os::last_socket_error();
      if (closed_) throw_closed();  // close() woke the accept
      // A connection reset before we took it is the peer's business, not a
      // failure of the listener.
      if (os::is_aborted_before_accept(err)) continue;
      if (os::is_out_of_resources(err)) throw ResourceExhausted(os::socket_error_text(err));
      throw_error(err);
    }
    return {Socket(h), peer_of(peer)};
  }
}

std::optional<PeerAddress> Socket::shed_pending_connection(SpareDescriptor& spare) {
  const std::optional<os::SocketHandle> listener = live_handle();
  if (!listener || os::wait_ready(*listener, os::Readiness::kReadable, 0) != 1) return std::nullopt;
  spare.release();
  os::Ipv4Endpoint peer{};
  // Non-blocking: the connection may have been reset in the meantime.
  const os::SocketHandle h = os::accept_ipv4(*listener, &peer, true);
  os::close_socket(h);
  spare.reserve();
  if (h == os::kNoSocket) return std::nullopt;
  return peer_of(peer);
}

std::string Socket::recv_or_throw(size_t max_bytes) {
  const std::optional<os::SocketHandle> h = live_handle();
  if (!h) return "";  // closed here: end of stream
  std::string buf(max_bytes, '\0');
  const long n = retry_on_eintr([&] { return os::receive_some(*h, buf.data(), max_bytes); });
  if (n < 0) {
    const int err = os::last_socket_error();
    if (closed_) return "";  // close() woke the receive
    throw_error(err);
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void Socket::send_all_or_throw(std::string_view data) {
  const bool timed = send_timeout_.count() > 0;
  const auto deadline =
      timed ? Clock::now() + std::chrono::duration_cast<Clock::duration>(send_timeout_) : Clock::time_point::max();
  const SendTurn turn(*this, deadline);
  if (!turn.taken()) throw SocketError("timed out");  // another thread's send held the socket too long
  const std::optional<os::SocketHandle> h = live_handle();
  if (closed_ || !h) throw_closed();
  size_t sent = 0;
  bool maybe_torn = false;  // a failed call may have sent part of its bytes unseen
  try {
    while (sent < data.size()) {
      const long n = retry_on_eintr([&] {
        return os::send_some(*h, data.data() + sent, data.size() - sent, timed ? milliseconds_until(deadline) : -1);
      });
      if (n < 0) {
        const int err = os::last_socket_error();
        maybe_torn = os::send_failure_may_be_partial(err);
        if (closed_) throw_closed();
        throw_error(err);
      }
      sent += static_cast<size_t>(n);
    }
  } catch (const SocketError& e) {
    if (sent == 0 && !maybe_torn) throw;
    // Part of the message is on its way: whatever this socket sent next would
    // follow a torn message, so the stream ends here.
    close();
    throw SocketError(std::string(e.what()) + " after " + std::to_string(sent) + " of " +
                      std::to_string(data.size()) + " bytes; connection shut down");
  } catch (...) {
    if (sent > 0) close();  // the interrupt hook abandoned the send part-way
    throw;
  }
}

void Socket::set_recv_timeout(std::chrono::duration<double> timeout) {
  const std::optional<os::SocketHandle> h = live_handle();
  if (!h) return;  // closed: the next receive sees end of stream at once
  double ms = std::ceil(timeout.count() * 1000);
  if (!(ms > 0)) ms = 0;  // also NaN
  ms = std::min(ms, double{std::numeric_limits<uint32_t>::max() - 1});
  if (os::set_receive_timeout(*h, static_cast<uint32_t>(ms)) != 0) throw_last_error();
}

void Socket::set_send_timeout(std::chrono::duration<double> timeout) {
  send_timeout_ = timeout.count() > 0 ? timeout : std::chrono::duration<double>(0);
}

bool Socket::wait_readable(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const std::optional<os::SocketHandle> h = live_handle();
  if (!h) return true;  // closed: the next call fails at once
  const int ready =
      retry_on_eintr([&] { return os::wait_ready(*h, os::Readiness::kReadable, milliseconds_until(deadline)); });
  if (ready < 0) {
    if (closed_) return true;
    throw_last_error();
  }
  return ready > 0;
}

void Socket::close() {
  std::lock_guard lock(close_mutex_);
  if (handle_ == os::kNoSocket || closed_.exchange(true)) return;
  if (os::wake_blocked_calls(handle_)) released_ = true;
}

int Socket::local_port() const {
  const std::optional<os::SocketHandle> h = live_handle();
  if (!h) throw_closed();
  os::Ipv4Endpoint local{};
  if (os::local_endpoint(*h, &local) != 0) throw_last_error();
  return local.port;
}

}  // namespace kx71
