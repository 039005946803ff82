#include "planning/cover_solver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <string>
#include <thread>

#include <coin/CbcModel.hpp>
#include <coin/CbcSolver.hpp>
#include <coin/CoinMessageHandler.hpp>
#include <coin/CoinPackedMatrix.hpp>
#include <coin/OsiClpSolverInterface.hpp>

#include "common/number_text.h"

namespace kx71 {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void check_params(const cv::Mat& mask, const CoverParams& params) {
  if (!mask.empty() && (mask.dims != 2 || mask.type() != CV_8UC1)) {
    throw std::invalid_argument("cover mask must be 2-D with one 8-bit channel, got " +
                                std::to_string(mask.dims) + " dims, " +
                                std::to_string(mask.channels()) + " channels, depth " +
                                std::to_string(mask.depth()));
  }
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
    std::vector<std::uint32_t> column_acc(static_cast<std::size_t>(mask.cols), 0);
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
        for (int c = cols_[b]; c < cols_[b + 1]; ++c) cell += column_acc[static_cast<std::size_t>(c)];
        running += cell;
        prefix_[(a + 1) * nc + (b + 1)] = prefix_[a * nc + (b + 1)] + running;
      }
    }
  }

  // Sum over rows [r0, r1) and columns [c0, c1); all four must be cuts.
  std::int64_t sum(int r0, int r1, int c0, int c1) const {
    const std::size_t a0 = row_index(r0), a1 = row_index(r1);
    const std::size_t b0 = col_index(c0), b1 = col_index(c1);
    const std::size_t nc = cols_.size();
    return prefix_[a1 * nc + b1] - prefix_[a0 * nc + b1] - prefix_[a1 * nc + b0] +
           prefix_[a0 * nc + b0];
  }

 private:
  static std::size_t index_of(const std::vector<int>& cuts, int v) {
    auto it = std::lower_bound(cuts.begin(), cuts.end(), v);
    return static_cast<std::size_t>(it - cuts.begin());
  }
  std::size_t row_index(int r) const { return index_of(rows_, r); }
  std::size_t col_index(int c) const { return index_of(cols_, c); }

  std::vector<int> rows_, cols_;
  std::vector<std::int64_t> prefix_;  // (rows_.size() x cols_.size()), row-major
};

void sort_unique(std::vector<int>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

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
  sort_unique(cuts);
  return cuts;
}

