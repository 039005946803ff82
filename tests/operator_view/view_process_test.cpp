// The view's options as kx71 takes them: a view beyond loopback without a
// token file, a token file others may read, a second server on the view's
// port, and the warning of a view beyond loopback without HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "server/server_process.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;

fs::path token_file(const DemoCell& cell, const char* name, fs::perms perms) {
  const fs::path path = cell.path() / name;
  std::ofstream(path) << "kx71-process-token-71c3e0\n";
  fs::permissions(path, perms);
  return path;
}

TEST(ViewOptions, UnsafeViewsAreUsageErrors) {
  DemoCell cell;
  const fs::path shared = token_file(cell, "shared-token", fs::perms::owner_read | fs::perms::group_read);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const Case kCases[] = {
      {"beyond loopback, no token", {"--http", "0.0.0.0:8071"}, "--http-token-file"},
      {"token file others may read", {"--http", "0.0.0.0:8071", "--http-token-file", shared.string()}, "chmod 600"},
      {"certificate without key", {"--http", "8071", "--http-cert", shared.string()}, "--http-key"},
  };
  for (const Case& c : kCases) {
    ServerProcess server(cell.path(), c.args);
    EXPECT_EQ(server.wait_exit(), 2) << c.name;
    EXPECT_NE(server.err().find(c.says), std::string::npos) << c.name << ": " << server.err();
    EXPECT_EQ(server.err().find("kx71-process-token"), std::string::npos) << c.name << ": the token was printed";
  }
}

TEST(ViewOptions, ASecondServerDoesNotShareTheViewsPort) {
  DemoCell cell;
  const int view_port = free_port();
  const std::string view = "127.0.0.1:" + std::to_string(view_port);
  ServerProcess first(cell.path(), {"--port", std::to_string(free_port()), "--http", view});
  first.wait_for_line("operator view on http://" + view + "/");
  first.wait_for_line("正在监听");
  ServerProcess second(cell.path(), {"--port", std::to_string(free_port()), "--http", view});
  second.wait_for_line("正在监听");
  EXPECT_TRUE(second.wait_for_err("kx71: operator view not served, running without it: cannot listen on " + view +
                                      ": [Errno 98] Address already in use",
                                  10s))
      << second.err();
  EXPECT_EQ(second.out().find("operator view on"), std::string::npos) << second.out();
}

TEST(ViewOptions, BeyondLoopbackWithTheTokenAndAWarningWithoutHttps) {
  DemoCell cell;
  const fs::path token = token_file(cell, "token", fs::perms::owner_read | fs::perms::owner_write);
  const std::string view_port = std::to_string(free_port());
  ServerProcess server(cell.path(), {"--port", std::to_string(free_port()), "--http", "0.0.0.0:" + view_port,
                                     "--http-token-file", token.string()});
  server.wait_for_line("operator view on http://0.0.0.0:" + view_port + "/");
  EXPECT_TRUE(server.wait_for_err("kx71: warning: the operator view on 0.0.0.0:" + view_port + " is plain HTTP", 10s))
      << server.err();
  EXPECT_EQ(server.out().find("kx71-process-token"), std::string::npos);
  EXPECT_EQ(server.err().find("kx71-process-token"), std::string::npos);
}

// The whole answer to one HTTP/1.0 GET on loopback (the view closes after it).
std::string http_get(int port, const std::string& path) {
  Client client(port);
  client.send("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer;
  for (std::string chunk = client.recv(5s); !chunk.empty() && chunk != "<timeout>"; chunk = client.recv(5s)) {
    answer += chunk;
  }
  return answer;
}

// A configuration file's settings are what the check runs under: the plan's
// (OVERLAP_THRESHOLD, fixed when the processor is made) and the module's
// cover settings, as the check's record carries them. The file also turns
// on the journal and the view.
TEST(ViewOptions, TheConfigurationFilesSettingsAreTheChecksSettings) {
  DemoCell cell;
  fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg",
                cell / "e:/images/waitCheck.jpg");
  const int port = free_port();
  const int view_port = free_port();
  const fs::path file = cell / "cell.toml";
  std::ofstream(file) << "[server]\nhost = \"127.0.0.1\"\nport = " << port << "\n"
                      << "[journal]\nfolder = \"journal\"\n"
                      << "[view]\nhttp = \"127.0.0.1:" << view_port << "\"\n"
                      << "[settings]\nOVERLAP_THRESHOLD = 0.3\nR2_PENALTY_FACTOR = 0.25\nMIN_UNCOVERED_AREA = 150\n";
  ServerProcess server(cell.path(), {"--config", file.string()});
  server.wait_for_line("正在监听 127.0.0.1:" + std::to_string(port));
  Client master(port);
  master.send("COORD");
  server.wait_for_line("连接成功");
  master.send("doCheck");
  ASSERT_NE(master.recv(120s), "<timeout>");
  std::string record;
  for (int tries = 0; tries < 100 && record.find("\"settings\"") == std::string::npos; ++tries) {
    std::this_thread::sleep_for(100ms);  // the journal writes after the reply
    record = http_get(view_port, "/api/checks/1");
  }
  for (const char* expected : {"\"OVERLAP_THRESHOLD\":0.3", "\"R2_PENALTY_FACTOR\":0.25",
                               "\"MIN_UNCOVERED_AREA\":150", "\"MIN_DEFECT_AREA\":5000"}) {
    EXPECT_NE(record.find(expected), std::string::npos) << expected << "\n" << record;
  }
}

}  // namespace
}  // namespace kx71::testing
