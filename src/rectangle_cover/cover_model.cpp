#include "rectangle_cover/cover_model.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "common/mat_text.h"
#include "common/number_text.h"
#include "rectangle_cover/index.h"

namespace kx71 {
namespace {

void check_params(const cv::Mat& mask, const CoverParams& params) {
  require_8bit_mask(mask, "cover mask");
  if (params.point_resolution <= 0) {
    throw std::invalid_argument("point_resolution must be > 0, got " +
                                std::to_string(params.point_resolution));
  }
  if (params.scan_step <= 0) {
    throw std::invalid_argument("scan_step must be > 0, got " + std::to_string(params.scan_step));
  }
  for (const TileSize& t : params.tile_sizes) {
    if (t.w <= 0 || t.h <= 0) {
      throw std::invalid_argument("tile size must be positive, got (" + std::to_string(t.w) +
                                  ", " + std::to_string(t.h) + ")");
    }
  }
}

// Exact sums of the mask over rectangles whose edges all lie on a fixed set
// of cut rows and cut columns. One pass over the mask fills the sums of the
// cells between neighbouring cuts; a prefix table over the (few) cells then
// answers every rectangle. This replaces a full-size 64-bit integral image,
// which costs an order of magnitude more on a 12 Mpx mask.
class CutSums {
 public:
  CutSums(const cv::Mat& mask, std::vector<int> row_cuts, std::vector<int> col_cuts)
      : rows_(std::move(row_cuts)), cols_(std::move(col_cuts)) {
    const std::size_t nr = rows_.size(), nc = cols_.size();
    prefix_.assign(nr * nc, 0);
    std::vector<std::uint32_t> column_acc(ix(mask.cols), 0);
    for (std::size_t a = 0; a + 1 < nr; ++a) {
      // Column sums over one row band (at most rows x 255, fits 32 bits).
      std::fill(column_acc.begin(), column_acc.end(), 0);
      for (int r = rows_[a]; r < rows_[a + 1]; ++r) {
        const std::uint8_t* p = mask.ptr<std::uint8_t>(r);
        std::uint32_t* acc = column_acc.data();
        for (int c = 0; c < mask.cols; ++c) acc[c] += p[c];
      }
      std::int64_t running = 0;  // sum of the band's cells left of cut b
      for (std::size_t b = 0; b + 1 < nc; ++b) {
        std::int64_t cell = 0;
        for (int c = cols_[b]; c < cols_[b + 1]; ++c) cell += column_acc[ix(c)];
        running += cell;
        prefix_[(a + 1) * nc + (b + 1)] = prefix_[a * nc + (b + 1)] + running;
      }
    }
  }

  // Sum over rows [r0, r1) and columns [c0, c1); all four must be cuts.
  std::int64_t sum(int r0, int r1, int c0, int c1) const {
    const std::size_t a0 = index_of(rows_, r0), a1 = index_of(rows_, r1);
    const std::size_t b0 = index_of(cols_, c0), b1 = index_of(cols_, c1);
    const std::size_t nc = cols_.size();
    return prefix_[a1 * nc + b1] - prefix_[a0 * nc + b1] - prefix_[a1 * nc + b0] +
           prefix_[a0 * nc + b0];
  }

 private:
  static std::size_t index_of(const std::vector<int>& cuts, int v) {
    auto it = std::lower_bound(cuts.begin(), cuts.end(), v);
    return static_cast<std::size_t>(it - cuts.begin());
  }

