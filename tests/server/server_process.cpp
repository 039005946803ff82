#include "server_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/socket_ops.h"

// The parts of the harness that do not depend on the platform; processes and
// the client's set-up are in harness_posix.cpp and harness_windows.cpp. The
// client reads through the platform layer's calls.
namespace kx71::testing {

// The readers end at end of file, once the child (the only writer) is gone.
void ServerProcess::join_readers() {
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

namespace {

// A line the test waits for comes, only later under a sanitizer on a busy
// machine (a start-up loads the models three to ten times slower): the
// waits that fail the test when they run out stretch there.
std::chrono::milliseconds patient(std::chrono::milliseconds timeout) {
  static const bool sanitized = std::getenv("KX71_SANITIZER_RUN") != nullptr;
  return sanitized ? timeout * 4 : timeout;
}

}  // namespace

std::string ServerProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + patient(timeout);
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

std::string peer(const Client& c) { return "('127.0.0.1', " + std::to_string(c.local_port()) + ")"; }

std::unique_ptr<ServerProcess> start_loopback_server(const std::filesystem::path& workdir, int port,
                                                     double keepalive_interval,
                                                     const std::vector<std::string>& more_options) {
  std::vector<std::string> args{"--host", "127.0.0.1", "--port", std::to_string(port), "--keepalive-interval",
                                std::to_string(keepalive_interval)};
  args.insert(args.end(), more_options.begin(), more_options.end());
  auto server = std::make_unique<ServerProcess>(workdir, args);
  server->wait_for_line("正在监听 127.0.0.1:" + std::to_string(port) + "...");
  return server;
}

Client::~Client() { close(); }

void Client::close() {
  platform::close_socket(fd_);
  fd_ = platform::kNoSocket;
}

std::string Client::recv(std::chrono::milliseconds timeout) {
  if (platform::wait_ready(fd_, platform::Readiness::kReadable, static_cast<int>(timeout.count())) <= 0) {
    return "<timeout>";
  }
  char buf[4096];
  const long n = platform::receive_some(fd_, buf, sizeof buf);
  if (n <= 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string Client::recv_bytes(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string got;
  std::vector<char> buf(65536);
  while (got.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (platform::wait_ready(fd_, platform::Readiness::kReadable, static_cast<int>(left.count())) <= 0) break;
    const long r = platform::receive_some(fd_, buf.data(), std::min(buf.size(), n - got.size()));
    if (r <= 0) break;
    got.append(buf.data(), static_cast<size_t>(r));
  }
  return got;
}

int Client::local_port() const {
  platform::Ipv4Endpoint local{};
  if (platform::local_endpoint(fd_, &local) != 0) return -1;
  return local.port;
}

}  // namespace kx71::testing
