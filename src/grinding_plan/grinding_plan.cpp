/*
 * Turns the filtered defect mask of one check into grinding boxes, an annotated image and the
 * check record's plan fields. The mask is closed into clusters, and the request's cover function
 * places rectangles on the closed mask. Each rectangle is then shrunk to the filtered mask's own
 * pixels, long boxes are split into segments, and boxes are kept by area and distance to the
 * region's edges. A greedy pass, largest first, drops boxes that overlap a chosen one too much.
 * Along the way, every defect or candidate that yields no final box is added to record.unboxed
 * with its reason. A StageTimer records the time of each stage in the record.
 */
#include "grinding_plan/grinding_plan.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <opencv2/imgproc.hpp>

#include "common/console.h"
#include "common/stage_timer.h"
#include "grinding_plan/overlay.h"

namespace kx71 {
namespace {

// Side of the closing kernel that merges nearby defects into clusters.
constexpr int kMergeKernelSize = 10;

// A segment of a shrunk box: offsets from its top-left corner, width, height.
struct Segment {
  // Offsets are relative to the shrunk box's top-left corner, not to the image.
  int sx = 0, sy = 0, sw = 0, sh = 0;
  cv::Rect rect() const { return {sx, sy, sw, sh}; }
};

// A square box counts as "Y".
const char* direction_of(int w, int h) { return w > h ? "X" : "Y"; }

int size_level_of(int w, int h) {
  // Only the longer side decides the level.
  return calculate_size_from_rules(w > h ? w : h);
}

// n segments tiling a w x h box along its direction; the last takes the
// remainder.
std::vector<Segment> split_along(int w, int h, bool along_x, int n) {
  std::vector<Segment> segments;
  const int length = along_x ? w : h;
  // Integer step: for w = 700, h = 100 and n = 3, the step is 233. The segments start at 0, 233
  // and 466, and the last is 700 - 466 = 234 wide, so the segments tile the box exactly.
  const int step = length / n;
  for (int k = 0; k < n; ++k) {
    const int offset = k * step;
    const int extent = k + 1 < n ? step : length - offset;
    segments.push_back(along_x ? Segment{offset, 0, extent, h} : Segment{0, offset, w, extent});
  }
  return segments;
}

// The segments that replace a split box, or nullopt when it stays whole.
// Two rules merge a full pair of three; otherwise the full segments remain.
std::optional<std::vector<Segment>> merge_segments(const std::vector<Segment>& segments,
                                                   const std::vector<int>& status,
                                                   bool along_x) {
  // All segments full means the box stays whole: the caller gets nullopt and emits the unsplit box
  // as one candidate.
  if (std::all_of(status.begin(), status.end(), [](int s) { return s == 1; })) {
    return std::nullopt;
  }
  auto joined = [&](const Segment& a, const Segment& b) {
    return along_x ? Segment{a.sx, 0, a.sw + b.sw, a.sh} : Segment{0, a.sy, a.sw, a.sh + b.sh};
  };
  // The two merge rules only match three-segment status vectors. With two segments, a {0, 1}
  // status simply keeps segment 1.
  if (status == std::vector<int>{0, 1, 1}) return std::vector<Segment>{joined(segments[1], segments[2])};
  if (status == std::vector<int>{1, 1, 0}) return std::vector<Segment>{joined(segments[0], segments[1])};
  // Each full segment stays on its own. For example, {1, 0, 1} gives two separate boxes, and
  // all-empty gives an empty vector, so the box yields no candidate at all.
  std::vector<Segment> full;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    if (status[k] == 1) full.push_back(segments[k]);
  }
  return full;
}

cv::Point centre_of(int x, int y, int w, int h) { return {x + w / 2, y + h / 2}; }

GrindingBox box_of(int x, int y, int w, int h, std::int64_t defect_pixels) {
  return GrindingBox{.rx = x,
                     .ry = y,
                     .rw = w,
                     .rh = h,
                     .area = defect_pixels,
                     .direction = direction_of(w, h),
                     .size = size_level_of(w, h)};
}

// Notes a box or segment holding `pixels` defect pixels that gives no
// candidate (when a list is kept).
void note_unboxed(std::vector<UnboxedDefect>* unboxed, int x, int y, int w, int h,
                  std::int64_t pixels, UnboxedReason reason) {
  // Nothing is noted when the caller keeps no list or the area holds no defect pixels.
  if (unboxed == nullptr || pixels == 0) return;
  unboxed->push_back(UnboxedDefect{.rect = PixelRect{.x = x, .y = y, .w = w, .h = h},
                                   .defect_pixels = pixels,
                                   .reason = reason});
}

// The candidates of one cover rectangle, appended to `out`.
void candidates_of(const CoverRect& tile, const cv::Mat& filtered_mask, const cv::Rect& region,
                   const PlanSettings& settings, std::vector<GrindingBox>& out,
                   std::vector<UnboxedDefect>* unboxed) {
  // The tile is clipped to the mask, so a tile wholly outside the image yields nothing.
  const cv::Rect rect = image_rect(tile) & cv::Rect(0, 0, filtered_mask.cols, filtered_mask.rows);
  if (rect.empty()) return;
  const cv::Mat roi = filtered_mask(rect);
  // A rectangle with no filtered-mask pixels gives neither a candidate nor an unboxed entry. Its
  // clusters may exist only in the closed mask.
  if (cv::countNonZero(roi) == 0) return;

  // Early shrink: the bounding box of the rectangle's defect pixels (the
  // same box the outer contours of the cut-out span).
  const cv::Rect sub = cv::boundingRect(roi);
  // rx and ry are image coordinates of the shrunk box, and segment offsets are added to them.
  const int rx = rect.x + sub.x;
  const int ry = rect.y + sub.y;
  const cv::Mat box = roi(sub);
  const bool along_x = sub.width > sub.height;
  const int size_level = size_level_of(sub.width, sub.height);
  // The longer side picks the number of segments: 700 gives level 30 and 3 segments, 400 gives
  // level 20 and 2 segments, and 300 gives level 15, so the box is not split.
  const int num_segments = size_level >= 30 ? 3 : size_level >= 20 ? 2 : 1;

  std::optional<std::vector<Segment>> segments;
  if (num_segments > 1) {
    const std::vector<Segment> parts = split_along(sub.width, sub.height, along_x, num_segments);
    std::vector<int> status;
    for (const Segment& s : parts) {
      // A segment counts as full only with strictly more defect pixels than min_defect_area.
      status.push_back(cv::countNonZero(box(s.rect())) > settings.min_defect_area ? 1 : 0);
    }
    segments = merge_segments(parts, status, along_x);
    if (unboxed != nullptr && segments) {
      // Segments that neither stay nor join a merged pair hold too few pixels.
      for (std::size_t k = 0; k < parts.size(); ++k) {
        const Segment& p = parts[k];
        // A part counts as kept when any returned segment overlaps it. A joined pair therefore
        // covers both of its parts.
        const bool kept = std::any_of(segments->begin(), segments->end(), [&](const Segment& s) {
          return (s.rect() & p.rect()).area() > 0;
        });
        if (!kept) {
          note_unboxed(unboxed, rx + p.sx, ry + p.sy, p.sw, p.sh, cv::countNonZero(box(p.rect())),
                       UnboxedReason::below_min_defect_area);
        }
      }
    }
  }

  // When the box is split, each returned segment is judged and emitted on its own. The whole box
  // is not also emitted.
  if (segments) {
    for (const Segment& s : *segments) {
      const int seg_area = cv::countNonZero(box(s.rect()));
      if (seg_area < settings.min_defect_area) {
        note_unboxed(unboxed, rx + s.sx, ry + s.sy, s.sw, s.sh, seg_area,
                     UnboxedReason::below_min_defect_area);
        continue;
      }
      // The centre is rounded down, as in GrindingBox::centre_x(), and must be at least
      // min_edge_distance inside every edge of the region.
      if (!centre_in_region(centre_of(rx + s.sx, ry + s.sy, s.sw, s.sh), region,
                            settings.min_edge_distance)) {
        note_unboxed(unboxed, rx + s.sx, ry + s.sy, s.sw, s.sh, seg_area,
                     UnboxedReason::outside_region);
        continue;
      }
      out.push_back(box_of(rx + s.sx, ry + s.sy, s.sw, s.sh, seg_area));
    }
    return;
  }
  // This is the unsplit path: a short box, or a split box whose segments were all full.
  const int defect_area = cv::countNonZero(box);
  if (defect_area < settings.min_defect_area) {
    note_unboxed(unboxed, rx, ry, sub.width, sub.height, defect_area,
                 UnboxedReason::below_min_defect_area);
    return;
  }
  if (!centre_in_region(centre_of(rx, ry, sub.width, sub.height), region,
                        settings.min_edge_distance)) {
    note_unboxed(unboxed, rx, ry, sub.width, sub.height, defect_area,
                 UnboxedReason::outside_region);
    return;
  }
  out.push_back(box_of(rx, ry, sub.width, sub.height, defect_area));
}

// The defects (8-connected regions of the mask) that no cover rectangle
// reaches, as unboxed "not covered" entries.
void note_uncovered(const cv::Mat& filtered_mask, const std::vector<CoverRect>& placed_tiles,
                    std::vector<UnboxedDefect>& unboxed) {
  cv::Mat labels, stats, centroids;
  // The unclosed mask is labelled with 8-connectivity. Label 0 is the background, so n counts the
  // background plus one label per defect.
  const int n = cv::connectedComponentsWithStats(filtered_mask, labels, stats, centroids, 8, CV_32S);
  // The vector is indexed by label. Background pixels inside tiles mark entry 0, which the loop
  // below skips.
  std::vector<bool> reached(static_cast<std::size_t>(std::max(n, 1)), false);
  const cv::Rect image(0, 0, filtered_mask.cols, filtered_mask.rows);
  for (const CoverRect& t : placed_tiles) {
    const cv::Rect rect = image_rect(t) & image;
    for (int r = rect.y; r < rect.y + rect.height; ++r) {
      const int* row = labels.ptr<int>(r);
      for (int c = rect.x; c < rect.x + rect.width; ++c) reached[std::size_t(row[c])] = true;
    }
  }
  // A defect touched by any tile, even by a single pixel, counts as reached. Only defects wholly
  // outside every tile are noted, with their full pixel count.
  for (int k = 1; k < n; ++k) {
    if (reached[std::size_t(k)]) continue;
    note_unboxed(&unboxed, stats.at<int>(k, cv::CC_STAT_LEFT), stats.at<int>(k, cv::CC_STAT_TOP),
                 stats.at<int>(k, cv::CC_STAT_WIDTH), stats.at<int>(k, cv::CC_STAT_HEIGHT),
                 stats.at<int>(k, cv::CC_STAT_AREA), UnboxedReason::not_covered);
  }
}

// The record's boxes, from the final boxes' own numbers (the reply's six
// fields, typed) in reply order.
void record_boxes(const std::vector<GrindingBox>& final_boxes, CheckRecord& record) {
  // Boxes are recorded in final_boxes order, which is the selection order: largest box first.
  for (const GrindingBox& b : final_boxes) {
    record.boxes.push_back(RecordedBox{
        .center_x = b.centre_x(),
        .center_y = b.centre_y(),
        .direction = b.direction,
        .size = b.size,
        .ratio = fill_ratio(b.area, b.rw, b.rh),
        .defect_pixels = b.area,
        .rect = PixelRect{.x = b.rx, .y = b.ry, .w = b.rw, .h = b.rh}});
  }
}

// Stage 2: the closing, with its console lines (the clusters are the closed
// mask's outer contours).
cv::Mat close_into_clusters(const cv::Mat& filtered_mask) {
  const std::string k = std::to_string(kMergeKernelSize);
  say("\n--- 步骤 2: 使用 " + k + "x" + k + " 的核进行闭运算合并 ---");
  cv::Mat merged_mask = merge_clusters(filtered_mask);
  std::vector<std::vector<cv::Point>> merged_contours;
  // The contour count is only for the console line. The closed mask itself is what is returned.
  cv::findContours(merged_mask, merged_contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  say("合并完成，得到 " + std::to_string(merged_contours.size()) + " 个瑕疵簇。");
  return merged_mask;
}

// The console lines that close stage 3: how many rectangles the cover gave.
void announce_cover(std::size_t rectangles) {
  const std::string rule(30, '-');
  say(rule);
  say("最终结果: 使用了 " + std::to_string(rectangles) + " 个矩形。");
  say(rule);
}

// Stage 5 up to the drawing: the candidates of every cover rectangle and the
// greedy choice among them. What gives no final box is noted in `unboxed`
// with why.
std::vector<GrindingBox> choose_boxes(const PlanRequest& request,
                                      const std::vector<CoverRect>& placed_tiles,
                                      std::vector<UnboxedDefect>& unboxed) {
  say("\n--- 步骤 3b: 执行 [提前收缩] + [智能分段与合并] ---");
  std::vector<GrindingBox> dropped;
  std::vector<GrindingBox> final_boxes = select_boxes(
      build_candidates(placed_tiles, request.filtered_mask, request.region, request.settings,
                       &unboxed),
      request.settings.overlap_threshold, &dropped);
  // Every candidate removed by the overlap rule is noted with the pixels it held, even if its
  // pixels also lie in a chosen box.
  for (const GrindingBox& b : dropped) {
    note_unboxed(&unboxed, b.rx, b.ry, b.rw, b.rh, b.area, UnboxedReason::dropped_at_selection);
  }
  return final_boxes;
}

// The write of the annotated picture; the save line only when it was written.
std::vector<unsigned char> save_result_image(const std::string& result_path,
                                             const cv::Mat& output_image) {
  std::vector<unsigned char> written = write_image_or_report(result_path, output_image);
  // An empty buffer means the image was not written; that buffer is also what ends up in the check
  // output.
  if (!written.empty()) say("\n--- 结果已保存到 " + result_path + " ---");
  return written;
}

// The record's share of the plan: the boxes and the defect pixels they hold.
void record_plan(const std::vector<GrindingBox>& final_boxes, const cv::Mat& filtered_mask,
                 CheckRecord& record) {
  record_boxes(final_boxes, record);
  cv::Mat in_boxes = cv::Mat::zeros(filtered_mask.size(), CV_8UC1);
  for (const GrindingBox& b : final_boxes) {
    // Boxes are clipped to the mask before painting, so covered_pixels counts each defect pixel
    // once, however many boxes overlap it.
    in_boxes(cv::Rect(b.rx, b.ry, b.rw, b.rh) & cv::Rect({0, 0}, filtered_mask.size())).setTo(255);
  }
  cv::bitwise_and(in_boxes, filtered_mask, in_boxes);
  // For example, two overlapping boxes that share 50 of their 300 defect pixels give 300, not 350.
  record.covered_pixels = cv::countNonZero(in_boxes);
}

}  // namespace

// Worked bounds: 800 gives 50, 700 gives 30, 600 and 301 give 20, and 300 gives 15. The first rule
// is inclusive and the others are strict.
int calculate_size_from_rules(int dimension) {
  if (dimension >= 800) return 50;
  if (dimension > 600) return 30;
  if (dimension > 300) return 20;
  return 15;
}

// This is overlap relative to the smaller box, not IoU. For (0, 0, 10, 10) and (5, 5, 10, 10) the
// intersection is 25 and the smaller area 100, so the result is 0.25. Containment gives 1.0.
double overlap_ratio(const cv::Rect& box1, const cv::Rect& box2) {
  // 64-bit: corners and areas of boxes near INT_MAX stay exact.
  const std::int64_t ix1 = std::max<std::int64_t>(box1.x, box2.x);
  const std::int64_t iy1 = std::max<std::int64_t>(box1.y, box2.y);
  const std::int64_t ix2 = std::min<std::int64_t>(std::int64_t(box1.x) + box1.width,
                                                  std::int64_t(box2.x) + box2.width);
  const std::int64_t iy2 = std::min<std::int64_t>(std::int64_t(box1.y) + box1.height,
                                                  std::int64_t(box2.y) + box2.height);
  const std::int64_t inter_area =
      std::max<std::int64_t>(0, ix2 - ix1) * std::max<std::int64_t>(0, iy2 - iy1);
  // The early return covers zero-area boxes too, so the division below never sees a zero
  // denominator.
  if (inter_area == 0) return 0.0;
  const std::int64_t small_area = std::min(std::int64_t(box1.width) * box1.height,
                                           std::int64_t(box2.width) * box2.height);
  return double(inter_area) / double(small_area);
}

bool centre_in_region(cv::Point centre, const cv::Rect& region, int min_edge_distance) {
  const std::int64_t cx = centre.x, cy = centre.y;
  const std::int64_t left = region.x, top = region.y;
  const std::int64_t right = left + region.width, bottom = top + region.height;
  // Right and bottom are exclusive. With a region of (0, 0, 100, 100) and a distance of 10, centre
  // x values 10 through 90 pass, while 9 and 91 fail.
  if (!(left <= cx && cx < right && top <= cy && cy < bottom)) return false;
  return cx - left >= min_edge_distance && right - cx >= min_edge_distance &&
         cy - top >= min_edge_distance && bottom - cy >= min_edge_distance;
}

std::vector<GrindingBox> build_candidates(const std::vector<CoverRect>& placed_tiles,
                                          const cv::Mat& filtered_mask, const cv::Rect& region,
                                          const PlanSettings& settings,
                                          std::vector<UnboxedDefect>* unboxed) {
  // Candidates come out in tile order, and in segment order within each tile. This order only
  // decides ties in select_boxes().
  std::vector<GrindingBox> candidates;
  for (const CoverRect& tile : placed_tiles) {
    candidates_of(tile, filtered_mask, region, settings, candidates, unboxed);
  }
  return candidates;
}

std::vector<GrindingBox> select_boxes(std::vector<GrindingBox> candidates,
                                      double overlap_threshold,
                                      std::vector<GrindingBox>* dropped) {
  // The sort is stable and descending by box area, not by defect pixels, so boxes of equal area
  // keep their candidate order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const GrindingBox& a, const GrindingBox& b) {
                     return std::int64_t(a.rw) * a.rh > std::int64_t(b.rw) * b.rh;
                   });
  std::vector<GrindingBox> final_boxes;
  while (!candidates.empty()) {
    final_boxes.push_back(std::move(candidates.front()));
    const GrindingBox& chosen = final_boxes.back();
    const cv::Rect chosen_rect(chosen.rx, chosen.ry, chosen.rw, chosen.rh);
    std::vector<GrindingBox> remaining;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      const GrindingBox& c = candidates[i];
      // An overlap equal to the threshold is still kept. With a threshold of 0.25, the 0.25
      // example above survives.
      if (overlap_ratio(chosen_rect, cv::Rect(c.rx, c.ry, c.rw, c.rh)) <= overlap_threshold) {
        remaining.push_back(std::move(candidates[i]));
      } else if (dropped != nullptr) {
        dropped->push_back(c);
      }
    }
    // Each round fixes one box and removes it together with the boxes it overlaps, so the loop
    // ends after at most as many rounds as there were candidates.
    candidates = std::move(remaining);
  }
  return final_boxes;
}

