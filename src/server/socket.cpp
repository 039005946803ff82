#include "server/socket.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kx71 {
namespace {

using Clock = std::chrono::steady_clock;

namespace os = platform;

// Runs the system call `call` again for as long as a signal interrupts it
// (result < 0 with EINTR); returns its first other result, the error code
// intact. Every blocking call of this file goes through here, so whatever
// must happen when a signal interrupts a wait has this one place: the
// interrupt hook runs before each retry (and may throw to abandon the call).
std::atomic<InterruptHook> g_interrupt_hook{nullptr};

template <typename Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || !os::is_interrupted(os::last_socket_error())) return result;
    if (InterruptHook hook = g_interrupt_hook.load()) hook();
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

std::string hex_byte(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// Milliseconds from now until `deadline`, rounded up, 0 when it has passed.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, std::numeric_limits<int>::max()));
}

// Dotted-decimal IPv4 text ("192.168.0.7": four numbers 0-255 without
// leading zeros) as a host-order address; nothing for anything else.
std::optional<uint32_t> parse_dotted_ipv4(std::string_view text) {
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 3 || (digits > 1 && text.front() == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return std::nullopt;
    address = address << 8 | value;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

std::string dotted_ipv4(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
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

void set_interrupt_hook(InterruptHook hook) { g_interrupt_hook.store(hook); }

std::string PeerAddress::str() const { return "('" + ip + "', " + std::to_string(port) + ")"; }

namespace {

// What a byte allows as the start of a UTF-8 sequence: its length (0 for a
// byte that starts none) and the range of the byte after it, which excludes
// overlong forms, surrogates and code points above U+10FFFF.
struct Utf8Lead {
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Utf8Lead utf8_lead(unsigned char c) {
  if (c < 0x80) return {.len = 1};
  if (c >= 0xC2 && c <= 0xDF) return {.len = 2};
  if (c >= 0xE0 && c <= 0xEF) {
    return {.len = 3, .lo = static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
            .hi = static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    return {.len = 4, .lo = static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
            .hi = static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

bool utf8_continuation_ok(const Utf8Lead& lead, size_t k, unsigned char b) {
  return k == 1 ? b >= lead.lo && b <= lead.hi : b >= 0x80 && b <= 0xBF;
}

}  // namespace

std::string decode_utf8_strict(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  auto fail = [&](size_t pos, const char* reason) -> void {
    throw DecodeError("'utf-8' codec can't decode byte " + hex_byte(s[pos]) + " in position " +
                      std::to_string(pos) + ": " + reason);
  };
  while (i < n) {
    const Utf8Lead lead = utf8_lead(s[i]);
    if (lead.len == 0) fail(i, "invalid start byte");
    for (size_t k = 1; k < lead.len; ++k) {
      if (i + k >= n) fail(i, "unexpected end of data");
      if (!utf8_continuation_ok(lead, k, s[i + k])) fail(i, "invalid continuation byte");
    }
    i += lead.len;
  }
  return std::string(bytes);
}

size_t incomplete_utf8_tail(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // The start of the last character lies at most three bytes back.
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char c = s[n - back];
    if (c >= 0x80 && c <= 0xBF) continue;  // a continuation byte: look further back
    const Utf8Lead lead = utf8_lead(c);
    if (lead.len <= back) return 0;  // complete, or no start byte at all
    for (size_t k = 1; k < back; ++k) {
      if (!utf8_continuation_ok(lead, k, s[n - back + k])) return 0;
    }
    return back;
  }
  return 0;
}

Ipv4Range Ipv4Range::parse_or_throw(std::string_view text) {
  auto fail = [&]() -> Ipv4Range {
    throw std::invalid_argument("invalid IPv4 address range '" + std::string(text) +
                                "': expected A.B.C.D or A.B.C.D/N with N from 0 to 32");
  };
  const size_t slash = text.find('/');
  const std::optional<uint32_t> address = parse_dotted_ipv4(text.substr(0, slash));
  if (!address) return fail();
  int prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 2) return fail();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 || prefix > 32) return fail();
  }
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return Ipv4Range{.network = *address & mask, .prefix = prefix};
}

bool Ipv4Range::contains(const std::string& ip) const {
  const std::optional<uint32_t> address = parse_dotted_ipv4(ip);
  if (!address) return false;
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (*address & mask) == network;
}

std::string Ipv4Range::str() const {
  return dotted_ipv4(network) + "/" + std::to_string(prefix);
}

void SpareDescriptor::reserve() {
  if (fd_ < 0) fd_ = os::open_spare_descriptor();
}

void SpareDescriptor::release() {
  os::close_spare_descriptor(fd_);
  fd_ = -1;
}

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
