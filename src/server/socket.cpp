#include "server/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kx71 {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the system call `call` again for as long as a signal interrupts it
// (result < 0 with EINTR); returns its first other result, errno intact.
// Every blocking call of this file goes through here, so whatever must
// happen when a signal interrupts a wait has this one place: the interrupt
// hook runs before each retry (and may throw to abandon the call).
std::atomic<InterruptHook> g_interrupt_hook{nullptr};

template <typename Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    auto result = call();
    if (result >= 0 || errno != EINTR) return result;
    if (InterruptHook hook = g_interrupt_hook.load()) hook();
  }
}

[[noreturn]] void throw_errno(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK) throw SocketError("timed out");
  throw SocketError("[Errno " + std::to_string(err) + "] " + std::strerror(err));
}

std::string hex_byte(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT) or `deadline`
// passes; false on time-out.
bool wait_until(int fd, short events, Clock::time_point deadline) {
  pollfd p{fd, events, 0};
  int ready = retry_on_eintr([&] {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ::poll(&p, 1, static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000)));
  });
  if (ready < 0) throw_errno(errno);
  return ready > 0;
}

void set_timeout(int fd, int option, std::chrono::duration<double> timeout) {
  double s = timeout.count();
  if (!(s > 0)) s = 0;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(s);
  tv.tv_usec = static_cast<suseconds_t>((s - std::floor(s)) * 1e6);
  if (s > 0 && tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // 0 would mean "no limit"
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) throw_errno(errno);
}

PeerAddress peer_of(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return PeerAddress{text, ntohs(addr.sin_port)};
}

bool is_resource_error(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The socket address of HOST:PORT; throws SocketError for a port outside
// 0-65535 or a host that is not a dotted IPv4 address.
sockaddr_in ipv4_address_or_throw(const std::string& host, int port) {
  if (port < 0 || port > 65535) throw SocketError("port must be 0-65535, got " + std::to_string(port));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    throw SocketError("invalid IPv4 address '" + host + "'");
  }
  return addr;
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
  const std::string address(text.substr(0, slash));
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return fail();
  int prefix = 32;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 2) return fail();
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
    if (ec != std::errc() || end != digits.data() + digits.size() || prefix < 0 || prefix > 32) return fail();
  }
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return Ipv4Range{.network = ntohl(parsed.s_addr) & mask, .prefix = prefix};
}

bool Ipv4Range::contains(const std::string& ip) const {
  in_addr parsed{};
  if (::inet_pton(AF_INET, ip.c_str(), &parsed) != 1) return false;
  const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (ntohl(parsed.s_addr) & mask) == network;
}

std::string Ipv4Range::str() const {
  in_addr a{};
  a.s_addr = htonl(network);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix);
}

void SpareDescriptor::reserve() {
  if (fd_ < 0) fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void SpareDescriptor::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    closed_ = other.closed_.load();
    send_timeout_ = other.send_timeout_;
  }
  return *this;
}

Socket Socket::listen_or_throw(const std::string& host, int port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno(errno);
  Socket sock(fd);  // closes the descriptor on every failure below
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw_errno(errno);
  const sockaddr_in addr = ipv4_address_or_throw(host, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_errno(errno);
  if (::listen(fd, backlog) != 0) throw_errno(errno);
  return sock;
}

Socket Socket::connect_or_throw(const std::string& host, int port) {
  const sockaddr_in addr = ipv4_address_or_throw(host, port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw_errno(errno);
  Socket sock(fd);
  // An interrupted connect goes on in the background and cannot simply be
  // called again, so EINTR is a failure here.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) throw_errno(errno);
  return sock;
}

std::pair<Socket, PeerAddress> Socket::accept_or_throw() {
  for (;;) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    int fd = retry_on_eintr([&] { return ::accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC); });
    if (fd < 0) {
      // A connection reset before we took it is the peer's business, not a
      // failure of the listener.
      if (errno == ECONNABORTED) continue;
      if (is_resource_error(errno)) {
        const int err = errno;
        throw ResourceExhausted("[Errno " + std::to_string(err) + "] " + std::strerror(err));
      }
      throw_errno(errno);
    }
    return {Socket(fd), peer_of(addr)};
  }
}

std::optional<PeerAddress> Socket::shed_pending_connection(SpareDescriptor& spare) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return std::nullopt;
  spare.release();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // Non-blocking: the connection may have been reset in the meantime.
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) ::close(fd);
  spare.reserve();
  if (fd < 0) return std::nullopt;
  return peer_of(addr);
}

std::string Socket::recv_or_throw(size_t max_bytes) {
  std::string buf(max_bytes, '\0');
  ssize_t n = retry_on_eintr([&] { return ::recv(fd_, buf.data(), max_bytes, 0); });
  if (n < 0) throw_errno(errno);
  buf.resize(static_cast<size_t>(n));
  return buf;
}

void Socket::send_all_or_throw(std::string_view data) {
  const bool timed = send_timeout_.count() > 0;
  const auto deadline =
      timed ? Clock::now() + std::chrono::duration_cast<Clock::duration>(send_timeout_) : Clock::time_point::max();
  const SendTurn turn(*this, deadline);
  if (!turn.taken()) throw SocketError("timed out");  // another thread's send held the socket too long
  if (closed_) throw ConnectionClosed("[Errno 9] Bad file descriptor");
  // With a time-out the socket is written without blocking and the wait for
  // room happens in poll(), so the whole message shares one deadline.
  const int flags = MSG_NOSIGNAL | (timed ? MSG_DONTWAIT : 0);
  size_t sent = 0;
  try {
    while (sent < data.size()) {
      const size_t left = data.size() - sent;
      ssize_t n = retry_on_eintr([&] { return ::send(fd_, data.data() + sent, left, flags); });
      if (n < 0) {
        if (timed && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (!wait_until(fd_, POLLOUT, deadline)) throw SocketError("timed out");
          continue;
        }
        throw_errno(errno);
      }
      sent += static_cast<size_t>(n);
    }
  } catch (const SocketError& e) {
    if (sent == 0) throw;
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

void Socket::set_recv_timeout(std::chrono::duration<double> timeout) { set_timeout(fd_, SO_RCVTIMEO, timeout); }
void Socket::set_send_timeout(std::chrono::duration<double> timeout) {
  send_timeout_ = timeout.count() > 0 ? timeout : std::chrono::duration<double>(0);
}

bool Socket::wait_readable(std::chrono::milliseconds timeout) { return wait_until(fd_, POLLIN, Clock::now() + timeout); }

void Socket::close() {
  if (fd_ >= 0 && !closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

int Socket::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_errno(errno);
  return ntohs(addr.sin_port);
}

}  // namespace kx71
