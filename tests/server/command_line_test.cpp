// Option checks of the kx71 executable that must fail before anything starts.
#include <gtest/gtest.h>

#include "server_process.h"

namespace kx71::testing {
namespace {

TEST(CommandLine, KeepaliveIntervalAboveOneDayIsRefusedBeforeStartUp) {
  DemoCell cell;
  // 1e300 seconds would overflow the keepalive sleep; inf and nan likewise.
  for (const char* interval : {"1e300", "86400.5", "inf", "nan"}) {
    ServerProcess server(cell.path(), {"--port", std::to_string(free_port()), "--keepalive-interval", interval});
    EXPECT_NE(server.wait_exit(5s), 0) << interval;
    EXPECT_NE(server.err().find("--keepalive-interval"), std::string::npos) << interval << ": " << server.err();
    if (std::string(interval) != "inf") {  // refused already as "not in range"
      EXPECT_NE(server.err().find("above one day"), std::string::npos) << interval << ": " << server.err();
    }
    EXPECT_EQ(server.out().find("正在监听"), std::string::npos) << interval << ": " << server.out();
  }
  // One day exactly is allowed.
  ServerProcess server(cell.path(), {"--host", "127.0.0.1", "--port", std::to_string(free_port()),
                                     "--keepalive-interval", "86400"});
  server.wait_for_line("正在监听");
}

}  // namespace
}  // namespace kx71::testing
