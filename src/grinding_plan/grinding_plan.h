// The grinding plan: from a defect mask and its cover rectangles to the
// grinding boxes the robot works, and the whole plan of one check.
//
// The plan runs in five stages, always in this order:
//   1. an all-zero mask ends the plan at once (nothing drawn or written);
//   2. a 10 x 10 closing merges nearby defects into clusters (counted on the
//      console);
//   3. the closed mask is covered (the cover function; an empty cover ends
//      the plan, nothing drawn or written);
//   4. the unclosed defects are tinted green on a copy of the photograph;
//   5. every cover rectangle is shrunk to its defects, split and merged into
//      candidate boxes (build_candidates), the final boxes are chosen
//      greedily (select_boxes), drawn, and the picture written
//      (overlay.h, which shares grinding_box.h with this header).
//
// Everything here works on plain inputs (masks, rectangles, settings) and
// keeps no state; the functions may be called from any thread. Only
// find_optimal_grinding_plan prints (through kx71::say) or writes a file.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "common/check_output.h"
#include "grinding_plan/grinding_box.h"
#include "grinding_plan/result_entry.h"
#include "rectangle_cover/cover_rect.h"

namespace kx71 {

// Size level of a box's longer side: >= 800 -> 50, > 600 -> 30, > 300 -> 20,
// otherwise 15.
int calculate_size_from_rules(int dimension);

// Intersection of two boxes (x, y, w, h) over the smaller box's area; 0.0
// when they only touch or lie apart, 1.0 when one lies inside the other.
double overlap_ratio(const cv::Rect& box1, const cv::Rect& box2);

// Whether a box centre passes the position test: inside `region` (left and
// top edges included, right and bottom excluded) and at least
// `min_edge_distance` from each of its four edges.
bool centre_in_region(cv::Point centre, const cv::Rect& region, int min_edge_distance);

// Candidate boxes of the cover rectangles, in generation order (rectangles
// in the order given; a rectangle's segment boxes in segment order). Each
// rectangle (x = top row, y = left column) is cut to the mask, shrunk to the
// bounding box of its defect pixels, split into 1, 2 or 3 segments along its
// longer side by its size level, and kept whole, merged or reduced to its
// full segments (more than min_defect_area pixels); a box or segment is kept
// when it holds at least min_defect_area defect pixels and its centre passes
// centre_in_region. A rectangle gives at most two candidates. Counts are
// countNonZero on views of `filtered_mask` (one 8-bit channel); nothing is
// copied. With `unboxed`, every box or segment holding defect pixels that
// gives no candidate is appended there with its reason (too few pixels, or
// its centre failed the position test).
std::vector<GrindingBox> build_candidates(const std::vector<CoverRect>& placed_tiles,
                                          const cv::Mat& filtered_mask, const cv::Rect& region,
                                          const PlanSettings& settings,
                                          std::vector<UnboxedDefect>* unboxed = nullptr);

// Greedy choice: candidates by box area (rw x rh), largest first, equal areas
// in the given order; a candidate is dropped when its overlap_ratio with a
// box chosen before it exceeds overlap_threshold. Returns the chosen boxes in
// the order chosen. With `dropped`, the candidates left out are appended
// there in the order they were dropped.
std::vector<GrindingBox> select_boxes(std::vector<GrindingBox> candidates,
                                      double overlap_threshold,
                                      std::vector<GrindingBox>* dropped = nullptr);

// The closing of stage 2 (10 x 10 ones, one pass, default anchor and border):
// joins defects less than 10 pixels apart. The even kernel's anchor (5, 5)
// is off centre, so the closed shapes come out shifted one pixel right and
// down (a block loses its top row and left column and gains one below and
// to the right); the tint and every count read the unclosed mask.
cv::Mat merge_clusters(const cv::Mat& filtered_mask);

// Covers a closed 0/255 mask: the cover rectangles (x = top row, y = left
// column), empty for no solution.
using CoverFunction = std::function<std::vector<CoverRect>(const cv::Mat& merged_mask)>;

// What one plan is made of, filled by name. The two pictures are cv::Mat
// headers sharing the caller's pixels; the plan reads them and never writes
// to them.
struct PlanRequest {
  cv::Mat filtered_mask;    // CV_8UC1, 0/255: the check's defects
  cv::Rect region;          // the workpiece region
  cv::Mat image;            // CV_8UC3, the photograph, the mask's size
  CoverFunction cover;      // stage 3: covers the closed mask
  PlanSettings settings;    // read once, for this plan
  std::string result_path;  // where the annotated picture goes (see write_image_or_report)
};

// The whole plan of one check: the five stages above with their console
// lines. The annotated picture goes to `result_path`, and its bytes, when
// written, to output.result_image. Returns one entry per final box, largest
// first; empty when there is nothing to grind. Errors (of the cover function,
// of OpenCV) pass through unchanged.
//
// The plan also fills in output.record's defect_pixels, covered_pixels
// (defect pixels inside at least one final box), boxes (with their
// rectangles), unboxed defects (with why: not covered, too few pixels,
// outside the region, dropped at selection) and its stages "closing",
// "plan", "overlay" and "write" (the cover function adds its own).
std::vector<ResultEntry> find_optimal_grinding_plan(const PlanRequest& request, CheckOutput& output);

}  // namespace kx71
