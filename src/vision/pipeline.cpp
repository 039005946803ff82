// VisionProcessor's pipeline entry and pixel-to-robot conversion.
#include <chrono>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "common/console.h"
#include "common/sha256.h"
#include "common/stage_timer.h"
#include "detector/detector.h"
#include "detector/npy.h"
#include "grinding_plan/grinding_plan.h"
#include "rectangle_cover/two_pass_cover.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

// The engine the processor's models run on; empty for a processor built
// from ready detectors.
std::string engine_of(const VisionProcessor& processor) {
  // A processor built from ready detectors has no TARGET_MODEL_PATH, so its record names no
  // engine, whatever resolve_detector_engine would choose.
  if (processor.TARGET_MODEL_PATH.empty()) return "";
  // kOpenCv and kAuto both leave the switch and are reported as "opencv" by the return after it.
  switch (resolve_detector_engine()) {
    case Engine::kOnnxRuntime: return "onnxruntime";
    case Engine::kDirectMl: return "directml";
    case Engine::kOpenCv:
    case Engine::kAuto: break;
  }
  return "opencv";
}

}  // namespace

// 执行完整的视觉处理流程并返回格式化后的坐标字符串。
std::string VisionProcessor::run_full_pipeline(const std::string& image_path) {
  // run_check catches every error into output.error. Rethrowing it here hands the caller the
  // check's or the plan's exception unchanged.
  CheckOutput output = run_check(image_path);
  if (output.error) std::rethrow_exception(output.error);
  return std::move(output.record.reply);
}

CheckOutput VisionProcessor::run_check(const std::string& image_path, const PipelineRun& run) {
  CheckOutput output;
  CheckRecord& record = output.record;
  record.started_at = std::chrono::system_clock::now();
  // The result path is fixed once per check. An empty run.result_path takes the processor's
  // RESULT_IMAGE_PATH as it is at this moment, so a host replacing it mid-check does not split one
  // check across two paths.
  const std::string result_path = run.result_path.empty() ? std::string(RESULT_IMAGE_PATH) : run.result_path;
  // One copy for the whole check: a setting changed while it runs applies
  // from the next check on, and the record says what this one used.
  const CellSettings settings = run.settings ? *run.settings : this->settings();
  record.photo_path = image_path;
  record.engine = engine_of(*this);
  record.models = FINGERPRINTS;
  record.settings = settings;
  try {
    // check_image fills its part of output: the photograph bytes, the stages and the record's
    // outcome on failure.
    const std::optional<CheckResult> check = check_image(image_path, result_path, output);
    // The bytes decoded, once they proved to be a photograph; digested
    // outside the check's lock, before the plan.
    if (check || record.outcome == CheckOutcome::no_region) {
      record.photo_size = output.photo.size();
      record.photo_sha256 = sha256_hex(output.photo);
    }
    // With no check result the plan never runs, so nothing here sets record.reply.
    if (!check) {
      say("图像初步检测失败！");
    } else {
      plan_check(*check, settings, result_path, output);
    }
  } catch (const std::exception& e) {
    // Both catch arms record the failure instead of propagating it, so ended_at is still stamped
    // and the partly filled record is returned. A non-std throw gets a fixed detail text.
    record.outcome = CheckOutcome::error;
    record.outcome_detail = e.what();
    output.error = std::current_exception();
  } catch (...) {
    record.outcome = CheckOutcome::error;
    record.outcome_detail = "unknown error";
    output.error = std::current_exception();
  }
  record.ended_at = std::chrono::system_clock::now();
  return output;
}

void VisionProcessor::plan_check(const CheckResult& check, const CellSettings& settings,
                                 const std::string& result_path, CheckOutput& output) {
  CheckRecord& record = output.record;
  const auto& [filtered_mask, width, height, target_rect, image] = check;
  // The cover closure captures this check's settings copy, so the cover solves with the values the
  // record reports. The StageTimer logs pass 1, and any other pass number as "cover pass 2", each
  // with the solver's status and objective.
  const auto cover = [&](const cv::Mat& merged_mask) {
    StageTimer timer(record);
    return two_pass_cover(merged_mask, settings, 0, [&](int pass, const CoverRun& pass_run) {
      StageTiming& stage = timer.lap(pass == 1 ? "cover pass 1" : "cover pass 2");
      stage.status = to_string(pass_run.solution.status);
      stage.objective = pass_run.solution.objective;
    });
  };
  const std::vector<ResultEntry> entries = find_optimal_grinding_plan(
      PlanRequest{.filtered_mask = filtered_mask,
                  .region = cv::Rect(target_rect.x, target_rect.y, target_rect.w, target_rect.h),
                  .image = image,
                  .cover = cover,
                  .settings = PlanSettings::of(settings),
                  .result_path = result_path},
      output);
  // With no entries, the outcome is chosen from the defect pixels and unboxed defects that the
  // plan wrote into the record.
  record.outcome = entries.empty() ? outcome_without_boxes(record.defect_pixels, record.unboxed) : CheckOutcome::boxes;
  record.reply = reply_text(entries);
}

CellSettings VisionProcessor::settings() const {
  CellSettings s;
  // Assigning through the base reference copies only the CoverSettings part of s.
  static_cast<CoverSettings&>(s) = cover_settings();
// Each plan row is copied by name. For an atomic row the assignment is one atomic load, and each
// row is read on its own.
#define KX71_COPY_PLAN_SETTING(NAME, ...) s.NAME = NAME;
  KX71_PLAN_SETTINGS(KX71_COPY_PLAN_SETTING)
#undef KX71_COPY_PLAN_SETTING
  return s;
}

// 使用仿射矩阵将像素坐标转换为机器人坐标。
std::vector<double> VisionProcessor::_pixel_to_robot(const std::vector<double>& pixel_coord) const {
  if (pixel_coord.size() < 2) {
    throw std::invalid_argument("pixel position needs two values (x, y), got " +
                                std::to_string(pixel_coord.size()));
  }
  // The matrix file may hold any shape; only rows of three multiply (x, y, 1).
  if (affine_matrix_shape.size() != 2 || affine_matrix_shape[1] != 3) {
    throw std::invalid_argument("affine matrix of shape " + shape_text(affine_matrix_shape) +
                                " cannot convert a pixel position: it needs 2-D with 3 columns");
  }
  const double p[3] = {pixel_coord[0], pixel_coord[1], 1.0};
  // There is one output per matrix row. For rows [a,b,c] and [d,e,f] and pixel (10, 20), the
  // result is (10a+20b+c, 10d+20e+f).
  std::vector<double> robot(static_cast<std::size_t>(affine_matrix.rows));
  for (int r = 0; r < affine_matrix.rows; ++r) {
    // ptr<double> relies on affine_matrix being kept as CV_64F.
    const double* m = affine_matrix.ptr<double>(r);
    robot[std::size_t(r)] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2];
  }
  return robot;
}

}  // namespace kx71
