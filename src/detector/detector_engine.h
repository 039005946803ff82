// Inference engines behind the Detector (internal to the detector runtime).
//
// A ForwardEngine is one instance of a network: it takes the input blob and
// gives the raw outputs. Everything before and after the forward
// (letterbox, decode, NMS, masks, slicing) is shared by all engines and lives
// in detector.cpp and detector_post.cpp. Which engine runs is decided in
// engine_choice.h.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/detector_types.h"

namespace kx71::detail {

// Whether OpenCV DNN (and the load-time ONNX rewrite it needs) is built in:
// on Linux; not on Windows, where the models run on ONNX Runtime only.
inline constexpr bool kOpenCvDnnBuilt = KX71_WITH_OPENCV_DNN;

class ForwardEngine {
 public:
  virtual ~ForwardEngine() = default;
  // Runs the network on a [1, 3, H, W] CV_32F blob. Returns the outputs in
  // the order of the output names the engine was made with; they stay valid
  // until the next forward. Not for concurrent use: one engine per thread.
  virtual const std::vector<cv::Mat>& forward(const cv::Mat& blob) = 0;
};

// OpenCV DNN on a model already rewritten for OpenCV 4.6 (opencv_engine.cpp).
// `device` is "cpu" or "cuda:0". Throws FormatError when OpenCV cannot
// import the model. Only defined when kOpenCvDnnBuilt.
std::unique_ptr<ForwardEngine> make_opencv_engine(const std::string& model_bytes,
                                                  const std::string& device,
                                                  const std::vector<std::string>& output_names,
                                                  const std::string& model_label);

// ONNX Runtime on the stock model (ort_engine.cpp; input size already fixed
// in the graph). One session with all graph optimisations and `threads`
// intra-op threads, on DirectML's GPU when `directml` (check_directml()
// first). The session's input must be [1, 3, input.height,
// input.width] float and it must have every name of `output_names` among its
// outputs; otherwise FormatError. Needs the library (load_onnxruntime());
// throws EngineUnavailable without it.
std::unique_ptr<ForwardEngine> make_onnxruntime_engine(const std::string& model_bytes,
                                                       cv::Size input,
                                                       const std::vector<std::string>& output_names,
                                                       int threads, bool directml,
                                                       const std::string& model_label);

// Whether DirectML runs here with the loaded library: makes its device once
// and lets it go. Throws EngineUnavailable with the reason when the library
// has no DirectML provider or the machine no DirectX 12 device (as under
// wine).
void check_directml();

// DirectML exists only in the Windows library.
#ifdef _WIN32
inline constexpr bool kDirectMlBuilt = true;
#else
inline constexpr bool kDirectMlBuilt = false;
#endif

// The ONNX Runtime library this process has loaded.
struct OnnxRuntimeLibrary {
  std::filesystem::path path;
  std::string version;
};

// Loads the ONNX Runtime library at `library` once per process and returns
// it. Later calls with another path return the library already loaded.
// Throws EngineUnavailable with the reason (missing, unreadable, not a
// library of this machine, no OrtGetApiBase, API version not offered).
OnnxRuntimeLibrary load_onnxruntime(const std::filesystem::path& library);

// Tries `library` without keeping it as the process's engine: returns its
// version text or throws EngineUnavailable as load_onnxruntime() does.
std::string probe_onnxruntime(const std::filesystem::path& library);

}  // namespace kx71::detail
