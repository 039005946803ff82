#include "rectangle_cover/exact_sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>

#include "rectangle_cover/cover_solver.h"
#include "rectangle_cover/greedy_start.h"
#include "rectangle_cover/random_blobs.h"

namespace kx71 {
namespace {

// Best form_value over every selection that takes at most one tile of each
// clique, by depth-first enumeration.
std::int64_t enumerate_form(const SolverForm& f) {
  const std::size_t t = f.tile_candidate.size();
  std::vector<std::vector<int>> rivals(t);
  for (const auto& q : f.cliques)
    for (int a : q)
      for (int b : q)
        if (a != b) rivals[static_cast<std::size_t>(a)].push_back(b);
  std::vector<char> chosen(t, 0);
  std::vector<int> selection;
  std::int64_t best = form_value(f, {});
  std::function<void(std::size_t)> visit = [&](std::size_t i) {
    if (i == t) {
      best = std::max(best, form_value(f, selection));
      return;
    }
    visit(i + 1);
    for (int r : rivals[i])
      if (chosen[static_cast<std::size_t>(r)]) return;
    chosen[i] = 1;
    selection.push_back(static_cast<int>(i));
    visit(i + 1);
    selection.pop_back();
    chosen[i] = 0;
  };
  visit(0);
  return best;
}

bool breaks_a_clique(const SolverForm& f, const std::vector<int>& selection) {
  for (const auto& q : f.cliques) {
    int n = 0;
    for (int c : q) n += std::count(selection.begin(), selection.end(), c) > 0 ? 1 : 0;
    if (n > 1) return true;
  }
  return false;
}

SolverForm form_of(int tiles, std::vector<std::vector<int>> groups, std::vector<std::int64_t> weights,
                   std::vector<std::vector<int>> cliques, std::int64_t tile_cost) {
  SolverForm f;
  f.tile_candidate.resize(static_cast<std::size_t>(tiles));
  std::iota(f.tile_candidate.begin(), f.tile_candidate.end(), 0);
  f.group_tiles = std::move(groups);
  f.group_weight = std::move(weights);
  f.cliques = std::move(cliques);
  f.tile_cost = tile_cost;
  return f;
}

std::vector<double> random_prices(std::mt19937& rng, std::size_t n, double scale) {
  std::uniform_real_distribution<double> u(-0.2 * scale, scale);  // some negative: read as 0
  std::vector<double> out(n);
  for (double& v : out) v = u(rng);
  return out;
}

// Tiles shaped like the first pass's (long, in both directions) on a
// coarse grid, for masks of about 100 x 130 pixels.
CoverParams first_pass_shaped(int threads) {
  return CoverParams{.tile_sizes = {{60, 28}, {28, 60}},
                     .point_resolution = 10,
                     .scan_step = 10,
                     .overlap_ratio = 0.1,
                     .penalty_factor = 3.5,
                     .solver_time_limit = 20.0,
                     .previous_rects = std::nullopt,
                     .threads = threads};
}

struct Case {
  const char* name;
  SolverForm form;
};

// Small forms whose optimum full enumeration gives; each is swept in the
// form's order and reversed, under zero and random prices, with and without
// the beam.
TEST(ExactSweep, HandMadeFormsMatchEnumeration) {
  const Case kCases[] = {
      {"two tiles sharing a corner point", form_of(2, {{0}, {0, 1}, {1}}, {10, 3, 10}, {}, 8)},
      {"a clique of three", form_of(3, {{0}, {1}, {2}, {0, 1}}, {5, 9, 7, 4}, {{0, 1, 2}}, 3)},
      {"an odd cycle of conflicts",
       form_of(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {0}, {2}}, {6, 6, 6, 6, 6, 2, 3},
               {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}}, 5)},
      {"zero tile cost",
       form_of(4, {{0, 1}, {1, 2}, {3}, {2, 3}}, {4, 7, 1, 2}, {{0, 1}, {1, 2}, {2, 3}}, 0)},
      {"negative tile cost, a tile without points", form_of(3, {{0}, {1}}, {5, 5}, {{0, 1}, {1, 2}}, -2)},
      {"no tile pays", form_of(2, {{0}, {1}}, {3, 4}, {}, 10)},
      {"a group covered twice pays once",
       form_of(4, {{0, 1, 2, 3}, {0}, {3}}, {50, 1, 1}, {{0, 1}, {2, 3}}, 2)},
      {"no tiles", form_of(0, {}, {}, {}, 5)},
  };
  std::mt19937 rng(11);
  for (const Case& c : kCases) {
    const SolverForm& f = c.form;
    const std::int64_t best = enumerate_form(f);
    std::vector<int> order(f.tile_candidate.size());
    std::iota(order.begin(), order.end(), 0);
    for (int variant = 0; variant < 8; ++variant) {
      const std::string name = std::string(c.name) + ", variant " + std::to_string(variant);
      if (variant == 4) std::reverse(order.begin(), order.end());
      const bool zero = variant % 4 == 0;
      const std::vector<double> gp = zero ? std::vector<double>(f.group_tiles.size(), 0.0)
                                          : random_prices(rng, f.group_tiles.size(), 10.0);
      const std::vector<double> qp =
          zero ? std::vector<double>(f.cliques.size(), 0.0) : random_prices(rng, f.cliques.size(), 10.0);
      // Without the beam the proving sweep has to find the optimum itself.
      const SweepLimits limits{
          .max_states = 1000, .beam_width = variant % 2 == 0 ? 0u : 16u, .time_limit = 10.0};
      const SweepResult r = exact_sweep(f, order, gp, qp, {}, limits);
      ASSERT_TRUE(r.proven) << name;
      EXPECT_EQ(form_value(f, r.columns), best) << name;
      EXPECT_FALSE(breaks_a_clique(f, r.columns)) << name;
      EXPECT_GE(r.bound, static_cast<double>(best) - 1e-6) << name;
      EXPECT_TRUE(std::is_sorted(r.columns.begin(), r.columns.end())) << name;
    }
  }
}