// CBC keeps process-wide state in CbcMain0/CbcMain1; one solve at a time.
std::mutex g_cbc_mutex;

}  // namespace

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
  const int pr = params.point_resolution, step = params.scan_step;
  if (m.rows == 0 || m.cols == 0) return m;

  std::vector<int> heights, widths;
  for (const TileSize& t : params.tile_sizes) {
    heights.push_back(t.h);
    widths.push_back(t.w);
  }
  const CutSums sums(mask, axis_cuts(m.rows, pr, step, heights),
                     axis_cuts(m.cols, pr, step, widths));

  // Sample points: one per block with a sum above 0, at the block's nominal
  // centre (which may lie outside a block cut off by the image edge).
  const int block_rows = static_cast<int>((std::int64_t{m.rows} + pr - 1) / pr);
  const int block_cols = static_cast<int>((std::int64_t{m.cols} + pr - 1) / pr);
  std::vector<int> point_at(static_cast<std::size_t>(block_rows) * block_cols, -1);
  for (int bi = 0; bi < block_rows; ++bi) {
    const int r0 = bi * pr;  // < rows
    const int r1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{r0} + pr, m.rows));
    for (int bj = 0; bj < block_cols; ++bj) {
      const int c0 = bj * pr;
      const int c1 = static_cast<int>(std::min<std::int64_t>(std::int64_t{c0} + pr, m.cols));
      const std::int64_t weight = sums.sum(r0, r1, c0, c1);
      if (weight > 0) {
        point_at[static_cast<std::size_t>(bi) * block_cols + bj] =
            static_cast<int>(m.points_to_cover.size());
        m.points_to_cover.emplace_back(r0 + pr / 2, c0 + pr / 2);
        m.point_weights.push_back(weight);
        m.total_weight += weight;
      }
    }
  }
  if (m.points_to_cover.empty()) return m;

  // Candidates: grid tiles wholly inside the mask that hold defect.
  for (std::int64_t r64 = 0; r64 < m.rows; r64 += step) {
    for (std::int64_t c64 = 0; c64 < m.cols; c64 += step) {
      const int r = static_cast<int>(r64), c = static_cast<int>(c64);
      for (const TileSize& t : params.tile_sizes) {
        if (r64 + t.h > m.rows || c64 + t.w > m.cols) continue;
        const std::int64_t defect = sums.sum(r, r + t.h, c, c + t.w);
        if (defect > 0) {
          m.candidate_rects.push_back(
              CoverRect{r, c, t.w, t.h, std::int64_t{t.w} * t.h, defect});
        }
      }
    }
  }

  // Coverage: the points are the centres of a regular grid of blocks, so the
  // points inside a candidate are found from its row and column ranges.
  m.point_coverage.assign(m.points_to_cover.size(), {});
  const int half = pr / 2;
  auto first_block = [&](int edge) {  // least block whose centre is >= edge
    return edge <= half ? 0 : static_cast<int>((std::int64_t{edge} - half + pr - 1) / pr);
  };
  for (std::size_t i = 0; i < m.candidate_rects.size(); ++i) {
    const CoverRect& c = m.candidate_rects[i];
    const int bi_end = std::min(block_rows, first_block(c.x + c.h));
    const int bj_end = std::min(block_cols, first_block(c.y + c.w));
    for (int bi = first_block(c.x); bi < bi_end; ++bi) {
      for (int bj = first_block(c.y); bj < bj_end; ++bj) {
        const int j = point_at[static_cast<std::size_t>(bi) * block_cols + bj];
        if (j >= 0) m.point_coverage[static_cast<std::size_t>(j)].push_back(static_cast<int>(i));
      }
    }
  }

  // Conflicts. Candidates are ordered by top row, so the tiles that can
  // overlap candidate i from below start before i's bottom edge.
  const auto& cand = m.candidate_rects;
  for (std::size_t i = 0; i < cand.size(); ++i) {
    const std::int64_t bottom = std::int64_t{cand[i].x} + cand[i].h;
    for (std::size_t j = i + 1; j < cand.size() && cand[j].x < bottom; ++j) {
      const std::int64_t inter = rect_intersection_area(cand[i], cand[j]);
      if (inter > 0 &&
          static_cast<double>(inter) >
              params.overlap_ratio * static_cast<double>(std::min(*cand[i].area, *cand[j].area))) {
        m.conflicts.emplace_back(static_cast<int>(i), static_cast<int>(j));
      }
    }
  }

  // Exclusions by rectangles placed earlier (a record without `area` is
  // measured as w x h).
  if (params.previous_rects && !params.previous_rects->empty()) {
    for (std::size_t i = 0; i < cand.size(); ++i) {
      for (const CoverRect& p : *params.previous_rects) {
        const std::int64_t prev_area = p.area ? *p.area : std::int64_t{p.w} * p.h;
        const std::int64_t inter = rect_intersection_area(cand[i], p);
        if (static_cast<double>(inter) >
            params.overlap_ratio * static_cast<double>(std::min(*cand[i].area, prev_area))) {
          m.excluded.push_back(static_cast<int>(i));
          break;  // a second hit would add the same exclusion again
        }
      }
    }
  }

  // Tile cost: the mean point weight times the factor, truncated to an integer.
  const double cost = static_cast<double>(m.total_weight) /
                      static_cast<double>(m.points_to_cover.size()) * params.penalty_factor;
  if (!std::isfinite(cost) || std::fabs(cost) >= 9.0e18) {
    throw std::invalid_argument("penalty_factor " + format_fixed(params.penalty_factor, 6) +
                                " gives a tile cost out of range");
  }
  m.tile_cost = static_cast<std::int64_t>(std::trunc(cost));
  return m;
}

std::optional<std::int64_t> selection_value(const CoverModel& model,
                                            const std::vector<int>& selection) {
  const std::size_t n = model.candidate_rects.size();
  std::vector<char> chosen(n, 0);
  for (int i : selection) {
    if (i < 0 || static_cast<std::size_t>(i) >= n || chosen[static_cast<std::size_t>(i)]) {
      return std::nullopt;
    }
    chosen[static_cast<std::size_t>(i)] = 1;
  }
  for (int i : model.excluded) {
    if (chosen[static_cast<std::size_t>(i)]) return std::nullopt;
  }
  for (auto [i, j] : model.conflicts) {
    if (chosen[static_cast<std::size_t>(i)] && chosen[static_cast<std::size_t>(j)]) return std::nullopt;
  }
  std::int64_t value = -model.tile_cost * static_cast<std::int64_t>(selection.size());
  for (std::size_t p = 0; p < model.point_coverage.size(); ++p) {
    for (int i : model.point_coverage[p]) {
      if (chosen[static_cast<std::size_t>(i)]) {
        value += model.point_weights[p];
        break;
      }
    }
  }
  return value;
}