  std::vector<int> rows_, cols_;
  std::vector<std::int64_t> prefix_;  // (rows_.size() x cols_.size()), row-major
};

// Cuts along one axis: block edges, grid positions and far edges of every
// tile extent that fits.
std::vector<int> axis_cuts(int length, int block, int step, const std::vector<int>& extents) {
  std::vector<int> cuts{0, length};
  // 64-bit positions: a step near INT_MAX must end the loop, not wrap.
  for (std::int64_t v = 0; v < length; v += block) cuts.push_back(static_cast<int>(v));
  for (std::int64_t v = 0; v < length; v += step) {
    cuts.push_back(static_cast<int>(v));
    for (int e : extents) {
      if (v + e <= length) cuts.push_back(static_cast<int>(v + e));
    }
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  return cuts;
}

CutSums cut_sums(const cv::Mat& mask, const CoverParams& params) {
  std::vector<int> heights, widths;
  for (const TileSize& t : params.tile_sizes) {
    heights.push_back(t.h);
    widths.push_back(t.w);
  }
  return CutSums(mask, axis_cuts(mask.rows, params.point_resolution, params.scan_step, heights),
                 axis_cuts(mask.cols, params.point_resolution, params.scan_step, widths));
}

// The square sampling blocks and the point each one became (-1: none).
struct BlockGrid {
  int side = 0;
  int block_rows = 0;
  int block_cols = 0;
  std::vector<int> point_at;  // row-major over the blocks

  int point(int bi, int bj) const { return point_at[ix(bi) * ix(block_cols) + ix(bj)]; }
  // The least block index whose nominal centre is >= edge.
  int first_block(int edge) const {
    const int half = side / 2;
    return edge <= half ? 0 : static_cast<int>((std::int64_t{edge} - half + side - 1) / side);
  }
};

// Sample points: one per block with a sum above 0, at the block's nominal
// centre (which may lie outside a block cut off by the image edge).
BlockGrid add_sample_points(CoverModel& m, const CutSums& sums, int pr) {
  BlockGrid grid{.side = pr,
                 .block_rows = static_cast<int>((std::int64_t{m.rows} + pr - 1) / pr),
                 .block_cols = static_cast<int>((std::int64_t{m.cols} + pr - 1) / pr),
                 .point_at = {}};
  grid.point_at.assign(ix(grid.block_rows) * ix(grid.block_cols), -1);
  for (int bi = 0; bi < grid.block_rows; ++bi) {
    const int r0 = bi * pr;  // < rows
    const int r1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{r0} + pr, m.rows));
    for (int bj = 0; bj < grid.block_cols; ++bj) {
      const int c0 = bj * pr;
      const int c1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{c0} + pr, m.cols));
      const std::int64_t weight = sums.sum(r0, r1, c0, c1);
      if (weight > 0) {
        grid.point_at[ix(bi) * ix(grid.block_cols) + ix(bj)] = as_int(m.points_to_cover.size());
        m.points_to_cover.emplace_back(r0 + pr / 2, c0 + pr / 2);
        m.point_weights.push_back(weight);
        m.total_weight += weight;
      }
    }
  }
  return grid;
}

// Candidates: grid tiles wholly inside the mask that hold defect.
void add_candidates(CoverModel& m, const CutSums& sums, const CoverParams& params) {
  const int step = params.scan_step;
  for (std::int64_t r64 = 0; r64 < m.rows; r64 += step) {
    for (std::int64_t c64 = 0; c64 < m.cols; c64 += step) {
      const int r = static_cast<int>(r64), c = static_cast<int>(c64);
      for (const TileSize& t : params.tile_sizes) {
        if (r64 + t.h > m.rows || c64 + t.w > m.cols) continue;
        const std::int64_t defect = sums.sum(r, r + t.h, c, c + t.w);
        if (defect > 0) {
          m.candidate_rects.push_back(CoverRect{.x = r,
                                                .y = c,
                                                .w = t.w,
                                                .h = t.h,
                                                .area = std::int64_t{t.w} * t.h,
                                                .defect_area = defect});
        }
      }
    }
  }
}

// Coverage: the points are the centres of a regular grid of blocks, so the
// points inside a candidate are found from its row and column ranges.
void add_coverage(CoverModel& m, const BlockGrid& grid) {
  m.point_coverage.assign(m.points_to_cover.size(), {});
  for (std::size_t i = 0; i < m.candidate_rects.size(); ++i) {
    const CoverRect& c = m.candidate_rects[i];
    const int bi_end = std::min(grid.block_rows, grid.first_block(c.x + c.h));
    const int bj_end = std::min(grid.block_cols, grid.first_block(c.y + c.w));
    for (int bi = grid.first_block(c.x); bi < bi_end; ++bi) {
      for (int bj = grid.first_block(c.y); bj < bj_end; ++bj) {
        const int j = grid.point(bi, bj);
        if (j >= 0) m.point_coverage[ix(j)].push_back(as_int(i));
      }
    }
  }
}

// Whether an overlap of `inter` pixels between tiles of these areas is more
// than the ratio allows.
bool overlaps_too_much(std::int64_t inter, std::int64_t area_a, std::int64_t area_b,
                       double overlap_ratio) {
  return static_cast<double>(inter) > overlap_ratio * static_cast<double>(std::min(area_a, area_b));
}

