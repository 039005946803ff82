// Rectangle cover: chooses tiles of a few fixed sizes, placed on a regular
// grid, that cover as much defect weight of a mask as possible while paying a
// fixed cost per tile and never overlapping each other (or earlier tiles) by
// more than a given fraction of the smaller area.
//
// This is the chief header of the cover; the steps have headers of their own
// so that each can be checked on its own (all but cbc_solve.h, which only
// solve_cover_model uses, are included here):
//
//   cover_model.h   build_cover_model(): mask -> CoverModel: sample points and
//                   weights, candidates, coverage, conflict pairs, exclusions
//                   and the tile cost P, exactly as the model is defined.
//   solver_form.h   build_solver_form(): CoverModel -> SolverForm: the same
//                   optimisation problem in a smaller, tighter form for the
//                   MIP solver (dominance, merged points, clique rows), and
//                   its split into independent parts.
//   greedy_start.h  greedy_selection(): a valid start for the MIP solver.
//   cbc_solve.h     run_cbc(): one part through COIN-OR CBC (LP relaxation,
//                   LP-rounded start, MIP start, search, answer).
//   exact_sweep.h   exact_sweep(): one part solved exactly by dynamic
//                   programming over its tiles, priced by the LP's duals;
//                   run_cbc tries it before CBC's search.
//
// solve_cover_model() solves a form part by part and maps the answer back to
// candidate indices of the model; solve_cover() chains the steps and returns
// the chosen candidates; it is what VisionProcessor::solve_with_or_tools
// forwards to.
//
// Nothing here keeps state between calls or prints anything. All functions may
// be called from any thread; CBC itself keeps process-wide state, so the MIP
// solves of all threads run one at a time (an internal mutex).
#pragma once

#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "rectangle_cover/cover_model.h"
#include "rectangle_cover/cover_rect.h"
#include "rectangle_cover/greedy_start.h"
#include "rectangle_cover/solver_form.h"

namespace kx71 {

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
  int threads = 0;                   // threads CBC was given
  double lp_seconds = 0.0;           // LP relaxations and the starts from them
  double cbc_seconds = 0.0;          // CBC's set-up and search
  int swept_parts = 0;               // parts the exact sweep proved
  std::size_t sweep_states = 0;      // partial selections the sweep kept
  double sweep_bound = 0.0;          // sum of the bounds the sweep's prices gave
  double sweep_seconds = 0.0;        // the exact sweep, proved or not
};

// How solve_cover_model goes about it. Both shortcuts keep the optimum; they
// can be turned off to compare against the plain way (tests, benchmarks).
struct SolveOptions {
  bool split = true;        // solve independent parts apart (split_solver_form)
  bool lp_shortcut = true;  // take a start within one unit of the LP bound as optimal
  bool sweep = true;        // try the exact sweep (exact_sweep.h) before CBC's search
};

// Solves the form (candidate indices refer to `model`) for at most
// time_limit_seconds of wall-clock time, all parts together. Each
// independent part gets its LP relaxation and a start rounded from it; a
// start within one unit of the LP bound is the part's optimum (values are
// integers); the other parts go to the exact sweep and, where it gives up,
// to CBC, on `threads` threads (0 = the logical processors this process may
// run on, its affinity counted), one after the other, smallest first,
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

// The chosen candidates of a run (all six fields), ascending by index.
std::vector<CoverRect> chosen_rects(const CoverRun& run);

// One whole pass: the chosen candidates (all six fields), ascending by index;
// empty when there is nothing to cover, no candidate or no solution.
std::vector<CoverRect> solve_cover(const cv::Mat& mask, const CoverParams& params);

}  // namespace kx71
