// Settings a host writes while the server runs, on a GrindingServer in this
// process (as the Python module holds it): each use reads one whole value,
// and a keepalive interval that would spin is refused. Under
// ThreadSanitizer the swap test is also the data-race check.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "server/grinding_server.h"
#include "server_process.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;

// Runs the rest of the scope in `dir`, then returns to where it was.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(HostSettings, KeepaliveIntervalsThatWouldSpinOrOverflowAreRefused) {
  const double kRefused[] = {0.0, -1.0, std::numeric_limits<double>::infinity(), std::nan(""), 86400.5, 1e300};
  DemoCell empty(std::vector<std::string>{});  // no models: the interval is checked before anything loads
  const WorkingDirectory in(empty.path());
  for (const double seconds : kRefused) {
    EXPECT_THROW(GrindingServer("127.0.0.1", 0, seconds), std::invalid_argument) << seconds;
    EXPECT_THROW(GrindingServer::check_keepalive_interval(seconds), std::invalid_argument) << seconds;
  }
  EXPECT_EQ(GrindingServer::check_keepalive_interval(0.25), 0.25);
  EXPECT_EQ(GrindingServer::check_keepalive_interval(86400), 86400);
}

// A host thread swaps the photograph path while the master sends "doCheck"
// after "doCheck". Neither path exists, so each check ends at once with the
// line naming the path it read; every such path must be one of the two.
TEST(HostSettings, PhotoPathSwappedDuringChecksIsReadWhole) {
  DemoCell cell;
  const std::string path_a = (cell / "e:/images/first-photograph-that-is-not-there.jpg").string();
  const std::string path_b = (cell / "e:/images/a-second-and-rather-longer-name/of-another-missing-photo.jpg").string();
  ConsoleCapture console;
  const int port = free_port();
  GrindingServer* server = nullptr;
  {
    const WorkingDirectory in(cell.path());
    server = new GrindingServer("127.0.0.1", port, 3600);  // lives as long as its detached threads: never freed
  }
  server->IMAGE_PATH_TO_CHECK = path_a;
  std::thread([server] {
    try {
      server->start();
    } catch (const std::exception& e) {
      say(std::string("test server ended: ") + e.what());
    }
  }).detach();
  const auto said = [&](const std::string& needle) {
    for (int i = 0; i < 1000 && console.text().find(needle) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return console.text().find(needle) != std::string::npos;
  };
  ASSERT_TRUE(said("正在监听 127.0.0.1:" + std::to_string(port))) << console.text();

  Client master(port);
  master.send("COORD");
  ASSERT_TRUE(said("[类型1] 客户端 " + peer(master) + " 连接成功")) << console.text();

  const std::string prefix = "错误: 无法读取图片 ";
  struct Seen {
    int read_failures = 0, of_a = 0, of_b = 0;
    std::vector<std::string> torn;
  };
  const auto seen = [&] {
    Seen s;
    std::istringstream lines(console.text());
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(prefix)) continue;
      ++s.read_failures;
      const std::string path = line.substr(prefix.size(), line.find("。详情") - prefix.size());
      if (path == path_a) {
        ++s.of_a;
      } else if (path == path_b) {
        ++s.of_b;
      } else {
        s.torn.push_back(line);
      }
    }
    return s;
  };

  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::thread host([&] {
    std::minstd_rand coin(5);  // not strictly alternating: a check may land after either write
    while (!stop) {
      server->IMAGE_PATH_TO_CHECK = coin() % 2 ? path_a : path_b;
      ++writes;
    }
  });
  while (writes < 100) std::this_thread::yield();
  // At least 200 checks while the path keeps changing; on a loaded machine
  // the writer may sleep through a whole batch, so go on (for up to 20 s)
  // until it has written a hundred times during them. (Which value a check
  // reads follows the lock's hand-over, not the coin: a run may read one
  // path only, so that is not asserted.)
  constexpr int kChecks = 200, kWritesDuringChecks = 100;
  int checks = 0, replies = 0;
  const auto check_batch = [&](int count) {
    for (int i = 0; i < count; ++i, ++checks) {
      master.send("doCheck");
      if (master.recv(20s) == "nodata") ++replies;
    }
  };
  const long writes_before = writes;
  check_batch(kChecks);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (writes - writes_before < kWritesDuringChecks && std::chrono::steady_clock::now() < give_up) check_batch(100);
  const long writes_during = writes - writes_before;
  stop = true;
  host.join();
  EXPECT_EQ(replies, checks);
  EXPECT_GE(writes_during, kWritesDuringChecks);

  const Seen s = seen();
  for (const std::string& line : s.torn) ADD_FAILURE() << "torn path: " << line;
  EXPECT_EQ(s.read_failures, checks);
  EXPECT_EQ(s.of_a + s.of_b, checks);
}

}  // namespace
}  // namespace kx71::testing
