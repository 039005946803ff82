// The harness's processes and sockets on POSIX: fork/exec with pipes,
// /proc counts, BSD sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/socket_ops.h"
#include "server_process.h"

namespace kx71::testing {
namespace {

// The child's end of each standard stream that the parent wants to talk to;
// -1 leaves the stream as the parent's.
struct ChildPipes {
  int in_read = -1;  // the child's standard input
  int out_write = -1;
  int err_write = -1;
};

// Starts `argv[0]` with `argv` and the given pipe ends as its standard
// streams; closes those ends in the parent. Returns the child's pid.
pid_t spawn(const std::vector<std::string>& argv_s, const ChildPipes& pipes) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (pipes.in_read >= 0) ::dup2(pipes.in_read, STDIN_FILENO);
    if (pipes.out_write >= 0) ::dup2(pipes.out_write, STDOUT_FILENO);
    if (pipes.err_write >= 0) ::dup2(pipes.err_write, STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : argv_s) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  for (int fd : {pipes.in_read, pipes.out_write, pipes.err_write}) {
    if (fd >= 0) ::close(fd);
  }
  return pid;
}

// A pipe whose ends are not inherited past exec (dup2 makes the child's copy).
std::pair<int, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  return {fds[0], fds[1]};
}

int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

std::vector<int> numeric_entries(const std::string& dir) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(std::stoi(e.path().filename()));
  return out;
}

}  // namespace

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int count_fds(int pid) { return static_cast<int>(numeric_entries("/proc/" + std::to_string(pid) + "/fd").size()); }
int count_threads(int pid) {
  return static_cast<int>(numeric_entries("/proc/" + std::to_string(pid) + "/task").size());
}
int fd_limit_leaving(int pid, int free) {
  std::vector<int> used = numeric_entries("/proc/" + std::to_string(pid) + "/fd");
  std::sort(used.begin(), used.end());
  int fd = 0;
  for (int left = free;; ++fd) {
    if (!std::binary_search(used.begin(), used.end(), fd) && left-- == 0) return fd;
  }
}

ServerProcess::ServerProcess(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                             std::chrono::milliseconds reader_delay)
    : reader_delay_(reader_delay) {
  // A ThreadSanitizer build of the server reads its suppressions from here
  // when the test was started without them (ctest sets them).
  ::setenv("TSAN_OPTIONS", "history_size=7:suppressions=" KX71_SOURCE_DIR "/tests/server/tsan.supp", 0);
  const auto [out_read, out_write] = make_pipe();
  const auto [err_read, err_write] = make_pipe();
  std::vector<std::string> argv = {KX71_BIN, "--workdir", workdir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn(argv, ChildPipes{.out_write = out_write, .err_write = err_write});
  out_thread_ = std::thread([this, fd = out_read] { pump(fd, &out_); });
  err_thread_ = std::thread([this, fd = err_read] { pump(fd, &err_); });
}

void ServerProcess::pump(std::intptr_t pipe, std::string* sink) {
  const int fd = static_cast<int>(pipe);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    if (reader_delay_.count() > 0) std::this_thread::sleep_for(reader_delay_);
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

ServerProcess::~ServerProcess() {
  // The ThreadSanitizer build of the server reports races on its error stream.
  if (err().find("ThreadSanitizer") != std::string::npos) ADD_FAILURE() << "server stderr:\n" << err();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  join_readers();
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      join_readers();
      return exit_status(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

Client::Client(int port, int recv_buffer, const std::string& source_ip) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fd_ = fd;
  if (recv_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof recv_buffer);
  if (!source_ip.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ADD_FAILURE() << "bind to " << source_ip << " failed";
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server that does not accept leaves the SYN unanswered once its backlog
  // is full; bound the wait (SO_SNDTIMEO also bounds connect on Linux).
  timeval limit{3, 0}, none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed: " << std::strerror(errno);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
}

void Client::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(static_cast<int>(fd_), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void Client::send(const std::string& data) {
  ASSERT_EQ(::send(static_cast<int>(fd_), data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

std::string run_client(const std::vector<std::string>& args, const std::string& input, int* status) {
  const auto [in_read, in_write] = make_pipe();
  const auto [out_read, out_write] = make_pipe();
  std::vector<std::string> argv = {KX71_CLIENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = spawn(argv, ChildPipes{.in_read = in_read, .out_write = out_write});
  // The client's output is small; write all input first, then read.
  ssize_t written = ::write(in_write, input.data(), input.size());
  EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
  ::close(in_write);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(out_read, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(out_read);
  int st = 0;
  ::waitpid(pid, &st, 0);
  *status = exit_status(st);
  return out;
}

std::string address_in_use_text() { return platform::socket_error_text(EADDRINUSE); }

}  // namespace kx71::testing
