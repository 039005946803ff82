// The solver form: the cover model as handed to the MIP solver, smaller and
// tighter, and its split into independent parts. Part of the rectangle
// cover; cover_solver.h is its chief header.
//
// No state, no output; every function may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "rectangle_cover/cover_model.h"

namespace kx71 {

// The problem as handed to the MIP solver. It has the optimal value of the
// model, and every selection optimal here is optimal in the model (each step
// removes only tiles some optimal selection can do without; see
// solver_form.cpp for the argument per step).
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

// The form of a model: the candidates no optimal selection needs are left
// out (kept_candidates), points with the same tiles merged, and the conflict
// pairs of the kept tiles covered by clique rows (clique_cover).
SolverForm build_solver_form(const CoverModel& model);

// The steps of build_solver_form, for tests.

// Which candidates the form keeps (1) or leaves out (0): excluded ones, with
// P > 0 those that contain no point, and with P >= 0 dominated ones.
std::vector<char> kept_candidates(const CoverModel& model);

// Clique rows over tiles 0 .. adjacency.size()-1 that cover every edge of
// the conflict graph; `adjacency` lists each tile's rivals, ascending and
// without repeats. Each clique is maximal and ascending.
std::vector<std::vector<int>> clique_cover(const std::vector<std::vector<int>>& adjacency);

// Splits the form into independent parts: tiles joined by no merged point and
// no clique row, directly or through other tiles, fall in different parts.
// The value of a selection is then the sum of its parts' values and every
// combination of valid part selections is valid, so the optimum is the sum
// of the parts' optima. Each part lists its tiles in the order of the form;
// parts are ordered by their first tile.
std::vector<SolverForm> split_solver_form(const SolverForm& form);

// Value of a selection of solver tile columns under the form.
std::int64_t form_value(const SolverForm& form, const std::vector<int>& selection);

}  // namespace kx71
