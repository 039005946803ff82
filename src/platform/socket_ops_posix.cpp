/*
 * POSIX implementation of the socket calls, mostly direct wrappers over the BSD socket API that
 * leave errno for last_socket_error() to report. Conversions between Ipv4Endpoint and sockaddr,
 * and name lookups, go through the shared detail helpers. Every descriptor made here is created
 * close-on-exec. A timed send_some() pairs a non-blocking send with poll(), and wait_ready() is
 * used for that wait.
 */
#include "platform/socket_ops.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/ipv4_sockaddr.h"

namespace kx71::platform {
namespace {

// Every handle made here comes from an int descriptor, so this narrowing loses nothing for them.
int fd_of(SocketHandle h) { return static_cast<int>(h); }

using detail::from_sockaddr;
using detail::to_sockaddr;

}  // namespace

int last_socket_error() { return errno; }

std::string socket_error_text(int code) { return "[Errno " + std::to_string(code) + "] " + std::strerror(code); }

bool is_interrupted(int code) { return code == EINTR; }
// Both are tested because they may be distinct values; an expired SO_RCVTIMEO also reports EAGAIN.
bool is_timed_out(int code) { return code == EAGAIN || code == EWOULDBLOCK; }
bool is_aborted_before_accept(int code) { return code == ECONNABORTED; }
bool is_out_of_resources(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }
bool is_address_in_use(int code) { return code == EADDRINUSE; }
bool is_access_denied(int code) { return code == EACCES; }
bool is_address_not_available(int code) { return code == EADDRNOTAVAIL; }
// A POSIX send that passed any bytes returns their count instead of failing.
bool send_failure_may_be_partial(int) { return false; }
int closed_socket_error() { return EBADF; }

SocketHandle open_tcp_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? kNoSocket : fd;
}

void close_socket(SocketHandle h) {
  if (h != kNoSocket) ::close(fd_of(h));
}

bool wake_blocked_calls(SocketHandle h) {
  ::shutdown(fd_of(h), SHUT_RDWR);
  // The descriptor is still open, so the caller must still call close_socket().
  return false;
}

void shut_down_both_ways(SocketHandle h) { ::shutdown(fd_of(h), SHUT_RDWR); }

int allow_quick_rebind(SocketHandle h) {
  const int one = 1;
  return ::setsockopt(fd_of(h), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int bind_ipv4(SocketHandle h, Ipv4Endpoint local) {
  const sockaddr_in addr = to_sockaddr(local);
  return ::bind(fd_of(h), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

int listen_on(SocketHandle h, int backlog) { return ::listen(fd_of(h), backlog); }

int connect_ipv4(SocketHandle h, Ipv4Endpoint remote) {
  const sockaddr_in addr = to_sockaddr(remote);
  return ::connect(fd_of(h), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

int local_endpoint(SocketHandle h, Ipv4Endpoint* local) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_of(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
  *local = from_sockaddr(addr);
  return 0;
}

int set_receive_timeout(SocketHandle h, uint32_t milliseconds) {
  timeval tv{};
  // Example: 2500 ms gives tv_sec 2 and tv_usec 500000; 0 gives a zero timeval, which SO_RCVTIMEO
  // reads as no limit.
  tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
  tv.tv_usec = static_cast<suseconds_t>(milliseconds % 1000) * 1000;
  return ::setsockopt(fd_of(h), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

SocketHandle accept_ipv4(SocketHandle listener, Ipv4Endpoint* peer, bool nonblocking) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // SOCK_CLOEXEC is applied atomically with the accept, so no fork can inherit the descriptor in
  // between.
  const int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&addr), &len,
                           SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0));
  if (fd < 0) return kNoSocket;
  // The new connection blocks like any other, whatever way it was taken.
  if (nonblocking) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *peer = from_sockaddr(addr);
  return fd;
}

long receive_some(SocketHandle h, char* buffer, size_t size) { return ::recv(fd_of(h), buffer, size, 0); }

long send_some(SocketHandle h, const char* data, size_t size, int timeout_ms) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
  if (timeout_ms < 0) return ::send(fd_of(h), data, size, MSG_NOSIGNAL);
  // Non-blocking, and the wait for room happens in poll(), so the caller's
  // deadline holds for the whole message.
  const long n = ::send(fd_of(h), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  // A sent prefix or a real error goes straight back; only a full send buffer moves on to the
  // wait.
  if (n >= 0 || !is_timed_out(errno)) return n;
  const int ready = wait_ready(h, Readiness::kWritable, timeout_ms);
  if (ready <= 0) {
    // A poll() time-out sets no errno, so EAGAIN is set here for is_timed_out() to accept; on -1
    // poll()'s own errno stays.
    if (ready == 0) errno = EAGAIN;
    return -1;
  }
  // The retry is still non-blocking, so it returns a prefix or EAGAIN and never blocks past the
  // deadline.
  return ::send(fd_of(h), data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}


int wait_ready(SocketHandle h, Readiness what, int timeout_ms) {
  // poll() also reports POLLERR and POLLHUP unasked, which is why a failed or closed socket counts
  // as ready.
  pollfd p{fd_of(h), static_cast<short>(what == Readiness::kReadable ? POLLIN : POLLOUT), 0};
  return ::poll(&p, 1, timeout_ms);
}

std::optional<uint32_t> resolve_ipv4(const std::string& host, std::string* why) {
  // getaddrinfo() codes are not errno values, so gai_strerror() words them.
  return detail::resolve_ipv4_address(host, why, [](int rc) { return std::string(::gai_strerror(rc)); });
}

SocketHandle open_listener(const std::string& host, uint16_t port, int backlog, uint16_t* bound_port,
                           std::string* why) {
  const detail::AddressList addresses =
      detail::first_listening_address(host, port, why, [](int rc) { return std::string(::gai_strerror(rc)); });
  if (!addresses) return kNoSocket;
  const addrinfo* found = addresses.get();
  // The socket takes the family of the resolved address, so an IPv6 host gets an IPv6 socket.
  const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = socket_error_text(errno);
    return kNoSocket;
  }
  const int one = 1;
  sockaddr_storage local{};
  socklen_t local_size = sizeof local;
  // SO_REUSEADDR only lets us bind over our own connections in TIME_WAIT;
  // without SO_REUSEPORT a second listener on the port is refused. An IPv6
  // listener stays IPv6 only, so it means the address it was given.
  const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                  (found->ai_family != AF_INET6 ||
                   ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0) &&
                  ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, backlog) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0;
  if (!ok) {
    // errno is saved first because close() may overwrite it.
    const int code = errno;
    ::close(fd);
    *why = socket_error_text(code);
    return kNoSocket;
  }
  *bound_port = detail::port_of(local);
  return fd;
}

// The /dev/null descriptor only holds a slot; closing it frees one descriptor for a pending
// accept.
intptr_t open_spare_descriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

void close_spare_descriptor(intptr_t spare) {
  if (spare >= 0) ::close(static_cast<int>(spare));
}

}  // namespace kx71::platform
