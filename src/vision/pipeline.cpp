// VisionProcessor's pipeline entry and pixel-to-robot conversion.
#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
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

// Size and SHA-256 of the photograph file, read in blocks.
void fingerprint_photo(const std::string& path, CheckRecord& record) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  Sha256 hash;
  std::uint64_t size = 0;
  std::string block(1 << 16, '\0');
  while (in) {
    in.read(block.data(), std::streamsize(block.size()));
    const std::streamsize got = in.gcount();
    if (got <= 0) break;
    hash.update(std::string_view(block.data(), std::size_t(got)));
    size += std::uint64_t(got);
  }
  if (in.bad()) return;
  record.photo_size = size;
  record.photo_sha256 = to_hex(hash.finish());
}

// The engine the processor's models run on; empty for a processor built
// from ready detectors.
std::string engine_of(const VisionProcessor& processor) {
  if (processor.TARGET_MODEL_PATH.empty()) return "";
  return resolve_detector_engine() == Engine::kOnnxRuntime ? "onnxruntime" : "opencv";
}

}  // namespace

// 执行完整的视觉处理流程并返回格式化后的坐标字符串。
std::string VisionProcessor::run_full_pipeline(const std::string& image_path, CheckRecord* record) {
  return run_pipeline(image_path,
                      PipelineRun{.settings = std::nullopt, .result_path = "", .record = record});
}

std::string VisionProcessor::run_pipeline(const std::string& image_path, const PipelineRun& run) {
  CheckRecord* const record = run.record;
  const std::string result_path = run.result_path.empty() ? std::string(RESULT_IMAGE_PATH) : run.result_path;
  // One copy for the whole check: a setting changed while it runs applies
  // from the next check on, and the record says what this one used.
  const CellSettings settings = run.settings ? *run.settings : this->settings();
  if (record != nullptr) {
    record->photo_path = image_path;
    record->engine = engine_of(*this);
    record->settings = settings;
  }
  try {
    const std::optional<CheckResult> check = check_image(image_path, result_path, record);
    // After the decode, outside the check's lock and before the plan.
    if (record != nullptr && (check || record->outcome == CheckOutcome::no_region)) {
      fingerprint_photo(image_path, *record);
    }
    if (!check) {
      say("图像初步检测失败！");
      return "";
    }

    const auto& [filtered_mask, width, height, target_rect, image] = *check;
    const auto cover = [&](const cv::Mat& merged_mask) {
      if (record == nullptr) return two_pass_cover(merged_mask, settings);
      StageTimer timer(record);
      return two_pass_cover(merged_mask, settings, 0, [&](int pass, const CoverRun& pass_run) {
        StageTiming* stage = timer.lap(pass == 1 ? "cover pass 1" : "cover pass 2");
        stage->status = to_string(pass_run.solution.status);
        stage->objective = pass_run.solution.objective;
      });
    };
    const std::vector<ResultEntry> entries = find_optimal_grinding_plan(PlanRequest{
        .filtered_mask = filtered_mask,
        .region = cv::Rect(target_rect.x, target_rect.y, target_rect.w, target_rect.h),
        .image = image,
        .cover = cover,
        .settings = PlanSettings::of(settings),
        .result_path = result_path,
        .record = record});
    std::string reply = reply_text(entries);
    if (record != nullptr) {
      record->outcome = entries.empty() ? CheckOutcome::no_defects : CheckOutcome::boxes;
      record->reply = reply;
    }
    return reply;
  } catch (const std::exception& e) {
    if (record != nullptr) {
      record->outcome = CheckOutcome::error;
      record->outcome_detail = e.what();
    }
    throw;
  } catch (...) {
    if (record != nullptr) {
      record->outcome = CheckOutcome::error;
      record->outcome_detail = "unknown error";
    }
    throw;
  }
}

CellSettings VisionProcessor::settings() const {
  CellSettings s;
  static_cast<CoverSettings&>(s) = cover_settings();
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
  std::vector<double> robot(static_cast<std::size_t>(affine_matrix.rows));
  for (int r = 0; r < affine_matrix.rows; ++r) {
    const double* m = affine_matrix.ptr<double>(r);
    robot[std::size_t(r)] = m[0] * p[0] + m[1] * p[1] + m[2] * p[2];
  }
  return robot;
}

}  // namespace kx71
