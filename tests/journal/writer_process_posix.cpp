/*
 * Runs kx71-journal-writer as a child process through fork and execl, with its standard output
 * sent to a pipe. wait_until_open treats the first bytes on that pipe as the sign that the journal
 * is open. kill sends SIGKILL and reaps the child with waitpid. The destructor kills a child that
 * was never reaped and then closes the read end.
 */
#include "journal/writer_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace kx71::testing {

WriterProcess::WriterProcess(const std::filesystem::path& folder, unsigned keep, std::uint32_t seed) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  const std::string dir = folder.string(), k = std::to_string(keep), s = std::to_string(seed);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(pipe_fds[0]);
    ::dup2(pipe_fds[1], 1);
    ::execl(KX71_JOURNAL_WRITER_BIN, KX71_JOURNAL_WRITER_BIN, dir.c_str(), k.c_str(), s.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  if (pid_ < 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("fork failed");
  }
  output_ = pipe_fds[0];
}

WriterProcess::~WriterProcess() {
  if (!ended_) kill();
  ::close(static_cast<int>(output_));
}

bool WriterProcess::wait_until_open(std::chrono::milliseconds limit) {
  pollfd p{.fd = static_cast<int>(output_), .events = POLLIN, .revents = 0};
  char line[8];
  // poll also returns 1 when the child exits without printing, and read then returns 0, so that
  // case counts as not open.
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1 && ::read(p.fd, line, sizeof line) > 0;
}

bool WriterProcess::kill() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ended_ = true;
  // Returns true only if the child died from SIGKILL. An exit of its own, or a different signal,
  // gives false.
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace kx71::testing
