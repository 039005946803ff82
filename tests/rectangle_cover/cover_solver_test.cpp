/*
 * Checks the rectangle-cover solver from the model down to CBC, in that order. literal_model
 * rebuilds a CoverModel by brute force, and random masks compare it with build_cover_model.
 * Hand-made masks then pin the tile cost, cut-off sample points, exclusions and input errors. The
 * SolverForm tests check what build_solver_form keeps (tile columns, clique rows, merged point
 * groups) and how split_solver_form divides it. enumerate_optimum tries every selection on small
 * models to check the optimum solve_cover_model reports, and selection_value re-prices each
 * returned selection. Throughout, x is the top row and y the left column; w spans columns and h
 * spans rows.
 */
#include "rectangle_cover/cover_solver.h"
#include "rectangle_cover/cbc_solve.h"
#include "rectangle_cover/random_blobs.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>

namespace kx71 {
namespace {

// Every test gets a 20 s solver limit, 2 threads and no previous rectangles; tests that need
// previous rectangles set previous_rects afterwards.
CoverParams params(std::vector<TileSize> tiles, int resolution, int step, double ratio,
                   double penalty) {
  return CoverParams{.tile_sizes = std::move(tiles),
                     .point_resolution = resolution,
                     .scan_step = step,
                     .overlap_ratio = ratio,
                     .penalty_factor = penalty,
                     .solver_time_limit = 20.0,
                     .previous_rects = std::nullopt,
                     .threads = 2};
}

// Used in failure messages to name a candidate by its position and size.
std::string describe(const CoverRect& r) {
  std::ostringstream o;
  o << "(x " << r.x << ", y " << r.y << ", w " << r.w << ", h " << r.h << ")";
  return o.str();
}

// A record at top row x, left column y.
CoverRect R(int x, int y, int w, int h, std::optional<std::int64_t> area = std::nullopt) {
  // With no area given, code that needs one measures w * h, as literal_model does for previous
  // rectangles.
  return CoverRect{.x = x, .y = y, .w = w, .h = h, .area = area, .defect_area = std::nullopt};
}

// ---- Overlap ----------------------------------------------------------------

TEST(RectIntersectionArea, Cases) {
  struct Case {
    const char* name;
    CoverRect a, b;
    std::int64_t expected;
  };
  // Each case is checked in both argument orders. In the row/column case, a spans rows 0..379 and
  // columns 0..799, and b spans rows 300..1099 and columns 700..1079; the overlap is 80 rows by
  // 100 columns. The last case's 10^10 only fits in 64 bits.
  const Case kCases[] = {
      {"partial overlap", R(0, 0, 10, 10), R(5, 3, 10, 10), 5 * 7},
      {"shared vertical edge", R(0, 0, 10, 10), R(0, 10, 10, 10), 0},
      {"shared horizontal edge", R(0, 0, 10, 10), R(10, 0, 10, 10), 0},
      {"corner touch", R(0, 0, 10, 10), R(10, 10, 5, 5), 0},
      {"contained", R(0, 0, 100, 50), R(10, 20, 5, 7), 35},
      {"disjoint", R(0, 0, 5, 5), R(100, 100, 5, 5), 0},
      {"x is the row: w spans columns", R(0, 0, 800, 380), R(300, 700, 380, 800), 80 * 100},
      {"large, 64-bit", R(0, 0, 100000, 100000), R(0, 0, 100000, 100000), 10000000000LL},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(rect_intersection_area(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(rect_intersection_area(c.b, c.a), c.expected) << c.name << " (swapped)";
  }
}

// ---- The model against its definition --------------------------------------

// The model built the slow, literal way: per-pixel sums, every pair, every
// point against every candidate.
CoverModel literal_model(const cv::Mat& mask, const CoverParams& p) {
  // Sample points: one per point_resolution block with a nonzero mask sum, placed at the block
  // centre even when the block is cut off by the image edge. Its weight is that sum, so a 255
  // pixel counts 255. Candidates: every scan_step grid position and tile size that fits wholly
  // inside and holds some defect. A point is covered when it lies in rows [x, x+h) and columns [y,
  // y+w). Conflicts need a positive intersection, so tiles sharing only an edge never conflict.
  CoverModel m;
  m.rows = mask.rows;
  m.cols = mask.cols;
  auto sum = [&](int r0, int r1, int c0, int c1) {
    std::int64_t s = 0;
    for (int r = r0; r < r1; ++r)
      for (int c = c0; c < c1; ++c) s += mask.at<std::uint8_t>(r, c);
    return s;
  };
  const int pr = p.point_resolution;
  for (int r = 0; r < m.rows; r += pr) {
    for (int c = 0; c < m.cols; c += pr) {
      const std::int64_t w = sum(r, std::min(r + pr, m.rows), c, std::min(c + pr, m.cols));
      if (w > 0) {
        m.points_to_cover.emplace_back(r + pr / 2, c + pr / 2);
        m.point_weights.push_back(w);
        m.total_weight += w;
      }
    }
  }
  // Without points no candidate is built, so candidates, coverage, conflicts and tile_cost keep
  // CoverModel's defaults.
  if (m.points_to_cover.empty()) return m;
  for (int r = 0; r < m.rows; r += p.scan_step)
    for (int c = 0; c < m.cols; c += p.scan_step)
      for (const TileSize& t : p.tile_sizes) {
        // TileSize w counts columns and h counts rows, so the fit test compares r + h with rows
        // and c + w with cols.
        if (r + t.h > m.rows || c + t.w > m.cols) continue;
        const std::int64_t d = sum(r, r + t.h, c, c + t.w);
        if (d > 0) m.candidate_rects.push_back({r, c, t.w, t.h, std::int64_t{t.w} * t.h, d});
      }
  m.point_coverage.assign(m.points_to_cover.size(), {});
  for (std::size_t i = 0; i < m.candidate_rects.size(); ++i) {
    const CoverRect& c = m.candidate_rects[i];
    for (std::size_t j = 0; j < m.points_to_cover.size(); ++j) {
      // pr_ avoids shadowing the resolution `pr` above.
      auto [pr_, pc] = m.points_to_cover[j];
      if (c.x <= pr_ && pr_ < c.x + c.h && c.y <= pc && pc < c.y + c.w)
        m.point_coverage[j].push_back(static_cast<int>(i));
    }
  }
  const auto& cand = m.candidate_rects;
  for (std::size_t i = 0; i < cand.size(); ++i)
    for (std::size_t j = i + 1; j < cand.size(); ++j) {
      const std::int64_t inter = rect_intersection_area(cand[i], cand[j]);
      if (inter > 0 &&
          static_cast<double>(inter) >
              p.overlap_ratio * static_cast<double>(std::min(*cand[i].area, *cand[j].area)))
        m.conflicts.emplace_back(static_cast<int>(i), static_cast<int>(j));
    }
  // Exclusion has no positive-overlap test. With a negative ratio, 0 > ratio * area holds, so
  // every candidate is excluded as soon as any previous rectangle is given. Because `i` is the
  // outer loop, comparing with back() lists each candidate at most once, in ascending order, even
  // when several previous rectangles match it.
  if (p.previous_rects) {
    for (std::size_t i = 0; i < cand.size(); ++i)
      for (const CoverRect& q : *p.previous_rects) {
        const std::int64_t prev_area = q.area ? *q.area : std::int64_t{q.w} * q.h;
        if (static_cast<double>(rect_intersection_area(cand[i], q)) >
            p.overlap_ratio * static_cast<double>(std::min(*cand[i].area, prev_area))) {
          if (m.excluded.empty() || m.excluded.back() != static_cast<int>(i))
            m.excluded.push_back(static_cast<int>(i));
        }
      }
  }
  // tile_cost is the mean point weight times penalty_factor, truncated toward zero. For example,
  // one point of weight 25500 with penalty 3.5 gives 89250.
  m.tile_cost = static_cast<std::int64_t>(static_cast<double>(m.total_weight) /
                                          static_cast<double>(m.points_to_cover.size()) *
                                          p.penalty_factor);
  return m;
}

// Compares field by field so a failure names the field that differs. rows and cols are not
// compared.
void expect_same_model(const CoverModel& got, const CoverModel& want, const std::string& name) {
  EXPECT_EQ(got.points_to_cover, want.points_to_cover) << name;
  EXPECT_EQ(got.point_weights, want.point_weights) << name;
  EXPECT_EQ(got.candidate_rects, want.candidate_rects) << name;
  EXPECT_EQ(got.point_coverage, want.point_coverage) << name;
  EXPECT_EQ(got.conflicts, want.conflicts) << name;
  EXPECT_EQ(got.excluded, want.excluded) << name;
  EXPECT_EQ(got.total_weight, want.total_weight) << name;
  EXPECT_EQ(got.tile_cost, want.tile_cost) << name;
}

double u01(std::mt19937& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }

// Random dots and bars, values 0 and `on`.
cv::Mat random_mask(std::mt19937& rng, int rows, int cols, double density, std::uint8_t on) {
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8UC1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<int> rr(0, rows - 1), cc(0, cols - 1), len(1, std::max(2, cols / 3));
  const int features = std::max(1, static_cast<int>(density * rows * cols / 20));
  for (int k = 0; k < features; ++k) {
    const int r = rr(rng), c = cc(rng), l = len(rng);
    if (u(rng) < 0.5) {
      m(cv::Rect(c, r, 1, 1)).setTo(on);
    } else {
      m(cv::Rect(c, r, std::min(l, cols - c), std::min(2, rows - r))).setTo(on);
    }
  }
  return m;
}

TEST(CoverModel, MatchesLiteralDefinitionOnRandomMasks) {
  struct Case {
    const char* name;
    int rows, cols;
    std::vector<TileSize> tiles;
    int resolution, step;
    double ratio, penalty, density;
    bool with_previous;
  };
  // The cases vary the scan step against the block size and leave cut-off blocks at the edges.
  // They also include a negative ratio, under which every overlapping pair conflicts and, with
  // previous rectangles, every candidate is excluded.
  const Case kCases[] = {
      {"equal steps", 97, 131, {{40, 19}, {19, 40}}, 13, 13, 0.1, 3.5, 0.05, false},
      {"step smaller than blocks", 90, 120, {{30, 20}, {20, 30}, {20, 20}}, 16, 8, 0.1, 0.5, 0.03, true},
      {"step larger than blocks", 64, 200, {{50, 30}}, 7, 11, 0.25, 1.0, 0.1, true},
      {"cut-off edge blocks", 300, 250, {{80, 38}, {38, 80}}, 13, 13, 0.1, 3.5, 0.01, false},
      {"negative overlap ratio", 60, 60, {{20, 20}}, 10, 10, -1.0, 0.01, 0.1, true},
  };
  // The fixed seed makes every run see the same masks.
  std::mt19937 rng(20261214);
  for (const Case& c : kCases) {
    for (int round = 0; round < 3; ++round) {
      const std::string name = std::string(c.name) + " #" + std::to_string(round);
      const cv::Mat mask = random_mask(rng, c.rows, c.cols, c.density, 255);
      CoverParams p = params(c.tiles, c.resolution, c.step, c.ratio, c.penalty);
      if (c.with_previous) {
        // The third rectangle repeats the first without an area, so one candidate is matched
        // twice; the first gives its area explicitly as 600 = 30 * 20. The middle one sits at the
        // mask centre.
        p.previous_rects = std::vector<CoverRect>{
            R(5, 7, 30, 20, 600), R(c.rows / 2, c.cols / 2, 25, 15), R(5, 7, 30, 20)};
      }
      expect_same_model(build_cover_model(mask, p), literal_model(mask, p), name);
    }
  }
}

// ---- The worked and edge cases ------------------------------------------------

TEST(CoverModel, WorkedCaseOneBlockOfDefects) {
  // A 380-row by 800-column mask with a 10 x 10 block of 255 in the top-left corner. At resolution
  // 130 this gives a single point at (65, 65) with weight 100 * 255 = 25500. Only the 800-wide,
  // 380-tall tile fits, and only at the origin.
  cv::Mat mask = cv::Mat::zeros(380, 800, CV_8UC1);
  mask(cv::Rect(0, 0, 10, 10)).setTo(255);
  struct Case {
    double penalty;
    std::int64_t tile_cost;
    std::size_t chosen;
  };
  // The tile cost is 25500 * penalty. At 3.5 that is 89250, more than the point is worth, so the
  // empty selection (value 0) wins. At 0.01 it is 255, and taking the tile gives 25500 - 255 > 0.
  const Case kCases[] = {{3.5, 89250, 0}, {0.01, 255, 1}};
  for (const Case& c : kCases) {
    const CoverParams p = params({{800, 380}, {380, 800}}, 130, 130, 0.1, c.penalty);
    const CoverModel m = build_cover_model(mask, p);
    ASSERT_EQ(m.points_to_cover.size(), 1u) << c.penalty;
    EXPECT_EQ(m.points_to_cover[0], std::make_pair(65, 65)) << c.penalty;
    EXPECT_EQ(m.point_weights[0], 25500) << c.penalty;
    ASSERT_EQ(m.candidate_rects.size(), 1u) << c.penalty;
    EXPECT_EQ(m.candidate_rects[0],
              (CoverRect{.x = 0, .y = 0, .w = 800, .h = 380, .area = 304000, .defect_area = 25500}))
        << c.penalty;
    EXPECT_EQ(m.tile_cost, c.tile_cost) << c.penalty;
    const std::vector<CoverRect> result = solve_cover(mask, p);
    ASSERT_EQ(result.size(), c.chosen) << c.penalty;
    if (c.chosen == 1) {
      EXPECT_EQ(
          result[0],
          (CoverRect{.x = 0, .y = 0, .w = 800, .h = 380, .area = 304000, .defect_area = 25500}))
          << c.penalty;
    }
  }
}

// The mask is 300 rows by 400 columns, with column 0 set to 1. Blocks start at rows 0, 130 and
// 260. The last block has only rows 260..299, so its weight is 40 and its centre row, 325, lies
// outside the image. A 130-row tile fits at rows 0 and 130 but not 260, since 390 > 300, so that
// point can never be covered. Each upper tile covers 130 pixels of value 1, and tile_cost is 300 /
// 3 * 0.01 truncated to 1.
TEST(CoverModel, SamplePointsOfCutOffBlocksMayLieOutsideTheImage) {
  cv::Mat mask = cv::Mat::zeros(300, 400, CV_8UC1);
  mask.col(0).setTo(1);  // one pixel column through every block row
  const CoverParams p = params({{130, 130}}, 130, 130, 0.1, 0.01);
  const CoverModel m = build_cover_model(mask, p);
  ASSERT_EQ(m.points_to_cover.size(), 3u);
  EXPECT_EQ(m.points_to_cover[0].first, 65);
  EXPECT_EQ(m.points_to_cover[1].first, 195);
  EXPECT_EQ(m.points_to_cover[2].first, 325);
  EXPECT_EQ(m.point_weights[2], 40);  // rows 260..299 of the cut-off block
  EXPECT_TRUE(m.point_coverage[2].empty());
  // Tiles fit at rows 0 and 130 only; the optimum covers the two upper points.
  const CoverSolution s = solve_cover_model(m, build_solver_form(m), 10.0, 2);
  EXPECT_EQ(s.status, CoverStatus::Optimal);
  EXPECT_EQ(s.objective, 130 + 130 - 2 * m.tile_cost);
}

TEST(CoverModel, EmptyOutcomes) {
  struct Case {
    const char* name;
    cv::Mat mask;
    std::vector<TileSize> tiles;
    bool has_points;
  };
  // full_small is 100 rows by 300 columns. With INT_MAX steps there is one block and one grid
  // position, (0, 0), where the 300-wide, 100-tall tile fits exactly. Each case must build no
  // candidates and solve to an empty selection.
  cv::Mat full_small(100, 300, CV_8UC1, cv::Scalar(255));
  const Case kCases[] = {
      {"all zero", cv::Mat::zeros(500, 900, CV_8UC1), {{800, 380}}, false},
      {"empty mat", cv::Mat(), {{800, 380}}, false},
      {"no tile size fits", full_small, {{800, 380}, {380, 800}}, true},
      {"no tile sizes at all", full_small, {}, true},
  };
  // Steps larger than the mask: one block, one grid position.
  const CoverModel huge = build_cover_model(full_small, params({{300, 100}}, INT_MAX, INT_MAX, 0.1, 0.01));
  ASSERT_EQ(huge.points_to_cover.size(), 1u);
  EXPECT_EQ(huge.point_weights[0], 100 * 300 * 255);
  EXPECT_EQ(huge.candidate_rects.size(), 1u);
  for (const Case& c : kCases) {
    const CoverParams p = params(c.tiles, 130, 130, 0.1, 0.01);
    const CoverModel m = build_cover_model(c.mask, p);
    EXPECT_EQ(!m.points_to_cover.empty(), c.has_points) << c.name;
    EXPECT_TRUE(m.candidate_rects.empty()) << c.name;
    EXPECT_TRUE(solve_cover(c.mask, p).empty()) << c.name;
  }
}

// ones holds values 0 and 1, and full is the same mask times 255. Positions, coverage, conflicts
// and exclusions must match, while weights and defect areas scale by 255. Each tile_cost is
// truncated separately, so the two costs may differ from an exact factor of 255 by less than 255.
TEST(CoverModel, ZeroOneMaskScalesWeightsOnly) {
  std::mt19937 rng(7);
  const cv::Mat ones = random_mask(rng, 400, 700, 0.02, 1);
  const cv::Mat full = ones * 255;
  CoverParams p = params({{200, 95}, {95, 200}}, 33, 33, 0.1, 3.5);
  p.previous_rects = std::vector<CoverRect>{R(100, 100, 200, 95)};
  const CoverModel a = build_cover_model(ones, p), b = build_cover_model(full, p);
  ASSERT_FALSE(a.candidate_rects.empty());
  EXPECT_EQ(a.points_to_cover, b.points_to_cover);
  ASSERT_EQ(a.candidate_rects.size(), b.candidate_rects.size());
  for (std::size_t i = 0; i < a.candidate_rects.size(); ++i) {
    CoverRect scaled = a.candidate_rects[i];
    scaled.defect_area = *scaled.defect_area * 255;
    EXPECT_EQ(scaled, b.candidate_rects[i]) << describe(a.candidate_rects[i]);
  }
  for (std::size_t j = 0; j < a.point_weights.size(); ++j) {
    EXPECT_EQ(a.point_weights[j] * 255, b.point_weights[j]) << j;
  }
  EXPECT_EQ(a.point_coverage, b.point_coverage);
  EXPECT_EQ(a.conflicts, b.conflicts);
  EXPECT_EQ(a.excluded, b.excluded);
  EXPECT_NEAR(static_cast<double>(b.tile_cost), 255.0 * static_cast<double>(a.tile_cost), 255.0);
}

// The total weight is 3000 * 4000 * 255 = 3.06e9, which is above the 32-bit range. The last
// candidate lies wholly in the full mask, so its defect area is its area times 255.
TEST(CoverModel, WeightsAreSixtyFourBit) {
  const cv::Mat full(3000, 4000, CV_8UC1, cv::Scalar(255));
  const CoverModel m = build_cover_model(full, params({{800, 380}, {380, 800}}, 130, 130, 0.1, 3.5));
  EXPECT_EQ(m.total_weight, std::int64_t{3000} * 4000 * 255);
  const CoverRect& last = m.candidate_rects.back();
  EXPECT_EQ(*last.defect_area, *last.area * 255);
}

// The mask holds rows and columns 100..149. The only candidate is the 380 x 380 tile at the
// origin, with area 144400, so the threshold is 0.1 times the smaller of 144400 and the previous
// rectangle's area.
TEST(CoverModel, PreviousRectanglesExcludeCandidates) {
  // One 380 x 380 candidate at the origin; the previous record overlaps it by
  // 30 x 50 = 1500 pixels.
  cv::Mat mask = cv::Mat::zeros(380, 380, CV_8UC1);
  mask(cv::Rect(100, 100, 50, 50)).setTo(255);
  struct Case {
    const char* name;
    CoverRect previous;
    bool excluded;
  };
  const Case kCases[] = {
      {"no area: measured as w*h = 5000, 1500 > 500", R(350, 0, 50, 100), true},
      {"area 100000 given: 1500 < 10000", {350, 0, 50, 100, 100000, std::nullopt}, false},
      {"area 14999: 1500 > 1499.9", {350, 0, 50, 100, 14999, std::nullopt}, true},
      {"area 15000: 1500 not > 1500", {350, 0, 50, 100, 15000, std::nullopt}, false},
      {"only an edge shared", R(380, 0, 50, 100), false},
  };
  // Because the candidate is the only one, an excluded candidate leaves solve_cover with nothing
  // to choose.
  for (const Case& c : kCases) {
    CoverParams p = params({{380, 380}}, 130, 130, 0.1, 0.01);
    // The overlap is rows 350..379, columns 0..49.
    p.previous_rects = std::vector<CoverRect>{c.previous};
    const CoverModel m = build_cover_model(mask, p);
    ASSERT_EQ(m.candidate_rects.size(), 1u) << c.name;
    EXPECT_EQ(m.excluded.size(), c.excluded ? 1u : 0u) << c.name;
    EXPECT_EQ(solve_cover(mask, p).size(), c.excluded ? 0u : 1u) << c.name;
  }
}

// The mask is 380 rows by 1600 columns, all set. A scan step of 800 gives positions at columns 0
// and 800 only. Their intersection is zero, which is not a conflict even at ratio 0.0. The result
// comes back ordered by column.
TEST(CoverModel, EdgeSharingTilesMayBothBeChosen) {
  // Two 800 x 380 tiles side by side, sharing the column edge at 800.
  const cv::Mat mask(380, 1600, CV_8UC1, cv::Scalar(255));
  const std::vector<CoverRect> got = solve_cover(mask, params({{800, 380}}, 100, 800, 0.0, 0.01));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].y, 0);
  EXPECT_EQ(got[1].y, 800);
}

// Each bad input must raise invalid_argument whose message contains the fragment. The fragments
// are the offending value or the field's name; depth 2 is OpenCV's CV_16U.
TEST(CoverModel, RejectsUnusableInput) {
  struct Case {
    const char* name;
    cv::Mat mask;
    CoverParams p;
    const char* in_message;
  };
  const cv::Mat gray = cv::Mat::zeros(50, 50, CV_8UC1);
  const Case kCases[] = {
      {"three channels", cv::Mat::zeros(50, 50, CV_8UC3), params({{10, 10}}, 10, 10, 0.1, 1), "3 channels"},
      {"16-bit", cv::Mat::zeros(50, 50, CV_16UC1), params({{10, 10}}, 10, 10, 0.1, 1), "depth 2"},
      {"zero resolution", gray, params({{10, 10}}, 0, 10, 0.1, 1), "point_resolution"},
      {"negative step", gray, params({{10, 10}}, 10, -5, 0.1, 1), "-5"},
      {"zero-width tile", gray, params({{0, 10}}, 10, 10, 0.1, 1), "(0, 10)"},
  };
  for (const Case& c : kCases) {
    try {
      build_cover_model(c.mask, c.p);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

// ---- The solver form --------------------------------------------------------

TEST(SolverForm, KeepsEveryConstraintOfTheModel) {
  // On even rounds the penalty is 0, and every third round adds a previous rectangle, so
  // exclusions occur.
  std::mt19937 rng(99);
  for (int round = 0; round < 20; ++round) {
    const std::string name = "round " + std::to_string(round);
    const cv::Mat mask = random_mask(rng, 200, 300, 0.02 + 0.01 * round, 255);
    CoverParams p = params({{60, 30}, {30, 60}, {30, 30}}, 15, 15, 0.1, round % 2 ? 3.5 : 0.0);
    if (round % 3 == 0) p.previous_rects = std::vector<CoverRect>{R(40, 40, 60, 60)};
    const CoverModel m = build_cover_model(mask, p);
    const SolverForm f = build_solver_form(m);

    // column maps a model candidate to its column in the form, or -1 if the form dropped it;
    // tile_candidate[c] is the model index of column c.
    std::vector<int> column(m.candidate_rects.size(), -1);
    for (std::size_t c = 0; c < f.tile_candidate.size(); ++c) column[static_cast<std::size_t>(f.tile_candidate[c])] = static_cast<int>(c);
    for (int i : m.excluded) EXPECT_EQ(column[static_cast<std::size_t>(i)], -1) << name;

    // Clique rows hold only conflicting pairs, and every conflict of two
    // kept tiles lies in one of them.
    std::set<std::pair<int, int>> conflict(m.conflicts.begin(), m.conflicts.end());
    std::set<std::pair<int, int>> in_clique;
    for (const auto& k : f.cliques) {
      for (std::size_t a = 0; a < k.size(); ++a)
        for (std::size_t b = a + 1; b < k.size(); ++b) {
          const int i = f.tile_candidate[static_cast<std::size_t>(k[a])], j = f.tile_candidate[static_cast<std::size_t>(k[b])];
          const auto pair = std::make_pair(std::min(i, j), std::max(i, j));
          EXPECT_TRUE(conflict.count(pair)) << name << ": " << i << "-" << j << " in a clique row";
          in_clique.insert(pair);
        }
    }
    // Only conflicts where both tiles are kept must appear, since a dropped tile needs no clique
    // row.
    for (auto [i, j] : m.conflicts) {
      if (column[static_cast<std::size_t>(i)] < 0 || column[static_cast<std::size_t>(j)] < 0) continue;
      EXPECT_TRUE(in_clique.count({i, j})) << name << ": conflict " << i << "-" << j << " not in a clique row";
    }

    // Merged points: weights add up to the weight of all points a kept tile
    // contains, and each group's tiles are the kept tiles of its points.
    std::int64_t reachable = 0;
    // For each point, the list of its kept tiles' columns, taken in point_coverage order, must be
    // one of the form's groups. Points that no kept tile covers add nothing to `reachable`.
    for (std::size_t j = 0; j < m.point_coverage.size(); ++j) {
      std::vector<int> tiles;
      for (int i : m.point_coverage[j])
        if (column[static_cast<std::size_t>(i)] >= 0) tiles.push_back(column[static_cast<std::size_t>(i)]);
      if (tiles.empty()) continue;
      reachable += m.point_weights[j];
      EXPECT_NE(std::find(f.group_tiles.begin(), f.group_tiles.end(), tiles), f.group_tiles.end()) << name;
    }
    std::int64_t grouped = 0;
    for (std::int64_t w : f.group_weight) grouped += w;
    EXPECT_EQ(grouped, reachable) << name;
    // Points with the same tile list must have been merged, so no group appears twice.
    std::set<std::vector<int>> distinct(f.group_tiles.begin(), f.group_tiles.end());
    EXPECT_EQ(distinct.size(), f.group_tiles.size()) << name;
  }
}

// The triangle becomes one row and the edge 2-3 its own row, even though tile 2 is already in the
// triangle. Tile 6 has no rival and so gets no row.
TEST(SolverForm, CliqueCoverOfASmallGraph) {
  // Edges 0-1, 0-2, 1-2 (a triangle), 2-3 and 4-5; tile 6 has no rival.
  const std::vector<std::vector<int>> adjacency{{1, 2}, {0, 2}, {0, 1, 3}, {2}, {5}, {4}, {}};
  const std::vector<std::vector<int>> expected{{0, 1, 2}, {2, 3}, {4, 5}};
  EXPECT_EQ(clique_cover(adjacency), expected);
}

// ---- The optimum against full enumeration ------------------------------------

// Best value over every selection that breaks no conflict or exclusion.
std::int64_t enumerate_optimum(const CoverModel& m) {
  const std::size_t n = m.candidate_rects.size();
  std::vector<std::vector<int>> conflicts_of(n);
  for (auto [i, j] : m.conflicts) conflicts_of[static_cast<std::size_t>(j)].push_back(i);
  std::vector<char> excluded(n, 0), chosen(n, 0);
  for (int i : m.excluded) excluded[static_cast<std::size_t>(i)] = 1;
  std::vector<int> cover_count(m.points_to_cover.size(), 0);
  std::vector<std::vector<int>> points_of(n);
  for (std::size_t j = 0; j < m.point_coverage.size(); ++j)
    for (int i : m.point_coverage[j]) points_of[static_cast<std::size_t>(i)].push_back(static_cast<int>(j));
  std::int64_t best = 0;  // the empty selection
  std::int64_t value = 0;
  // Depth-first over candidates in index order: take or skip each.
  std::function<void(std::size_t)> visit = [&](std::size_t i) {
    if (i == n) {
      best = std::max(best, value);
      return;
    }
    // The skip branch comes first. The take branch follows only if the tile is not excluded and no
    // earlier rival is chosen.
    visit(i + 1);
    if (excluded[i]) return;
    for (int k : conflicts_of[i])
      if (chosen[static_cast<std::size_t>(k)]) return;
    chosen[i] = 1;
    const std::int64_t saved = value;
    value -= m.tile_cost;
    // A point's weight is added only when its cover count goes from 0 to 1, so points covered
    // twice count once. Counts and value are restored after the recursive call.
    for (int j : points_of[i])
      if (cover_count[static_cast<std::size_t>(j)]++ == 0) value += m.point_weights[static_cast<std::size_t>(j)];
    visit(i + 1);
    for (int j : points_of[i]) --cover_count[static_cast<std::size_t>(j)];
    value = saved;
    chosen[i] = 0;
  };
  visit(0);
  return best;
}

// Masks are 36 to 65 pixels on a side, with 12-pixel tiles on a 12-pixel grid, so many models stay
// small enough to enumerate. Models with more than 26 candidates are skipped, which caps each
// enumeration at 2^26 selections.
TEST(CoverSolver, OptimumEqualsFullEnumerationOnRandomMasks) {
  std::mt19937 rng(31337);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double kPenalties[] = {0.0, 0.01, 0.5, 1.0, 3.5};
  const double kRatios[] = {0.0, 0.1, 0.3};
  int solved = 0, with_tiles = 0, settled_by_lp = 0, searched = 0;
  for (int round = 0; round < 800; ++round) {
    const int rows = 36 + static_cast<int>(u(rng) * 30), cols = 36 + static_cast<int>(u(rng) * 30);
    // Half the masks use 255 and half use 1, so both weight scales are compared.
    const cv::Mat mask = random_mask(rng, rows, cols, 0.02 + 0.15 * u(rng), u(rng) < 0.5 ? 255 : 1);
    // The resolution is 6 + {0, 1, 2} * 3, that is 6, 9 or 12, because u < 1.
    CoverParams p = params({{24, 12}, {12, 24}, {12, 12}}, 6 + static_cast<int>(u(rng) * 3) * 3, 12,
                           kRatios[round % 3], kPenalties[round % 5]);
    if (round % 4 == 0) p.previous_rects = std::vector<CoverRect>{R(12, 12, 12, 12)};
    const CoverModel m = build_cover_model(mask, p);
    if (m.candidate_rects.empty() || m.candidate_rects.size() > 26) continue;
    const std::string name = "round " + std::to_string(round) + ", " +
                             std::to_string(m.candidate_rects.size()) + " candidates";
    const SolverForm f = build_solver_form(m);
    const CoverSolution s = solve_cover_model(m, f, 20.0, 2);
    ASSERT_EQ(s.status, CoverStatus::Optimal) << name;
    const std::int64_t best = enumerate_optimum(m);
    EXPECT_EQ(s.objective, best) << name;
    // CBC's own search, without the LP-bound shortcut, on the whole form.
    const CoverSolution searched_s = solve_cover_model(
        m, f, 20.0, 2, {.split = false, .lp_shortcut = false, .sweep = false});
    ASSERT_EQ(searched_s.status, CoverStatus::Optimal) << name;
    EXPECT_EQ(searched_s.objective, best) << name;
    searched += searched_s.cbc_parts > 0 ? 1 : 0;
    with_tiles += s.selection.empty() ? 0 : 1;
    // A round counts as settled by LP when at least one part was solved and none was handed to
    // CBC.
    settled_by_lp += s.parts > 0 && s.cbc_parts == 0 ? 1 : 0;
    // selection_value recomputes the value from the model and returns nullopt for a selection that
    // breaks a conflict or exclusion. Equality therefore also checks that the selection is valid.
    EXPECT_EQ(selection_value(m, s.selection), s.objective) << name;
    EXPECT_TRUE(std::is_sorted(s.selection.begin(), s.selection.end())) << name;
    ++solved;
  }
  RecordProperty("rounds_compared", solved);
  RecordProperty("optima_with_tiles", with_tiles);
  RecordProperty("settled_by_lp", settled_by_lp);
  RecordProperty("searched_by_cbc", searched);
  // The generator must keep enough rounds small enough to enumerate, and
  // most optima must hold tiles for the comparison to mean something. Both
  // ways to an optimum (the LP bound met by the start, CBC's search) must
  // be compared on most rounds.
  EXPECT_GE(solved, 400);
  EXPECT_GE(with_tiles, solved / 2);
  EXPECT_GE(settled_by_lp, solved / 2);
  // Every solve without the shortcut must reach CBC at least once, or the second comparison would
  // test nothing.
  EXPECT_EQ(searched, solved);
}

// Clusters of defects far apart: the form falls into independent parts.
cv::Mat clustered_mask(std::mt19937& rng, int rows, int cols, int clusters) {
  // Each cluster has a random centre and a normal spread of 2 to 12 pixels. It holds 2 to 12
  // filled circles of radius 1 to 4, clamped into the image.
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8UC1);
  std::uniform_int_distribution<int> rr(0, rows - 1), cc(0, cols - 1), size(2, 12), count(2, 12);
  for (int k = 0; k < clusters; ++k) {
    const int r0 = rr(rng), c0 = cc(rng), spread = size(rng);
    std::normal_distribution<double> d(0.0, spread);
    for (int n = count(rng); n > 0; --n) {
      const int r = std::clamp(r0 + static_cast<int>(d(rng)), 0, rows - 1);
      const int c = std::clamp(c0 + static_cast<int>(d(rng)), 0, cols - 1);
      cv::circle(m, cv::Point(c, r), 1 + static_cast<int>(u01(rng) * 4), cv::Scalar(255), cv::FILLED);
    }
  }
  return m;
}

TEST(SolverForm, SplitPartsAreIndependentAndKeepTheOptimum) {
  std::mt19937 rng(4242);
  int split_rounds = 0;
  for (int round = 0; round < 60; ++round) {
    const std::string name = "round " + std::to_string(round);
    const cv::Mat mask = clustered_mask(rng, 300, 400, 2 + round % 6);
    CoverParams p = params({{60, 28}, {28, 60}}, 10, 10, round % 3 == 0 ? 0.0 : 0.1,
                           round % 2 ? 3.5 : 0.01);
    if (round % 4 == 0) p.previous_rects = std::vector<CoverRect>{R(100, 100, 60, 28)};
    const CoverModel m = build_cover_model(mask, p);
    const SolverForm f = build_solver_form(m);
    const std::vector<SolverForm> parts = split_solver_form(f);

    // The parts hold every tile, group and clique row of the form exactly
    // once, and no group or row reaches into another part.
    std::multiset<int> tiles;
    std::size_t groups = 0, cliques = 0;
    std::int64_t weight = 0;
    // Each part keeps the form's tile cost and uses local column numbers, so every group and
    // clique entry must lie in [0, part size).
    for (const SolverForm& part : parts) {
      ASSERT_FALSE(part.tile_candidate.empty()) << name;
      EXPECT_EQ(part.tile_cost, f.tile_cost) << name;
      tiles.insert(part.tile_candidate.begin(), part.tile_candidate.end());
      groups += part.group_tiles.size();
      cliques += part.cliques.size();
      const int n = static_cast<int>(part.tile_candidate.size());
      for (std::size_t k = 0; k < part.group_tiles.size(); ++k) {
        weight += part.group_weight[k];
        for (int c : part.group_tiles[k]) ASSERT_TRUE(c >= 0 && c < n) << name;
      }
      for (const auto& k : part.cliques)
        for (int c : k) ASSERT_TRUE(c >= 0 && c < n) << name;
    }
    EXPECT_EQ(tiles, std::multiset<int>(f.tile_candidate.begin(), f.tile_candidate.end())) << name;
    EXPECT_EQ(groups, f.group_tiles.size()) << name;
    EXPECT_EQ(cliques, f.cliques.size()) << name;
    std::int64_t form_weight = 0;
    for (std::int64_t w : f.group_weight) form_weight += w;
    EXPECT_EQ(weight, form_weight) << name;
    // Parts really are independent: two tiles of different parts neither
    // share a point nor conflict in the model.
    std::vector<int> part_of(m.candidate_rects.size(), -1);
    for (std::size_t q = 0; q < parts.size(); ++q)
      for (int i : parts[q].tile_candidate) part_of[static_cast<std::size_t>(i)] = static_cast<int>(q);
    for (auto [i, j] : m.conflicts) {
      if (part_of[static_cast<std::size_t>(i)] >= 0 && part_of[static_cast<std::size_t>(j)] >= 0) {
        EXPECT_EQ(part_of[static_cast<std::size_t>(i)], part_of[static_cast<std::size_t>(j)]) << name;
      }
    }
    // All kept tiles that cover one point must lie in the same part.
    for (const auto& list : m.point_coverage) {
      int seen = -1;
      for (int i : list) {
        const int q = part_of[static_cast<std::size_t>(i)];
        if (q < 0) continue;
        if (seen >= 0) {
          EXPECT_EQ(q, seen) << name;
        }
        seen = q;
      }
    }
    split_rounds += parts.size() > 1 ? 1 : 0;

    // Solved apart (with the LP-bound shortcut) or whole by CBC's search:
    // the same optimal value.
    const CoverSolution apart = solve_cover_model(m, f, 20.0, 2);
    const CoverSolution whole = solve_cover_model(
        m, f, 20.0, 2, {.split = false, .lp_shortcut = false, .sweep = false});
    ASSERT_EQ(apart.status, CoverStatus::Optimal) << name;
    ASSERT_EQ(whole.status, CoverStatus::Optimal) << name;
    EXPECT_EQ(apart.objective, whole.objective) << name;
    // The solver must report one solved part per part that split_solver_form makes.
    EXPECT_EQ(apart.parts, static_cast<int>(parts.size())) << name;
    EXPECT_EQ(selection_value(m, apart.selection), apart.objective) << name;
  }
  // At least 40 of the 60 rounds must actually split, so independence is checked on real splits.
  EXPECT_GE(split_rounds, 40);
}

// Dense blobs under tiles of the first pass's shape (about 6 x 3 blocks):
// here the start rounded from the LP often falls short of the optimum while
// still near the LP bound, so a shortcut that trusted it too far would stop
// early. Every answer must equal CBC's own search.
TEST(CoverSolver, LpBoundShortcutKeepsTheOptimumOnDenseMasks) {
  std::mt19937 rng(1);
  int short_starts = 0;
  for (int round = 0; round < 14; ++round) {
    const std::string name = "round " + std::to_string(round);
    const cv::Mat mask = testing::random_blobs(rng, 120, 160, 8, 5, 60);
    const CoverModel m = build_cover_model(mask, params({{60, 28}, {28, 60}}, 10, 10, 0.1, 3.5));
    const SolverForm f = build_solver_form(m);
    const CoverSolution fast = solve_cover_model(m, f, 20.0, 2);
    const CoverSolution searched = solve_cover_model(
        m, f, 20.0, 2, {.split = false, .lp_shortcut = false, .sweep = false});
    ASSERT_EQ(fast.status, CoverStatus::Optimal) << name;
    ASSERT_EQ(searched.status, CoverStatus::Optimal) << name;
    EXPECT_EQ(fast.objective, searched.objective) << name;
    EXPECT_EQ(selection_value(m, fast.selection), fast.objective) << name;
    // short_starts counts rounds where CBC's start is below the proven optimum. At least 3 are
    // required, so the shortcut is exercised on starts that miss.
    short_starts += searched.start_objective < searched.objective ? 1 : 0;
  }
  EXPECT_GE(short_starts, 3);
}

// Hand-made forms where a point shared by two tiles decides the optimum:
// the program handed to CBC must count it once whether or not the two
// tiles may be chosen together, in the LP bound as in the search.
TEST(CoverSolver, PointSharedByTwoTilesCountsOnce) {
  struct Case {
    const char* name;
    std::vector<std::vector<int>> cliques;
    std::vector<std::vector<int>> groups;
    std::vector<std::int64_t> weights;
    std::int64_t optimum;
  };
  // The tile cost is 5. In the compatible pair, taking both tiles gives 10 + 1 + 1 - 10 = 2, while
  // taking one gives 10 + 1 - 5 = 6. On the path of conflicts, taking 0 alone gives 10 + 4 - 5 =
  // 9, which beats taking 0 and 2 (14 - 10 = 4) and taking 1 alone (13 - 5 = 8). Tile 2 is in no
  // group in the first three cases, so choosing it only costs.
  const Case cases[] = {
      // Tiles 0 and 1 may both be chosen; the shared point (10) once.
      {"compatible pair", {}, {{0, 1}, {0}, {1}}, {10, 1, 1}, 6},
      {"compatible pair, shared point alone", {}, {{0, 1}}, {10}, 5},
      // The same pair in conflict: one tile at most.
      {"conflicting pair", {{0, 1}}, {{0, 1}, {0}, {1}}, {10, 1, 1}, 6},
      // Three tiles, 0-1 and 1-2 in conflict, 0 and 2 compatible.
      {"path of conflicts", {{0, 1}, {1, 2}}, {{0, 1, 2}, {0, 2}, {1}}, {10, 4, 3}, 9},
  };
  for (const Case& c : cases) {
    SolverForm form;
    form.tile_candidate = {0, 1, 2};
    form.group_tiles = c.groups;
    form.group_weight = c.weights;
    form.cliques = c.cliques;
    form.tile_cost = 5;
    for (bool shortcut : {true, false}) {
      // Run with no start selection and one thread, both with and without the shortcut. In every
      // case the LP bound must already equal the integer optimum.
      const CbcAnswer a = run_cbc(form, {}, 20.0, 1, shortcut);
      ASSERT_TRUE(a.proven) << c.name;
      EXPECT_EQ(form_value(form, a.columns), c.optimum) << c.name;
      EXPECT_NEAR(a.lp_bound, static_cast<double>(c.optimum), 1e-6) << c.name;
    }
  }
}

#ifdef __linux__
// Threads 0 means the processors the caller may run on: under an affinity
// limit of one core CBC gets one thread, not one per core of the machine.
TEST(CoverSolver, DefaultThreadsFollowTheAffinity) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::mt19937 rng(7);
  const CoverModel m = build_cover_model(random_mask(rng, 120, 160, 0.1, 255),
                                         params({{24, 12}, {12, 24}}, 6, 12, 0.1, 1.0));
  const CoverSolution limited = solve_cover_model(m, build_solver_form(m), 20.0, 0);
  // The affinity is restored before the checks, so a failed expectation does not leave the rest of
  // the test program pinned to one core.
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(limited.threads, 1);
  EXPECT_EQ(limited.status, CoverStatus::Optimal);
  // An explicit thread count is used as given, whatever the affinity.
  const CoverSolution given = solve_cover_model(m, build_solver_form(m), 20.0, 3);
  EXPECT_EQ(given.threads, 3);
}
#endif

TEST(CoverSolver, GreedyStartNeverBreaksAConflict) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    const cv::Mat mask = random_mask(rng, 300, 400, 0.05, 255);
    const CoverModel m = build_cover_model(mask, params({{80, 40}, {40, 80}}, 20, 20, 0.1, round % 2 ? 1.0 : 0.0));
    const SolverForm f = build_solver_form(m);
    std::vector<int> selection;
    // greedy_selection returns form columns. They are mapped back to model indices and sorted, in
    // the shape solve_cover_model returns selections.
    for (int c : greedy_selection(f)) selection.push_back(f.tile_candidate[static_cast<std::size_t>(c)]);
    std::sort(selection.begin(), selection.end());
    EXPECT_TRUE(selection_value(m, selection).has_value()) << "round " << round;
  }
}

TEST(CoverSolver, SelectionValueRejectsBrokenSelections) {
  // The mask is 100 x 100, all 1. Tiles of 50 x 50 on a 25 grid give positions 0, 25 and 50 each
  // way, numbered row-major, so index = 3 * row + column position. The previous rectangle covers
  // candidate 0 completely.
  cv::Mat mask(100, 100, CV_8UC1, cv::Scalar(1));
  CoverParams p = params({{50, 50}}, 25, 25, 0.1, 1.0);
  p.previous_rects = std::vector<CoverRect>{R(0, 0, 50, 50)};
  const CoverModel m = build_cover_model(mask, p);
  ASSERT_EQ(m.candidate_rects.size(), 9u);  // 3 x 3 positions
  struct Case {
    const char* name;
    std::vector<int> selection;
    bool valid;
  };
  // Candidates 4 at (25, 25) and 5 at (25, 50) overlap by 50 x 25 = 1250, more than 0.1 * 2500.
  // Candidates 2 at (0, 50) and 8 at (50, 50) only share the row edge at 50.
  const Case kCases[] = {
      {"empty", {}, true},
      {"excluded tile at the origin", {0}, false},
      {"overlapping neighbours", {4, 5}, false},
      {"edge-sharing tiles", {2, 8}, true},
      {"index twice", {8, 8}, false},
      {"index out of range", {9}, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(selection_value(m, c.selection).has_value(), c.valid) << c.name;
  }
  // Each of tiles 2 and 8 holds 2500 pixels of value 1, and their points are disjoint.
  EXPECT_EQ(selection_value(m, {2, 8}), 2 * 2500 - 2 * m.tile_cost);
}

}  // namespace
}  // namespace kx71
