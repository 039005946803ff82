// The CBC solve of one solver form (one independent part). Part of the
// rectangle cover; cover_solver.h is its chief header and solve_cover_model
// its caller.
//
// May be called from any thread: CBC keeps process-wide state, so the
// searches of all threads run one at a time (an internal mutex); the LP
// relaxations run in parallel. Prints nothing.
#pragma once

#include <cstddef>
#include <vector>

#include "rectangle_cover/solver_form.h"

namespace kx71 {

// What one CBC run on the form gave: its best selection of tile columns if it
// has one, whether that is proven optimal, its bound, and the start it got.
struct CbcAnswer {
  bool has_solution = false;
  bool proven = false;
  std::vector<int> columns;
  double bound = 0.0;      // in the maximisation sense
  std::vector<int> start;  // the MIP start handed to CBC
  double lp_bound = 0.0;
  double root_bound = 0.0;
  int nodes = 0;
  int lp_iterations = 0;
  bool ran_cbc = false;  // false when the LP bound settled the part
  double lp_seconds = 0.0;
  double cbc_seconds = 0.0;
  bool swept = false;             // the exact sweep ran (exact_sweep.h)
  std::size_t sweep_states = 0;   // its partial selections
  double sweep_bound = 0.0;       // the bound its prices give (the LP bound, up to rounding)
  double sweep_seconds = 0.0;
};

// Solves the form's LP relaxation, rounds it to a start (kept when better
// than `start`) and, unless `lp_shortcut` settles the form (a start within
// one unit of the LP bound is optimal: values are integers), runs CBC's
// search from the better start on `threads` threads (at least 1) within
// `time_limit` seconds counted from the call. With `sweep_order` (a
// permutation of the tile columns), the exact sweep gets the part first,
// priced by the LP's duals; CBC only runs when it gives up, from the
// sweep's better start if it found one.
CbcAnswer run_cbc(const SolverForm& form, const std::vector<int>& start, double time_limit,
                  int threads, bool lp_shortcut, const std::vector<int>* sweep_order = nullptr);

}  // namespace kx71
