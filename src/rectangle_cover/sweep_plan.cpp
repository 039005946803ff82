#include "rectangle_cover/sweep_plan.h"

#include <algorithm>
#include <numeric>

#include "rectangle_cover/index.h"

namespace kx71 {
namespace {

std::size_t word_count(std::size_t bits) { return (bits + 63) / 64; }

void number_the_steps(const std::vector<int>& order, SweepPlan& plan) {
  const std::size_t tile_count = order.size();
  plan.tile_count = as_int(tile_count);
  plan.tile_at_step = order;
  plan.step_of_tile.assign(tile_count, 0);
  for (std::size_t step = 0; step < tile_count; ++step) plan.step_of_tile[ix(order[step])] = as_int(step);
  plan.groups_of.assign(tile_count, {});
  plan.cliques_of.assign(tile_count, {});
  plan.groups_closing_at.assign(tile_count, {});
  plan.cliques_closing_at.assign(tile_count, {});
}

// The groups' loss terms and their share of the dual bound; each group's
// price goes into the reduced profit of its tiles.
void price_the_groups(const SolverForm& form, const std::vector<double>& group_price, SweepPlan& plan,
                      std::vector<double>& tile_reduced_profit) {
  const std::size_t group_count = form.group_tiles.size();
  plan.group_member_steps.assign(group_count, {});
  plan.first_cover_loss.resize(group_count);
  plan.extra_cover_loss.resize(group_count);
  plan.group_miss_loss.resize(group_count);
  for (std::size_t group = 0; group < group_count; ++group) {
    const double price = std::max(0.0, group_price[group]);
    const double reduced_profit = static_cast<double>(form.group_weight[group]) - price;
    plan.first_cover_loss[group] = std::max(0.0, -reduced_profit);
    plan.extra_cover_loss[group] = price;
    plan.group_miss_loss[group] = std::max(0.0, reduced_profit);
    plan.dual_bound += std::max(0.0, reduced_profit);
    int last_step = -1;
    for (int tile : form.group_tiles[group]) {
      tile_reduced_profit[ix(tile)] += price;
      plan.groups_of[ix(tile)].push_back(as_int(group));
      plan.group_member_steps[group].push_back(plan.step_of_tile[ix(tile)]);
      last_step = std::max(last_step, plan.step_of_tile[ix(tile)]);
    }
    if (last_step >= 0) plan.groups_closing_at[ix(last_step)].push_back(as_int(group));
  }
}

// The cliques' loss terms and their share of the dual bound; each clique's
// price comes off the reduced profit of its tiles.
void price_the_cliques(const SolverForm& form, const std::vector<double>& clique_price, SweepPlan& plan,
                       std::vector<double>& tile_reduced_profit) {
  const std::size_t clique_count = form.cliques.size();
  plan.clique_member_steps.assign(clique_count, {});
  plan.clique_miss_loss.resize(clique_count);
  for (std::size_t clique = 0; clique < clique_count; ++clique) {
    const double price = std::max(0.0, clique_price[clique]);
    plan.clique_miss_loss[clique] = price;
    plan.dual_bound += price;
    int last_step = -1;
    for (int tile : form.cliques[clique]) {
      tile_reduced_profit[ix(tile)] -= price;
      plan.cliques_of[ix(tile)].push_back(as_int(clique));
      plan.clique_member_steps[clique].push_back(plan.step_of_tile[ix(tile)]);
      last_step = std::max(last_step, plan.step_of_tile[ix(tile)]);
    }
    if (last_step >= 0) plan.cliques_closing_at[ix(last_step)].push_back(as_int(clique));
  }
}

// The tiles' loss terms and their share of the dual bound, once every
// price is in.
void price_the_tiles(const std::vector<double>& tile_reduced_profit, SweepPlan& plan) {
  const std::size_t tile_count = tile_reduced_profit.size();
  plan.take_loss.resize(tile_count);
  plan.leave_loss.resize(tile_count);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    plan.take_loss[tile] = std::max(0.0, -tile_reduced_profit[tile]);
    plan.leave_loss[tile] = std::max(0.0, tile_reduced_profit[tile]);
    plan.dual_bound += std::max(0.0, tile_reduced_profit[tile]);
  }
}

// Rivals: tiles sharing a clique row, each once (a mark per tile).
void find_the_rivals(const SolverForm& form, SweepPlan& plan) {
  const std::size_t tile_count = ix(plan.tile_count);
  plan.rivals.assign(tile_count, {});
  std::vector<int> marked_for(tile_count, -1);
  for (std::size_t tile = 0; tile < tile_count; ++tile) {
    marked_for[tile] = as_int(tile);
    for (int clique : plan.cliques_of[tile]) {
      for (int rival : form.cliques[ix(clique)]) {
        if (marked_for[ix(rival)] != as_int(tile)) {
          marked_for[ix(rival)] = as_int(tile);
          plan.rivals[tile].push_back(rival);
        }
      }
    }
  }
}

// Per group or clique row: its members' steps as key bits.
std::vector<StepMask> member_masks(const std::vector<std::vector<int>>& member_steps) {
  std::vector<StepMask> masks(member_steps.size());
  for (std::size_t row = 0; row < member_steps.size(); ++row) {
    std::vector<int> sorted_steps = member_steps[row];
    std::sort(sorted_steps.begin(), sorted_steps.end());
    StepMask& mask = masks[row];
    for (int step : sorted_steps) {
      const auto word = static_cast<std::uint32_t>(ix(step) / 64);
      if (mask.empty() || mask.back().first != word) mask.emplace_back(word, 0);
      mask.back().second |= std::uint64_t{1} << (ix(step) % 64);
    }
  }
  return masks;
}

// What taking a step's tile blocks: its rivals decided later, and what each
// of them could still have covered or held.
void list_the_later_rivals(SweepPlan& plan) {
  const std::size_t tile_count = ix(plan.tile_count);
  plan.later_rival_steps.assign(tile_count, {});
  plan.rival_groups.assign(tile_count, {});
  plan.rival_cliques.assign(tile_count, {});
  plan.rival_group_end.assign(tile_count, {});
  plan.rival_clique_end.assign(tile_count, {});
  // Per group and clique: the last step so far whose tile is in it, so
  // equal to `step` for those of the step's tile.
  std::vector<int> group_last_seen_at(plan.group_member_steps.size(), -1);
  std::vector<int> clique_last_seen_at(plan.clique_member_steps.size(), -1);
  for (std::size_t step = 0; step < tile_count; ++step) {
    const int tile = plan.tile_at_step[step];
    for (int group : plan.groups_of[ix(tile)]) group_last_seen_at[ix(group)] = as_int(step);
    for (int clique : plan.cliques_of[ix(tile)]) clique_last_seen_at[ix(clique)] = as_int(step);
    for (int rival : plan.rivals[ix(tile)]) {
      if (plan.step_of_tile[ix(rival)] <= as_int(step)) continue;
      plan.later_rival_steps[step].push_back(plan.step_of_tile[ix(rival)]);
      for (int group : plan.groups_of[ix(rival)]) {
        if (group_last_seen_at[ix(group)] != as_int(step)) plan.rival_groups[step].push_back(group);
      }
      for (int clique : plan.cliques_of[ix(rival)]) {
        if (clique_last_seen_at[ix(clique)] != as_int(step)) plan.rival_cliques[step].push_back(clique);
      }
      plan.rival_group_end[step].push_back(static_cast<std::uint32_t>(plan.rival_groups[step].size()));
      plan.rival_clique_end[step].push_back(static_cast<std::uint32_t>(plan.rival_cliques[step].size()));
    }
  }
}

// Tile bits live after step i: the steps after i up to the farthest rival of
// a tile decided so far.
void live_tile_words(SweepPlan& plan) {
  int farthest_rival = -1;
  for (std::size_t step = 0; step < ix(plan.tile_count); ++step) {
    for (int rival : plan.rivals[ix(plan.tile_at_step[step])]) {
      farthest_rival = std::max(farthest_rival, plan.step_of_tile[ix(rival)]);
    }
    if (farthest_rival > as_int(step)) {
      for (std::size_t word = (step + 1) / 64; word <= ix(farthest_rival) / 64; ++word)
        plan.live_words[step].push_back(static_cast<std::uint32_t>(word));
    }
  }
}

// Group or clique bits from `first_word` on: numbered by first step, so the
// ones open after step i (first step at or before i, last step after it) are
// a run of ranks, from the least one not yet closed to the last one opened.
void number_by_first_step(const std::vector<std::vector<int>>& member_steps, std::size_t first_word,
                          std::vector<int>& bit_of_row, SweepPlan& plan) {
  const std::size_t row_count = member_steps.size();
  std::vector<int> first_step(row_count), last_step(row_count), row_by_rank(row_count);
  for (std::size_t row = 0; row < row_count; ++row) {
    const std::vector<int>& steps = member_steps[row];
    first_step[row] = steps.empty() ? plan.tile_count : *std::min_element(steps.begin(), steps.end());
    last_step[row] = steps.empty() ? -1 : *std::max_element(steps.begin(), steps.end());
  }
  std::iota(row_by_rank.begin(), row_by_rank.end(), 0);
  std::stable_sort(row_by_rank.begin(), row_by_rank.end(),
                   [&](int row_a, int row_b) { return first_step[ix(row_a)] < first_step[ix(row_b)]; });
  bit_of_row.assign(row_count, 0);
  for (std::size_t rank = 0; rank < row_count; ++rank)
    bit_of_row[ix(row_by_rank[rank])] = as_int(64 * first_word + rank);
  std::size_t open_from = 0, open_to = 0;  // open ranks: [open_from, open_to)
  for (std::size_t step = 0; step < ix(plan.tile_count); ++step) {
    while (open_to < row_count && first_step[ix(row_by_rank[open_to])] <= as_int(step)) ++open_to;
    while (open_from < open_to && last_step[ix(row_by_rank[open_from])] <= as_int(step)) ++open_from;
    if (open_from < open_to) {
      for (std::size_t word = open_from / 64; word <= (open_to - 1) / 64; ++word) {
        plan.live_words[step].push_back(static_cast<std::uint32_t>(first_word + word));
      }
    }
  }
}

// The key: tile bits, then group bits, then clique bits, each part in whole
// words; and per step the words that can be non-zero after it.
void lay_out_the_keys(SweepPlan& plan) {
  const std::size_t tile_words = word_count(ix(plan.tile_count));
  const std::size_t group_words = word_count(plan.group_member_steps.size());
  plan.key_words = tile_words + group_words + word_count(plan.clique_member_steps.size());
  plan.live_words.assign(ix(plan.tile_count), {});
  live_tile_words(plan);
  number_by_first_step(plan.group_member_steps, tile_words, plan.group_bit, plan);
  number_by_first_step(plan.clique_member_steps, tile_words + group_words, plan.clique_bit, plan);
}

}  // namespace

SweepPlan make_sweep_plan(const SolverForm& form, const std::vector<int>& order,
                          const std::vector<double>& group_price,
                          const std::vector<double>& clique_price) {
  SweepPlan plan;
  number_the_steps(order, plan);
  // The dual bound is summed groups first, then cliques, then tiles: that
  // order fixes its rounding.
  std::vector<double> tile_reduced_profit(order.size(), -static_cast<double>(form.tile_cost));
  price_the_groups(form, group_price, plan, tile_reduced_profit);
  price_the_cliques(form, clique_price, plan, tile_reduced_profit);
  price_the_tiles(tile_reduced_profit, plan);
  find_the_rivals(form, plan);
  plan.group_member_masks = member_masks(plan.group_member_steps);
  plan.clique_member_masks = member_masks(plan.clique_member_steps);
  list_the_later_rivals(plan);
  lay_out_the_keys(plan);
  return plan;
}

}  // namespace kx71