// A limit stops the proof: not proven, and the answer is still a valid
// selection at least as good as the start, so CBC can go on from it.
TEST(ExactSweep, GivesUpAtItsLimitsWithAValidSelection) {
  const SolverForm f = form_of(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 0}, {0}, {2}}, {6, 6, 6, 6, 6, 2, 3},
                               {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 4}}, 5);
  const std::vector<int> order{0, 1, 2, 3, 4}, start{1};
  const std::vector<double> gp(f.group_tiles.size(), 0.0), qp(f.cliques.size(), 0.0);
  const struct {
    const char* name;
    SweepLimits limits;
  } kLimits[] = {
      {"one state per step", {.max_states = 1, .beam_width = 0, .time_limit = 10.0}},
      {"no time", {.max_states = 1000, .beam_width = 4, .time_limit = 0.0}},
      {"few states in all", {.max_states = 1000, .beam_width = 0, .time_limit = 10.0, .max_total_states = 4}},
  };
  for (const auto& l : kLimits) {
    const SweepResult r = exact_sweep(f, order, gp, qp, start, l.limits);
    EXPECT_FALSE(r.proven) << l.name;
    EXPECT_FALSE(breaks_a_clique(f, r.columns)) << l.name;
    EXPECT_GE(form_value(f, r.columns), form_value(f, start)) << l.name;
  }
}

TEST(ExactSweep, RejectsPricesOrOrdersThatDoNotFitTheForm) {
  const SolverForm f = form_of(2, {{0}, {1}}, {3, 4}, {{0, 1}}, 1);
  EXPECT_THROW(exact_sweep(f, {0, 1}, {1.0}, {0.0}, {}), std::invalid_argument);
  EXPECT_THROW(exact_sweep(f, {0, 1}, {1.0, 1.0}, {}, {}), std::invalid_argument);
  EXPECT_THROW(exact_sweep(f, {0, 0}, {1.0, 1.0}, {0.0}, {}), std::invalid_argument);
  EXPECT_THROW(exact_sweep(f, {0}, {1.0, 1.0}, {0.0}, {}), std::invalid_argument);
}

// Parts of cover models of random masks (exclusions by an earlier tile on
// some rounds), each swept in a random or the sweep's order under random
// prices from the greedy start, with and without the beam: always proven,
// always the enumerated optimum.
TEST(ExactSweep, RandomPartsMatchEnumeration) {
  std::mt19937 rng(2718);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double kPenalties[] = {0.0, 0.5, 1.0, 3.5};
  int compared = 0, improved_start = 0;
  for (int round = 0; round < 600; ++round) {
    const cv::Mat mask = testing::random_blobs(rng, 36, 48, 3, 2, 10);
    CoverParams p{.tile_sizes = {{18, 9}, {9, 18}},
                  .point_resolution = 3,
                  .scan_step = 6,
                  .overlap_ratio = 0.1,
                  .penalty_factor = kPenalties[round % 4],
                  .solver_time_limit = 20.0,
                  .previous_rects = std::nullopt,
                  .threads = 1};
    if (round % 3 == 0)
      p.previous_rects = std::vector<CoverRect>{
          {.x = 12, .y = 18, .w = 9, .h = 9, .area = std::nullopt, .defect_area = std::nullopt}};
    const CoverModel m = build_cover_model(mask, p);
    for (const SolverForm& part : split_solver_form(build_solver_form(m))) {
      if (part.tile_candidate.size() > 22) continue;
      const std::string name =
          "round " + std::to_string(round) + ", " + std::to_string(part.tile_candidate.size()) + " tiles";
      std::vector<int> order(part.tile_candidate.size());
      std::iota(order.begin(), order.end(), 0);
      if (round % 2 == 0)
        std::shuffle(order.begin(), order.end(), rng);
      else
        order = sweep_order(m, part);
      const double scale = static_cast<double>(std::max<std::int64_t>(1, part.tile_cost));
      const std::vector<int> start = greedy_selection(part);
      const SweepResult r =
          exact_sweep(part, order, random_prices(rng, part.group_tiles.size(), scale),
                      random_prices(rng, part.cliques.size(), scale), start,
                      {.max_states = 100000,
                       .beam_width = round % 4 < 2 ? 0u : 64u,
                       .time_limit = 10.0,
                       // Every step shared by three threads on some rounds.
                       .threads = round % 3 == 1 ? 3 : 1,
                       .shared_from = 1});
      ASSERT_TRUE(r.proven) << name;
      const std::int64_t best = enumerate_form(part);
      EXPECT_EQ(form_value(part, r.columns), best) << name;
      EXPECT_FALSE(breaks_a_clique(part, r.columns)) << name;
      improved_start += best > form_value(part, start) ? 1 : 0;
      ++compared;
    }
  }
  RecordProperty("parts_compared", compared);
  RecordProperty("starts_improved", improved_start);
  EXPECT_GE(compared, 300);
  EXPECT_GE(improved_start, 10);  // the sweep must have had to find better than its start
}

