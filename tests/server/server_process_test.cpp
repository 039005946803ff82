// The test harness itself: what a child wrote is all there once wait_exit()
// has returned.
#include <gtest/gtest.h>

#include "server_process.h"

namespace kx71::testing {
namespace {

// The pipe readers run on threads of their own; on a loaded machine they may
// still hold the child's last bytes when waitpid() already reports its exit.
// Readers slowed down on purpose stand for that machine.
TEST(ServerProcessHarness, WaitExitReturnsAfterTheLastOutputArrived) {
  DemoCell cell;
  ServerProcess server(cell.path(), {"--keepalive-interval", "nan"}, 300ms);  // refused at once, on stderr
  EXPECT_GT(server.wait_exit(20s), 0);
  EXPECT_NE(server.err().find("--keepalive-interval"), std::string::npos) << server.err();
}

}  // namespace
}  // namespace kx71::testing
