// kx71-check-bench PHOTO [--runs N]
//
// Times the image check as the server runs it: run in a folder holding
// bestlo.pt, best.pt and affine_matrix.npy, it builds the processor once,
// checks PHOTO N times (printing the check's console lines) and ends with one
// JSON line: runs, median_s (whole check), forwards and predictions (per
// check), forward_s (time inside network forwards) and post_s (the rest:
// decoding, letterboxing, mask decoding, contours, NMS, mask building), both
// of the median run, and peak_rss_mb of the process.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "common/console.h"
#include "vision/detector.h"
#include "vision/vision_processor.h"

namespace {

struct Run {
  double total_s = 0;
  double forward_s = 0;
  long forwards = 0;
  long predictions = -1;
};

double forward_seconds(const kx71::VisionProcessor& p, long& forwards) {
  const auto a = p.target_model->stats();
  const auto b = p.detection_model->stats();
  forwards = a.forwards + b.forwards;
  return a.forward_s + b.forward_s;
}

// The count of the "推理完成，找到 n 个原始目标。" line, or -1.
long predictions_in(const std::string& text) {
  const std::string marker = "推理完成，找到 ";
  const auto at = text.find(marker);
  if (at == std::string::npos) return -1;
  return std::stol(text.substr(at + marker.size()));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times VisionProcessor::_check_image on one photograph"};
  std::string photo;
  int runs = 3;
  app.add_option("photo", photo, "photograph to check")->required();
  app.add_option("--runs", runs, "number of checks")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  try {
    kx71::VisionProcessor processor("bestlo.pt", "best.pt", "affine_matrix.npy");
    std::vector<Run> timings;
    for (int i = 0; i < runs; ++i) {
      Run run;
      long forwards_before = 0, forwards_after = 0;
      const double forward_before = forward_seconds(processor, forwards_before);
      std::string said;
      const auto t0 = std::chrono::steady_clock::now();
      {
        kx71::ConsoleCapture console;
        processor._check_image(photo);
        said = console.text();
      }
      run.total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      run.forward_s = forward_seconds(processor, forwards_after) - forward_before;
      run.forwards = forwards_after - forwards_before;
      run.predictions = predictions_in(said);
      // Replay the check's lines (captured to read the prediction count).
      for (std::size_t start = 0, nl; (nl = said.find('\n', start)) != std::string::npos;
           start = nl + 1) {
        kx71::say(std::string_view(said).substr(start, nl - start));
      }
      kx71::say("check " + std::to_string(i + 1) + ": " + kx71::fixed4(run.total_s) + " s");
      timings.push_back(run);
    }
    std::sort(timings.begin(), timings.end(),
              [](const Run& a, const Run& b) { return a.total_s < b.total_s; });
    const Run& median = timings[timings.size() / 2];
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    char json[512];
    std::snprintf(json, sizeof json,
                  "{\"runs\": %d, \"median_s\": %.4f, \"forwards\": %ld, \"predictions\": %ld, "
                  "\"forward_s\": %.4f, \"post_s\": %.4f, \"peak_rss_mb\": %.1f}",
                  runs, median.total_s, median.forwards, median.predictions, median.forward_s,
                  median.total_s - median.forward_s, usage.ru_maxrss / 1024.0);
    kx71::say(json);
  } catch (const std::exception& e) {
    kx71::say_error(std::string("kx71-check-bench: ") + e.what());
    return 1;
  }
  return 0;
}
