#include "rectangle_cover/two_pass_cover.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include <opencv2/imgproc.hpp>

#include "common/console.h"
#include "common/stopwatch.h"

namespace kx71 {
namespace {

// The process's cover settings, with the mutex that guards them, reached
// through a function-local static (made on first use).
struct CoverState {
  std::mutex mutex;  // guards `settings`
  CoverSettings settings;
};
CoverState& cover_state() {
  static CoverState s;
  return s;
}

// The cover's row named `name`.
const SettingRow& cover_row_named(std::string_view name) {
  for (const SettingRow& row : cover_setting_rows()) {
    if (row.name == name) return row;
  }
  throw std::out_of_range("unknown cover setting: " + std::string(name));
}

const std::string kRule(50, '=');

// Defects closer than this to a first-pass tile count as covered by it.
constexpr int kCoveredMargin = 25;

}  // namespace

std::vector<RegionPiece> split_region(const cv::Mat& region, int bx, int by) {
  const int bw = region.cols, bh = region.rows;
  const RegionPiece whole{.row = by, .col = bx, .w = bw, .h = bh};
  cv::Mat col_max, row_max;
  cv::reduce(region, col_max, 0, cv::REDUCE_MAX);
  std::vector<int> empty_cols;
  for (int c = 0; c < bw; ++c) {
    if (col_max.at<std::uint8_t>(0, c) == 0) empty_cols.push_back(c);
  }
  if (!empty_cols.empty()) {
    const int split = empty_cols[empty_cols.size() / 2];
    if (split > 0 && split < bw) {
      return {{.row = by, .col = bx, .w = split, .h = bh},
              {.row = by, .col = bx + split, .w = bw - split, .h = bh}};
    }
    return {whole};
  }
  cv::reduce(region, row_max, 1, cv::REDUCE_MAX);
  std::vector<int> empty_rows;
  for (int r = 0; r < bh; ++r) {
    if (row_max.at<std::uint8_t>(r, 0) == 0) empty_rows.push_back(r);
  }
  if (!empty_rows.empty()) {
    const int split = empty_rows[empty_rows.size() / 2];
    if (split > 0 && split < bh) {
      return {{.row = by, .col = bx, .w = bw, .h = split},
              {.row = by + split, .col = bx, .w = bw, .h = bh - split}};
    }
  }
  return {whole};
}

UncoveredRegions find_uncovered_regions(const cv::Mat& mask, const std::vector<CoverRect>& tiles,
                                      int min_uncovered_area, int min_dimension) {
  UncoveredRegions out;
  const int rows = mask.rows, cols = mask.cols;
  // Uncovered defects: set pixels farther than 25 px from every first-pass
  // tile. Dilating a union of rectangles by a 51 x 51 box is the union of
  // the rectangles grown by 25 px on each side, clipped at the image edge,
  // so the grown tiles are cleared directly instead of dilating a mask.
  cv::Mat uncovered;
  cv::bitwise_and(mask, cv::Scalar(1), uncovered);
  const cv::Rect image(0, 0, cols, rows);
  for (const CoverRect& r : tiles) {
    const cv::Rect tile = image_rect(r);
    const cv::Rect grown(tile.x - kCoveredMargin, tile.y - kCoveredMargin,
                         tile.width + 2 * kCoveredMargin, tile.height + 2 * kCoveredMargin);
    uncovered(grown & image).setTo(0);
  }
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(uncovered, contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  out.contour_count = contours.size();
  say("\n检测到 " + std::to_string(contours.size()) + " 个独立的未覆盖瑕疵候选区域，进行筛选...");

  out.mask = cv::Mat::zeros(rows, cols, CV_8UC1);
  for (std::size_t k = 0; k < contours.size(); ++k) {
    const double area = cv::contourArea(contours[k]);
    if (area < min_uncovered_area) continue;
    const cv::Rect box = cv::boundingRect(contours[k]);
    if (box.width < min_dimension || box.height < min_dimension) continue;
    // The region's outline filled with 1, drawn only inside its bounding
    // box (the rest of a full-size region mask would be zero anyway).
    cv::Mat region = cv::Mat::zeros(box.height, box.width, CV_8UC1);
    cv::drawContours(region, contours, static_cast<int>(k), cv::Scalar(1), cv::FILLED,
                     cv::LINE_8, cv::noArray(), INT_MAX, cv::Point(-box.x, -box.y));
    const double ratio = area / (static_cast<double>(box.width) * box.height);
    const RegionPiece whole{.row = box.y, .col = box.x, .w = box.width, .h = box.height};
    const std::vector<RegionPiece> pieces =
        ratio >= 0.6 ? std::vector<RegionPiece>{whole} : split_region(region, box.x, box.y);
    for (const RegionPiece& p : pieces) {
      if (p.w < min_dimension || p.h < min_dimension) continue;
      out.rects.push_back(CoverRect{.x = p.row,
                                    .y = p.col,
                                    .w = p.w,
                                    .h = p.h,
                                    .area = std::int64_t{p.w} * p.h,
                                    .defect_area = std::nullopt});
      // Merged, not copied: bounding boxes of neighbouring regions can
      // overlap, and a plain copy would erase the earlier region's pixels
      // there, leaving those defects out of the second pass.
      const cv::Rect local(p.col - box.x, p.row - box.y, p.w, p.h);
      cv::Mat target = out.mask(cv::Rect(p.col, p.row, p.w, p.h));
      cv::bitwise_or(target, region(local), target);
    }
  }
  return out;
}

CoverSettings cover_settings() {
  CoverState& state = cover_state();
  std::lock_guard lock(state.mutex);
  return state.settings;
}

void set_cover_settings(const CoverSettings& settings) {
  CoverState& state = cover_state();
  std::lock_guard lock(state.mutex);
  state.settings = settings;
}

// By name through the table's rows, whose members are CellSettings'; the
// cover's part of a scratch CellSettings stands for the stored settings.
CoverSettingValue get_cover_setting(std::string_view name) {
  const SettingRow& row = cover_row_named(name);
  CellSettings all;
  static_cast<CoverSettings&>(all) = cover_settings();
  return setting_value(all, row);
}

void set_cover_setting(std::string_view name, CoverSettingValue value) {
  const SettingRow& row = cover_row_named(name);
  CoverState& state = cover_state();
  std::lock_guard lock(state.mutex);
  CellSettings all;
  static_cast<CoverSettings&>(all) = state.settings;
  set_setting_value(all, row, value);  // a refused value throws before the store
  state.settings = all;
}

const std::vector<std::string>& cover_setting_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const SettingRow& row : cover_setting_rows()) out.emplace_back(row.name);
    return out;
  }();
  return names;
}

