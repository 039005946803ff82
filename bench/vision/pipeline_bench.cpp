// kx71-pipeline-bench PHOTO [--runs N] [--result PATH] [--mask MASK.png] [--stages]
//
// Times the whole pipeline as the server runs it on "doCheck": run in a
// folder holding bestlo.pt, best.pt and affine_matrix.npy, it builds the
// processor once and runs PHOTO N times through the image check and the
// grinding plan, timing three parts of each run: check (_check_image), cover
// (get_solution_rects inside the plan) and plan (the rest of the plan:
// closing, tint, segmentation, selection, drawing and the JPEG write). The
// console lines of the first run are shown; every run ends with its times,
// and the program with one JSON line of medians, the reply of the last run
// and the logical processor count.
//
// --mask replaces the defect mask of each check by a 0/255 mask file of the
// photograph's size (e.g. from tools/make_masks.py), so that a model which
// finds nothing (the untrained benchmark models) still gives the cover and
// the plan realistic work; the check itself is timed as it ran.
//
// --stages adds the medians of the plan's stages after the cover, as its
// check record notes them ("closing", "plan", "overlay", "write"), to the
// JSON line (median_stage_closing_s, ...). The plan always fills its record,
// the defects no rectangle reaches included, as every check does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/check_output.h"
#include "common/check_record.h"
#include "common/console.h"
#include "platform/heap.h"
#include "platform/processors.h"
#include "grinding_plan/grinding_plan.h"
#include "vision/vision_processor.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  kx71::platform::keep_freed_memory();  // as kx71 runs
  CLI::App app{"Times check, cover and plan of the whole pipeline on one photograph"};
  std::string photo;
  std::string result;
  std::string mask_path;
  int runs = 5;
  app.add_option("photo", photo, "photograph to check")->required();
  app.add_option("--runs", runs, "number of pipeline runs")->check(CLI::PositiveNumber);
  app.add_option("--result", result, "where the result image is written (default e:/images/checked.jpg)");
  app.add_option("--mask", mask_path, "defect mask (0/255 PNG) used in place of the check's");
  bool stages = false;
  app.add_flag("--stages", stages, "time the plan's stages through a check record");
  CLI11_PARSE(app, argc, argv);

  try {
    kx71::VisionProcessor processor("bestlo.pt", "best.pt", "affine_matrix.npy");
    if (!result.empty()) processor.RESULT_IMAGE_PATH = result;
    std::vector<double> total, check, cover, plan;
    std::vector<std::pair<std::string, std::vector<double>>> stage_times;
    std::string reply;
    for (int i = 0; i < runs; ++i) {
      std::optional<kx71::ConsoleCapture> quiet;
      if (i > 0) quiet.emplace();
      double cover_s = 0.0;
      const auto t0 = Clock::now();
      auto checked = processor._check_image(photo);
      const double check_s = seconds_since(t0);
      if (!checked) throw std::runtime_error("the image check gave no result");
      if (!mask_path.empty()) {
        cv::Mat mask = cv::imread(mask_path, cv::IMREAD_GRAYSCALE);
        if (mask.size() != checked->filtered_mask.size()) {
          throw std::runtime_error(mask_path + ": not a mask of the photograph's size");
        }
        checked->filtered_mask = mask;
      }
      kx71::CheckOutput output;
      const kx71::CheckRecord& record = output.record;
      const auto t1 = Clock::now();
      // The same plan as _find_optimal_grinding_plan, with the cover timed.
      const auto& r = checked->target_rect;
      const auto entries = kx71::find_optimal_grinding_plan(kx71::PlanRequest{
          .filtered_mask = checked->filtered_mask,
          .region = cv::Rect(r.x, r.y, r.w, r.h),
          .image = checked->image,
          .cover =
              [&](const cv::Mat& merged) {
                const auto c0 = Clock::now();
                auto rects = processor.get_solution_rects(merged);
                cover_s = seconds_since(c0);
                return rects;
              },
          .settings = {.min_defect_area = processor.MIN_DEFECT_AREA,
                       .min_edge_distance = processor.MIN_EDGE_DISTANCE,
                       .overlap_threshold = processor.OVERLAP_THRESHOLD},
          .result_path = processor.RESULT_IMAGE_PATH},
          output);
      reply = kx71::reply_text(entries);
      const double total_s = seconds_since(t0);
      const double plan_s = seconds_since(t1) - cover_s;
      quiet.reset();
      kx71::say("run " + std::to_string(i + 1) + ": total " + kx71::fixed4(total_s) + " s, check " +
                kx71::fixed4(check_s) + " s, cover " + kx71::fixed4(cover_s) + " s, plan " +
                kx71::fixed4(plan_s) + " s");
      total.push_back(total_s);
      check.push_back(check_s);
      cover.push_back(cover_s);
      plan.push_back(plan_s);
      for (const kx71::StageTiming& st : record.stages) {
        auto at = std::find_if(stage_times.begin(), stage_times.end(),
                               [&](const auto& named) { return named.first == st.name; });
        if (at == stage_times.end()) at = stage_times.insert(stage_times.end(), {st.name, {}});
        at->second.push_back(st.seconds);
      }
    }
    char json[512];
    std::snprintf(json, sizeof json,
                  "{\"runs\": %d, \"cores\": %d, \"median_total_s\": %.4f, \"median_check_s\": %.4f, "
                  "\"median_cover_s\": %.4f, \"median_plan_s\": %.4f}",
                  runs, kx71::platform::available_processors(), median(total), median(check),
                  median(cover), median(plan));
    std::string line = json;
    if (stages) {
      line.pop_back();  // the closing brace
      for (const auto& [name, times] : stage_times) {
        line += ", \"median_stage_" + name + "_s\": " + kx71::fixed4(median(times));
      }
      line += "}";
    }
    kx71::say(line);
    kx71::say("reply: " + reply);
  } catch (const std::exception& e) {
    kx71::say_error(std::string("kx71-pipeline-bench: ") + e.what());
    return 1;
  }
  return 0;
}
