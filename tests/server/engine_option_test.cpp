// kx71's --engine choice at start-up: an explicit onnxruntime without a
// usable library is a start-up failure (message, status 1); auto falls back
// to OpenCV DNN with one notice line and starts as usual.
#include <fstream>

#include <gtest/gtest.h>

#include "detector/engine_choice.h"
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

// directml, on the command line or in the configuration, fails at start-up
// with one line where it cannot run: on Linux, and on Windows without a
// DirectX 12 device (wine).
TEST(EngineOption, DirectMlWhereItCannotRunFailsWithTheReason) {
#ifdef _WIN32
  set_detector_engine(Engine::kDirectMl);
  bool runs = true;
  try {
    resolve_detector_engine();
  } catch (const EngineUnavailable&) {
    runs = false;
  }
  set_detector_engine(Engine::kAuto);
  if (runs) GTEST_SKIP() << "DirectML runs on this machine";
  const std::string reason = "kx71: DirectML cannot run here (it needs a DirectX 12 GPU and its driver): ";
#else
  const std::string reason =
      "kx71: DirectML (ONNX Runtime on a DirectX 12 GPU) runs on Windows only; here the engines are auto, "
      "onnxruntime and opencv\n";
#endif
  DemoCell cell;
  const std::filesystem::path config = cell.path() / "directml.toml";
  std::ofstream(config) << "[cell]\nengine = \"directml\"\n";
  const std::vector<std::vector<std::string>> choices = {{"--engine", "directml"},
                                                         {"--config", config.string()}};
  for (const std::vector<std::string>& choice : choices) {
    std::vector<std::string> args = choice;
    args.insert(args.end(), {"--port", std::to_string(free_port())});
    ServerProcess server(cell.path(), args);
    EXPECT_EQ(server.wait_exit(), 1) << choice[0];
    EXPECT_NE(server.err().find(reason), std::string::npos) << choice[0] << ": " << server.err();
    EXPECT_EQ(server.out(), "") << choice[0];
  }
}

}  // namespace
}  // namespace kx71::testing
