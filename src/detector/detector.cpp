#include "detector/detector.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <onnx/onnx_pb.h>

#include "common/errors.h"
#include "common/stopwatch.h"
#include "detector/detector_engine.h"
#include "detector/detector_post.h"
#include "detector/detector_raw.h"
#include "detector/error_text.h"
#if KX71_WITH_OPENCV_DNN
#include "detector/onnx_rewrite.h"
#endif
#include "detector/yolo_model.h"

namespace kx71 {
namespace {

// A YOLO model on any engine: the pre- and post-processing around the
// forward, and a pool of network instances for predict_all().
class YoloDetector final : public Detector {
 public:
  using EngineFactory = std::function<std::unique_ptr<detail::ForwardEngine>()>;

  YoloDetector(EngineFactory make_engine, int pool_size, Task task, cv::Size input_size,
               std::map<int, std::string> names, int num_classes, std::string device,
               std::map<std::string, std::string> metadata, std::string file_sha256)
      : make_engine_(std::move(make_engine)),
        pool_size_(std::max(1, pool_size)),
        task_(task),
        input_size_(input_size),
        names_(std::move(names)),
        num_classes_(num_classes),
        device_(std::move(device)),
        metadata_(std::move(metadata)),
        file_sha256_(std::move(file_sha256)) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.front()->engine = make_engine_();
  }

  Task task() const override { return task_; }
  cv::Size input_size() const override { return input_size_; }
  const std::map<int, std::string>& names() const override { return names_; }
  const std::string& device() const override { return device_; }
  std::string file_sha256() const override { return file_sha256_; }
  std::map<std::string, std::string> metadata() const override { return metadata_; }
  int pool_size() const override { return pool_size_; }
  Stats stats() const override {
    std::lock_guard lock(stats_mutex_);
    return stats_;
  }

  // Runs the first pool member's network on `blob`.
  const std::vector<cv::Mat>& forward(const cv::Mat& blob) {
    Worker& w = *workers_.front();
    const auto t0 = SteadyClock::now();
    const std::vector<cv::Mat>& out = w.engine->forward(blob);
    add_times(seconds_since(t0), 0.0, 0.0);
    return out;
  }

  std::vector<Instance> predict(const cv::Mat& bgr, float conf, float iou, int max_det) override {
    const auto t0 = SteadyClock::now();
    std::vector<Instance> out = run(*workers_.front(), bgr, conf, iou, max_det);
    add_busy(seconds_since(t0));
    return out;
  }

  void predict_all(const std::vector<cv::Mat>& images, float conf, float iou, int max_det,
                   const Consumer& done) override {
    const auto t0 = SteadyClock::now();
    const std::size_t n = images.size();
    const std::size_t members = std::min<std::size_t>(n, static_cast<std::size_t>(pool_size_));
    while (workers_.size() < members) workers_.push_back(std::make_unique<Worker>());
    std::vector<std::exception_ptr> errors(n);
    std::atomic<std::size_t> next{0};
    // Each member takes the next image until none is left; a member's
    // network is built on its own thread the first time it is needed.
    auto serve = [&](Worker& w) {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        try {
          if (!w.engine) w.engine = make_engine_();
          done(i, run(w, images[i], conf, iou, max_det));
        } catch (...) {
          errors[i] = std::current_exception();
        }
      }
    };
    {
      std::vector<std::jthread> helpers;
      for (std::size_t m = 1; m < members; ++m) helpers.emplace_back(serve, std::ref(*workers_[m]));
      serve(*workers_.front());
    }  // joins the helpers
    add_busy(seconds_since(t0));
    for (const std::exception_ptr& e : errors)
      if (e) std::rethrow_exception(e);
  }

 private:
  // One pool member: its network and the buffers it reuses between calls,
  // so a steady stream of slices allocates nothing new.
  struct Worker {
    std::unique_ptr<detail::ForwardEngine> engine;
    cv::Mat letterboxed;
    cv::Mat blob;
  };

  std::vector<Instance> run(Worker& w, const cv::Mat& bgr, float conf, float iou, int max_det) {
    if (bgr.empty() || bgr.type() != CV_8UC3)
      throw std::invalid_argument("predict needs a non-empty 8-bit BGR image, got type " +
                                  std::to_string(bgr.type()) + " of size " +
                                  std::to_string(bgr.cols) + "x" + std::to_string(bgr.rows));
    auto t0 = SteadyClock::now();
    const detail::Letterbox lb = detail::letterbox(bgr, input_size_, w.letterboxed);
    detail::blob_from_image(w.letterboxed, w.blob);
    const double pre = seconds_since(t0);
    t0 = SteadyClock::now();
    const std::vector<cv::Mat>& outputs = w.engine->forward(w.blob);
    const double fwd = seconds_since(t0);
    t0 = SteadyClock::now();

    const cv::Mat& head = outputs[0];
    check_head(head);
    const cv::Mat rows(head.size[1], head.size[2], CV_32F, const_cast<float*>(head.ptr<float>()));
    std::vector<detail::Candidate> kept = detail::class_aware_nms(
        detail::decode_candidates(rows, num_classes_, conf), iou, max_det);
    std::vector<Instance> result;
    if (task_ == Task::kDetect) {
      result = detail::to_instances(kept, lb, rows, num_classes_, nullptr, input_size_);
    } else {
      const cv::Mat& protos = outputs[1];
      if (protos.dims != 4 || protos.size[0] != 1 || protos.size[1] != kMaskCoefficients)
        throw FormatError("the segmentation model returned prototypes of shape " +
                          detail::shape_text(protos) + "; expected [1, 32, H/4, W/4]");
      result = detail::to_instances(kept, lb, rows, num_classes_, &protos, input_size_);
    }
    add_times(fwd, pre, seconds_since(t0));
    return result;
  }