// Why an optimal selection of the solver form is optimal for the model:
//
// * Excluded candidates are fixed to 0 in the model; leaving their columns
//   out is the same restriction.
// * The model links each point to its tiles from both sides (cover <= sum of
//   tiles, sum of tiles <= k x cover). Every point weight is > 0 and the
//   objective maximises, so for any fixed selection the best point value is
//   1 exactly when a chosen tile contains the point; the upper side never
//   binds at an optimum and is dropped.
// * A point that no kept tile contains is fixed to 0 and adds nothing;
//   it is left out.
// * Points with identical tile lists are always covered together; one
//   variable with the summed weight stands for them.
// * When P > 0, a tile that contains no point only costs: removing it from
//   any selection keeps it feasible and raises the value by P, so no optimal
//   selection holds it. (With P <= 0 such tiles stay.)
// * With P >= 0, a tile dominated by another kept tile is removed (see
//   drop_dominated): some optimal selection avoids it, so the optimal value
//   stays and the form's optima are optima of the model.
// * A conflict pair forbids choosing both; a clique row (all members
//   pairwise in conflict) forbids choosing two of its members, which is
//   exactly the same set of selections once every conflict pair lies in some
//   clique row. Clique rows are far tighter in the LP relaxation, which is
//   what lets the MIP close at the root.
namespace {

// Removes tiles that another kept tile dominates: j dominates i when j
// contains every point i contains and conflicts with nothing (besides i)
// that i does not conflict with. In any selection holding i, putting j in
// i's place (or, if j is already chosen, dropping i) keeps it valid and
// loses nothing when P >= 0, so some optimal selection avoids i. Tiles are
// removed one at a time, each justified by a tile still kept.
void drop_dominated(const CoverModel& model, std::vector<char>& keep) {
  const std::size_t n = model.candidate_rects.size();
  std::vector<std::vector<int>> points(n), rivals(n);
  for (std::size_t p = 0; p < model.point_coverage.size(); ++p) {
    for (int i : model.point_coverage[p]) points[static_cast<std::size_t>(i)].push_back(static_cast<int>(p));
  }
  for (auto [i, j] : model.conflicts) {
    if (!keep[static_cast<std::size_t>(i)] || !keep[static_cast<std::size_t>(j)]) continue;
    rivals[static_cast<std::size_t>(i)].push_back(j);
    rivals[static_cast<std::size_t>(j)].push_back(i);
  }
  for (auto& r : rivals) std::sort(r.begin(), r.end());
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i] || points[i].empty()) continue;
    // Every dominator contains i's first point.
    for (int j : model.point_coverage[static_cast<std::size_t>(points[i].front())]) {
      const auto uj = static_cast<std::size_t>(j);
      if (uj == i || !keep[uj]) continue;
      if (!std::includes(points[uj].begin(), points[uj].end(), points[i].begin(), points[i].end())) continue;
      bool covered = true;  // rivals(j) \ {i} within rivals(i)
      auto it = rivals[i].begin();
      for (int r : rivals[uj]) {
        if (static_cast<std::size_t>(r) == i) continue;
        it = std::lower_bound(it, rivals[i].end(), r);
        if (it == rivals[i].end() || *it != r) {
          covered = false;
          break;
        }
      }
      if (covered) {
        keep[i] = 0;
        break;
      }
    }
  }
}

}  // namespace

