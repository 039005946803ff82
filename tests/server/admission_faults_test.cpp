// The accept loop under hostile or unlucky conditions: silent clients, a
// flood of pending connections, exhausted descriptors, no thread to be had.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <csignal>
#include <fstream>
#include <memory>

#include "server/grinding_server.h"
#include "server_process.h"

namespace kx71::testing {
namespace {

bool alive(int pid) { return ::kill(pid, 0) == 0; }

// `n` clients that connect and say nothing. Paced a little: the listen
// backlog is 5, and a burst beyond it would only have its SYNs dropped and
// retried a second later by the kernel.
std::vector<std::unique_ptr<Client>> silent_clients(int port, int n) {
  std::vector<std::unique_ptr<Client>> out;
  for (int i = 0; i < n && !::testing::Test::HasFailure(); ++i) {
    out.push_back(std::make_unique<Client>(port));
    std::this_thread::sleep_for(2ms);
  }
  return out;
}

// Lowers the soft limit of a resource of the running server and gives the
// old one back on destruction (the hard limit stays, so that needs no
// privilege).
class ChildLimit {
 public:
  ChildLimit(int pid, int resource, rlim_t value) : pid_(pid), resource_(resource) {
    const auto r = static_cast<__rlimit_resource>(resource_);
    EXPECT_EQ(::prlimit(pid_, r, nullptr, &old_), 0);
    set(value);
  }
  ~ChildLimit() { restore(); }
  void set(rlim_t value) {
    rlimit want{value, old_.rlim_max};
    EXPECT_EQ(::prlimit(pid_, static_cast<__rlimit_resource>(resource_), &want, nullptr), 0);
  }
  void restore() {
    if (pid_ > 0) ::prlimit(pid_, static_cast<__rlimit_resource>(resource_), &old_, nullptr);
    pid_ = -1;
  }

 private:
  int pid_;
  int resource_;
  rlimit old_{};
};

class AdmissionFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    server_ = start_loopback_server(cell_.path(), port_, 3600);
  }
  // A master connects and must be admitted within `limit`.
  void expect_master_admitted(std::chrono::milliseconds limit = 1s) {
    Client master(port_);
    master.send("COORD");
    server_->wait_for_line("[类型1] 客户端 " + peer(master) + " 连接成功", limit);
  }
  DemoCell cell_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AdmissionFaults, FiftySilentClientsDoNotDelayAMaster) {
  auto silent = silent_clients(port_, 50);
  expect_master_admitted(1s);
}

TEST_F(AdmissionFaults, ConnectionsBeyondThePendingBoundAreClosedWithALine) {
  constexpr int kBound = GrindingServer::kMaxPendingIdentifications;
  const auto began = std::chrono::steady_clock::now();
  auto silent = silent_clients(port_, kBound);
  Client excess(port_);
  if (std::chrono::steady_clock::now() - began > 4s) {
    // The first silent clients may already have timed out of identification
    // (5 s), so the bound need not be full: too slow a machine (a sanitizer
    // build under load) to show it.
    GTEST_SKIP() << "connecting " << kBound << " clients took over 4 s";
  }
  const std::string line = "[服务器] 拒绝 " + peer(excess) + " 连接：等待识别的连接已达 " + std::to_string(kBound) + " 个";
  EXPECT_EQ(server_->wait_for_line(line), line);
  EXPECT_EQ(excess.recv(), "") << "closed without a word";

  // Once the silent ones are gone, the bound is free again.
  silent.clear();
  expect_master_admitted(2s);
}

TEST_F(AdmissionFaults, RunningOutOfDescriptorsIsReportedAndServingGoesOn) {
  // UndefinedBehaviorSanitizer opens a pipe to check memory it reads; with no
  // descriptor left it reports every virtual call as a bad object.
  if (std::getenv("KX71_SANITIZER_RUN")) GTEST_SKIP() << "sanitizer runtimes need descriptors of their own";
  const int pid = server_->pid();
  {
    // Not one descriptor left: the next accept fails with EMFILE.
    auto lowest_free = [pid] { return static_cast<rlim_t>(fd_limit_leaving(pid, 0)); };
    rlim_t at = lowest_free();
    ChildLimit limit(pid, RLIMIT_NOFILE, at);
    // A descriptor the server held only for a moment when the list was read
    // (a library reading a file at start-up) leaves a free one below the
    // limit once it closes, and then a connection gets in that should not:
    // lower the limit until the lowest free descriptor stays where it is.
    for (int steady = 0; steady < 3;) {
      std::this_thread::sleep_for(50ms);
      const rlim_t now = lowest_free();
      steady = now == at ? steady + 1 : 0;
      if (now != at) limit.set(at = now);
    }
    // An accept already waiting in the kernel holds a descriptor taken before
    // the limit fell, so the first connection may still get in (and wait
    // silently for identification); the one after it cannot.
    Client first(port_);
    Client excess(port_);
    const std::string line = server_->wait_for_line("[服务器] 接受连接失败");
    EXPECT_EQ(line, "[服务器] 接受连接失败: [Errno 24] Too many open files，关闭多余的连接并稍后重试");
    // The connection that did not fit was taken and closed, not left waiting.
    EXPECT_EQ(excess.recv(), "");
    // Still out of descriptors: more connections are shed without a line each.
    Client another(port_);
    EXPECT_EQ(another.recv(), "");
    EXPECT_EQ(server_->out().find("接受连接失败"), server_->out().rfind("接受连接失败"));
    EXPECT_TRUE(alive(pid));
  }
  // Descriptors are back: serving goes on.
  expect_master_admitted(2s);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(server_->out().find("服务器启动失败"), std::string::npos) << server_->out();
}

// /proc/PID/status "VmSize:" in bytes.
rlim_t address_space(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      rlim_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
  }
  ADD_FAILURE() << "no VmSize";
  return 0;
}

TEST_F(AdmissionFaults, AWorkerThatCannotStartGivesTheSlotBack) {
  const int pid = server_->pid();
  Client master(port_);  // its identification thread is already waiting
  std::this_thread::sleep_for(200ms);
  {
    // No room for another thread stack: the worker cannot start.
    ChildLimit limit(pid, RLIMIT_AS, address_space(pid) + (1 << 20));
    master.send("COORD");
    const std::string line = server_->wait_for_line("工作线程");
    EXPECT_TRUE(line.starts_with("[服务器] 无法为 " + peer(master) + " 启动 type1 工作线程，已释放槽位并关闭连接: "))
        << line;
    EXPECT_EQ(master.recv(), "");
  }
  EXPECT_TRUE(alive(pid));
  expect_master_admitted(2s);  // the slot was given back
}

}  // namespace
}  // namespace kx71::testing
