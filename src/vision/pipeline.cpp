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

CoverSettings cover_part(const CheckSettings& s) {
  return CoverSettings{.R1_POINT_RESOLUTION = s.R1_POINT_RESOLUTION,
                       .R1_SCAN_STEP = s.R1_SCAN_STEP,
                       .R1_SOLVER_TIME_LIMIT = s.R1_SOLVER_TIME_LIMIT,
                       .R1_OVERLAP_RATIO = s.R1_OVERLAP_RATIO,
                       .R1_PENALTY_FACTOR = s.R1_PENALTY_FACTOR,
                       .MIN_UNCOVERED_AREA = s.MIN_UNCOVERED_AREA,
                       .MIN_DIMENSION_FILTER = s.MIN_DIMENSION_FILTER,
                       .R2_POINT_RESOLUTION = s.R2_POINT_RESOLUTION,
                       .R2_SCAN_STEP = s.R2_SCAN_STEP,
                       .R2_SOLVER_TIME_LIMIT = s.R2_SOLVER_TIME_LIMIT,
                       .R2_OVERLAP_RATIO = s.R2_OVERLAP_RATIO,
                       .R2_PENALTY_FACTOR = s.R2_PENALTY_FACTOR};
}

void set_cover_part(CheckSettings& s, const CoverSettings& c) {
  s.R1_POINT_RESOLUTION = c.R1_POINT_RESOLUTION;
  s.R1_SCAN_STEP = c.R1_SCAN_STEP;
  s.R1_SOLVER_TIME_LIMIT = c.R1_SOLVER_TIME_LIMIT;
  s.R1_OVERLAP_RATIO = c.R1_OVERLAP_RATIO;
  s.R1_PENALTY_FACTOR = c.R1_PENALTY_FACTOR;
  s.MIN_UNCOVERED_AREA = c.MIN_UNCOVERED_AREA;
  s.MIN_DIMENSION_FILTER = c.MIN_DIMENSION_FILTER;
  s.R2_POINT_RESOLUTION = c.R2_POINT_RESOLUTION;
  s.R2_SCAN_STEP = c.R2_SCAN_STEP;
  s.R2_SOLVER_TIME_LIMIT = c.R2_SOLVER_TIME_LIMIT;
  s.R2_OVERLAP_RATIO = c.R2_OVERLAP_RATIO;
  s.R2_PENALTY_FACTOR = c.R2_PENALTY_FACTOR;
}

// The engine the processor's models run on; empty for a processor built
// from ready detectors.
std::string engine_of(const VisionProcessor& processor) {
  if (processor.TARGET_MODEL_PATH.empty()) return "";
  return resolve_detector_engine() == Engine::kOnnxRuntime ? "onnxruntime" : "opencv";
}

}  // namespace

// 执行完整的视觉处理流程并返回格式化后的坐标字符串。
std::string VisionProcessor::run_full_pipeline(const std::string& image_path) {
  CheckOutput output = run_check(image_path);
  if (output.error) std::rethrow_exception(output.error);
  return std::move(output.record.reply);
}

CheckOutput VisionProcessor::run_check(const std::string& image_path, const PipelineRun& run) {
  CheckOutput output;
  CheckRecord& record = output.record;
  record.started_at = std::chrono::system_clock::now();
  const std::string result_path = run.result_path.empty() ? std::string(RESULT_IMAGE_PATH) : run.result_path;
  record.photo_path = image_path;
  record.engine = engine_of(*this);
  if (run.settings) {
    record.settings = *run.settings;
  } else {
    record.settings.MIN_DEFECT_AREA = MIN_DEFECT_AREA;
    record.settings.MIN_EDGE_DISTANCE = MIN_EDGE_DISTANCE;
    record.settings.OVERLAP_THRESHOLD = OVERLAP_THRESHOLD;
    set_cover_part(record.settings, cover_settings());
  }
  try {
    const std::optional<CheckResult> check = check_image(image_path, result_path, output);
    // The bytes decoded, once they proved to be a photograph; digested
    // outside the check's lock, before the plan.
    if (check || record.outcome == CheckOutcome::no_region) {
      record.photo_size = output.photo.size();
      record.photo_sha256 = sha256_hex(output.photo);
    }
    if (!check) {
      say("图像初步检测失败！");
    } else {
      plan_check(*check, run, result_path, output);
    }
  } catch (const std::exception& e) {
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

void VisionProcessor::plan_check(const CheckResult& check, const PipelineRun& run,
                                 const std::string& result_path, CheckOutput& output) {
  CheckRecord& record = output.record;
  const auto& [filtered_mask, width, height, target_rect, image] = check;
  // Plan settings: the run's own, or the processor's as the plan starts.
  const PlanSettings plan_settings =
      run.settings ? PlanSettings{.min_defect_area = run.settings->MIN_DEFECT_AREA,
                                  .min_edge_distance = run.settings->MIN_EDGE_DISTANCE,
                                  .overlap_threshold = run.settings->OVERLAP_THRESHOLD}
                   : PlanSettings{.min_defect_area = MIN_DEFECT_AREA,
                                  .min_edge_distance = MIN_EDGE_DISTANCE,
                                  .overlap_threshold = OVERLAP_THRESHOLD};
  record.settings.MIN_DEFECT_AREA = plan_settings.min_defect_area;
  record.settings.MIN_EDGE_DISTANCE = plan_settings.min_edge_distance;
  record.settings.OVERLAP_THRESHOLD = plan_settings.overlap_threshold;
  const auto cover = [&](const cv::Mat& merged_mask) {
    // Cover settings: the run's own, or the module's as the cover starts.
    const CoverSettings settings = run.settings ? cover_part(*run.settings) : cover_settings();
    set_cover_part(record.settings, settings);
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
                  .settings = plan_settings,
                  .result_path = result_path},
      output);
  record.outcome = entries.empty() ? CheckOutcome::no_defects : CheckOutcome::boxes;
  record.reply = reply_text(entries);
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
  std::vector<double> robot(static_cast<std::size_t>(affine_matrix.rows));
  for (int r = 0; r < affine_matrix.rows; ++r) {
    const double* m = affine_matrix.ptr<double>(r);
    robot[std::size_t(r)] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2];
  }
  return robot;
}

}  // namespace kx71