SolverForm build_solver_form(const CoverModel& model) {
  SolverForm form;
  form.tile_cost = model.tile_cost;
  const std::size_t n = model.candidate_rects.size();

  std::vector<char> keep(n, 1);
  for (int i : model.excluded) keep[static_cast<std::size_t>(i)] = 0;
  if (model.tile_cost > 0) {
    std::vector<char> covers_point(n, 0);
    for (const auto& list : model.point_coverage) {
      for (int i : list) covers_point[static_cast<std::size_t>(i)] = 1;
    }
    for (std::size_t i = 0; i < n; ++i) keep[i] = keep[i] && covers_point[i];
  }
  if (model.tile_cost >= 0) drop_dominated(model, keep);
  std::vector<int> column(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) {
      column[i] = static_cast<int>(form.tile_candidate.size());
      form.tile_candidate.push_back(static_cast<int>(i));
    }
  }

  std::map<std::vector<int>, std::size_t> group_of;
  for (std::size_t p = 0; p < model.point_coverage.size(); ++p) {
    std::vector<int> tiles;
    for (int i : model.point_coverage[p]) {
      if (column[static_cast<std::size_t>(i)] >= 0) tiles.push_back(column[static_cast<std::size_t>(i)]);
    }
    if (tiles.empty()) continue;
    auto [it, inserted] = group_of.try_emplace(tiles, form.group_tiles.size());
    if (inserted) {
      form.group_tiles.push_back(std::move(tiles));
      form.group_weight.push_back(model.point_weights[p]);
    } else {
      form.group_weight[it->second] += model.point_weights[p];
    }
  }

  // Conflict graph over the kept columns.
  const std::size_t t = form.tile_candidate.size();
  std::vector<std::vector<int>> adj(t);
  for (auto [i, j] : model.conflicts) {
    const int a = column[static_cast<std::size_t>(i)], b = column[static_cast<std::size_t>(j)];
    if (a < 0 || b < 0) continue;
    adj[static_cast<std::size_t>(a)].push_back(b);
    adj[static_cast<std::size_t>(b)].push_back(a);
  }
  for (auto& list : adj) sort_unique(list);
  // Covered edges as a bit matrix (t x t bits; a few MB at most).
  const std::size_t words = (t + 63) / 64;
  std::vector<std::uint64_t> done_bits(t * words, 0);
  auto is_done = [&](int p, int q) {
    return ((done_bits[static_cast<std::size_t>(p) * words + static_cast<std::size_t>(q) / 64] >>
             (static_cast<std::size_t>(q) % 64)) & 1u) != 0;
  };
  auto set_done = [&](int p, int q) {
    done_bits[static_cast<std::size_t>(p) * words + static_cast<std::size_t>(q) / 64] |=
        std::uint64_t{1} << (static_cast<std::size_t>(q) % 64);
  };

  // Greedy cover of the edges by maximal cliques: grow each clique from an
  // uncovered edge, preferring members that bring the most uncovered edges.
  for (std::size_t u = 0; u < t; ++u) {
    const int iu = static_cast<int>(u);
    for (const int v : adj[u]) {
      if (v < iu || is_done(iu, v)) continue;
      std::vector<int> clique{iu, v};
      // common: vertices adjacent to every member; fresh: how many of their
      // edges to the members are still uncovered (kept up to date per step).
      std::vector<int> common, fresh;
      const auto& nv = adj[static_cast<std::size_t>(v)];
      std::set_intersection(adj[u].begin(), adj[u].end(), nv.begin(), nv.end(),
                            std::back_inserter(common));
      for (int w : common) fresh.push_back((is_done(w, iu) ? 0 : 1) + (is_done(w, v) ? 0 : 1));
      while (!common.empty()) {
        const auto pick = static_cast<std::size_t>(
            std::max_element(fresh.begin(), fresh.end()) - fresh.begin());
        const int best = common[pick];
        clique.push_back(best);
        const auto& nb = adj[static_cast<std::size_t>(best)];
        std::vector<int> next_common, next_fresh;
        auto it = nb.begin();
        for (std::size_t q = 0; q < common.size(); ++q) {
          it = std::lower_bound(it, nb.end(), common[q]);
          if (it == nb.end()) break;
          if (*it != common[q]) continue;
          next_common.push_back(common[q]);
          next_fresh.push_back(fresh[q] + (is_done(common[q], best) ? 0 : 1));
        }
        common.swap(next_common);
        fresh.swap(next_fresh);
      }
      std::sort(clique.begin(), clique.end());
      for (std::size_t a = 0; a < clique.size(); ++a) {
        for (std::size_t b = a + 1; b < clique.size(); ++b) {
          set_done(clique[a], clique[b]);
          set_done(clique[b], clique[a]);
        }
      }
      form.cliques.push_back(std::move(clique));
    }
  }
  return form;
}

std::vector<SolverForm> split_solver_form(const SolverForm& form) {
  const std::size_t t = form.tile_candidate.size();
  // Union-find over tile columns: the tiles of one point group or of one
  // clique row belong together.
  std::vector<int> parent(t);
  for (std::size_t c = 0; c < t; ++c) parent[c] = static_cast<int>(c);
  auto find = [&](int c) {
    while (parent[static_cast<std::size_t>(c)] != c) {
      parent[static_cast<std::size_t>(c)] = parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(c)])];
      c = parent[static_cast<std::size_t>(c)];
    }
    return c;
  };
  auto join = [&](const std::vector<int>& tiles) {
    for (std::size_t k = 1; k < tiles.size(); ++k) {
      const int a = find(tiles[0]), b = find(tiles[k]);
      if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
    }
  };
  for (const auto& tiles : form.group_tiles) join(tiles);
  for (const auto& clique : form.cliques) join(clique);

  std::vector<int> part_of(t, -1), column_in_part(t, -1);
  std::vector<SolverForm> parts;
  for (std::size_t c = 0; c < t; ++c) {
    const auto root = static_cast<std::size_t>(find(static_cast<int>(c)));
    if (part_of[root] < 0) {
      part_of[root] = static_cast<int>(parts.size());
      parts.emplace_back();
      parts.back().tile_cost = form.tile_cost;
    }
    part_of[c] = part_of[root];
    SolverForm& part = parts[static_cast<std::size_t>(part_of[c])];
    column_in_part[c] = static_cast<int>(part.tile_candidate.size());
    part.tile_candidate.push_back(form.tile_candidate[c]);
  }
  auto renumber = [&](const std::vector<int>& tiles) {
    std::vector<int> out;
    out.reserve(tiles.size());
    for (int c : tiles) out.push_back(column_in_part[static_cast<std::size_t>(c)]);
    return out;
  };
  for (std::size_t k = 0; k < form.group_tiles.size(); ++k) {
    const auto& tiles = form.group_tiles[k];
    if (tiles.empty()) continue;
    SolverForm& part = parts[static_cast<std::size_t>(part_of[static_cast<std::size_t>(tiles[0])])];
    part.group_tiles.push_back(renumber(tiles));
    part.group_weight.push_back(form.group_weight[k]);
  }
  for (const auto& clique : form.cliques) {
    if (clique.empty()) continue;
    parts[static_cast<std::size_t>(part_of[static_cast<std::size_t>(clique[0])])].cliques.push_back(renumber(clique));
  }
  return parts;
}

