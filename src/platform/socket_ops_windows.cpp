#include "platform/socket_ops.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <memory>

#include "platform/ipv4_sockaddr.h"
#include "platform/windows_text.h"

namespace kx71::platform {
namespace {

SOCKET socket_of(SocketHandle h) { return static_cast<SOCKET>(h); }

using detail::from_sockaddr;
using detail::to_sockaddr;

// Winsock, started once for the life of the process on first use.
class Winsock {
 public:
  Winsock() { started_ = ::WSAStartup(MAKEWORD(2, 2), &data_) == 0 ? 0 : ::WSAGetLastError(); }
  ~Winsock() {
    if (started_ == 0) ::WSACleanup();
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;
  // 0, or the error that kept Winsock from starting.
  int failure() const { return started_; }

 private:
  WSADATA data_{};
  int started_ = 0;
};

int start_winsock() {
  static const Winsock winsock;
  return winsock.failure();
}

}  // namespace

int last_socket_error() { return ::WSAGetLastError(); }

std::string socket_error_text(int code) {
  std::string text = windows_message_text(static_cast<unsigned long>(code));
  return "[WinError " + std::to_string(code) + "] " + text;
}

bool is_interrupted(int) { return false; }
bool is_timed_out(int code) { return code == WSAETIMEDOUT || code == WSAEWOULDBLOCK; }
bool is_aborted_before_accept(int code) { return code == WSAECONNRESET || code == WSAECONNABORTED; }
bool is_out_of_resources(int code) { return code == WSAEMFILE || code == WSAENOBUFS || code == WSA_NOT_ENOUGH_MEMORY; }
bool is_address_in_use(int code) { return code == WSAEADDRINUSE; }
bool is_access_denied(int code) { return code == WSAEACCES; }
bool is_address_not_available(int code) { return code == WSAEADDRNOTAVAIL; }
// A timed send is cancelled and counted (see send_some): it reports the bytes
// that left, or WSAEWOULDBLOCK when none did. Only a blocking send's own
// time-out (WSAETIMEDOUT, from an SO_SNDTIMEO someone else set) leaves the
// count unknown.
bool send_failure_may_be_partial(int code) { return code == WSAETIMEDOUT; }
int closed_socket_error() { return WSAENOTSOCK; }

SocketHandle open_tcp_socket() {
  if (const int failure = start_winsock()) {
    ::WSASetLastError(failure);
    return kNoSocket;
  }
  // WSA_FLAG_NO_HANDLE_INHERIT: child processes do not inherit the socket.
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

void close_socket(SocketHandle h) {
  if (h != kNoSocket) ::closesocket(socket_of(h));
}

bool wake_blocked_calls(SocketHandle h) {
  // shutdown() neither wakes a blocked recv()/accept()/WSAPoll() (wine) nor
  // makes a later recv() see end of stream reliably; closing does both.
  ::shutdown(socket_of(h), SD_BOTH);
  ::closesocket(socket_of(h));
  return true;
}

void shut_down_both_ways(SocketHandle h) { ::shutdown(socket_of(h), SD_BOTH); }

int allow_quick_rebind(SocketHandle h) {
  // Windows lets a listener bind over connections in TIME_WAIT by default;
  // SO_REUSEADDR there would let another program take the port beside us.
  BOOL one = TRUE;
  return ::setsockopt(socket_of(h), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one),
                      sizeof one) == 0
             ? 0
             : -1;
}

int bind_ipv4(SocketHandle h, Ipv4Endpoint local) {
  const sockaddr_in addr = to_sockaddr(local);
  return ::bind(socket_of(h), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -1;
}

int listen_on(SocketHandle h, int backlog) { return ::listen(socket_of(h), backlog) == 0 ? 0 : -1; }

int connect_ipv4(SocketHandle h, Ipv4Endpoint remote) {
  const sockaddr_in addr = to_sockaddr(remote);
  return ::connect(socket_of(h), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 0 : -1;
}

int local_endpoint(SocketHandle h, Ipv4Endpoint* local) {
  sockaddr_in addr{};
  int len = sizeof addr;
  if (::getsockname(socket_of(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  *local = from_sockaddr(addr);
  return 0;
}

int set_receive_timeout(SocketHandle h, uint32_t milliseconds) {
  const DWORD ms = milliseconds;  // Winsock takes a DWORD of milliseconds, not a timeval
  return ::setsockopt(socket_of(h), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms) == 0
             ? 0
             : -1;
}

SocketHandle accept_ipv4(SocketHandle listener, Ipv4Endpoint* peer, bool nonblocking) {
  if (nonblocking && wait_ready(listener, Readiness::kReadable, 0) != 1) {
    ::WSASetLastError(WSAEWOULDBLOCK);
    return kNoSocket;
  }
  sockaddr_in addr{};
  int len = sizeof addr;
  const SOCKET s = ::accept(socket_of(listener), reinterpret_cast<sockaddr*>(&addr), &len);
  if (s == INVALID_SOCKET) return kNoSocket;
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  *peer = from_sockaddr(addr);
  return static_cast<SocketHandle>(s);
}

long receive_some(SocketHandle h, char* buffer, size_t size) {
  const int n = ::recv(socket_of(h), buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// A manual-reset event for one overlapped send, closed on every path.
class SendEvent {
 public:
  SendEvent() : event_(::WSACreateEvent()) {}
  ~SendEvent() {
    if (event_ != WSA_INVALID_EVENT) ::WSACloseEvent(event_);
  }
  SendEvent(const SendEvent&) = delete;
  SendEvent& operator=(const SendEvent&) = delete;
  WSAEVENT get() const { return event_; }

 private:
  WSAEVENT event_;
};

long send_some(SocketHandle h, const char* data, size_t size, int timeout_ms) {
  const size_t part = std::min<size_t>(size, 1 << 30);
  if (timeout_ms < 0) {
    const int n = ::send(socket_of(h), data, static_cast<int>(part), 0);
    return n == SOCKET_ERROR ? -1 : n;
  }
  // A timed send is overlapped: wait for it at most timeout_ms, then cancel
  // it and learn how many bytes left. Neither waiting for room first nor
  // SO_SNDTIMEO bounds a blocking send reliably (under wine the send blocks
  // for as long as the peer does not read), and switching the socket to
  // non-blocking mode would change the receive another thread makes on it.
  const SendEvent event;
  if (event.get() == WSA_INVALID_EVENT) return -1;
  WSAOVERLAPPED overlapped{};
  overlapped.hEvent = event.get();
  WSABUF buffer{.len = static_cast<ULONG>(part), .buf = const_cast<char*>(data)};
  DWORD sent = 0;
  if (::WSASend(socket_of(h), &buffer, 1, &sent, 0, &overlapped, nullptr) == 0) return static_cast<long>(sent);
  if (::WSAGetLastError() != WSA_IO_PENDING) return -1;
  const bool timed_out = ::WaitForSingleObject(event.get(), static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0;
  if (timed_out) {
    ::CancelIoEx(reinterpret_cast<HANDLE>(socket_of(h)), &overlapped);
    // The send owns `overlapped` and `data` until it completes; a cancelled
    // (or closed) one completes promptly.
    ::WaitForSingleObject(event.get(), INFINITE);
  }
  DWORD flags = 0;
  if (::WSAGetOverlappedResult(socket_of(h), &overlapped, &sent, FALSE, &flags)) return static_cast<long>(sent);
  const int failure = ::WSAGetLastError();
  if (!timed_out || failure != WSA_OPERATION_ABORTED) {
    ::WSASetLastError(failure);
    return -1;
  }
  // Cancelled: the bytes that left before it count; with none the time-out
  // is reported as "nothing handed on" and the connection stays usable.
  const auto left = static_cast<long>(overlapped.InternalHigh);
  if (left > 0) return left;
  ::WSASetLastError(WSAEWOULDBLOCK);
  return -1;
}

int wait_ready(SocketHandle h, Readiness what, int timeout_ms) {
  WSAPOLLFD p{};
  p.fd = socket_of(h);
  p.events = what == Readiness::kReadable ? POLLRDNORM : POLLWRNORM;
  const int n = ::WSAPoll(&p, 1, timeout_ms);
  return n == SOCKET_ERROR ? -1 : n;
}

std::optional<uint32_t> resolve_ipv4(const std::string& host, std::string* why) {
  if (const int failure = start_winsock()) {
    *why = socket_error_text(failure);
    return std::nullopt;
  }
  return detail::resolve_ipv4_address(
      host, why, [](int rc) { return windows_message_text(static_cast<unsigned long>(rc)); });
}

SocketHandle open_listener(const std::string& host, uint16_t port, int backlog, uint16_t* bound_port,
                           std::string* why) {
  if (const int failure = start_winsock()) {
    *why = socket_error_text(failure);
    return kNoSocket;
  }
  const detail::AddressList addresses =
      detail::first_listening_address(host, port, why, [](int rc) {
        return windows_message_text(static_cast<unsigned long>(rc));
      });
  if (!addresses) return kNoSocket;
  const addrinfo* found = addresses.get();
  const SOCKET s = ::WSASocketW(found->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    *why = socket_error_text(::WSAGetLastError());
    return kNoSocket;
  }
  BOOL one = TRUE;
  DWORD v6_only = 1;
  sockaddr_storage local{};
  int local_size = sizeof local;
  // SO_EXCLUSIVEADDRUSE: no other program binds the port beside us.
  const bool ok =
      ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one) == 0 &&
      (found->ai_family != AF_INET6 ||
       ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6_only), sizeof v6_only) == 0) &&
      ::bind(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 && ::listen(s, backlog) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &local_size) == 0;
  if (!ok) {
    const int code = ::WSAGetLastError();
    ::closesocket(s);
    *why = socket_error_text(code);
    return kNoSocket;
  }
  *bound_port = detail::port_of(local);
  return static_cast<SocketHandle>(s);
}

intptr_t open_spare_descriptor() { return -1; }
void close_spare_descriptor(intptr_t) {}

}  // namespace kx71::platform
