// Detector runtime: YOLO models exported to ONNX, run on ONNX Runtime or
// OpenCV DNN.
//
// A Detector wraps one loaded model and a pool of instances of its network
// (one to begin with). Engine types (cv::dnn::Net, ONNX Runtime sessions,
// ONNX protobufs) stay in the .cpp files; callers see only plain results.
// A Detector is used by one thread at a time; predict_all() spreads its
// images over the pool by itself.
#pragma once

#include <filesystem>
#include <cstddef>
#include <functional>
#include <map>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "detector/prediction.h"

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
  // "cpu" or "cuda:0".
  virtual const std::string& device() const = 0;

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

// ---- Engine choice, process-wide ----------------------------------------
// Set by the launcher before any model loads (the processor loads its models
// while the server is being constructed).

enum class Engine { kAuto, kOnnxRuntime, kOpenCv };

// The engine, or its library, cannot be used.
class EngineUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "auto", "onnxruntime" or "opencv"; throws std::invalid_argument otherwise.
Engine parse_engine(const std::string& name);

// Chooses the engine of detectors loaded from now on, and the ONNX Runtime
// library to load (empty: $KX71_ONNXRUNTIME, else the library installed by
// scripts/install-deps). Forgets an earlier resolve_detector_engine()
// decision; a library already loaded stays loaded.
void set_detector_engine(Engine engine, const std::filesystem::path& onnxruntime_library = {});

// Decides which engine runs, once: kOnnxRuntime loads the library and
// throws EngineUnavailable (the path and the reason) when it cannot;
// kAuto takes ONNX Runtime when its library loads and OpenCV DNN otherwise.
// Prints one notice line on the error stream saying which engine runs and
// why. Returns kOnnxRuntime or kOpenCv; later calls return the same until
// set_detector_engine(). load_detector() calls it.
Engine resolve_detector_engine();

// "ONNX Runtime" or "OpenCV DNN".
std::string engine_name(Engine engine);

// Pool size of segmentation detectors loaded from now on (0: automatic,
// also when unset: $KX71_DETECTOR_POOL if set, else from the logical
// processors and a memory budget; see README). Throws std::invalid_argument
// for a negative size.
void set_detector_pool_size(int size);

// Loads a YOLO ONNX export from `path` (any file name; the extension is not
// looked at) on the engine of resolve_detector_engine(). Throws FormatError for a PyTorch checkpoint (with how to export
// it), for a file that is not ONNX, and for an output layout that does not
// fit the task. `device` is "cpu" or "cuda:0".
std::unique_ptr<Detector> load_detector(const std::filesystem::path& path,
                                        const std::string& device = "cpu");

// True when OpenCV can run DNN on a CUDA GPU here. Tests may replace the
// probe with set_cuda_probe(); passing nullptr restores the real query.
bool cuda_usable();
void set_cuda_probe(std::function<bool()> probe);

}  // namespace kx71
