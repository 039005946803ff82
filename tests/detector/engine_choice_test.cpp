// Choosing the inference engine: libraries that cannot serve are refused
// with the path and the reason; auto falls back to OpenCV DNN, an explicit
// onnxruntime fails. The choice leaves the detectors' results alone.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "detector/detector.h"
#include "detector/detector_engine.h"
#include "detector/engine_support.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() : path(fs::temp_directory_path() / ("kx71_engine_" + std::to_string(::getpid()))) {
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

TEST(EngineChoice, UnusableLibrariesAreRefusedWithPathAndReason) {
  TempDir dir;
  const fs::path garbage = dir.path / "libonnxruntime.so.1";
  std::ofstream(garbage) << "not a shared library\n";
  struct Case {
    const char* name;
    fs::path library;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"missing", dir.path / "absent.so", "not found"},
      {"a directory", dir.path, "is a directory"},
      {"not a library", garbage, "cannot load"},
      {"another library", KX71_OTHER_SYSTEM_LIBRARY, "does not export OrtGetApiBase"},
      {"too old", KX71_FAKE_OLD_ONNXRUNTIME, "(version 0.1.0) does not offer API version 1"},
  };
  // The npm package also carries the arm64 build: a library of another machine.
  const fs::path arm64 = fs::path(KX71_ONNXRUNTIME_INSTALL) / "arm64" / "libonnxruntime.so.1";
  if (fs::exists(arm64)) cases.push_back({"wrong architecture", arm64, "cannot load"});
  for (const Case& c : cases) {
    try {
      detail::probe_onnxruntime(c.library);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const EngineUnavailable& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.library.string()), std::string::npos) << c.name << ": " << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << c.name << ": " << what;
    }
  }
}

TEST(EngineChoice, WithoutOpenCvDnnNothingFallsBack) {
  if (detail::kOpenCvDnnBuilt) GTEST_SKIP() << "OpenCV DNN is built in: the fallback is tested below";
  const fs::path too_old = KX71_FAKE_OLD_ONNXRUNTIME;
  const bool loaded = !testing::onnxruntime_missing();
  struct Case {
    const char* name;
    Engine engine;
    bool throws;
  };
  // Once a real library is loaded it serves every later choice.
  const Case cases[] = {{"opencv chosen", Engine::kOpenCv, true},
                        {"auto, library unusable", Engine::kAuto, !loaded},
                        {"onnxruntime chosen, library unusable", Engine::kOnnxRuntime, !loaded}};
  for (const Case& c : cases) {
    set_detector_engine(c.engine, too_old);
    if (c.throws) {
      try {
        resolve_detector_engine();
        ADD_FAILURE() << c.name << ": an engine was chosen";
      } catch (const EngineUnavailable& e) {
        EXPECT_NE(std::string(e.what()).find("not part of this build"), std::string::npos)
            << c.name << ": " << e.what();
      }
    } else {
      EXPECT_EQ(resolve_detector_engine(), Engine::kOnnxRuntime) << c.name;
    }
  }
  set_detector_engine(Engine::kAuto);
}

TEST(EngineChoice, AutoFallsBackAndAnExplicitChoiceFails) {
  KX71_SKIP_WITHOUT_OPENCV_DNN();
  const fs::path too_old = KX71_FAKE_OLD_ONNXRUNTIME;
  if (!testing::onnxruntime_missing()) {
    // Once a real library is loaded it serves every later choice, so the
    // fallback can only be seen in a process without it: the server test
    // covers that. Here the choice of OpenCV must still hold.
    set_detector_engine(Engine::kOpenCv, too_old);
    EXPECT_EQ(resolve_detector_engine(), Engine::kOpenCv);
    set_detector_engine(Engine::kAuto);
    GTEST_SKIP() << "ONNX Runtime is loaded in this process; fallback checked by the server test";
  }
  set_detector_engine(Engine::kAuto, too_old);
  EXPECT_EQ(resolve_detector_engine(), Engine::kOpenCv);
  set_detector_engine(Engine::kOnnxRuntime, too_old);
  try {
    resolve_detector_engine();
    ADD_FAILURE() << "onnxruntime accepted a library without the API";
  } catch (const EngineUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find(too_old.string()), std::string::npos) << e.what();
  }
  set_detector_engine(Engine::kAuto);
}

