// The cover model: the optimisation problem of one cover pass, in the terms
// of its definition (sample points and weights, candidate tiles, coverage,
// conflict pairs, exclusions, tile cost), and the value of a selection.
// Part of the rectangle cover; cover_solver.h is its chief header.
//
// No state, no output; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "common/cell_settings.h"
#include "rectangle_cover/cover_rect.h"

namespace kx71 {

// Overlap of two records in pixels, 0 when they do not overlap. Only x, y, w
// and h are read. Rectangles that merely share an edge do not overlap.
std::int64_t rect_intersection_area(const CoverRect& a, const CoverRect& b);

// Parameters of one cover pass; defaults are the first pass's settings.
struct CoverParams {
  std::vector<TileSize> tile_sizes;  // tried in this order at every position
  // side of the square sampling blocks
  int point_resolution = kDefaultSettings.R1_POINT_RESOLUTION;
  // step of the grid of candidate positions
  int scan_step = kDefaultSettings.R1_SCAN_STEP;
  // overlap limit, fraction of the smaller area
  double overlap_ratio = kDefaultSettings.R1_OVERLAP_RATIO;
  // tile cost = this x mean point weight
  double penalty_factor = kDefaultSettings.R1_PENALTY_FACTOR;
  // wall-clock seconds for the MIP search
  double solver_time_limit = kDefaultSettings.R1_SOLVER_TIME_LIMIT;
  std::optional<std::vector<CoverRect>> previous_rects;  // tiles placed earlier
  int threads = 0;  // MIP solver threads; 0 = the logical processors this process may use
};

// The optimisation problem, in the terms of its definition. Indices into
// candidate_rects name the tile variables; indices into points_to_cover name
// the point variables.
struct CoverModel {
  int rows = 0;
  int cols = 0;
  // Sample points (row, column): centres of the blocks with a sum above 0, in
  // row-major block order, and their weights (the block sums).
  std::vector<std::pair<int, int>> points_to_cover;
  std::vector<std::int64_t> point_weights;
  // Grid tiles lying wholly inside the mask whose sum is above 0, ordered by
  // top row, left column, then position of the size in tile_sizes. Every
  // record carries all six fields.
  std::vector<CoverRect> candidate_rects;
  // For each point, the candidates containing it, ascending.
  std::vector<std::vector<int>> point_coverage;
  // Pairs (i < j) overlapping by more than overlap_ratio of the smaller area;
  // ordered by i, then j. At most one tile of each pair may be chosen.
  std::vector<std::pair<int, int>> conflicts;
  // Candidates overlapping a previous rectangle too much, ascending and
  // without repeats. They may never be chosen.
  std::vector<int> excluded;
  std::int64_t total_weight = 0;
  std::int64_t tile_cost = 0;  // P: mean point weight x penalty_factor, truncated
};

// Throws std::invalid_argument naming `what` unless `mask` is empty or 2-D
// with one 8-bit channel.
void require_8bit_mask(const cv::Mat& mask, const char* what);

// Builds the model of one pass. Returns a model without points when the mask
// holds no value above 0; candidates are only built when there are points.
// Throws std::invalid_argument for a mask that is not one 8-bit channel, a
// point_resolution or scan_step <= 0, or a tile size that is not positive.
CoverModel build_cover_model(const cv::Mat& mask, const CoverParams& params);

// Value of a selection (candidate indices) under the model: covered weight
// minus P per tile, in 64-bit integers. nullopt when the selection holds an
// index twice, an excluded candidate or both tiles of a conflict pair.
std::optional<std::int64_t> selection_value(const CoverModel& model,
                                            const std::vector<int>& selection);

}  // namespace kx71