// Conflicts. Candidates are ordered by top row, so the tiles that can
// overlap candidate i from below start before i's bottom edge.
void add_conflicts(CoverModel& m, double overlap_ratio) {
  const auto& cand = m.candidate_rects;
  for (std::size_t i = 0; i < cand.size(); ++i) {
    const std::int64_t bottom = std::int64_t{cand[i].x} + cand[i].h;
    for (std::size_t j = i + 1; j < cand.size() && cand[j].x < bottom; ++j) {
      const std::int64_t inter = rect_intersection_area(cand[i], cand[j]);
      if (inter > 0 && overlaps_too_much(inter, *cand[i].area, *cand[j].area, overlap_ratio)) {
        m.conflicts.emplace_back(as_int(i), as_int(j));
      }
    }
  }
}

// Exclusions by rectangles placed earlier (a record without `area` is
// measured as w x h).
void add_exclusions(CoverModel& m, const std::vector<CoverRect>& previous, double overlap_ratio) {
  const auto& cand = m.candidate_rects;
  for (std::size_t i = 0; i < cand.size(); ++i) {
    for (const CoverRect& p : previous) {
      const std::int64_t prev_area = p.area ? *p.area : std::int64_t{p.w} * p.h;
      if (overlaps_too_much(rect_intersection_area(cand[i], p), *cand[i].area, prev_area,
                            overlap_ratio)) {
        m.excluded.push_back(as_int(i));
        break;  // a second hit would add the same exclusion again
      }
    }
  }
}

// Tile cost: the mean point weight times the factor, truncated to an integer.
std::int64_t tile_cost_of(const CoverModel& m, double penalty_factor) {
  const double cost = static_cast<double>(m.total_weight) /
                      static_cast<double>(m.points_to_cover.size()) * penalty_factor;
  if (!std::isfinite(cost) || std::fabs(cost) >= 9.0e18) {
    throw std::invalid_argument("penalty_factor " + format_fixed(penalty_factor, 6) +
                                " gives a tile cost out of range");
  }
  return static_cast<std::int64_t>(std::trunc(cost));
}

}  // namespace

void require_8bit_mask(const cv::Mat& mask, const char* what) {
  if (!mask.empty() && (mask.dims != 2 || mask.type() != CV_8UC1)) {
    throw std::invalid_argument(std::string(what) + " must be 2-D with one 8-bit channel, got " +
                                mat_layout_text(mask));
  }
}

std::int64_t rect_intersection_area(const CoverRect& a, const CoverRect& b) {
  const std::int64_t top = std::max<std::int64_t>(a.x, b.x);
  const std::int64_t left = std::max<std::int64_t>(a.y, b.y);
  const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{a.x} + a.h, std::int64_t{b.x} + b.h);
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{a.y} + a.w, std::int64_t{b.y} + b.w);
  if (top < bottom && left < right) return (bottom - top) * (right - left);
  return 0;
}

CoverModel build_cover_model(const cv::Mat& mask, const CoverParams& params) {
  check_params(mask, params);
  CoverModel m;
  m.rows = mask.empty() ? 0 : mask.rows;
  m.cols = mask.empty() ? 0 : mask.cols;
  if (m.rows == 0 || m.cols == 0) return m;

  const CutSums sums = cut_sums(mask, params);
  const BlockGrid grid = add_sample_points(m, sums, params.point_resolution);
  if (m.points_to_cover.empty()) return m;
  add_candidates(m, sums, params);
  add_coverage(m, grid);
  add_conflicts(m, params.overlap_ratio);
  if (params.previous_rects && !params.previous_rects->empty()) {
    add_exclusions(m, *params.previous_rects, params.overlap_ratio);
  }
  m.tile_cost = tile_cost_of(m, params.penalty_factor);
  return m;
}

std::optional<std::int64_t> selection_value(const CoverModel& model,
                                            const std::vector<int>& selection) {
  const std::size_t n = model.candidate_rects.size();
  std::vector<char> chosen(n, 0);
  for (int i : selection) {
    if (i < 0 || ix(i) >= n || chosen[ix(i)]) return std::nullopt;
    chosen[ix(i)] = 1;
  }
  for (int i : model.excluded) {
    if (chosen[ix(i)]) return std::nullopt;
  }
  for (auto [i, j] : model.conflicts) {
    if (chosen[ix(i)] && chosen[ix(j)]) return std::nullopt;
  }
  std::int64_t value = -model.tile_cost * static_cast<std::int64_t>(selection.size());
  for (std::size_t p = 0; p < model.point_coverage.size(); ++p) {
    for (int i : model.point_coverage[p]) {
      if (chosen[ix(i)]) {
        value += model.point_weights[p];
        break;
      }
    }
  }
  return value;
}

}  // namespace kx71
