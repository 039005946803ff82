// The exact sweep: an exact solve of one part of the solver form by dynamic
// programming over its tiles, taken one at a time in a fixed order. Part of
// the rectangle cover; cover_solver.h is its chief header and run_cbc its
// caller (after the LP relaxation, before CBC's search).
//
// How it proves. Any prices >= 0 of the group rows (group_price) and the
// clique rows (clique_price) give a dual bound on the form's optimum, and
// every valid selection is worth that bound less its loss: a sum of
// non-negative terms, one per tile, group and clique, each known as soon as
// the sweep has decided enough of it (a tile when it is taken or left, a
// group or clique when no undecided tile can still change it). A selection
// worth more than the incumbent has a loss below dual_bound - incumbent
// value, its budget, so every partial selection whose loss is already over
// the budget is dropped. Partial selections with the same effect on the
// tiles still to decide (which of them are blocked, which open groups are
// covered, which open cliques hold a tile: their key) have the same
// completions, so only the one with the least loss is kept. The sweep is
// exact for any tiles, points and order; the order and the prices only
// decide how many partial selections it has to keep. Taking tiles by left
// edge, then top edge keeps few of them on the cover's grids.
//
// Before the proof, a beam sweep (the same steps, keeping only the partial
// selections of least loss) looks for a better incumbent; its selection is
// returned when the proof is given up, as a start for the MIP search. The
// proof runs with a quarter, a half, then all of the budget (dual_bound -
// incumbent value - 1, the values being integers): a complete selection
// left within a smaller budget is already the optimum (every better one has
// a smaller loss), and small budgets keep far fewer partial selections when
// the incumbent is some way below the optimum.
//
// A wide step is shared by `threads` threads: the partial selections are
// expanded in chunks, each sorting what it makes into buckets by key, and
// each bucket is then merged from the chunks in their order, keeping the
// least loss per key; a thread takes whichever chunk or bucket is next, so
// one that the system has put aside holds up nobody. The buckets, their
// order and so the answer are the same for any number of threads.
//
// The losses the prices give each decision (and the dual bound they add up
// to), and the key that tells two partial selections' effects apart, are
// prepared in sweep_plan.h.
//
// No state between calls, no output; may be called from any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "rectangle_cover/cover_model.h"
#include "rectangle_cover/solver_form.h"

namespace kx71 {

struct SweepLimits {
  std::size_t max_states = 60000;           // partial selections kept after one step; more: give up
  std::size_t beam_width = 64;              // partial selections the beam sweep keeps per step
  double time_limit = 10.0;                 // wall-clock seconds for the whole sweep; more: give up
  std::size_t max_total_states = 20000000;  // over all steps of one run (4 bytes each kept); more: give up
  int threads = 1;                          // threads that share the wide steps of a proving round
  std::size_t shared_from = 128;            // partial selections before a step from which it is shared
};

struct SweepResult {
  bool proven = false;       // `columns` is an optimum of the form
  std::vector<int> columns;  // best selection seen: `start` or better; ascending
  double bound = 0.0;        // the dual bound of the prices
  std::size_t states = 0;    // partial selections over all steps of the proving rounds
  std::size_t widest = 0;    // most partial selections after one step of a proving round
};

// The order the sweep takes the tile columns of `part` in: by left edge, then
// top edge of the model's candidate (ties keep the form's order).
std::vector<int> sweep_order(const CoverModel& model, const SolverForm& part);

// Solves `form` exactly unless a limit stops it. `order` is a permutation of
// the tile columns; `group_price` and `clique_price` hold one price per group
// and clique row (negative ones count as 0; any prices are valid, the LP
// relaxation's duals prune best); `start` is a valid selection. With
// proven = false the caller has to prove by other means. Throws
// std::invalid_argument when the sizes do not match the form.
SweepResult exact_sweep(const SolverForm& form, const std::vector<int>& order,
                        const std::vector<double>& group_price, const std::vector<double>& clique_price,
                        const std::vector<int>& start, const SweepLimits& limits = {});

}  // namespace kx71