TEST(EngineChoice, NoticeNamesTheLibraryThatRuns) {
  if (const auto why = testing::onnxruntime_missing()) GTEST_SKIP() << *why;
  const detail::OnnxRuntimeLibrary lib = detail::load_onnxruntime(detail::onnxruntime_library_path());
  // The library loaded first serves every later choice, whatever path the
  // choice names; the notice says which one runs.
  set_detector_engine(Engine::kOnnxRuntime, "/nonexistent/libonnxruntime.so.1");
  ::testing::internal::CaptureStderr();
  const Engine engine = resolve_detector_engine();
  const std::string notice = ::testing::internal::GetCapturedStderr();
  set_detector_engine(Engine::kAuto);
  EXPECT_EQ(engine, Engine::kOnnxRuntime);
  EXPECT_EQ(notice, "inference engine: ONNX Runtime " + lib.version + " from " + lib.path.string() + " (chosen)\n");
}

// DirectML is chosen only by name and only runs on Windows with a DirectX 12
// device; where it cannot run the choice fails with the reason, and auto
// keeps ONNX Runtime on the processor.
TEST(EngineChoice, DirectMlRunsOnlyWhereItCanAndAutoStaysOnTheProcessor) {
  if (const auto why = testing::onnxruntime_missing()) GTEST_SKIP() << *why;
  const std::string reason = detail::kDirectMlBuilt
                                 ? "DirectML cannot run here (it needs a DirectX 12 GPU and its driver): "
                                 : "DirectML (ONNX Runtime on a DirectX 12 GPU) runs on Windows only";
  set_detector_engine(Engine::kDirectMl);
  try {
    EXPECT_EQ(resolve_detector_engine(), Engine::kDirectMl);
    EXPECT_TRUE(detail::kDirectMlBuilt) << "DirectML chosen outside Windows";
  } catch (const EngineUnavailable& e) {
    EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
  }
  // The provider itself: the Linux library has none, the Windows one makes
  // its device (or names why it cannot).
  try {
    detail::check_directml();
    EXPECT_TRUE(detail::kDirectMlBuilt) << "a DirectML provider in a library outside Windows";
  } catch (const EngineUnavailable& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(detail::kDirectMlBuilt ? reason : std::string("has no DirectML provider")),
              std::string::npos)
        << what;
  }
  set_detector_engine(Engine::kAuto);
  EXPECT_EQ(resolve_detector_engine(), Engine::kOnnxRuntime);
}

TEST(EngineChoice, NamesAndPoolSizes) {
  EXPECT_EQ(parse_engine("auto"), Engine::kAuto);
  EXPECT_EQ(parse_engine("onnxruntime"), Engine::kOnnxRuntime);
  EXPECT_EQ(parse_engine("opencv"), Engine::kOpenCv);
  EXPECT_EQ(parse_engine("directml"), Engine::kDirectMl);
  EXPECT_THROW(parse_engine("OpenCV"), std::invalid_argument);
  EXPECT_THROW(set_detector_pool_size(-1), std::invalid_argument);

  // Automatic: OpenCV DNN one network per logical processor within the
  // memory budget; ONNX Runtime the same but at most 4 sessions.
  EXPECT_EQ(detail::pool_size_for(Engine::kOnnxRuntime, 13 << 20, {640, 640}),
            std::min(4, detail::pool_size_for(Engine::kOpenCv, 13 << 20, {640, 640})));
  const int small = detail::pool_size_for(Engine::kOpenCv, 13 << 20, {640, 640});
  EXPECT_GE(small, 1);
  EXPECT_LE(small, 8);
  EXPECT_EQ(detail::pool_size_for(Engine::kOpenCv, std::size_t{400} << 20, {1280, 1280}), 1)
      << "a model too large for two copies in the budget keeps one network";
  set_detector_pool_size(3);
  EXPECT_EQ(detail::pool_size_for(Engine::kOnnxRuntime, 13 << 20, {640, 640}), 3);
  set_detector_pool_size(0);
}

}  // namespace
}  // namespace kx71