cv::Mat merge_clusters(const cv::Mat& filtered_mask) {
  const cv::Mat kernel = cv::Mat::ones(kMergeKernelSize, kMergeKernelSize, CV_8U);
  cv::Mat merged_mask;
  // A closing with a 10x10 block dilates and then erodes, joining defects separated by gaps
  // narrower than the kernel while keeping their outer extent.
  cv::morphologyEx(filtered_mask, merged_mask, cv::MORPH_CLOSE, kernel);
  return merged_mask;
}

std::vector<ResultEntry> find_optimal_grinding_plan(const PlanRequest& request, CheckOutput& output) {
  CheckRecord& record = output.record;
  const int defect_pixels = cv::countNonZero(request.filtered_mask);
  record.defect_pixels = defect_pixels;
  // With an empty mask the plan returns no entries and writes no image or boxes. Only
  // defect_pixels is recorded.
  if (defect_pixels == 0) {
    say("\n--- 检测结果：无有效瑕疵，跳过所有打磨计划步骤。 ---");
    return {};
  }

  StageTimer timer(record);
  const cv::Mat merged_mask = close_into_clusters(request.filtered_mask);
  timer.lap("closing");

  // The cover function times its own passes.
  const std::vector<CoverRect> placed_tiles = request.cover(merged_mask);
  // The cover function's time is excluded from the next lap.
  timer.restart();
  // Uncovered defects are noted before the empty check, so when the cover places no tiles, every
  // defect is recorded as not covered.
  note_uncovered(request.filtered_mask, placed_tiles, record.unboxed);
  if (placed_tiles.empty()) {
    say("未生成矩形解。");
    return {};
  }
  announce_cover(placed_tiles.size());
  const std::vector<GrindingBox> final_boxes = choose_boxes(request, placed_tiles, record.unboxed);
  timer.lap("plan");

  // The tint marks the unclosed mask; every count above read it too.
  cv::Mat output_image = tint_defects(request.image, request.filtered_mask);
  // The boxes are drawn on the tinted copy. request.image itself is not drawn on.
  std::vector<ResultEntry> entries = draw_plan(output_image, final_boxes, request.region);
  timer.lap("overlay");
  output.result_image = save_result_image(request.result_path, output_image);
  timer.lap("write");
  // The record's boxes and covered pixels are filled even when the image write failed.
  record_plan(final_boxes, request.filtered_mask, record);
  return entries;
}

}  // namespace kx71
