// Option checks of the kx71 executable that must fail before anything starts.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "server_process.h"

namespace kx71::testing {
namespace {

TEST(CommandLine, KeepaliveIntervalAndTimeOutsAboveOneDayAreRefusedBeforeStartUp) {
  DemoCell cell;
  // 1e300 seconds would overflow the keepalive sleep or a deadline; inf and
  // nan likewise.
  for (const char* option : {"--keepalive-interval", "--identification-timeout", "--send-timeout"}) {
    for (const char* seconds : {"1e300", "86400.5", "inf", "nan"}) {
      ServerProcess server(cell.path(), {"--port", std::to_string(free_port()), option, seconds});
      EXPECT_NE(server.wait_exit(30s), 0) << option << " " << seconds;
      EXPECT_NE(server.err().find(option), std::string::npos) << option << " " << seconds << ": " << server.err();
      if (std::string(seconds) != "inf") {  // refused already as "not in range"
        EXPECT_NE(server.err().find("above one day"), std::string::npos) << seconds << ": " << server.err();
      }
      EXPECT_EQ(server.out().find("正在监听"), std::string::npos) << seconds << ": " << server.out();
    }
  }
  // One day exactly is allowed.
  ServerProcess server(cell.path(), {"--host", "127.0.0.1", "--port", std::to_string(free_port()),
                                     "--keepalive-interval", "86400", "--identification-timeout", "86400",
                                     "--send-timeout", "86400"});
  server.wait_for_line("正在监听");
}

}  // namespace
}  // namespace kx71::testing

namespace kx71::testing {
namespace {

// Usage errors end with status 2 whatever the parser's own error code;
// --version prints one line and ends with 0.
TEST(CommandLine, UsageErrorsExitWithTwoAndVersionWithZero) {
  DemoCell cell;
  const std::vector<std::vector<std::string>> usage_errors = {
      {"--bogus"}, {"--port", "99999"}, {"--engine", "gpu"}, {"check", "--bogus"}, {"--allow-master", "1.2.3"},
      {"--http", "127.0.0.1:http"}, {"--journal-max-size", "0"}, {"--journal-keep", "0"}};
  for (const auto& args : usage_errors) {
    ServerProcess server(cell.path(), args);
    EXPECT_EQ(server.wait_exit(), 2) << args[0];
    EXPECT_TRUE(server.wait_for_err("--help", 5s)) << args[0] << ": " << server.err();
  }
  ServerProcess version(cell.path(), {"--version"});
  EXPECT_EQ(version.wait_exit(), 0);
  EXPECT_TRUE(version.wait_for_count("kx71 ", 1, 5s)) << version.out();

  int status = -1;
  EXPECT_TRUE(run_client({"--version"}, "", &status).starts_with("kx71-client ")) << status;
  EXPECT_EQ(status, 0);
  run_client({"--bogus"}, "", &status);
  EXPECT_EQ(status, 2);
}

// Missing cell files: the failure line names the first one (the load order),
// the next lines name every one of them, the folder and --workdir. The same
// for the server and for `kx71 check`.
TEST(CommandLine, MissingCellFilesAreNamedAtOnceWithTheFolder) {
  DemoCell cell({"best.pt"});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", std::to_string(free_port())},
                                               std::vector<std::string>{"check"}}) {
    ServerProcess server(cell.path(), args);
    EXPECT_EQ(server.wait_exit(), 1) << args[0];
    EXPECT_TRUE(server.wait_for_err("--workdir DIR", 5s)) << args[0] << ": " << server.err();
    EXPECT_NE(server.out().find("失败: 仿射矩阵文件未找到: 'affine_matrix.npy'\n"), std::string::npos) << server.out();
    EXPECT_NE(server.err().find("kx71: missing in " + cell.path().string() + ": affine_matrix.npy, bestlo.pt\n"),
              std::string::npos)
        << server.err();
  }
}