  void check_head(const cv::Mat& head) const {
    const int extra = task_ == Task::kSegment ? kMaskCoefficients : 0;
    if (head.dims != 3 || head.size[0] != 1 || head.size[1] != 4 + num_classes_ + extra)
      throw FormatError("the model returned a head output of shape " + detail::shape_text(head) +
                        "; expected [1, " + std::to_string(4 + num_classes_ + extra) + ", N]");
  }

  void add_times(double forward_s, double pre_s, double post_s) {
    std::lock_guard lock(stats_mutex_);
    ++stats_.forwards;
    stats_.forward_s += forward_s;
    stats_.pre_s += pre_s;
    stats_.post_s += post_s;
  }
  void add_busy(double s) {
    std::lock_guard lock(stats_mutex_);
    stats_.busy_s += s;
  }

  const EngineFactory make_engine_;
  const int pool_size_;
  const Task task_;
  const cv::Size input_size_;
  const std::map<int, std::string> names_;
  const int num_classes_;
  const std::string device_;
  const std::map<std::string, std::string> metadata_;
  const std::string file_sha256_;
  std::vector<std::unique_ptr<Worker>> workers_;  // the first one always has its engine
  mutable std::mutex stats_mutex_;  // guards stats_ (pool members add to it concurrently)
  Stats stats_;
};

}  // namespace

namespace detail {
std::vector<cv::Mat> forward_blob(Detector& detector, const cv::Mat& blob) {
  auto* onnx_detector = dynamic_cast<YoloDetector*>(&detector);
  if (!onnx_detector) throw std::invalid_argument("forward_blob needs a detector from load_detector()");
  std::vector<cv::Mat> out;
  for (const cv::Mat& m : onnx_detector->forward(blob)) out.push_back(m.clone());
  return out;
}
}  // namespace detail

void Detector::predict_all(const std::vector<cv::Mat>& images, float conf, float iou, int max_det,
                           const Consumer& done) {
  std::vector<std::exception_ptr> errors(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    try {
      done(i, predict(images[i], conf, iou, max_det));
    } catch (...) {
      errors[i] = std::current_exception();
    }
  }
  for (const std::exception_ptr& e : errors)
    if (e) std::rethrow_exception(e);
}

namespace {

void check_device(const std::string& device) {
  if (device != "cpu" && device != "cuda:0")
    throw std::invalid_argument("unknown device \"" + device + "\" (use \"cpu\" or \"cuda:0\")");
}

// Serialises the graph an engine is made from.
std::shared_ptr<const std::string> serialise(const onnx::ModelProto& model, const std::string& what) {
  auto bytes = std::make_shared<std::string>();
  if (!model.SerializeToString(bytes.get())) throw FormatError("cannot serialise " + what);
  return bytes;
}

// The Detector for `model` on `engine`: its networks made on demand from the
// stock graph (ONNX Runtime) or from the graph rewritten for OpenCV DNN.
// Only segmentation models run over many slices and get a pool; a detect
// model sees one image per check and keeps a single network.
std::unique_ptr<Detector> make_detector(detail::YoloModel model, Engine engine, const std::string& device) {
  const bool pooled = model.task == Detector::Task::kSegment;
  const std::string label = model.label;
  const std::vector<std::string> output_names = model.output_names;
  const cv::Size input_size = model.input_size;

  // The ONNX Runtime library installed here is a CPU build: a model meant
  // for the GPU goes to OpenCV DNN's CUDA backend instead, where it is built.
  // DirectML is ONNX Runtime on Windows' GPU, whatever the device asked.
  const bool directml = engine == Engine::kDirectMl;
  if (directml || (engine == Engine::kOnnxRuntime && (device == "cpu" || !detail::kOpenCvDnnBuilt))) {
    // ONNX Runtime runs stock exports as they are: no rewrite. The input
    // size fixed on reading stays in the graph.
    const auto bytes = serialise(model.proto, "the graph of " + label);
    // DirectML: one session, not a pool (each would hold the weights on the GPU).
    const int pool = pooled && !directml ? detail::pool_size_for(engine, bytes->size(), input_size) : 1;
    const int threads = std::max(1, detail::available_processors() / pool);
    auto make = [bytes, input_size, output_names, threads, directml, label] {
      return detail::make_onnxruntime_engine(*bytes, input_size, output_names, threads, directml, label);
    };
    return std::make_unique<YoloDetector>(make, pool, model.task, input_size, std::move(model.names),
                                          model.num_classes, directml ? "dml:0" : "cpu", std::move(model.metadata),
                                          std::move(model.file_sha256));
  }

#if KX71_WITH_OPENCV_DNN
  detail::rewrite_for_opencv(model.proto);
  const auto rewritten = serialise(model.proto, "the rewritten graph of " + label);
  const int pool = pooled && device == "cpu"
                       ? detail::pool_size_for(engine, rewritten->size(), input_size)
                       : 1;
  auto make = [rewritten, device, output_names, label] {
    return detail::make_opencv_engine(*rewritten, device, output_names, label);
  };
  return std::make_unique<YoloDetector>(make, pool, model.task, input_size, std::move(model.names),
                                        model.num_classes, device, std::move(model.metadata),
                                        std::move(model.file_sha256));
#else
  throw EngineUnavailable("model " + label + ": OpenCV DNN is not part of this build");
#endif
}

}  // namespace

std::unique_ptr<Detector> load_detector(const std::filesystem::path& path, const std::string& device) {
  check_device(device);
  detail::YoloModel model = detail::read_yolo_model(path);
  const Engine engine = resolve_detector_engine();
  return make_detector(std::move(model), engine, device);
}

}  // namespace kx71
