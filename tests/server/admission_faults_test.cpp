// The accept loop under hostile or unlucky conditions: silent clients, a
// flood of pending connections, exhausted descriptors, no thread to be had.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>

#include "common/console.h"
#include "server/grinding_server.h"
#include "server_process.h"

namespace kx71::testing {
namespace {

bool alive(int pid) { return ::kill(pid, 0) == 0; }

// `n` clients that connect and say nothing, from `source` or, when it is
// empty, from 127.0.1.1, 127.0.1.2, ... with `per_address` clients each.
// Paced a little: the listen backlog is 5, and a burst beyond it would only
// have its SYNs dropped and retried a second later by the kernel.
std::vector<std::unique_ptr<Client>> silent_clients(int port, int n, const std::string& source = "127.0.0.2",
                                                    int per_address = 1) {
  std::vector<std::unique_ptr<Client>> out;
  for (int i = 0; i < n && !::testing::Test::HasFailure(); ++i) {
    const std::string from = source.empty() ? "127.0.1." + std::to_string(1 + i / per_address) : source;
    out.push_back(std::make_unique<Client>(port, from));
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
  auto silent = silent_clients(port_, 50, "", 5);
  expect_master_admitted(1s);
}

// The connections closed at accept as the console tells them: each burst's
// first line ("[服务器] {verb} ") and the counts of its summaries ("[服务器]
// 又{verb} {n} "), all for `reason`. Returns how many connections that is.
int closed_as_told(const ServerProcess& server, const std::string& verb, const std::string& reason) {
  const std::string out = server.out();
  const std::string first = "[服务器] " + verb + " ";
  const std::string summary = "[服务器] 又" + verb + " ";
  const size_t bursts = server.count(first);
  EXPECT_EQ(server.count("：" + reason + "\n"), bursts + server.count(summary)) << out;
  int closed = static_cast<int>(bursts);
  for (size_t at = out.find(summary); at != std::string::npos; at = out.find(summary, at + 1)) {
    closed += std::stoi(out.substr(at + summary.size()));
  }
  return closed;
}

// One host opening silent connections as fast as it can churns only its own
// share of the pending identifications: a master from another address is
// admitted at once, each new connection of the flood takes the place of the
// host's oldest one, and the burst costs one line and a count.
TEST_F(AdmissionFaults, ASilentFloodFromOneHostDoesNotLockOutTheMaster) {
  constexpr int kFlood = 500;
  constexpr int kShare = GrindingServer::kMaxPendingPerAddress;
  const auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Client>> flood;
  for (int i = 0; i < kFlood && !HasFailure(); ++i) {
    flood.push_back(std::make_unique<Client>(port_, "127.0.0.2"));
    if (i % 4 == 3) std::this_thread::sleep_for(1ms);
  }
  const auto flooded = std::chrono::steady_clock::now();
  const auto asked = std::chrono::steady_clock::now();
  expect_master_admitted(1s);
  std::cout << kFlood << " connections from 127.0.0.2 in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(flooded - began).count()
            << " ms; master admitted after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count()
            << " ms\n";
  const bool none_timed_out = std::chrono::steady_clock::now() - began < 4s;
  EXPECT_EQ(flood.front()->recv(), "") << "the oldest made way without a word";
  if (none_timed_out) {
    EXPECT_EQ(flood.back()->recv(100ms), "<timeout>") << "the newest still waits";
  }

  // Each burst costs one line for its first displacement and one with the
  // count of the rest (a connect that the kernel retried after a second
  // splits the flood into bursts).
  std::this_thread::sleep_for(RefusalLog::kQuiet + 500ms);
  const std::string reason =
      "来自 127.0.0.2 的等待识别的连接已达 " + std::to_string(kShare) + " 个，最早的让位于新连接";
  const size_t bursts = server_->count("[服务器] 关闭 ");
  EXPECT_GE(bursts, 1u);
  // A quiet second ends a burst: a flood slowed down by a loaded machine
  // may pause that long more often, but never once per connection.
  const auto flood_seconds = std::chrono::duration_cast<std::chrono::seconds>(flooded - began).count();
  EXPECT_LE(bursts, 3u + static_cast<size_t>(flood_seconds)) << server_->out();
  const int displaced = closed_as_told(*server_, "关闭", reason);
  std::cout << displaced << " displaced in " << bursts + server_->count("[服务器] 又关闭 ") << " lines\n";
  if (none_timed_out) {
    EXPECT_EQ(displaced, kFlood - kShare) << server_->out();
  }
  EXPECT_EQ(server_->count("[服务器] 拒绝 "), 0u) << "nobody refused";
  EXPECT_EQ(server_->count("接收客户端标识出错"), 0u) << "a displaced connection has no line of its own";
}

// A controller that reconnects after a network fault leaves half-open
// connections behind, and a port scanner on its host looks alike: 50 silent
// connections from the master's own address. The oldest of them make way, so
// the master is admitted as soon as it identifies; another address keeps its
// places.
TEST_F(AdmissionFaults, AMasterBehindSilentConnectionsFromItsOwnAddressIsAdmitted) {
  constexpr int kShare = GrindingServer::kMaxPendingPerAddress;
  constexpr int kStale = 50;
  const auto began = std::chrono::steady_clock::now();
  auto others = silent_clients(port_, kShare, "127.0.0.3");
  auto stale = silent_clients(port_, kStale, "127.0.0.1");
  Client master(port_, "127.0.0.1");
  const auto asked = std::chrono::steady_clock::now();
  master.send("COORD");
  ASSERT_NE(server_->wait_for_line("[类型1] 客户端 " + peer(master) + " 连接成功", 2s), "");
  std::cout << "master admitted " << std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked).count()
            << " ms after identifying, behind " << kStale << " silent connections from its address\n";
  if (std::chrono::steady_clock::now() - began > 3s) {
    GTEST_SKIP() << "connecting took over 3 s: identification time-outs may have freed places";
  }
  // 51 connections from 127.0.0.1 for 16 places: the 35 oldest made way, in
  // the order they came.
  constexpr int kDisplaced = kStale + 1 - kShare;
  for (int i = 0; i < kStale; ++i) {
    EXPECT_EQ(stale[i]->recv(i < kDisplaced ? 1s : 10ms), i < kDisplaced ? "" : "<timeout>") << "stale " << i;
  }
  for (const auto& other : others) EXPECT_EQ(other->recv(10ms), "<timeout>") << "127.0.0.3 keeps its places";

  std::this_thread::sleep_for(RefusalLog::kQuiet + 500ms);
  const std::string reason =
      "来自 127.0.0.1 的等待识别的连接已达 " + std::to_string(kShare) + " 个，最早的让位于新连接";
  const std::string first = "[服务器] 关闭 " + peer(*stale[0]) + " 连接：" + reason;
  EXPECT_EQ(server_->wait_for_line(first), first);
  EXPECT_EQ(closed_as_told(*server_, "关闭", reason), kDisplaced) << server_->out();
}

TEST_F(AdmissionFaults, ConnectionsBeyondThePendingBoundAreClosedWithALine) {
  constexpr int kBound = GrindingServer::kMaxPendingIdentifications;
  const auto began = std::chrono::steady_clock::now();
  auto silent = silent_clients(port_, kBound, "", GrindingServer::kMaxPendingPerAddress);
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

// The refusal lines of a burst, on a clock of our own.
TEST(RefusalLog, TheFirstRefusalPrintsItsLineAndTheRestAreCountedPerReason) {
  using namespace std::chrono;
  ConsoleCapture console;
  RefusalLog log;
  const RefusalLog::Clock::time_point t0{};
  const PeerAddress a{"127.0.0.2", 1000}, b{"127.0.0.3", 2000};
  EXPECT_EQ(log.flush(t0), std::nullopt) << "no burst, nothing due";
  log.refuse(a, "full", t0);
  for (int i = 1; i <= 30; ++i) log.refuse(i % 3 ? a : b, i % 3 ? "full" : "outside", t0 + i * 100ms);
  // Displacements are counted apart from refusals, even for the same reason.
  log.displace(a, "full", t0 + 3050ms);
  log.displace(b, "full", t0 + 3100ms);
  EXPECT_EQ(log.flush(t0 + 3500ms), milliseconds(600)) << "due a quiet second after the last refusal";
  EXPECT_EQ(log.flush(t0 + 4100ms), std::nullopt);
  // A refusal after the quiet second starts a new burst with its own line,
  // and so does a displacement.
  log.refuse(b, "outside", t0 + 5s);
  EXPECT_EQ(log.flush(t0 + 6s), std::nullopt);
  log.displace(b, "full", t0 + 7s);
  EXPECT_EQ(log.flush(t0 + 8s), std::nullopt);
  EXPECT_EQ(console.text(),
            "[服务器] 拒绝 ('127.0.0.2', 1000) 连接：full\n"
            "[服务器] 又关闭 2 个连接：full\n"
            "[服务器] 又拒绝 20 个连接：full\n"
            "[服务器] 又拒绝 10 个连接：outside\n"
            "[服务器] 拒绝 ('127.0.0.3', 2000) 连接：outside\n"
            "[服务器] 关闭 ('127.0.0.3', 2000) 连接：full\n");
}

TEST(RefusalLog, ABurstThatGoesOnIsSummedUpEveryTenSeconds) {
  using namespace std::chrono;
  ConsoleCapture console;
  RefusalLog log;
  const RefusalLog::Clock::time_point t0{};
  const PeerAddress a{"127.0.0.2", 1000};
  for (int i = 0; i <= 250; ++i) {  // one every 100 ms for 25 s
    log.refuse(a, "full", t0 + i * 100ms);
    log.flush(t0 + i * 100ms);
  }
  log.flush(t0 + 30s);
  EXPECT_EQ(console.text(),
            "[服务器] 拒绝 ('127.0.0.2', 1000) 连接：full\n"
            "[服务器] 又拒绝 100 个连接：full\n"
            "[服务器] 又拒绝 100 个连接：full\n"
            "[服务器] 又拒绝 50 个连接：full\n");
}

}  // namespace
}  // namespace kx71::testing
