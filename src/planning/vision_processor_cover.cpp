// VisionProcessor's cover methods: thin forwards to the planning library, so
// the cover can be built and tested without a processor (whose constructor
// loads models).
#include "planning/cover_solver.h"
#include "planning/two_pass_cover.h"
#include "vision/vision_processor.h"

namespace kx71 {

std::int64_t VisionProcessor::rect_intersection_area(const CoverRect& r1, const CoverRect& r2) {
  return kx71::rect_intersection_area(r1, r2);
}

std::vector<CoverRect> VisionProcessor::solve_with_or_tools(
    const cv::Mat& mask, const std::vector<TileSize>& tile_sizes, int point_resolution,
    int scan_step, double overlap_ratio, double penalty_factor, double solver_time_limit,
    const std::string& /*round_name: a label only*/,
    const std::optional<std::vector<CoverRect>>& previous_rects) {
  return solve_cover(mask, CoverParams{tile_sizes, point_resolution, scan_step, overlap_ratio,
                                       penalty_factor, solver_time_limit, previous_rects, 0});
}

std::vector<CoverRect> VisionProcessor::get_solution_rects(const cv::Mat& mask) {
  return two_pass_cover(mask, cover_settings());
}

}  // namespace kx71
