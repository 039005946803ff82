// Two-pass cover of a defect mask, and the twelve module settings that drive
// it.
//
// The first pass covers the whole mask with large tiles. The defect regions
// it leaves clearly uncovered (more than 25 px away from its tiles) are
// isolated, filtered by size and split where they fill their bounding box
// poorly; a second pass covers only those regions with smaller tiles that
// keep clear of the first pass's tiles, and each second-pass tile is shrunk to
// the defect pixels it holds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "common/cell_settings.h"
#include "rectangle_cover/cover_rect.h"
#include "rectangle_cover/cover_solver.h"

namespace kx71 {

// CoverSettings, the twelve module settings, is the cover's part of the
// cell's table (common/cell_settings.h).

// The process's current settings (a Python host's KX71.<NAME>). A
// processor reads them once at each check's start (VisionProcessor::
// settings), so a value assigned before a check applies to that check. All
// five functions are thread-safe (one internal mutex).
CoverSettings cover_settings();
void set_cover_settings(const CoverSettings& settings);

// By name, e.g. "R1_POINT_RESOLUTION". Integer settings hold int, the others
// double. Throws std::out_of_range for an unknown name (or one that is not a
// cover setting), std::invalid_argument when an integer setting is given a
// value that is not a whole number within int range (a double setting
// accepts either alternative). No bounds are checked.
using CoverSettingValue = SettingValue;
CoverSettingValue get_cover_setting(std::string_view name);
void set_cover_setting(std::string_view name, CoverSettingValue value);
// The twelve names, in their customary order.
const std::vector<std::string>& cover_setting_names();

// Tile sizes (width, height) of the two passes, in the order they are tried.
const std::vector<TileSize>& first_pass_tiles();
const std::vector<TileSize>& second_pass_tiles();

// The cover parameters of pass 1 or 2 under `settings`, with `threads` for
// the MIP solver; pass 2 keeps clear of `previous_rects`.
CoverParams first_pass_params(const CoverSettings& settings, int threads);
CoverParams second_pass_params(const CoverSettings& settings, int threads,
                               std::vector<CoverRect> previous_rects);

// The steps between the two passes, exposed for tests.

// A region rectangle: top row, left column, width, height.
struct RegionPiece {
  int row = 0, col = 0, w = 0, h = 0;
  friend bool operator==(const RegionPiece&, const RegionPiece&) = default;
};

// Splits a region that fills its bounding box poorly. `region` is its filled
// outline cropped to the bounding box, whose top-left corner is (left, top)
// in the image. Splits at the middle empty column (for an even count the
// upper of the two middle ones), else at the middle empty row; otherwise the
// region is one piece.
std::vector<RegionPiece> split_region(const cv::Mat& region, int left, int top);

// The defects a first pass leaves clearly uncovered.
struct UncoveredRegions {
  std::size_t contour_count = 0;  // outer contours found before filtering
  std::vector<CoverRect> rects;   // kept regions or pieces: x, y, w, h, area
  cv::Mat mask;                   // 0/1: the kept pieces' filled outlines
};

// Set pixels of `mask` farther than 25 px from every tile (a 51 x 51 box
// around the tiles), as outer contours; drops contours with an area below
// min_uncovered_area or a bounding box narrower or lower than min_dimension;
// splits poorly filled ones (area / box < 0.6) and drops pieces below
// min_dimension. Prints the line that counts the contours. Where the boxes of
// two kept regions overlap, the mask holds the pixels of both.
UncoveredRegions find_uncovered_regions(const cv::Mat& mask, const std::vector<CoverRect>& tiles,
                                        int min_uncovered_area, int min_dimension);

// Receives the figures of each solver pass (1 or 2) as it finishes.
using CoverPassObserver = std::function<void(int pass, const CoverRun& run)>;

// The two-pass cover with explicit settings. `threads` is handed to the MIP
// solver (0 = the machine's logical processors). Prints the progress and
// timing lines through kx71::say. Never throws: any error prints
// "发生错误: {error}" and the records gathered so far are returned.
// Result: the first-pass tiles (all six fields) then one record per
// second-pass tile, shrunk to the remaining defect pixels it holds (x, y, w,
// h only). `mask` must be one 8-bit channel; 0/255 and 0/1 both work.
std::vector<CoverRect> two_pass_cover(const cv::Mat& mask, const CoverSettings& settings,
                                      int threads = 0,
                                      const CoverPassObserver& observer = {});

}  // namespace kx71