namespace {

// A selection of solver tile columns with its coverage counts, kept
// conflict-free: every clique row has at most one chosen member (its owner).
class Packing {
 public:
  explicit Packing(const SolverForm& form) : form_(form) {
    const std::size_t t = form.tile_candidate.size();
    tile_groups_.resize(t);
    for (std::size_t k = 0; k < form.group_tiles.size(); ++k) {
      for (int c : form.group_tiles[k]) tile_groups_[static_cast<std::size_t>(c)].push_back(static_cast<int>(k));
    }
    tile_cliques_.resize(t);
    for (std::size_t k = 0; k < form.cliques.size(); ++k) {
      for (int c : form.cliques[k]) tile_cliques_[static_cast<std::size_t>(c)].push_back(static_cast<int>(k));
    }
    cover_count_.assign(form.group_tiles.size(), 0);
    owner_.assign(form.cliques.size(), -1);
    chosen_.assign(t, 0);
  }

  std::size_t size() const { return chosen_.size(); }
  bool chosen(std::size_t c) const { return chosen_[c] != 0; }

  // Value added by choosing c now (covered weight minus P).
  std::int64_t gain(std::size_t c) const {
    std::int64_t sum = -form_.tile_cost;
    for (int k : tile_groups_[c]) {
      if (cover_count_[static_cast<std::size_t>(k)] == 0) sum += form_.group_weight[static_cast<std::size_t>(k)];
    }
    return sum;
  }
  // Weight only c covers among the chosen tiles.
  std::int64_t unique_weight(std::size_t c) const {
    std::int64_t sum = 0;
    for (int k : tile_groups_[c]) {
      if (cover_count_[static_cast<std::size_t>(k)] == 1) sum += form_.group_weight[static_cast<std::size_t>(k)];
    }
    return sum;
  }
  // The chosen tiles in conflict with c.
  std::vector<int> rivals(std::size_t c) const {
    std::vector<int> out;
    for (int k : tile_cliques_[c]) {
      const int o = owner_[static_cast<std::size_t>(k)];
      if (o >= 0 && o != static_cast<int>(c) && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
    }
    return out;
  }
  void add(std::size_t c) {
    chosen_[c] = 1;
    for (int k : tile_groups_[c]) ++cover_count_[static_cast<std::size_t>(k)];
    for (int k : tile_cliques_[c]) owner_[static_cast<std::size_t>(k)] = static_cast<int>(c);
  }
  void remove(std::size_t c) {
    chosen_[c] = 0;
    for (int k : tile_groups_[c]) --cover_count_[static_cast<std::size_t>(k)];
    for (int k : tile_cliques_[c]) owner_[static_cast<std::size_t>(k)] = -1;
  }

  // Swap moves: choose c and drop its rivals whenever that raises the value.
  void improve() {
    for (int round = 0; round < 50; ++round) {
      bool better = false;
      for (std::size_t c = 0; c < size(); ++c) {
        if (chosen_[c]) continue;
        const std::vector<int> out = rivals(c);
        std::int64_t delta = 0;
        for (int r : out) {
          delta -= unique_weight(static_cast<std::size_t>(r)) - form_.tile_cost;
          remove(static_cast<std::size_t>(r));
        }
        delta += gain(c);
        if (delta > 0) {
          add(c);
          better = true;
        } else {
          for (int r : out) add(static_cast<std::size_t>(r));
        }
      }
      if (!better) break;
    }
  }

  // Drops tiles whose unique contribution no longer pays for them.
  void prune() {
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t c = 0; c < size(); ++c) {
        if (chosen_[c] && unique_weight(c) <= form_.tile_cost) {
          remove(c);
          changed = true;
        }
      }
    }
  }

  std::vector<int> selection() const {
    std::vector<int> out;
    for (std::size_t c = 0; c < size(); ++c) {
      if (chosen_[c]) out.push_back(static_cast<int>(c));
    }
    return out;
  }

 private:
  const SolverForm& form_;
  std::vector<std::vector<int>> tile_groups_, tile_cliques_;
  std::vector<int> cover_count_, owner_;
  std::vector<char> chosen_;
};

}  // namespace

