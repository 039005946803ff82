#include "detector/detector.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <onnx/onnx_pb.h>
#include <opencv2/core/cuda.hpp>
#include <opencv2/dnn.hpp>

#include "common/errors.h"
#include "detector/detector_engine.h"
#include "detector/detector_metadata.h"
#include "detector/detector_post.h"
#include "detector/detector_raw.h"
#include "detector/onnx_rewrite.h"

namespace kx71 {
namespace {

constexpr int kMaskCoefficients = 32;  // YOLO segmentation heads use 32 prototypes

std::string quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

std::string read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw FileNotFoundError("model file not found: " + quoted(path));
  if (std::filesystem::is_directory(path, ec))
    throw FormatError("cannot read model file " + quoted(path) + ": it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FormatError("cannot open model file " + quoted(path));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw FormatError("cannot read model file " + quoted(path));
  return bytes;
}

// Dimensions of a graph input/output; -1 where the size is symbolic.
std::vector<std::int64_t> dims_of(const onnx::ValueInfoProto& info) {
  std::vector<std::int64_t> dims;
  if (!info.type().has_tensor_type() || !info.type().tensor_type().has_shape()) return dims;
  for (const auto& d : info.type().tensor_type().shape().dim())
    dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
  return dims;
}

std::string dims_text(const std::vector<std::int64_t>& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) s += ", ";
    s += dims[i] < 0 ? std::string("?") : std::to_string(dims[i]);
  }
  return s + "]";
}

std::string shape_text(const cv::Mat& m) {
  std::vector<std::int64_t> dims;
  for (int i = 0; i < m.dims; ++i) dims.push_back(m.size[i]);
  return dims_text(dims);
}

// The graph's real inputs: older IR versions also list initializers there.
std::vector<const onnx::ValueInfoProto*> real_inputs(const onnx::GraphProto& graph) {
  std::set<std::string> init;
  for (const auto& t : graph.initializer()) init.insert(t.name());
  std::vector<const onnx::ValueInfoProto*> out;
  for (const auto& in : graph.input())
    if (!init.count(in.name())) out.push_back(&in);
  return out;
}

std::function<bool()>& cuda_probe() {
  static std::function<bool()> probe;
  return probe;
}
std::mutex& cuda_probe_mutex() {
  static std::mutex m;
  return m;
}

bool real_cuda_query() {
  try {
    if (cv::cuda::getCudaEnabledDeviceCount() <= 0) return false;
    return !cv::dnn::getAvailableTargets(cv::dnn::DNN_BACKEND_CUDA).empty();
  } catch (const cv::Exception&) {
    return false;  // OpenCV built without CUDA support
  }
}

class OpenCvEngine final : public detail::ForwardEngine {
 public:
  OpenCvEngine(cv::dnn::Net net, std::vector<std::string> output_names)
      : net_(std::move(net)), output_names_(std::move(output_names)) {}

  const std::vector<cv::Mat>& forward(const cv::Mat& blob) override {
    net_.setInput(blob);
    net_.forward(outputs_, output_names_);
    return outputs_;
  }

 private:
  cv::dnn::Net net_;
  const std::vector<std::string> output_names_;  // head first, then prototypes
  std::vector<cv::Mat> outputs_;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A YOLO model on any engine: the pre- and post-processing around the
// forward, and a pool of network instances for predict_all().
class YoloDetector final : public Detector {
 public:
  using EngineFactory = std::function<std::unique_ptr<detail::ForwardEngine>()>;

  YoloDetector(EngineFactory make_engine, int pool_size, Task task, cv::Size input_size,
               std::map<int, std::string> names, int num_classes, std::string device)
      : make_engine_(std::move(make_engine)),
        pool_size_(std::max(1, pool_size)),
        task_(task),
        input_size_(input_size),
        names_(std::move(names)),
        num_classes_(num_classes),
        device_(std::move(device)) {
    workers_.push_back(std::make_unique<Worker>());
    workers_.front()->engine = make_engine_();
  }

  Task task() const override { return task_; }
  cv::Size input_size() const override { return input_size_; }
  const std::map<int, std::string>& names() const override { return names_; }
  const std::string& device() const override { return device_; }
  int pool_size() const override { return pool_size_; }
  Stats stats() const override {
    std::lock_guard lock(stats_mutex_);
    return stats_;
  }