const std::vector<TileSize>& first_pass_tiles() {
  static const std::vector<TileSize> tiles{{800, 380}, {380, 800}};
  return tiles;
}

const std::vector<TileSize>& second_pass_tiles() {
  static const std::vector<TileSize> tiles{{600, 380}, {380, 600}, {380, 380}};
  return tiles;
}

CoverParams first_pass_params(const CoverSettings& s, int threads) {
  return CoverParams{.tile_sizes = first_pass_tiles(),
                     .point_resolution = s.R1_POINT_RESOLUTION,
                     .scan_step = s.R1_SCAN_STEP,
                     .overlap_ratio = s.R1_OVERLAP_RATIO,
                     .penalty_factor = s.R1_PENALTY_FACTOR,
                     .solver_time_limit = s.R1_SOLVER_TIME_LIMIT,
                     .previous_rects = std::nullopt,
                     .threads = threads};
}

CoverParams second_pass_params(const CoverSettings& s, int threads,
                               std::vector<CoverRect> previous_rects) {
  return CoverParams{.tile_sizes = second_pass_tiles(),
                     .point_resolution = s.R2_POINT_RESOLUTION,
                     .scan_step = s.R2_SCAN_STEP,
                     .overlap_ratio = s.R2_OVERLAP_RATIO,
                     .penalty_factor = s.R2_PENALTY_FACTOR,
                     .solver_time_limit = s.R2_SOLVER_TIME_LIMIT,
                     .previous_rects = std::move(previous_rects),
                     .threads = threads};
}

std::vector<CoverRect> two_pass_cover(const cv::Mat& mask, const CoverSettings& s, int threads,
                                      const CoverPassObserver& observer) {
  std::vector<CoverRect> result;
  try {
    require_8bit_mask(mask, "defect mask");
    const int rows = mask.rows, cols = mask.cols;
    Stopwatch clock;

    // First pass over the whole mask.
    const CoverRun first = run_cover(mask, first_pass_params(s, threads));
    if (observer) observer(1, first);
    std::vector<CoverRect> first_rects = chosen_rects(first);
    if (first_rects.empty()) {
      say("\n第一次未找到任何解，流程结束。");
      return result;
    }
    result = first_rects;

    const UncoveredRegions regions =
        find_uncovered_regions(mask, first_rects, s.MIN_UNCOVERED_AREA, s.MIN_DIMENSION_FILTER);
    const cv::Mat& remaining = regions.mask;
    const cv::Rect image(0, 0, cols, rows);
    say("找到 " + std::to_string(regions.rects.size()) + " 个满足条件的独立瑕疵区域（红色/拆分矩形）。");
    say(kRule);
    say("$$$ [第一轮检测] 整张图片处理总耗时: " + fixed4(clock.seconds()) + " 秒 $$$");
    clock.restart();

    if (cv::countNonZero(remaining) == 0) {
      say("\n没有符合条件的剩余瑕疵，无需进行第二次检测。");
      return result;
    }

    // Second pass over the remaining regions, clear of the first pass's tiles.
    const CoverRun second = run_cover(remaining, second_pass_params(s, threads, first_rects));
    if (observer) observer(2, second);
    const std::vector<CoverRect> second_rects = chosen_rects(second);
    if (second_rects.empty()) {
      say("\n第二次未找到候选矩形。");
      return result;
    }
    say("\n对剩余瑕疵使用了 " + std::to_string(second_rects.size()) + " 个新矩形");
    say("正在计算结果的最小外接矩形并绘制（蓝色）...");
    // Each tile shrinks to the bounding box of the remaining pixels it holds.
    for (const CoverRect& t : second_rects) {
      const cv::Rect tile = image_rect(t) & image;
      const cv::Rect inner = cv::boundingRect(remaining(tile));
      if (inner.empty()) continue;
      result.push_back(cover_rect_of(inner + tile.tl()));
    }
    say(kRule);
    say("$$$ [第二轮检测] 整张图片处理总耗时: " + fixed4(clock.seconds()) + " 秒 $$$");
  } catch (const std::exception& e) {
    say(std::string("发生错误: ") + e.what());
  } catch (...) {
    say("发生错误: unknown error");
  }
  return result;
}

}  // namespace kx71
