// Times the detector runtime on the bench models.
//
//   detector_bench [model.onnx ...] [--runs N] [--threads N] [--engine E]
//                  [--onnxruntime PATH]
//
// For each model: load time, the median of N forwards at the model's input
// size, and the median of N predict() calls on a 1024x1024 BGR slice (with
// conf 0.25, as the defect model runs). Prints the thread count and the
// engine (auto, onnxruntime or opencv) it ran with.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/console.h"
#include "common/stopwatch.h"
#include "detector/detector.h"
#include "detector/detector_raw.h"

namespace {

using Clock = kx71::SteadyClock;
using kx71::seconds_since;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ms(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f ms", s * 1000.0);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path dir = KX71_BENCH_MODELS_DIR;
  std::vector<fs::path> models;
  int runs = 10;
  std::string engine = "auto";
  fs::path onnxruntime;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::stoi(argv[++i]));
    else if (a == "--engine" && i + 1 < argc) engine = argv[++i];
    else if (a == "--onnxruntime" && i + 1 < argc) onnxruntime = argv[++i];
    else if (a == "--threads" && i + 1 < argc) cv::setNumThreads(std::stoi(argv[++i]));
    else models.emplace_back(a);
  }
  try {
    kx71::set_detector_engine(kx71::parse_engine(engine), onnxruntime);
    kx71::resolve_detector_engine();
  } catch (const std::exception& e) {
    kx71::say_error(std::string("detector_bench: ") + e.what());
    return 1;
  }
  if (models.empty()) models = {dir / "yolov8n-seg.onnx", dir / "yolo11n-seg-opset17.onnx"};

  kx71::say("threads: OpenCV " + std::to_string(cv::getNumThreads()) + ", logical processors " +
            std::to_string(std::thread::hardware_concurrency()));

  // A 1024x1024 slice: the reference picture scaled up, or noise if absent.
  cv::Mat slice = cv::imread((dir / "ref" / "yolov8n_ref_image.png").string());
  if (slice.empty()) {
    slice.create(1024, 1024, CV_8UC3);
    cv::randu(slice, 0, 255);
  } else {
    cv::resize(slice, slice, {1024, 1024});
  }

  for (const fs::path& path : models) {
    auto t0 = Clock::now();
    auto detector = kx71::load_detector(path);
    const double load_s = seconds_since(t0);
    const cv::Size in = detector->input_size();
    const int dims[] = {1, 3, in.height, in.width};
    cv::Mat blob(4, dims, CV_32F);
    cv::randu(blob, 0.0f, 1.0f);

    kx71::detail::forward_blob(*detector, blob);  // warm-up
    std::vector<double> fwd;
    for (int r = 0; r < runs; ++r) {
      t0 = Clock::now();
      kx71::detail::forward_blob(*detector, blob);
      fwd.push_back(seconds_since(t0));
    }
    detector->predict(slice, 0.25f);  // warm-up
    std::vector<double> pred;
    std::size_t found = 0;
    for (int r = 0; r < runs; ++r) {
      t0 = Clock::now();
      found = detector->predict(slice, 0.25f).size();
      pred.push_back(seconds_since(t0));
    }
    kx71::say(path.filename().string() + ": load " + ms(load_s) + ", forward " +
              std::to_string(in.width) + "x" + std::to_string(in.height) + " median " +
              ms(median(fwd)) + " (min " + ms(*std::min_element(fwd.begin(), fwd.end())) +
              "), predict 1024x1024 median " + ms(median(pred)) + " (min " +
              ms(*std::min_element(pred.begin(), pred.end())) + ", " + std::to_string(found) +
              " instances), runs " + std::to_string(runs));
  }
  return 0;
}