  // Runs the first pool member's network on `blob`.
  const std::vector<cv::Mat>& forward(const cv::Mat& blob) {
    Worker& w = *workers_.front();
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<cv::Mat>& out = w.engine->forward(blob);
    add_times(seconds_since(t0), 0.0, 0.0);
    return out;
  }

  std::vector<Instance> predict(const cv::Mat& bgr, float conf, float iou, int max_det) override {
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<Instance> out = run(*workers_.front(), bgr, conf, iou, max_det);
    add_busy(seconds_since(t0));
    return out;
  }

  void predict_all(const std::vector<cv::Mat>& images, float conf, float iou, int max_det,
                   const Consumer& done) override {
    const auto t0 = std::chrono::steady_clock::now();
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
    auto t0 = std::chrono::steady_clock::now();
    const detail::Letterbox lb = detail::letterbox(bgr, input_size_, w.letterboxed);
    cv::dnn::blobFromImage(w.letterboxed, w.blob, 1.0 / 255.0, input_size_, cv::Scalar(),
                           /*swapRB=*/true, /*crop=*/false, CV_32F);
    const double pre = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    const std::vector<cv::Mat>& outputs = w.engine->forward(w.blob);
    const double fwd = seconds_since(t0);
    t0 = std::chrono::steady_clock::now();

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
                          shape_text(protos) + "; expected [1, 32, H/4, W/4]");
      result = detail::to_instances(kept, lb, rows, num_classes_, &protos, input_size_);
    }
    add_times(fwd, pre, seconds_since(t0));
    return result;
  }

  void check_head(const cv::Mat& head) const {
    const int extra = task_ == Task::kSegment ? kMaskCoefficients : 0;
    if (head.dims != 3 || head.size[0] != 1 || head.size[1] != 4 + num_classes_ + extra)
      throw FormatError("the model returned a head output of shape " + shape_text(head) +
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
  std::vector<std::unique_ptr<Worker>> workers_;  // the first one always has its engine
  mutable std::mutex stats_mutex_;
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

namespace detail {
int available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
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
std::mutex& pool_mutex() {
  static std::mutex m;
  return m;
}
int& pool_setting() {
  static int size = 0;  // 0: automatic
  return size;
}
}  // namespace

void set_detector_pool_size(int size) {
  if (size < 0)
    throw std::invalid_argument("pool size must be 0 (automatic) or positive, got " +
                                std::to_string(size));
  std::lock_guard lock(pool_mutex());
  pool_setting() = size;
}

namespace detail {
int pool_size_for(Engine engine, std::size_t model_bytes, cv::Size input) {
  {
    std::lock_guard lock(pool_mutex());
    if (pool_setting() > 0) return pool_setting();
  }
  if (const char* env = std::getenv("KX71_DETECTOR_POOL"); env && *env) {
    char* end = nullptr;
    const long n = std::strtol(env, &end, 10);
    if (*end != '\0' || n < 0 || n > 1024)
      throw std::invalid_argument(
          "KX71_DETECTOR_POOL must be a number of networks from 0 to 1024, got \"" +
          std::string(env) + "\"");
    if (n > 0) return static_cast<int>(n);
  }
  const int cores = detail::available_processors();
  const std::size_t per_network =
      4 * model_bytes + std::size_t{64} * static_cast<std::size_t>(input.area());
  const auto fit = static_cast<int>(
      std::min<std::size_t>(kPoolMemoryBudget / std::max<std::size_t>(per_network, 1), 1024));
  const int automatic = std::min(cores, fit);
  // ONNX Runtime: a few sessions sharing the threads measured faster than
  // one with all of them (2 on 2 cores, 4 on 8); each session costs more
  // memory than an OpenCV network, so no more than 4.
  return std::max(1, engine == Engine::kOnnxRuntime ? std::min(4, automatic) : automatic);
}
}  // namespace detail

bool cuda_usable() {
  std::lock_guard lock(cuda_probe_mutex());
  return cuda_probe() ? cuda_probe()() : real_cuda_query();
}

void set_cuda_probe(std::function<bool()> probe) {
  std::lock_guard lock(cuda_probe_mutex());
  cuda_probe() = std::move(probe);
}

std::unique_ptr<Detector> load_detector(const std::filesystem::path& path, const std::string& device) {
  if (device != "cpu" && device != "cuda:0")
    throw std::invalid_argument("unknown device \"" + device + "\" (use \"cpu\" or \"cuda:0\")");
  const std::string bytes = read_file(path);

  // torch.save writes a zip archive; very old versions a bare pickle.
  const bool zip = bytes.compare(0, 4, "PK\x03\x04", 4) == 0;
  const bool pickle = bytes.size() > 2 && bytes[0] == '\x80' && bytes[1] >= '\x02' && bytes[1] <= '\x05' &&
                      bytes[2] == '\x8a';
  if (zip || pickle)
    throw FormatError(
        "model file " + quoted(path) +
        " is a PyTorch checkpoint; this runtime loads ONNX only. Export it with "
        "`yolo export model=" + path.filename().string() +
        " format=onnx imgsz=<the training image size> opset=12` (opset 12 to 17) and use the "
        ".onnx file in its place");

  onnx::ModelProto model;
  if (!model.ParseFromString(bytes) || !model.has_graph() || model.graph().node_size() == 0 ||
      model.graph().output_size() == 0 || real_inputs(model.graph()).empty() ||
      model.opset_import_size() == 0)
    throw FormatError("model file " + quoted(path) + " is not an ONNX model");

  std::map<std::string, std::string> meta;
  for (const auto& p : model.metadata_props()) meta[p.key()] = p.value();

  // Input: one image batch [1, 3, H, W]. The size comes from the model; only
  // a symbolic size falls back to the exporter's `imgsz`.
  onnx::GraphProto& graph = *model.mutable_graph();
  const onnx::ValueInfoProto& input = *real_inputs(graph).front();
  std::vector<std::int64_t> in_dims = dims_of(input);
  if (in_dims.size() != 4 || (in_dims[1] != 3 && in_dims[1] != -1))
    throw FormatError("model " + quoted(path) + " has input " + input.name() + " of shape " +
                      dims_text(in_dims) + "; expected an image batch [1, 3, H, W]");
  if (in_dims[2] <= 0 || in_dims[3] <= 0) {
    std::optional<cv::Size> imgsz;
    if (meta.count("imgsz")) imgsz = detail::parse_imgsz(meta["imgsz"]);
    if (!imgsz)
      throw FormatError("model " + quoted(path) + " has a dynamic input size " + dims_text(in_dims) +
                        " and no usable `imgsz` metadata");
    in_dims[2] = imgsz->height;
    in_dims[3] = imgsz->width;
  }
  in_dims[0] = 1;
  in_dims[1] = 3;
  const cv::Size input_size(static_cast<int>(in_dims[3]), static_cast<int>(in_dims[2]));
  for (auto& in : *graph.mutable_input()) {
    if (in.name() != input.name()) continue;
    auto* shape = in.mutable_type()->mutable_tensor_type()->mutable_shape();
    for (int i = 0; i < 4; ++i) shape->mutable_dim(i)->set_dim_value(in_dims[static_cast<std::size_t>(i)]);
  }

  // Task: from the metadata, else from the number of outputs.
  Detector::Task task;
  const std::string task_text = meta.count("task") ? meta["task"] : "";
  if (task_text == "detect") {
    task = Detector::Task::kDetect;
  } else if (task_text == "segment") {
    task = Detector::Task::kSegment;
  } else if (task_text.empty()) {
    task = graph.output_size() == 2 ? Detector::Task::kSegment : Detector::Task::kDetect;
  } else {
    throw FormatError("model " + quoted(path) + " is a \"" + task_text +
                      "\" model; only detect and segment models are supported");
  }

  std::map<int, std::string> names;
  if (meta.count("names")) names = detail::parse_names(meta["names"]);

  // Output layout: detect [1, 4+nc, N]; segment [1, 4+nc+32, N] and
  // prototypes [1, 32, H/4, W/4]. Found by rank, not by position.
  const int expected_outputs = task == Detector::Task::kSegment ? 2 : 1;
  const std::string task_name = task == Detector::Task::kSegment ? "segment" : "detect";
  auto layout_error = [&](const std::string& detail) {
    std::string outs;
    for (const auto& o : graph.output()) outs += " " + o.name() + " " + dims_text(dims_of(o));
    return FormatError("model " + quoted(path) + " does not have the output layout of a YOLO " +
                       task_name + " model (" + detail + "); outputs:" + outs);
  };
  if (graph.output_size() != expected_outputs)
    throw layout_error("expected " + std::to_string(expected_outputs) + " output(s)");
  std::vector<std::string> output_names(static_cast<std::size_t>(expected_outputs));
  std::vector<std::int64_t> head_dims, proto_dims;
  for (const auto& o : graph.output()) {
    const auto d = dims_of(o);
    if (d.size() == 3 && head_dims.empty()) {
      head_dims = d;
      output_names[0] = o.name();
    } else if (d.size() == 4 && task == Detector::Task::kSegment && proto_dims.empty()) {
      proto_dims = d;
      output_names[1] = o.name();
    }
  }
  if (head_dims.empty()) throw layout_error("no [1, C, N] detection output");
  const int extra = task == Detector::Task::kSegment ? kMaskCoefficients : 0;
  if (task == Detector::Task::kSegment) {
    if (proto_dims.empty()) throw layout_error("no [1, 32, H/4, W/4] prototype output");
    const std::vector<std::int64_t> want = {1, kMaskCoefficients, input_size.height / 4,
                                           input_size.width / 4};
    for (std::size_t i = 0; i < 4; ++i)
      if (proto_dims[i] >= 0 && proto_dims[i] != want[i])
        throw layout_error("prototypes should be " + dims_text(want));
  }
  if (head_dims[0] > 1) throw layout_error("batch size above 1");
  int num_classes;
  if (head_dims[1] > 0) {
    num_classes = static_cast<int>(head_dims[1]) - 4 - extra;
    if (num_classes < 1) throw layout_error("too few rows for boxes and class scores");
    if (!names.empty() && static_cast<std::size_t>(num_classes) != names.size())
      throw layout_error("rows for " + std::to_string(num_classes) + " classes but " +
                         std::to_string(names.size()) + " class names");
  } else if (!names.empty()) {
    num_classes = static_cast<int>(names.size());
  } else {
    throw layout_error("the number of classes is neither in the output shape nor in the names");
  }
  if (names.empty())
    for (int c = 0; c < num_classes; ++c) names[c] = "class" + std::to_string(c);

  const std::string label = quoted(path);
  const Engine engine = resolve_detector_engine();
  const int cores = detail::available_processors();
  // Only segmentation models run over many slices; a detect model sees one
  // image per check and keeps a single network.
  const bool pooled = task == Detector::Task::kSegment;

  // The ONNX Runtime library installed here is a CPU build: a model meant
  // for the GPU goes to OpenCV DNN's CUDA backend instead.
  if (engine == Engine::kOnnxRuntime && device == "cpu") {
    // ONNX Runtime runs stock exports as they are: no rewrite. The input
    // size fixed above stays in the graph.
    auto bytes_ptr = std::make_shared<std::string>();
    if (!model.SerializeToString(bytes_ptr.get()))
      throw FormatError("cannot serialise the graph of " + label);
    const int pool = pooled ? detail::pool_size_for(engine, bytes_ptr->size(), input_size) : 1;
    const int threads = std::max(1, cores / pool);
    auto make = [bytes_ptr, input_size, output_names, threads, label] {
      return detail::make_onnxruntime_engine(*bytes_ptr, input_size, output_names, threads, label);
    };
    return std::make_unique<YoloDetector>(make, pool, task, input_size, std::move(names),
                                          num_classes, "cpu");
  }

  detail::rewrite_for_opencv(model);
  auto rewritten = std::make_shared<std::string>();
  if (!model.SerializeToString(rewritten.get()))
    throw FormatError("cannot serialise the rewritten graph of " + label);
  const int pool = pooled && device == "cpu"
                       ? detail::pool_size_for(engine, rewritten->size(), input_size)
                       : 1;
  auto make = [rewritten, device, output_names, label] {
    return detail::make_opencv_engine(*rewritten, device, output_names, label);
  };
  return std::make_unique<YoloDetector>(make, pool, task, input_size, std::move(names), num_classes,
                                        device);
}

namespace detail {

std::unique_ptr<ForwardEngine> make_opencv_engine(const std::string& model_bytes,
                                                  const std::string& device,
                                                  const std::vector<std::string>& output_names,
                                                  const std::string& model_label) {
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(model_bytes.data(), model_bytes.size());
  } catch (const cv::Exception& e) {
    throw FormatError("OpenCV cannot import model " + model_label + ": " + e.what());
  }
  if (net.empty()) throw FormatError("OpenCV imported an empty network from " + model_label);
  if (device == "cuda:0") {
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_CUDA);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CUDA);
  } else {
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  }
  return std::make_unique<OpenCvEngine>(std::move(net), output_names);
}

}  // namespace detail

}  // namespace kx71
