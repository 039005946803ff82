// Detector runtime: YOLO models exported to ONNX, run on OpenCV DNN.
//
// A Detector wraps one loaded network. Engine types (cv::dnn::Net, ONNX
// protobufs) stay in the .cpp files; callers see only plain results.
// A Detector is used by one thread at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "vision/prediction.h"

namespace kx71 {

// One detected instance, in pixel coordinates of the image given to predict().
struct Instance {
  DetectionBox box;  // x1, y1, x2, y2, score, class_id
  // Segmentation models only: 0/255 CV_8UC1 mask of the instance covering
  // `mask_roi` (the box clipped to the image). Empty for detect models.
  cv::Mat mask;
  cv::Rect mask_roi;
};

class Detector {
 public:
  enum class Task { kDetect, kSegment };

  // Time spent inside network forwards, for benchmarks.
  struct Stats {
    long forwards = 0;
    double forward_s = 0.0;
  };

  virtual ~Detector() = default;

  virtual Task task() const = 0;
  // Network input size, taken from the model (never assumed to be 640).
  virtual cv::Size input_size() const = 0;
  // Class index -> class name, from the export's `names` metadata.
  virtual const std::map<int, std::string>& names() const = 0;
  // "cpu" or "cuda:0".
  virtual const std::string& device() const = 0;

  // Runs the network on one BGR image: letterbox to the input size, decode,
  // keep scores >= conf, class-aware NMS at `iou`, at most `max_det` results
  // in descending score. Segmentation results carry masks.
  virtual std::vector<Instance> predict(const cv::Mat& bgr, float conf, float iou = 0.7f,
                                        int max_det = 300) = 0;

  virtual Stats stats() const = 0;
};

// Loads a YOLO ONNX export from `path` (any file name; the extension is not
// looked at). Throws FormatError for a PyTorch checkpoint (with how to export
// it), for a file that is not ONNX, and for an output layout that does not
// fit the task. `device` is "cpu" or "cuda:0".
std::unique_ptr<Detector> load_detector(const std::filesystem::path& path,
                                        const std::string& device = "cpu");

// True when OpenCV can run DNN on a CUDA GPU here. Tests may replace the
// probe with set_cuda_probe(); passing nullptr restores the real query.
bool cuda_usable();
void set_cuda_probe(std::function<bool()> probe);

}  // namespace kx71