std::vector<int> greedy_selection(const SolverForm& form, const std::vector<double>* priority) {
  Packing pack(form);
  if (priority != nullptr) {
    // Tiles in decreasing priority, each taken when free and paying.
    std::vector<int> order(pack.size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = static_cast<int>(c);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      return (*priority)[static_cast<std::size_t>(a)] > (*priority)[static_cast<std::size_t>(b)];
    });
    for (int c : order) {
      const auto uc = static_cast<std::size_t>(c);
      if (pack.rivals(uc).empty() && pack.gain(uc) > 0) pack.add(uc);
    }
  } else {
    // Best marginal gain first. Gains only shrink as coverage grows, so a
    // stale heap entry is an upper bound: re-evaluate the top until it is
    // current (lazy greedy).
    std::priority_queue<std::pair<std::int64_t, int>> heap;
    for (std::size_t c = 0; c < pack.size(); ++c) heap.emplace(pack.gain(c), static_cast<int>(c));
    while (!heap.empty()) {
      auto [stale, c] = heap.top();
      heap.pop();
      const auto uc = static_cast<std::size_t>(c);
      if (!pack.rivals(uc).empty()) continue;
      const std::int64_t now = pack.gain(uc);
      if (now != stale) {
        heap.emplace(now, c);
        continue;
      }
      if (now <= 0) break;
      pack.add(uc);
    }
  }
  pack.improve();
  pack.prune();
  return pack.selection();
}

std::int64_t form_value(const SolverForm& form, const std::vector<int>& selection) {
  std::vector<char> chosen(form.tile_candidate.size(), 0);
  for (int c : selection) chosen[static_cast<std::size_t>(c)] = 1;
  std::int64_t value = -form.tile_cost * static_cast<std::int64_t>(selection.size());
  for (std::size_t k = 0; k < form.group_tiles.size(); ++k) {
    for (int c : form.group_tiles[k]) {
      if (chosen[static_cast<std::size_t>(c)]) {
        value += form.group_weight[k];
        break;
      }
    }
  }
  return value;
}

const char* to_string(CoverStatus status) {
  switch (status) {
    case CoverStatus::Optimal: return "OPTIMAL";
    case CoverStatus::Feasible: return "FEASIBLE";
    case CoverStatus::NoSolution: return "NO_SOLUTION";
  }
  return "NO_SOLUTION";
}

