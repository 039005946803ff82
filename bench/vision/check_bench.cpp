// kx71-check-bench PHOTO [--runs N] [--engine E] [--onnxruntime PATH] [--pool N]
//                        [--baseline]
//
// Times the image check as the server runs it: run in a folder holding
// bestlo.pt, best.pt and affine_matrix.npy, it builds the processor once,
// checks PHOTO N times (printing the check's console lines) and ends with one
// JSON line. Per check (the median run by total time):
//   median_s     whole check
//   decode_s     reading and decoding PHOTO alone into memory kept from the
//                run before, as the check does (timed next to the check)
//   decode_fresh_s  the same decode into fresh memory (cv::imread)
//   region_s     the region detector's predict (wall)
//   sliced_s     the defect model over all slices and the whole image (wall;
//                with a pool the slices overlap)
//   rest_s       median_s - decode_s - region_s - sliced_s: defect mask,
//                contours, and the no-defect picture when nothing was found
//   encode_s     writing PHOTO as JPEG (the no-defect picture's cost; only
//                part of the check when it finds nothing)
//   forward_s, pre_s, post_s
//                time inside forwards, letterbox + blob, decode + NMS + masks,
//                summed over both models and every pool thread
//   baseline_s   with --baseline: as many plain sequential forwards of the
//                defect model on one OpenCV DNN network as the check ran,
//                timed right before each check (ratio = median_s/baseline_s)
// and engine, pool, forwards, predictions, peak_rss_mb of the process.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/console.h"
#include "detector/detector.h"
#include "detector/detector_raw.h"
#include "platform/heap.h"
#include "vision/photo_reader.h"
#include "vision/vision_processor.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Run {
  double total_s = 0, decode_s = 0, decode_fresh_s = 0, encode_s = 0, region_s = 0, sliced_s = 0;
  double forward_s = 0, pre_s = 0, post_s = 0, baseline_s = 0;
  long forwards = 0;
  long predictions = -1;
};

// The count of the "推理完成，找到 n 个原始目标。" line, or -1.
long predictions_in(const std::string& text) {
  const std::string marker = "推理完成，找到 ";
  const auto at = text.find(marker);
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + marker.size()));
}

}  // namespace

