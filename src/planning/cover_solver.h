// Rectangle cover: chooses tiles of a few fixed sizes, placed on a regular
// grid, that cover as much defect weight of a mask as possible while paying a
// fixed cost per tile and never overlapping each other (or earlier tiles) by
// more than a given fraction of the smaller area.
//
// The work is split in three steps so that each can be checked on its own:
//
//   build_cover_model()  mask -> CoverModel: sample points and weights,
//                        candidates, coverage, conflict pairs, exclusions and
//                        the tile cost P, exactly as the model is defined.
//   build_solver_form()  CoverModel -> SolverForm: the same optimisation
//                        problem in a smaller, tighter form for the MIP solver
//                        (see the comments on SolverForm for why every
//                        reduction keeps the optimum).
//   solve_cover_model()  runs COIN-OR CBC on the solver form and maps the
//                        answer back to candidate indices of the model.
//
// solve_cover() chains the three and returns the chosen candidates; it is what
// VisionProcessor::solve_with_or_tools forwards to.
//
// Nothing here keeps state between calls or prints anything. All functions may
// be called from any thread; CBC itself keeps process-wide state, so the MIP
// solves of all threads run one at a time (an internal mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "planning/cover_rect.h"

namespace kx71 {

// Overlap of two records in pixels, 0 when they do not overlap. Only x, y, w
// and h are read. Rectangles that merely share an edge do not overlap.
std::int64_t rect_intersection_area(const CoverRect& a, const CoverRect& b);

// Parameters of one cover pass.
struct CoverParams {
  std::vector<TileSize> tile_sizes;  // tried in this order at every position
  int point_resolution = 130;        // side of the square sampling blocks
  int scan_step = 130;               // step of the grid of candidate positions
  double overlap_ratio = 0.1;        // overlap limit, fraction of the smaller area
  double penalty_factor = 3.5;       // tile cost = this x mean point weight
  double solver_time_limit = 30.0;   // wall-clock seconds for the MIP search
  std::optional<std::vector<CoverRect>> previous_rects;  // tiles placed earlier
  int threads = 0;  // MIP solver threads; 0 = the machine's logical processors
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

// The problem as handed to the MIP solver. It has the optimal value of the
// model, and every selection optimal here is optimal in the model (each step
// removes only tiles some optimal selection can do without; see
// cover_solver.cpp for the argument per step).
struct SolverForm {
  // Model candidate index of each solver tile column.
  std::vector<int> tile_candidate;
  // Merged points: one per distinct non-empty coverage list (over solver
  // tile columns, ascending) with the summed weight of its points.
  std::vector<std::vector<int>> group_tiles;
  std::vector<std::int64_t> group_weight;
  // Clique rows: sets of solver tile columns that pairwise conflict; every
  // conflict pair of kept candidates lies in at least one of them.
  std::vector<std::vector<int>> cliques;
  std::int64_t tile_cost = 0;
  // Number of constraint rows (one per group plus one per clique).
  std::size_t row_count() const { return group_tiles.size() + cliques.size(); }
};

SolverForm build_solver_form(const CoverModel& model);

// Splits the form into independent parts: tiles joined by no merged point and
// no clique row, directly or through other tiles, fall in different parts.
// The value of a selection is then the sum of its parts' values and every
// combination of valid part selections is valid, so the optimum is the sum
// of the parts' optima. Each part lists its tiles in the order of the form;
// parts are ordered by their first tile.
std::vector<SolverForm> split_solver_form(const SolverForm& form);

// A conflict-free selection (solver tile columns) of the form, used as the
// MIP start: tiles taken by best marginal gain while it is positive (or, with
// `priority`, one value per tile column, in decreasing priority when free and
// paying), improved by swaps (take a tile, drop the tiles it conflicts with)
// while they raise the value, then tiles whose unique contribution is <= P
// dropped.
std::vector<int> greedy_selection(const SolverForm& form,
                                  const std::vector<double>* priority = nullptr);

// Value of a selection of solver tile columns under the form.
std::int64_t form_value(const SolverForm& form, const std::vector<int>& selection);

enum class CoverStatus { Optimal, Feasible, NoSolution };
const char* to_string(CoverStatus status);

struct CoverSolution {
  CoverStatus status = CoverStatus::NoSolution;
  std::vector<int> selection;  // model candidate indices, ascending
  std::int64_t objective = 0;  // selection_value of the selection
  double best_bound = 0.0;     // proven upper bound on the optimum
  // Where the search went, for benchmarks; sums over the parts.
  std::int64_t start_objective = 0;  // value of the starts (greedy or LP-rounded)
  double lp_bound = 0.0;             // LP relaxation of the solver form
  double root_bound = 0.0;           // bound after CBC's root node (the LP bound where CBC did not run)
  int nodes = 0;                     // branch-and-bound nodes CBC explored
  int lp_iterations = 0;             // simplex iterations CBC spent
  int parts = 0;                     // independent parts solved
  int largest_part = 0;              // tiles in the largest part
  int cbc_parts = 0;                 // parts the LP bound did not settle
  double lp_seconds = 0.0;           // LP relaxations and the starts from them
  double cbc_seconds = 0.0;          // CBC's set-up and search
};

// How solve_cover_model goes about it. Both shortcuts keep the optimum; they
// can be turned off to compare against the plain way (tests, benchmarks).
struct SolveOptions {
  bool split = true;        // solve independent parts apart (split_solver_form)
  bool lp_shortcut = true;  // take a start within one unit of the LP bound as optimal
};

// Solves the form (candidate indices refer to `model`) for at most
// time_limit_seconds of wall-clock time, all parts together. Each
// independent part gets its LP relaxation and a start rounded from it; a
// start within one unit of the LP bound is the part's optimum (values are
// integers), and only the other parts go to CBC, on `threads` threads (0 =
// the machine's logical processors), one after the other, smallest first,
// each with the time left. Optimal: proven optimum; Feasible: some part
// stopped by the time limit with a selection (at worst its start, which is
// always valid); NoSolution: the model has no candidate. Throws
// std::runtime_error when the answer violates the model, which would be a
// defect of this code.
CoverSolution solve_cover_model(const CoverModel& model, const SolverForm& form,
                                double time_limit_seconds, int threads,
                                const SolveOptions& options = {});

// Timings and sizes of one pass, for benchmarks.
struct CoverRun {
  CoverModel model;
  std::size_t solver_rows = 0;
  CoverSolution solution;
  double build_seconds = 0.0;  // model and solver form
  double solve_seconds = 0.0;
};

// One whole pass, with its figures.
CoverRun run_cover(const cv::Mat& mask, const CoverParams& params);

// One whole pass: the chosen candidates (all six fields), ascending by index;
// empty when there is nothing to cover, no candidate or no solution.
std::vector<CoverRect> solve_cover(const cv::Mat& mask, const CoverParams& params);

}  // namespace kx71
