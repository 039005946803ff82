// Engine selection for tests: run a block on one inference engine, and find
// out whether the ONNX Runtime library is there at all.
#pragma once

#include <optional>
#include <string>

#include "detector/detector.h"
#include "detector/detector_engine.h"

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
