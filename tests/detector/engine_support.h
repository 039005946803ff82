// Engine selection for tests: run a block on one inference engine, and find
// out whether the ONNX Runtime library is there at all.
#pragma once

#include <optional>
#include <string>

#include "detector/detector.h"
#include "detector/detector_engine.h"

// OpenCV DNN is the Linux fallback engine; a build without it (Windows)
// skips the tests that run it, saying so.
#define KX71_SKIP_WITHOUT_OPENCV_DNN()            \
  if (!::kx71::detail::kOpenCvDnnBuilt)           \
  GTEST_SKIP() << "OpenCV DNN is Linux-only: not part of this build"

namespace kx71::testing {

// Detectors loaded while it lives run on `engine`; afterwards the choice is
// back to auto (the tests' default).
class EngineScope {
 public:
  explicit EngineScope(Engine engine) { set_detector_engine(engine); }
  ~EngineScope() { set_detector_engine(Engine::kAuto); }
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;
};

// Why ONNX Runtime cannot run here, or nothing when it can.
inline std::optional<std::string> onnxruntime_missing() {
  try {
    detail::load_onnxruntime(detail::onnxruntime_library_path());
    return std::nullopt;
  } catch (const EngineUnavailable& e) {
    return std::string(e.what());
  }
}

}  // namespace kx71::testing
