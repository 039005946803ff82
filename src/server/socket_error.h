// What the socket calls throw.
#pragma once

#include <stdexcept>
#include <string>

namespace kx71 {

// What a failed socket operation ran into, for callers that explain some
// failures further (the launcher's start-up hints).
enum class SocketProblem { kOther, kAddressInUse, kAccessDenied, kAddressNotAvailable };

// A failed socket operation; what() is the platform's own error text, e.g.
// "[Errno 104] Connection reset by peer" (POSIX), "[WinError 10054] An
// existing connection was forcibly closed by the remote host" (Windows), or
// "timed out".
class SocketError : public std::runtime_error {
 public:
  explicit SocketError(const std::string& what, SocketProblem problem = SocketProblem::kOther)
      : std::runtime_error(what), problem_(problem) {}
  SocketProblem problem() const { return problem_; }

 private:
  SocketProblem problem_;
};

// accept() failed for lack of descriptors or kernel memory (EMFILE, ENFILE,
// ENOBUFS, ENOMEM). The listener itself is fine: the caller backs off and
// accepts again.
class ResourceExhausted : public SocketError {
 public:
  using SocketError::SocketError;
};

// A send on a connection that this process had already shut down
// ("[Errno 9] Bad file descriptor"; on Windows "[WinError 10038] ..."):
// nothing was sent.
class ConnectionClosed : public SocketError {
 public:
  using SocketError::SocketError;
};

}  // namespace kx71
