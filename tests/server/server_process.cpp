#include "server_process.h"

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

namespace kx71::testing {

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

namespace {
std::vector<int> numeric_entries(const std::string& dir) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(std::stoi(e.path().filename()));
  return out;
}
}  // namespace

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
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    std::vector<std::string> argv_s = {KX71_BIN, "--workdir", workdir.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(KX71_BIN, argv.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_thread_ = std::thread([this, fd = out_pipe[0]] { pump(fd, &out_); });
  err_thread_ = std::thread([this, fd = err_pipe[0]] { pump(fd, &err_); });
}

void ServerProcess::pump(int fd, std::string* sink) {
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

// The readers end at end of file, once the child (the only writer) is gone.
void ServerProcess::join_readers() {
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

std::string ServerProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      size_t at = out_.find(needle);
      if (at != std::string::npos) {
        size_t begin = out_.rfind('\n', at);
        begin = begin == std::string::npos ? 0 : begin + 1;
        size_t end = out_.find('\n', at);
        if (end != std::string::npos) return out_.substr(begin, end - begin);
      }
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The tail only: some tests push megabytes through the console.
      const std::string o = out(), e = err();
      ADD_FAILURE() << "no line with \"" << needle << "\"; output so far (last 3000 bytes):\n"
                    << o.substr(o.size() > 3000 ? o.size() - 3000 : 0) << "\nstderr:\n" << e.substr(e.size() > 3000 ? e.size() - 3000 : 0);
      return "";
    }
    std::this_thread::sleep_for(10ms);
  }
}

size_t ServerProcess::count(const std::string& needle) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (size_t at = out_.find(needle); at != std::string::npos; at = out_.find(needle, at + needle.size())) ++n;
  return n;
}

bool ServerProcess::wait_for_count(const std::string& needle, size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count(needle) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool ServerProcess::wait_for_err(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string ServerProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ServerProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      join_readers();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

Client::Client(int port, int recv_buffer, const std::string& source_ip) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (recv_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &recv_buffer, sizeof recv_buffer);
  if (!source_ip.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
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
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed: " << std::strerror(errno);
  }
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
}

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

void Client::send(const std::string& data) {
  ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
}

std::string Client::recv(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return "<timeout>";
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string Client::recv_bytes(size_t n, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  while (got.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

int Client::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

}  // namespace kx71::testing

namespace kx71::testing {

std::string peer(const Client& c) { return "('127.0.0.1', " + std::to_string(c.local_port()) + ")"; }

std::string run_client(const std::vector<std::string>& args, const std::string& input, int* status) {
  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    std::vector<std::string> argv_s = {KX71_CLIENT_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(KX71_CLIENT_BIN, argv.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The client's output is small; write all input first, then read.
  ssize_t written = ::write(in_pipe[1], input.data(), input.size());
  EXPECT_EQ(written, static_cast<ssize_t>(input.size()));
  ::close(in_pipe[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return out;
}

std::unique_ptr<ServerProcess> start_loopback_server(const std::filesystem::path& workdir, int port,
                                                     double keepalive_interval) {
  auto server = std::make_unique<ServerProcess>(
      workdir, std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(port),
                                        "--keepalive-interval", std::to_string(keepalive_interval)});
  server->wait_for_line("正在监听 127.0.0.1:" + std::to_string(port) + "...");
  return server;
}

}  // namespace kx71::testing
