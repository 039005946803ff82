// The view's options as kx71 takes them: a view beyond loopback without a
// token file, a token file others may read, a second server on the view's
// port, and the warning of a view beyond loopback without HTTPS.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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

}  // namespace
}  // namespace kx71::testing
