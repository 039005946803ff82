// IPv4 TCP sockets as the operating system provides them: the calls the
// server's Socket (server/socket.h) is built from, one source per platform.
//
// Handles are plain values; the caller owns them and releases each with
// close_socket() exactly once. Calls that can fail return a sentinel (-1,
// kNoSocket) and leave the reason in last_socket_error(), whose code the
// predicates below classify and socket_error_text() words as the platform
// does: "[Errno 104] Connection reset by peer" on POSIX, "[WinError 10054] An
// existing connection was forcibly closed by the remote host" on Windows.
//
// Thread safety: every call may be made from any thread; a handle may be used
// by several threads at once (one receiving, one sending), which is how the
// server uses its connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace kx71::platform {

// A descriptor on POSIX, a SOCKET on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// An IPv4 address and port, both in host byte order.
struct Ipv4Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

// ---- Errors ------------------------------------------------------------------
// The code of the calling thread's last failed socket call (errno, or
// WSAGetLastError()).
int last_socket_error();
// "[Errno N] text" / "[WinError N] text", the platform's own message.
std::string socket_error_text(int code);
// The call was interrupted by a signal and may simply be made again (POSIX
// only; Windows never reports it).
bool is_interrupted(int code);
// A receive or send time-out expired, or a non-blocking call found nothing to
// do.
bool is_timed_out(int code);
// accept(): the connection was reset by its peer before it was taken; the
// listener is fine.
bool is_aborted_before_accept(int code);
// The process or system ran out of descriptors or memory.
bool is_out_of_resources(int code);
bool is_address_in_use(int code);
bool is_access_denied(int code);
bool is_address_not_available(int code);
// A send that failed with `code` may have handed part of its bytes on without
// saying how many: on Windows a send time-out leaves the socket in an
// undefined state. Never on POSIX.
bool send_failure_may_be_partial(int code);
// The code of a call on a socket that is no longer open (EBADF, WSAENOTSOCK),
// for calls that a closed socket refuses before reaching the system.
int closed_socket_error();

// ---- Handles -------------------------------------------------------------------
// A new TCP socket, not inherited by child processes; kNoSocket on failure.
// The first call on Windows starts Winsock (once per process; a failure to
// start it is reported as the failure of this call).
SocketHandle open_tcp_socket();
// Releases the handle; errors are ignored (nothing sensible can follow).
void close_socket(SocketHandle h);
// Ends a connection so that a receive, accept or poll blocked on it in another
// thread returns now. POSIX shuts the connection down (the descriptor stays
// valid until close_socket(), so it cannot be reused under that thread).
// Windows has to close the handle, the only call that wakes a blocked receive
// there; true means the handle was released and must not be used again.
bool wake_blocked_calls(SocketHandle h);
// Ends both directions of a connection that another component owns and will
// close itself (its blocked calls see the end of the stream); the handle
// stays open on every platform.
void shut_down_both_ways(SocketHandle h);

// ---- Set-up (0 on success, -1 with last_socket_error()) ------------------------
// A listener may bind again at once after a restart (POSIX: SO_REUSEADDR; on
// Windows the default already allows that, and the port is made exclusive so
// that no other program can bind it beside us).
int allow_quick_rebind(SocketHandle h);
int bind_ipv4(SocketHandle h, Ipv4Endpoint local);
int listen_on(SocketHandle h, int backlog);
int connect_ipv4(SocketHandle h, Ipv4Endpoint remote);
int local_endpoint(SocketHandle h, Ipv4Endpoint* local);
// Every receive blocks at most `milliseconds` (0: no limit).
int set_receive_timeout(SocketHandle h, uint32_t milliseconds);

// ---- Transfer ------------------------------------------------------------------
// One accept: the new connection (not inherited by child processes) and its
// peer, or kNoSocket. `nonblocking` returns at once when none is pending.
SocketHandle accept_ipv4(SocketHandle listener, Ipv4Endpoint* peer, bool nonblocking);
// One receive into `buffer`; bytes received, 0 at end of stream, -1 on error.
long receive_some(SocketHandle h, char* buffer, size_t size);
// One send of a prefix of `data`; bytes sent or -1. Never raises a signal.
// With `timeout_ms` >= 0 the call waits at most that long for room, and a
// time-out is an error that is_timed_out() accepts (see also
// send_failure_may_be_partial()); -1 waits as long as it takes.
long send_some(SocketHandle h, const char* data, size_t size, int timeout_ms);

// What wait_ready() waits for.
enum class Readiness { kReadable, kWritable };
// Waits at most `timeout_ms` for `h` to become ready: 1 ready (or failed, or
// closed), 0 time-out, -1 error.
int wait_ready(SocketHandle h, Readiness what, int timeout_ms);

// ---- Listening on any address family ------------------------------------------
// A listening TCP socket on `host` (numeric IPv4 or IPv6 text, or a name the
// system resolves; its first address) and `port` (0: any free port), bound
// without sharing the port with another process. Its bound port goes to
// *bound_port. kNoSocket with the platform's reason in *why when it cannot be
// had. For listeners that are not the cell's own IPv4 port (the operator view).
SocketHandle open_listener(const std::string& host, uint16_t port, int backlog, uint16_t* bound_port,
                           std::string* why);

// ---- Names ---------------------------------------------------------------------
// The IPv4 address of `host`, dotted text or a name the system resolves;
// nullopt with the resolver's reason in `*why` when it cannot be had.
std::optional<uint32_t> resolve_ipv4(const std::string& host, std::string* why);

// ---- Descriptor reserve --------------------------------------------------------
// One handle held back so that a process at its descriptor limit can still
// accept and close a pending connection (POSIX). Windows has no such small
// per-process limit: there these hold nothing.
intptr_t open_spare_descriptor();  // -1 when none could be had
void close_spare_descriptor(intptr_t spare);

}  // namespace kx71::platform