int main(int argc, char** argv) {
  kx71::platform::keep_freed_memory();  // as kx71 runs
  CLI::App app{"Times VisionProcessor::_check_image on one photograph"};
  std::string photo;
  int runs = 3;
  std::string engine = "auto";
  std::string onnxruntime;
  int pool = 0;
  bool baseline = false;
  app.add_option("photo", photo, "photograph to check")->required();
  app.add_option("--runs", runs, "number of checks")->check(CLI::PositiveNumber);
  app.add_option("--engine", engine, "auto, onnxruntime or opencv")
      ->check(CLI::IsMember({"auto", "onnxruntime", "opencv"}));
  app.add_option("--onnxruntime", onnxruntime, "ONNX Runtime library to load");
  app.add_option("--pool", pool, "networks of the defect model (0: automatic)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--baseline", baseline, "also time plain sequential OpenCV DNN forwards");
  CLI11_PARSE(app, argc, argv);

  try {
    kx71::set_detector_engine(kx71::parse_engine(engine), onnxruntime);
    const kx71::Engine running = kx71::resolve_detector_engine();
    kx71::set_detector_pool_size(pool);
    kx71::VisionProcessor processor("bestlo.pt", "best.pt", "affine_matrix.npy");

    // The plain network: the defect model on OpenCV DNN, one instance.
    std::unique_ptr<kx71::Detector> plain;
    cv::Mat blob;
    if (baseline) {
      kx71::set_detector_engine(kx71::Engine::kOpenCv);
      kx71::resolve_detector_engine();
      plain = kx71::load_detector("best.pt");
      const cv::Size in = plain->input_size();
      const int dims[] = {1, 3, in.height, in.width};
      blob.create(4, dims, CV_32F);
      cv::randu(blob, 0.0f, 1.0f);
      kx71::detail::forward_blob(*plain, blob);  // first forward sets the network up
    }

    std::vector<Run> timings;
    cv::Mat decoded;  // decoded into again by every run
    long forwards_per_check = 0;
    for (int i = 0; i < runs; ++i) {
      Run run;
      if (plain && forwards_per_check > 0) {
        const auto t0 = Clock::now();
        for (long f = 0; f < forwards_per_check; ++f) kx71::detail::forward_blob(*plain, blob);
        run.baseline_s = seconds_since(t0);
      }
      auto t0 = Clock::now();
      cv::imread(photo).release();
      run.decode_fresh_s = seconds_since(t0);
      t0 = Clock::now();
      {
        cv::Mat image = kx71::read_photograph(photo, {}, decoded);
      }
      run.decode_s = seconds_since(t0);
      std::vector<uchar> jpeg;
      t0 = Clock::now();
      if (!decoded.empty()) cv::imencode(".jpg", decoded, jpeg);
      run.encode_s = seconds_since(t0);

      const auto region_before = processor.target_model->stats();
      const auto defect_before = processor.detection_model->stats();
      std::string said;
      t0 = Clock::now();
      {
        kx71::ConsoleCapture console;
        processor._check_image(photo);
        said = console.text();
      }
      run.total_s = seconds_since(t0);
      const auto region = processor.target_model->stats();
      const auto defect = processor.detection_model->stats();
      run.region_s = region.busy_s - region_before.busy_s;
      run.sliced_s = defect.busy_s - defect_before.busy_s;
      run.forward_s = region.forward_s - region_before.forward_s + defect.forward_s - defect_before.forward_s;
      run.pre_s = region.pre_s - region_before.pre_s + defect.pre_s - defect_before.pre_s;
      run.post_s = region.post_s - region_before.post_s + defect.post_s - defect_before.post_s;
      run.forwards = region.forwards - region_before.forwards + defect.forwards - defect_before.forwards;
      run.predictions = predictions_in(said);
      // The first check shows how many forwards the baseline has to match.
      if (plain && forwards_per_check == 0) {
        forwards_per_check = defect.forwards - defect_before.forwards;
        --i;  // this one was a warm-up without its baseline
        continue;
      }
      // Replay the check's lines (captured to read the prediction count).
      for (std::size_t start = 0, nl; (nl = said.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        kx71::say(std::string_view(said).substr(start, nl - start));
      }
      kx71::say("check " + std::to_string(i + 1) + ": " + kx71::fixed4(run.total_s) + " s" +
                (plain ? ", baseline " + kx71::fixed4(run.baseline_s) + " s" : std::string()));
      timings.push_back(run);
    }
    std::vector<Run> by_total = timings;
    std::sort(by_total.begin(), by_total.end(),
              [](const Run& a, const Run& b) { return a.total_s < b.total_s; });
    const Run& median = by_total[by_total.size() / 2];
    std::vector<double> base;
    for (const Run& r : timings) base.push_back(r.baseline_s);
    std::sort(base.begin(), base.end());
    const double baseline_s = base[base.size() / 2];
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    char json[1024];
    std::snprintf(
        json, sizeof json,
        "{\"engine\": \"%s\", \"pool\": %d, \"runs\": %d, \"median_s\": %.4f, \"decode_s\": %.4f, "
        "\"decode_fresh_s\": %.4f, "
        "\"region_s\": %.4f, \"sliced_s\": %.4f, \"rest_s\": %.4f, \"encode_s\": %.4f, "
        "\"forwards\": %ld, \"predictions\": %ld, \"forward_s\": %.4f, \"pre_s\": %.4f, "
        "\"post_s\": %.4f, \"baseline_s\": %.4f, \"ratio\": %.3f, \"peak_rss_mb\": %.1f}",
        kx71::engine_name(running).c_str(), processor.detection_model->pool_size(), runs,
        median.total_s, median.decode_s, median.decode_fresh_s, median.region_s, median.sliced_s,
        median.total_s - median.decode_s - median.region_s - median.sliced_s, median.encode_s,
        median.forwards, median.predictions, median.forward_s, median.pre_s, median.post_s,
        baseline_s, baseline_s > 0 ? median.total_s / baseline_s : 0.0, static_cast<double>(usage.ru_maxrss) / 1024.0);
    kx71::say(json);
  } catch (const std::exception& e) {
    kx71::say_error(std::string("kx71-check-bench: ") + e.what());
    return 1;
  }
  return 0;
}
