// The greedy start: a valid selection of the solver form, handed to the MIP
// solver as its first incumbent. Part of the rectangle cover;
// cover_solver.h is its chief header.
//
// No state, no output; may be called from any thread.
#pragma once

#include <vector>

#include "rectangle_cover/solver_form.h"

namespace kx71 {

// A conflict-free selection (solver tile columns) of the form, used as the
// MIP start: tiles taken by best marginal gain while it is positive (or, with
// `priority`, one value per tile column, in decreasing priority when free and
// paying), improved by swaps (take a tile, drop the tiles it conflicts with)
// while they raise the value, then tiles whose unique contribution is <= P
// dropped. Ascending.
std::vector<int> greedy_selection(const SolverForm& form,
                                  const std::vector<double>* priority = nullptr);

}  // namespace kx71