namespace {

// What one CBC run on the form gave: its best selection of tile columns if it
// has one, whether that is proven optimal, its bound, and the start it got.
struct CbcAnswer {
  bool has_solution = false;
  bool proven = false;
  std::vector<int> columns;
  double bound = 0.0;  // in the maximisation sense
  std::vector<int> start;  // the MIP start handed to CBC
  double lp_bound = 0.0;
  double root_bound = 0.0;
  int nodes = 0;
  int lp_iterations = 0;
  bool ran_cbc = false;  // false when the LP bound settled the part
  double lp_seconds = 0.0;
  double cbc_seconds = 0.0;
};

CbcAnswer run_cbc(const SolverForm& form, const std::vector<int>& start, double time_limit,
                  int threads, bool lp_shortcut) {
  const auto started = Clock::now();
  const int t = static_cast<int>(form.tile_candidate.size());
  const int g = static_cast<int>(form.group_tiles.size());
  const int ncols = t + g;

  // Rows: group k: cover_k - sum(tiles) <= 0; clique: sum(tiles) <= 1.
  std::vector<CoinBigIndex> starts{0};
  std::vector<int> index;
  std::vector<double> value, row_lo, row_hi;
  for (int k = 0; k < g; ++k) {
    index.push_back(t + k);
    value.push_back(1.0);
    for (int c : form.group_tiles[static_cast<std::size_t>(k)]) {
      index.push_back(c);
      value.push_back(-1.0);
    }
    starts.push_back(static_cast<CoinBigIndex>(index.size()));
    row_lo.push_back(-COIN_DBL_MAX);
    row_hi.push_back(0.0);
  }
  for (const auto& clique : form.cliques) {
    for (int c : clique) {
      index.push_back(c);
      value.push_back(1.0);
    }
    starts.push_back(static_cast<CoinBigIndex>(index.size()));
    row_lo.push_back(-COIN_DBL_MAX);
    row_hi.push_back(1.0);
  }
  const int nrows = static_cast<int>(row_lo.size());
  std::vector<int> lengths(static_cast<std::size_t>(nrows));
  for (int r = 0; r < nrows; ++r) lengths[static_cast<std::size_t>(r)] = starts[static_cast<std::size_t>(r) + 1] - starts[static_cast<std::size_t>(r)];
  const CoinPackedMatrix matrix(false, ncols, nrows, static_cast<CoinBigIndex>(index.size()),
                                value.data(), index.data(), starts.data(), lengths.data());
  // CBC minimises: tile columns cost P, group columns earn their weight.
  std::vector<double> obj(static_cast<std::size_t>(ncols)), col_lo(static_cast<std::size_t>(ncols), 0.0),
      col_hi(static_cast<std::size_t>(ncols), 1.0);
  for (int c = 0; c < t; ++c) obj[static_cast<std::size_t>(c)] = static_cast<double>(form.tile_cost);
  for (int k = 0; k < g; ++k) obj[static_cast<std::size_t>(t + k)] = -static_cast<double>(form.group_weight[static_cast<std::size_t>(k)]);

  OsiClpSolverInterface solver;
  solver.messageHandler()->setLogLevel(0);
  solver.getModelPtr()->messageHandler()->setLogLevel(0);
  solver.setIntParam(OsiNameDiscipline, 2);
  solver.loadProblem(matrix, col_lo.data(), col_hi.data(), obj.data(), row_lo.data(), row_hi.data());
  std::vector<int> all(static_cast<std::size_t>(ncols));
  for (int c = 0; c < ncols; ++c) all[static_cast<std::size_t>(c)] = c;
  solver.setInteger(all.data(), ncols);
  for (int c = 0; c < ncols; ++c) solver.setColName(c, (c < t ? "t" : "g") + std::to_string(c < t ? c : c - t));

  // The LP relaxation is usually within a fraction of a percent of the
  // optimum; taking tiles in order of their LP value gives a start far better
  // than the plain greedy on dense masks (CBC then has little left to find).
  solver.initialSolve();
  std::vector<int> best_start = start;
  double lp_bound = 0.0;
  if (solver.isProvenOptimal()) {
    lp_bound = -solver.getObjValue();
    const double* lp = solver.getColSolution();
    const std::vector<double> priority(lp, lp + t);
    std::vector<int> rounded = greedy_selection(form, &priority);
    if (form_value(form, rounded) > form_value(form, best_start)) best_start = std::move(rounded);
    // Values of selections are integers, so a start less than one unit
    // below the LP bound is optimal: CBC would prune every node against it
    // by the same rule. This is the usual case (the LP is often integral),
    // and it spares CBC's set-up and root work.
    const double start_value = static_cast<double>(form_value(form, best_start));
    if (lp_shortcut && lp_bound < start_value + 1.0 - 1e-6) {
      CbcAnswer answer;
      answer.has_solution = answer.proven = true;
      answer.columns = best_start;
      answer.start = std::move(best_start);
      answer.bound = start_value;
      answer.lp_bound = answer.root_bound = lp_bound;
      answer.lp_seconds = seconds_since(started);
      return answer;
    }
  }

  const double lp_seconds = seconds_since(started);
  CbcModel model(solver);
  model.messageHandler()->setLogLevel(0);
  model.solver()->messageHandler()->setLogLevel(0);

  // MIP start: the greedy tiles and the groups they cover.
  std::vector<double> start_value(static_cast<std::size_t>(ncols), 0.0);
  for (int c : best_start) start_value[static_cast<std::size_t>(c)] = 1.0;
  for (int k = 0; k < g; ++k) {
    for (int c : form.group_tiles[static_cast<std::size_t>(k)]) {
      if (start_value[static_cast<std::size_t>(c)] > 0.5) {
        start_value[static_cast<std::size_t>(t + k)] = 1.0;
        break;
      }
    }
  }
  std::vector<std::pair<std::string, double>> mip_start;
  mip_start.reserve(static_cast<std::size_t>(ncols));
  for (int c = 0; c < ncols; ++c) mip_start.emplace_back(solver.getColName(c), start_value[static_cast<std::size_t>(c)]);
  model.setMIPStart(mip_start);

  // The limit covers the whole solve, the LP and the start included.
  // CBC reads its options with the C library in the process's locale, which
  // a host may have set to a comma-decimal one: "29.5" would be refused and
  // the search left without a limit. A scaled integer reads alike everywhere.
  const std::string seconds = format_for_locale_reader(std::max(0.0, time_limit - seconds_since(started)), 3);
  const std::string thread_count = std::to_string(std::max(1, threads));
  // With the clique rows in place, CBC's own preprocessing, cuts and
  // heuristics cost more time than they save on this model.
  const char* argv[] = {"kx71-cover", "-log", "0", "-preprocess", "off", "-cuts", "off",
                        "-heuristics", "off", "-threads", thread_count.c_str(),
                        "-timeMode", "elapsed", "-seconds", seconds.c_str(), "-solve", "-quit"};
  const int argc = static_cast<int>(sizeof argv / sizeof argv[0]);
  {
    std::lock_guard lock(g_cbc_mutex);
    CbcSolverUsefulData data;
    data.noPrinting_ = true;
    data.useSignalHandler_ = false;
    CbcMain0(model, data);
    data.noPrinting_ = true;
    model.messageHandler()->setLogLevel(0);
    model.solver()->messageHandler()->setLogLevel(0);
    CbcMain1(argc, argv, model, [](CbcModel*, int) { return 0; }, data);
  }

  CbcAnswer answer;
  answer.start = std::move(best_start);
  const double* best = model.bestSolution();
  if (best != nullptr) {
    answer.has_solution = true;
    for (int c = 0; c < t; ++c) {
      if (best[c] > 0.5) answer.columns.push_back(c);
    }
  }
  answer.proven = answer.has_solution && model.isProvenOptimal();
  answer.bound = -model.getBestPossibleObjValue();
  answer.lp_bound = lp_bound;
  answer.root_bound = -model.rootObjectiveAfterCuts();
  answer.ran_cbc = true;
  answer.lp_seconds = lp_seconds;
  answer.cbc_seconds = seconds_since(started) - lp_seconds;
  answer.nodes = model.getNodeCount();
  answer.lp_iterations = model.getIterationCount();
  return answer;
}

}  // namespace