// Steps shared by threads give what one thread gives, entry for entry:
// the same selection, proof and number of partial selections, on parts of
// dense masks large enough that the steps are wide (thousands of partial
// selections), under random prices, whether the sweep proves or gives up.
TEST(ExactSweep, SharedStepsGiveWhatOneThreadGives) {
  std::mt19937 rng(5);
  int proven = 0, gave_up = 0;
  for (int round = 0; round < 2; ++round) {
    const cv::Mat mask = testing::random_blobs(rng, 100, 130, 6, 5, 50);
    const CoverModel m = build_cover_model(mask, first_pass_shaped(1));
    for (const SolverForm& part : split_solver_form(build_solver_form(m))) {
      if (part.tile_candidate.size() < 40) continue;
      const double scale = static_cast<double>(std::max<std::int64_t>(1, part.tile_cost));
      const std::vector<double> gp = random_prices(rng, part.group_tiles.size(), scale);
      const std::vector<double> qp = random_prices(rng, part.cliques.size(), scale);
      const std::vector<int> order = sweep_order(m, part), start = greedy_selection(part);
      for (const std::size_t max_states : {std::size_t{20000}, std::size_t{1000}}) {
        auto sweep = [&](int threads, std::size_t shared_from) {
          return exact_sweep(part, order, gp, qp, start,
                             {.max_states = max_states,
                              .beam_width = 16,
                              .time_limit = 60.0,
                              .threads = threads,
                              .shared_from = shared_from});
        };
        const SweepResult one = sweep(1, 1);
        for (const auto& [threads, shared_from] : {std::pair{2, 1}, std::pair{5, 1}, std::pair{4, 64}}) {
          const std::string name = "round " + std::to_string(round) + ", " +
                                   std::to_string(part.tile_candidate.size()) + " tiles, at most " +
                                   std::to_string(max_states) + " states, " + std::to_string(threads) +
                                   " threads from " + std::to_string(shared_from);
          const SweepResult r = sweep(threads, shared_from);
          EXPECT_EQ(r.proven, one.proven) << name;
          EXPECT_EQ(r.columns, one.columns) << name;
          EXPECT_EQ(r.states, one.states) << name;
          EXPECT_EQ(r.widest, one.widest) << name;
        }
        proven += one.proven ? 1 : 0;
        gave_up += one.proven ? 0 : 1;
      }
    }
  }
  EXPECT_GE(proven, 1);
  EXPECT_GE(gave_up, 1);
}

// Through the cover solver: dense blobs under first-pass-shaped tiles, where
// the LP bound rarely settles a part. The sweep's answers equal CBC's own.
TEST(ExactSweep, CoverSolverWithTheSweepEqualsCbcAlone) {
  std::mt19937 rng(3);
  int swept = 0, priced = 0;
  for (int round = 0; round < 12; ++round) {
    const std::string name = "round " + std::to_string(round);
    const cv::Mat mask = testing::random_blobs(rng, 120, 160, 8, 5, 60);
    const CoverModel m = build_cover_model(mask, first_pass_shaped(2));
    const SolverForm f = build_solver_form(m);
    const CoverSolution with = solve_cover_model(m, f, 20.0, 2);
    const CoverSolution without =
        solve_cover_model(m, f, 20.0, 2, {.split = true, .lp_shortcut = true, .sweep = false});
    ASSERT_EQ(with.status, CoverStatus::Optimal) << name;
    ASSERT_EQ(without.status, CoverStatus::Optimal) << name;
    EXPECT_EQ(with.objective, without.objective) << name;
    EXPECT_EQ(selection_value(m, with.selection), with.objective) << name;
    swept += with.swept_parts;
    // Priced by the LP's duals the sweep starts from the LP's own bound; other
    // prices (a row taken for another) only make its proofs longer, so the
    // answers above would not show it.
    const CoverSolution one_part =
        solve_cover_model(m, f, 20.0, 2, {.split = false, .lp_shortcut = false, .sweep = true});
    if (one_part.sweep_states > 0) {
      EXPECT_NEAR(one_part.sweep_bound, one_part.lp_bound, 1e-9 * std::abs(one_part.lp_bound) + 1e-3) << name;
      ++priced;
    }
  }
  EXPECT_GE(swept, 3);
  EXPECT_GE(priced, 6);
}

}  // namespace
}  // namespace kx71
