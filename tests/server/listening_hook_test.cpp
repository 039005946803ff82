// The hook a host sets to learn that the server takes connections (the
// Windows service reports RUNNING from it), on a GrindingServer in this
// process: it runs once, after the listening line, when a connection made
// from it is admitted; a start that cannot listen never runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "common/console.h"
#include "server/grinding_server.h"
#include "server_process.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;

// A server built in `cell` (its models and matrix), listening on `host`.
std::unique_ptr<GrindingServer> server_in(const DemoCell& cell, const std::string& host, int port) {
  const fs::path previous = fs::current_path();
  fs::current_path(cell.path());
  auto server = std::make_unique<GrindingServer>(host, port, 3600);
  fs::current_path(previous);
  return server;
}

TEST(ListeningHook, RunsOnceAfterTheListeningLineWhenConnectionsAreTaken) {
  DemoCell cell;
  ConsoleCapture console;
  const int port = free_port();
  auto server = server_in(cell, "127.0.0.1", port);
  std::atomic<int> calls{0};
  std::atomic<bool> line_before{false};
  std::unique_ptr<Client> master;
  server->set_on_listening([&] {
    line_before = console.text().find("正在监听 127.0.0.1:" + std::to_string(port)) != std::string::npos;
    master = std::make_unique<Client>(port);  // fails the test when nothing listens yet
    ++calls;
  });
  std::thread serving([&] { server->start(); });
  for (int i = 0; i < 1000 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(calls, 1) << console.text();
  master->send("COORD");
  const std::string admitted = "[类型1] 客户端 " + peer(*master) + " 连接成功";
  for (int i = 0; i < 1000 && console.text().find(admitted) == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  server->stop();
  serving.join();
  EXPECT_NE(console.text().find(admitted), std::string::npos) << console.text();
  EXPECT_TRUE(line_before) << console.text();
  EXPECT_EQ(calls, 1);
}

TEST(ListeningHook, AStartThatCannotListenNeverRunsIt) {
  DemoCell cell;
  ConsoleCapture console;
  auto server = server_in(cell, "256.0.0.1", free_port());  // no such address
  std::atomic<int> calls{0};
  server->set_on_listening([&] { ++calls; });
  EXPECT_ANY_THROW(server->start());
  EXPECT_EQ(calls, 0) << console.text();
}

}  // namespace
}  // namespace kx71::testing
