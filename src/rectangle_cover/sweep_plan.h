// The exact sweep's preparation: what every decision of the sweep costs
// under the LP's prices, and how a partial selection's key is laid out. A
// step of the exact sweep (exact_sweep.h explains the proof); exact_sweep.cpp
// is its one user, and builds it once per call.
//
// Under group prices and clique prices (negative ones read as 0) every tile
// and group has a reduced profit:
//
//   tile_reduced_profit  = -tile_cost + the prices of its groups
//                                     - the prices of its cliques
//   group_reduced_profit = group_weight - group_price
//
// and the dual bound is
//
//   dual_bound = sum of clique prices + sum over tiles of max(0, tile_reduced_profit)
//                                     + sum over groups of max(0, group_reduced_profit).
//
// A selection (taken tiles, the groups they cover) is worth the dual bound
// less its loss, a sum of one term per tile, group and clique:
//
//   tile taken:                 take_loss        = max(0, -tile_reduced_profit)
//   tile left:                  leave_loss       = max(0, tile_reduced_profit)
//   group, its first covering:  first_cover_loss = max(0, -group_reduced_profit)
//   group, each further one:    extra_cover_loss = group_price
//   group uncovered:            group_miss_loss  = max(0, group_reduced_profit)
//   clique with no tile taken:  clique_miss_loss = clique_price
//
// Every term is >= 0, so a partial sum is a lower bound on the loss of
// every completion. A term is charged when it is settled: a tile when it is
// taken, left, or blocked by a taken rival; a group's first and further
// coverings when they happen, its miss when it is uncovered and no
// undecided tile of it is free; a clique's miss likewise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rectangle_cover/solver_form.h"

namespace kx71 {

// A set of steps as bits of a key: (word, bits in that word) pairs, by
// ascending word.
using StepMask = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

// What the steps need, prepared once. Step i decides tile column
// tile_at_step[i]; a tile's position is its step. Tiles, groups and cliques
// are the form's column, group-row and clique-row numbers.
struct SweepPlan {
  int tile_count = 0;
  std::vector<int> tile_at_step;
  std::vector<int> step_of_tile;

  // The loss terms above, each as the sweep charges it.
  std::vector<double> take_loss, leave_loss;                                // per tile
  std::vector<double> first_cover_loss, extra_cover_loss, group_miss_loss;  // per group
  std::vector<double> clique_miss_loss;                                     // per clique
  double dual_bound = 0.0;

  // Who is in what.
  std::vector<std::vector<int>> rivals;      // per tile: the other tiles it shares a clique with
  std::vector<std::vector<int>> groups_of;   // per tile
  std::vector<std::vector<int>> cliques_of;  // per tile
  std::vector<std::vector<int>> group_member_steps, clique_member_steps;
  // The members' steps as key bits, for asking whether one is still free.
  std::vector<StepMask> group_member_masks, clique_member_masks;
  // Per step: the groups and cliques whose last member it decides.
  std::vector<std::vector<int>> groups_closing_at, cliques_closing_at;

  // Per step: the steps of the tile's rivals decided later, and for each of
  // them (in that order) the rival's groups and cliques that the step's tile
  // is not in (those it is in are covered or hold a tile once it is taken),
  // as one list per step with each rival's end offset.
  std::vector<std::vector<int>> later_rival_steps;
  std::vector<std::vector<int>> rival_groups, rival_cliques;
  std::vector<std::vector<std::uint32_t>> rival_group_end, rival_clique_end;

  // A partial selection's key: bit p (p < tile_count) marks an undecided
  // tile at step p blocked by a taken rival; bit group_bit[k] an open group
  // already covered; bit clique_bit[c] an open clique holding a taken tile.
  // Groups and cliques are numbered by their first step, so after each step
  // the bits that can be set lie in a few short runs of words: live_words[i]
  // lists them, and a layer stores only those words of each key.
  std::size_t key_words = 0;
  std::vector<int> group_bit, clique_bit;
  std::vector<std::vector<std::uint32_t>> live_words;
};

// The plan of `form` swept in `order` (a permutation of its tile columns)
// under the given prices (one per group and clique row; negative ones count
// as 0). The sizes are the caller's to check.
SweepPlan make_sweep_plan(const SolverForm& form, const std::vector<int>& order,
                          const std::vector<double>& group_price,
                          const std::vector<double>& clique_price);

}  // namespace kx71
