// VisionProcessor's cover and grinding-plan members: thin forwards to the
// rectangle cover and grinding plan libraries, which work on plain inputs and
// can be built and tested without a processor.
#include "grinding_plan/grinding_plan.h"
#include "rectangle_cover/cover_solver.h"
#include "rectangle_cover/two_pass_cover.h"
#include "vision/vision_processor.h"

namespace kx71 {

std::int64_t VisionProcessor::rect_intersection_area(const CoverRect& r1, const CoverRect& r2) {
  return kx71::rect_intersection_area(r1, r2);
}

// round_name is not passed on; every other argument goes into CoverParams, with threads set to 0.
std::vector<CoverRect> VisionProcessor::solve_with_or_tools(
    const cv::Mat& mask, const std::vector<TileSize>& tile_sizes, int point_resolution,
    int scan_step, double overlap_ratio, double penalty_factor, double solver_time_limit,
    const std::string& /*round_name: a label only*/,
    const std::optional<std::vector<CoverRect>>& previous_rects) {
  return solve_cover(mask, CoverParams{.tile_sizes = tile_sizes,
                                       .point_resolution = point_resolution,
                                       .scan_step = scan_step,
                                       .overlap_ratio = overlap_ratio,
                                       .penalty_factor = penalty_factor,
                                       .solver_time_limit = solver_time_limit,
                                       .previous_rects = previous_rects,
                                       .threads = 0});
}

// This reads the module's cover settings at the call, not a per-check copy as run_check uses.
std::vector<CoverRect> VisionProcessor::get_solution_rects(const cv::Mat& mask) {
  return two_pass_cover(mask, cover_settings());
}

// Unlike plan_check, this records no stage timings or outcome. Plan settings are read once through
// settings(), but each cover call rereads the module's cover settings via get_solution_rects.
std::vector<ResultEntry> VisionProcessor::_find_optimal_grinding_plan(
    const CheckResult& check_result) {
  const auto& [filtered_mask, width, height, target_rect, image] = check_result;
  // The plan still fills this local output, but it is discarded when the function returns.
  CheckOutput output;  // this member answers with the entries alone
  return find_optimal_grinding_plan(PlanRequest{
      .filtered_mask = filtered_mask,
      .region = cv::Rect(target_rect.x, target_rect.y, target_rect.w, target_rect.h),
      .image = image,
      .cover = [this](const cv::Mat& merged_mask) { return get_solution_rects(merged_mask); },
      .settings = PlanSettings::of(settings()),
      .result_path = RESULT_IMAGE_PATH}, output);
}

// This forwards to the grinding plan library's rule function, unchanged.
int VisionProcessor::_calculate_size_from_rules(int dimension) {
  return calculate_size_from_rules(dimension);
}

// This forwards to the grinding plan library's overlap_ratio, unchanged.
double VisionProcessor::_overlap_ratio(const cv::Rect& box1, const cv::Rect& box2) {
  return overlap_ratio(box1, box2);
}

}  // namespace kx71
