// The OpenCV DNN engine: one cv::dnn::Net per network instance, on a model
// the load-time rewrite has made importable.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/dnn.hpp>

#include "common/errors.h"
#include "detector/detector_engine.h"

namespace kx71::detail {
namespace {

// Outputs are kept in a member, so the reference forward returns stays valid until the next
// forward call on the same engine.
class OpenCvEngine final : public ForwardEngine {
 public:
  OpenCvEngine(cv::dnn::Net net, std::vector<std::string> output_names)
      : net_(std::move(net)), output_names_(std::move(output_names)) {}

  const std::vector<cv::Mat>& forward(const cv::Mat& blob) override {
    net_.setInput(blob);
    // Requesting outputs by name makes outputs_ follow the order of output_names_.
    net_.forward(outputs_, output_names_);
    return outputs_;
  }

 private:
  cv::dnn::Net net_;
  const std::vector<std::string> output_names_;  // head first, then prototypes
  std::vector<cv::Mat> outputs_;
};

}  // namespace

std::unique_ptr<ForwardEngine> make_opencv_engine(const std::string& model_bytes,
                                                  const std::string& device,
                                                  const std::vector<std::string>& output_names,
                                                  const std::string& model_label) {
  cv::dnn::Net net;
  try {
    // The import reads the model from memory. OpenCV errors are rethrown as FormatError naming the
    // model.
    net = cv::dnn::readNetFromONNX(model_bytes.data(), model_bytes.size());
  } catch (const cv::Exception& e) {
    throw FormatError("OpenCV cannot import model " + model_label + ": " + e.what());
  }
  if (net.empty()) throw FormatError("OpenCV imported an empty network from " + model_label);
  // Only the exact string "cuda:0" selects the CUDA backend and target. Any other device string
  // runs on the CPU with the OpenCV backend.
  if (device == "cuda:0") {
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_CUDA);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CUDA);
  } else {
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  }
  return std::make_unique<OpenCvEngine>(std::move(net), output_names);
}

}  // namespace kx71::detail