CoverSolution solve_cover_model(const CoverModel& model, const SolverForm& form,
                                double time_limit_seconds, int threads,
                                const SolveOptions& options) {
  CoverSolution out;
  if (model.candidate_rects.empty()) return out;
  if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto started = Clock::now();

  std::vector<SolverForm> parts;
  if (options.split) {
    parts = split_solver_form(form);
  } else {
    parts.push_back(form);
  }
  // Small parts first: they settle quickly and leave the time to the large.
  std::stable_sort(parts.begin(), parts.end(), [](const SolverForm& a, const SolverForm& b) {
    return a.tile_candidate.size() < b.tile_candidate.size();
  });
  out.status = CoverStatus::Optimal;  // nothing to choose: the empty selection
  out.parts = static_cast<int>(parts.size());
  double bound = 0.0;
  for (const SolverForm& part : parts) {
    out.largest_part = std::max(out.largest_part, static_cast<int>(part.tile_candidate.size()));
    const std::vector<int> start = greedy_selection(part);
    const double left = std::max(0.0, time_limit_seconds - seconds_since(started));
    CbcAnswer answer = run_cbc(part, start, left, threads, options.lp_shortcut);
    const std::int64_t start_value = form_value(part, answer.start);
    out.start_objective += start_value;
    out.lp_bound += answer.lp_bound;
    out.root_bound += answer.root_bound;
    out.nodes += answer.nodes;
    out.lp_iterations += answer.lp_iterations;
    out.cbc_parts += answer.ran_cbc ? 1 : 0;
    out.lp_seconds += answer.lp_seconds;
    out.cbc_seconds += answer.cbc_seconds;
    const std::vector<int>* columns = &answer.start;
    if (answer.has_solution && form_value(part, answer.columns) >= start_value) {
      columns = &answer.columns;
      if (!answer.proven) out.status = CoverStatus::Feasible;
      bound += answer.proven ? static_cast<double>(form_value(part, answer.columns)) : answer.bound;
    } else {
      // CBC kept nothing better than the (always valid) start.
      out.status = CoverStatus::Feasible;
      bound += answer.bound;
    }
    for (int c : *columns) out.selection.push_back(part.tile_candidate[static_cast<std::size_t>(c)]);
  }

  std::sort(out.selection.begin(), out.selection.end());
  const std::optional<std::int64_t> value = selection_value(model, out.selection);
  if (!value) throw std::runtime_error("cover solver returned a selection that breaks a conflict");
  out.objective = *value;
  out.best_bound = out.status == CoverStatus::Optimal ? static_cast<double>(*value) : bound;
  return out;
}

CoverRun run_cover(const cv::Mat& mask, const CoverParams& params) {
  CoverRun run;
  const auto t0 = Clock::now();
  run.model = build_cover_model(mask, params);
  if (run.model.candidate_rects.empty()) {
    run.build_seconds = seconds_since(t0);
    return run;
  }
  const SolverForm form = build_solver_form(run.model);
  run.solver_rows = form.row_count();
  run.build_seconds = seconds_since(t0);
  const auto t1 = Clock::now();
  run.solution = solve_cover_model(run.model, form, params.solver_time_limit, params.threads);
  run.solve_seconds = seconds_since(t1);
  return run;
}

std::vector<CoverRect> solve_cover(const cv::Mat& mask, const CoverParams& params) {
  const CoverRun run = run_cover(mask, params);
  std::vector<CoverRect> out;
  for (int i : run.solution.selection) out.push_back(run.model.candidate_rects[static_cast<std::size_t>(i)]);
  return out;
}

}  // namespace kx71