// --host takes a name; a second server on the same address and port fails
// with the socket's own line, then a line naming the address and --port.
TEST(CommandLine, HostNameIsResolvedAndAPortInUseIsExplained) {
  DemoCell cell;
  const int port = free_port();
  ServerProcess first(cell.path(), {"--host", "localhost", "--port", std::to_string(port)});
  first.wait_for_line("服务器已启动，正在监听 127.0.0.1:" + std::to_string(port) + "...");
  ServerProcess second(cell.path(), {"--host", "127.0.0.1", "--port", std::to_string(port)});
  EXPECT_EQ(second.wait_exit(), 1);
  second.wait_for_line("服务器启动失败: " + address_in_use_text());
  EXPECT_TRUE(second.wait_for_err("another program already listens on 127.0.0.1:" + std::to_string(port), 5s))
      << second.err();
  EXPECT_NE(second.err().find("--port N"), std::string::npos) << second.err();
}

// A check without a result (here an unreadable photograph) keeps its timing
// lines, prints no reply, says why on its last line and exits with 1. Engine
// options are taken after "check" as well.
TEST(CommandLine, CheckWithoutAResultSaysWhyAndExitsWithOne) {
  DemoCell cell;
#ifdef _WIN32
  const std::string engine = "onnxruntime";  // the Windows build has no OpenCV DNN
#else
  const std::string engine = "opencv";
#endif
  ServerProcess check(cell.path(), {"check", "no-such-photo.jpg", "--reply", "--engine", engine});
  EXPECT_EQ(check.wait_exit(60s), 1) << check.err();
  EXPECT_TRUE(check.wait_for_err("kx71 check: no result", 5s)) << check.err();
  // The last line of ours (the runtime may add notices of its own after it).
  const std::string why =
      "kx71 check: no result, so no reply and no result image: 无法读取图片 no-such-photo.jpg。详情: 无法读取或文件已损坏。\n";
  const size_t at = check.err().find(why);
  EXPECT_NE(at, std::string::npos) << check.err();
  EXPECT_EQ(check.err().find("kx71", at + 1), std::string::npos) << check.err();
  const std::string out = check.out();
  EXPECT_NE(out.find("图像初步检测失败！\n" + std::string(50, '=') + "\n$$$ [最终统计]"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(" 秒 $$$\n")) << "no reply line after the timing\n" << out;
}

// The server closes a client whose slot is taken without a word; the client
// says what that means, and only when it happens right after identifying.
TEST(CommandLine, ClientExplainsAClosedNewConnection) {
  DemoCell cell;
  const int port = free_port();
  auto server = start_loopback_server(cell.path(), port, 3600);
  Client master(port);
  master.send("COORD");
  server->wait_for_line("[类型1] 客户端");
  int status = -1;
  const std::string refused = run_client({"--host", "localhost", "--port", std::to_string(port), "go"}, "", &status);
  EXPECT_EQ(status, 1) << refused;
  EXPECT_NE(refused.find("] !! closed right after the identification: the master (type1) slot is taken, or this "
                         "address is not allowed"),
            std::string::npos)
      << refused;

  // A master closed after its message (bytes that are not UTF-8 end the
  // connection) is not a refusal.
  master.close();
  server->wait_for_line("已断开");
  // On a loaded machine the new master can still meet the old one's slot for
  // a moment; such a refusal is the case above, so try again. The byte is
  // typed, not an argument: a Windows command line cannot carry it.
  std::string ended;
  for (int attempt = 0; attempt < 20; ++attempt) {
    ended = run_client({"--port", std::to_string(port)}, "\xff\n", &status);
    if (ended.find("identification") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, 1) << ended;
  EXPECT_NE(ended.find("] !! connection closed by the server\n"), std::string::npos) << ended;
  EXPECT_EQ(ended.find("identification"), std::string::npos) << ended;
}

}  // namespace
}  // namespace kx71::testing
