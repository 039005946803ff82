// Detector runtime: YOLO models exported to ONNX, run on ONNX Runtime or
// OpenCV DNN. The runtime's public header: the Detector interface,
// load_detector(), and (from engine_choice.h) the process-wide engine choice.
//
// A Detector wraps one loaded model and a pool of instances of its network
// (one to begin with). Engine types (cv::dnn::Net, ONNX Runtime sessions,
// ONNX protobufs) stay in the .cpp files; callers see only plain results.
// A Detector is used by one thread at a time; predict_all() spreads its
// images over the pool by itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/detector_types.h"
#include "detector/engine_choice.h"

namespace kx71 {

class Detector {
 public:
  using Task = DetectorTask;

  // Where the time goes, for benchmarks. forward_s, pre_s and post_s add up
  // the time of every forward on every pool member (with a pool they can
  // exceed the wall time); busy_s is the wall time spent inside predict()
  // and predict_all().
  struct Stats {
    long forwards = 0;
    double forward_s = 0.0;  // inside network forwards
    double pre_s = 0.0;      // letterbox and input blob
    double post_s = 0.0;     // decode, NMS, instance masks
    double busy_s = 0.0;
  };

  // Receives the results of image `index` of predict_all(); called from the
  // pool's threads, concurrently for different indices.
  using Consumer = std::function<void(std::size_t index, std::vector<Instance>&& instances)>;

  virtual ~Detector() = default;

  virtual Task task() const = 0;
  // Network input size, taken from the model (never assumed to be 640).
  virtual cv::Size input_size() const = 0;
  // Class index -> class name, from the export's `names` metadata.
  virtual const std::map<int, std::string>& names() const = 0;
  // "cpu", "cuda:0" or "dml:0" (DirectML's first adapter).
  virtual const std::string& device() const = 0;
  // What names the file this detector was loaded from: the SHA-256 of the
  // bytes read (64 hex digits) and the exporter's metadata as written (key
  // -> text). Empty for a detector not loaded from a file.
  virtual std::string file_sha256() const { return {}; }
  virtual std::map<std::string, std::string> metadata() const { return {}; }

  // Runs the network on one BGR image: letterbox to the input size, decode,
  // keep scores >= conf, class-aware NMS at `iou`, at most `max_det` results
  // in descending score. Segmentation results carry masks.
  virtual std::vector<Instance> predict(const cv::Mat& bgr, float conf, float iou = 0.7f,
                                        int max_det = 300) = 0;

  // predict() on every image, up to pool-size images at a time. `done` gets
  // each image's results exactly as predict() returns them, in any order of
  // indices. After every image has run, the error of the lowest failing
  // index (the error the sequential loop would raise) is rethrown. The
  // images must stay unchanged until it returns. This default runs them one
  // by one on the calling thread.
  virtual void predict_all(const std::vector<cv::Mat>& images, float conf, float iou, int max_det,
                           const Consumer& done);

  // Network instances predict_all() may use at once (1 for this default).
  virtual int pool_size() const { return 1; }

  virtual Stats stats() const = 0;
};

// Loads a YOLO ONNX export from `path` (any file name; the extension is not
// looked at) on the engine of resolve_detector_engine(). Throws
// std::invalid_argument for another device than "cpu" or "cuda:0",
// FileNotFoundError when nothing is at `path`, FormatError for a PyTorch
// checkpoint (with how to export it), for a file that is not ONNX, and for an
// output layout that does not fit the task (see detail::read_yolo_model),
// EngineUnavailable when the chosen engine cannot be used.
std::unique_ptr<Detector> load_detector(const std::filesystem::path& path,
                                        const std::string& device = "cpu");

}  // namespace kx71
