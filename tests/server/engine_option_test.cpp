// kx71's --engine choice at start-up: an explicit onnxruntime without a
// usable library is a start-up failure (message, status 1); auto falls back
// to OpenCV DNN with one notice line and starts as usual.
#include <gtest/gtest.h>

#include "server_process.h"

namespace kx71::testing {
namespace {

TEST(EngineOption, OnnxRuntimeWithoutItsLibraryFailsAndAutoFallsBack) {
  DemoCell cell;
  const std::string missing = (cell.path() / "no-such-libonnxruntime.so").string();
  {
    ServerProcess server(cell.path(), {"--engine", "onnxruntime", "--onnxruntime", missing,
                                       "--port", std::to_string(free_port())});
    EXPECT_EQ(server.wait_exit(), 1);
    EXPECT_NE(server.err().find("ONNX Runtime library not found: \"" + missing + "\""),
              std::string::npos)
        << server.err();
    EXPECT_EQ(server.out(), "");
  }
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build has no OpenCV DNN to fall back to";
#endif
  {
    const int port = free_port();
    ServerProcess server(cell.path(), {"--engine", "auto", "--onnxruntime", missing, "--host",
                                       "127.0.0.1", "--port", std::to_string(port),
                                       "--keepalive-interval", "3600"});
    server.wait_for_line("服务器已启动，正在监听 127.0.0.1:" + std::to_string(port) + "...");
    EXPECT_NE(server.err().find("inference engine: OpenCV DNN (auto: ONNX Runtime library not found"),
              std::string::npos)
        << server.err();
  }
}

}  // namespace
}  // namespace kx71::testing
