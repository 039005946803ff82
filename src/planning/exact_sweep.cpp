#include "planning/exact_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>

#include "common/stopwatch.h"
#include "planning/index.h"

// The loss of a selection x (covered groups z) against prices y, u >= 0,
// with dx_j = -P + sum of y over j's groups - sum of u over j's cliques and
// dz_k = w_k - y_k:
//
//   D - value = sum over tiles   (taken: max(0, -dx), left: max(0, dx))
//             + sum over groups  (covered by n tiles: max(0, -dz) + y (n - 1),
//                                 uncovered: max(0, dz))
//             + sum over cliques (no tile taken: u)
//
// where D = sum of u + sum of max(0, dx) + sum of max(0, dz). Every term is
// >= 0, so a partial sum is a lower bound on the loss of every completion.
// A term is charged when it is settled: a tile when it is taken, left, or
// blocked by a taken rival; a group's first and further coverings when they
// happen, its miss when it is uncovered and no undecided tile of it is free;
// a clique's miss likewise.

namespace kx71 {
namespace {

// What the steps need, prepared once. Step i decides tile column order[i];
// a tile's position is its step.
struct SweepPlan {
  int tiles = 0;
  std::vector<int> order;
  std::vector<int> pos;  // step of each tile column
  std::vector<double> take_loss, leave_loss;  // per tile column
  std::vector<double> first_cover_loss, extra_cover_loss, group_miss_loss;  // per group
  std::vector<double> clique_miss_loss;                                     // per clique
  std::vector<std::vector<int>> rivals;      // per tile column: tile columns it conflicts with
  std::vector<std::vector<int>> groups_of;   // per tile column
  std::vector<std::vector<int>> cliques_of;  // per tile column
  std::vector<std::vector<int>> group_steps, clique_steps;  // steps of the members
  std::vector<std::vector<int>> groups_closing, cliques_closing;  // per step: last member here
  double bound = 0.0;
  // A partial selection's key: bit p (p < tiles) marks an undecided tile at
  // step p blocked by a taken rival; bit group_bit + k an open group already
  // covered; bit clique_bit + c an open clique holding a taken tile.
  std::size_t words = 0;
  int group_bit = 0;
  int clique_bit = 0;
};

std::size_t word_count(std::size_t bits) { return (bits + 63) / 64; }

SweepPlan make_plan(const SolverForm& form, const std::vector<int>& order,
                    const std::vector<double>& group_price, const std::vector<double>& clique_price) {
  const std::size_t t = form.tile_candidate.size(), g = form.group_tiles.size(), q = form.cliques.size();
  SweepPlan plan;
  plan.tiles = as_int(t);
  plan.order = order;
  plan.pos.assign(t, 0);
  for (std::size_t i = 0; i < t; ++i) plan.pos[ix(order[i])] = as_int(i);

  const double p = static_cast<double>(form.tile_cost);
  std::vector<double> dx(t, -p), dz(g);
  plan.groups_of.assign(t, {});
  plan.cliques_of.assign(t, {});
  plan.group_steps.assign(g, {});
  plan.clique_steps.assign(q, {});
  plan.groups_closing.assign(t, {});
  plan.cliques_closing.assign(t, {});
  plan.first_cover_loss.resize(g);
  plan.extra_cover_loss.resize(g);
  plan.group_miss_loss.resize(g);
  plan.clique_miss_loss.resize(q);
  double bound = 0.0;
  for (std::size_t k = 0; k < g; ++k) {
    const double y = std::max(0.0, group_price[k]);
    dz[k] = static_cast<double>(form.group_weight[k]) - y;
    plan.first_cover_loss[k] = std::max(0.0, -dz[k]);
    plan.extra_cover_loss[k] = y;
    plan.group_miss_loss[k] = std::max(0.0, dz[k]);
    bound += std::max(0.0, dz[k]);
    int last = -1;
    for (int c : form.group_tiles[k]) {
      dx[ix(c)] += y;
      plan.groups_of[ix(c)].push_back(as_int(k));
      plan.group_steps[k].push_back(plan.pos[ix(c)]);
      last = std::max(last, plan.pos[ix(c)]);
    }
    if (last >= 0) plan.groups_closing[ix(last)].push_back(as_int(k));
  }
  for (std::size_t c = 0; c < q; ++c) {
    const double u = std::max(0.0, clique_price[c]);
    plan.clique_miss_loss[c] = u;
    bound += u;
    int last = -1;
    for (int j : form.cliques[c]) {
      dx[ix(j)] -= u;
      plan.cliques_of[ix(j)].push_back(as_int(c));
      plan.clique_steps[c].push_back(plan.pos[ix(j)]);
      last = std::max(last, plan.pos[ix(j)]);
    }
    if (last >= 0) plan.cliques_closing[ix(last)].push_back(as_int(c));
  }
  plan.take_loss.resize(t);
  plan.leave_loss.resize(t);
  for (std::size_t j = 0; j < t; ++j) {
    plan.take_loss[j] = std::max(0.0, -dx[j]);
    plan.leave_loss[j] = std::max(0.0, dx[j]);
    bound += std::max(0.0, dx[j]);
  }
  plan.bound = bound;

  // Rivals: pairs sharing a clique row, without repeats.
  plan.rivals.assign(t, {});
  for (const auto& clique : form.cliques) {
    for (int a : clique) {
      for (int b : clique) {
        if (a != b) plan.rivals[ix(a)].push_back(b);
      }
    }
  }
  for (auto& list : plan.rivals) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
  }

  const std::size_t tile_words = word_count(t), group_words = word_count(g);
  plan.group_bit = as_int(64 * tile_words);
  plan.clique_bit = as_int(64 * (tile_words + group_words));
  plan.words = tile_words + group_words + word_count(q);
  return plan;
}

bool test_bit(const std::uint64_t* key, int b) { return ((key[ix(b) / 64] >> (ix(b) % 64)) & 1u) != 0; }
void set_bit(std::uint64_t* key, int b) { key[ix(b) / 64] |= std::uint64_t{1} << (ix(b) % 64); }
void clear_bit(std::uint64_t* key, int b) { key[ix(b) / 64] &= ~(std::uint64_t{1} << (ix(b) % 64)); }

// The partial selections after one step: keys (words each), losses, and the
// link to the one they came from (index << 1 | taken).
struct Layer {
  std::vector<std::uint64_t> keys;
  std::vector<double> loss;
  std::vector<std::uint32_t> link;
  std::size_t size() const { return loss.size(); }
};

// Collects the next layer, one entry per key with the least loss.
class LayerBuilder {
 public:
  LayerBuilder(std::size_t words, std::size_t expected) : words_(words) {
    std::size_t cap = 64;
    while (cap < 2 * expected) cap *= 2;
    slots_.assign(cap, -1);
  }

  void add(Layer& layer, const std::uint64_t* key, double loss, std::uint32_t link) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t w = 0; w < words_; ++w) h = (h ^ key[w]) * 1099511628211ull;
    std::size_t s = static_cast<std::size_t>(h ^ (h >> 29)) & (slots_.size() - 1);
    while (slots_[s] >= 0) {
      const std::size_t e = ix(slots_[s]);
      if (std::equal(key, key + words_, layer.keys.data() + e * words_)) {
        if (loss < layer.loss[e]) {
          layer.loss[e] = loss;
          layer.link[e] = link;
        }
        return;
      }
      s = (s + 1) & (slots_.size() - 1);
    }
    slots_[s] = as_int(layer.size());
    layer.keys.insert(layer.keys.end(), key, key + words_);
    layer.loss.push_back(loss);
    layer.link.push_back(link);
    if (2 * layer.size() > slots_.size()) grow(layer);
  }

 private:
  void grow(const Layer& layer) {
    slots_.assign(slots_.size() * 2, -1);
    for (std::size_t e = 0; e < layer.size(); ++e) {
      const std::uint64_t* key = layer.keys.data() + e * words_;
      std::uint64_t h = 1469598103934665603ull;
      for (std::size_t w = 0; w < words_; ++w) h = (h ^ key[w]) * 1099511628211ull;
      std::size_t s = static_cast<std::size_t>(h ^ (h >> 29)) & (slots_.size() - 1);
      while (slots_[s] >= 0) s = (s + 1) & (slots_.size() - 1);
      slots_[s] = as_int(e);
    }
  }

  std::size_t words_;
  std::vector<int> slots_;
};

// Whether no tile after step `step` among `steps` is free (unblocked) in `key`.
bool none_free_after(const std::vector<int>& steps, int step, const std::uint64_t* key) {
  for (int s : steps) {
    if (s > step && !test_bit(key, s)) return false;
  }
  return true;
}

// One run of the sweep with a loss budget; with beam > 0 only that many
// partial selections of least loss are kept per step. Returns the final
// loss and the selection when some complete selection stays within the
// budget; `gave_up` when a limit stopped it.
struct RunResult {
  bool found = false;
  bool gave_up = false;
  double loss = 0.0;
  std::vector<int> columns;
  std::size_t states = 0;
  std::size_t widest = 0;
};

RunResult run_sweep(const SweepPlan& plan, double budget, std::size_t beam, std::size_t max_states,
                    const Stopwatch& clock, double time_limit) {
  RunResult out;
  const std::size_t words = plan.words;
  std::vector<std::vector<std::uint32_t>> links;
  links.reserve(ix(plan.tiles));
  Layer cur;
  cur.keys.assign(words, 0);
  cur.loss.push_back(0.0);
  cur.link.push_back(0);
  std::vector<std::uint64_t> key(words);
  std::vector<int> touched_groups, touched_cliques;
  std::vector<int> group_mark(plan.group_miss_loss.size(), -1), clique_mark(plan.clique_miss_loss.size(), -1);
  int stamp = 0;

  for (int i = 0; i < plan.tiles; ++i) {
    if (clock.seconds() > time_limit) {
      out.gave_up = true;
      return out;
    }
    const int c = plan.order[ix(i)];
    Layer next;
    LayerBuilder builder(words, 2 * cur.size());
    // Clears the bits step i retires and files the entry.
    auto file = [&](double loss, std::uint32_t link) {
      if (loss > budget) return;
      clear_bit(key.data(), i);
      for (int k : plan.groups_closing[ix(i)]) clear_bit(key.data(), plan.group_bit + k);
      for (int q : plan.cliques_closing[ix(i)]) clear_bit(key.data(), plan.clique_bit + q);
      builder.add(next, key.data(), loss, link);
    };
    for (std::size_t e = 0; e < cur.size(); ++e) {
      const std::uint64_t* from = cur.keys.data() + e * words;
      const double base = cur.loss[e];
      const auto link = static_cast<std::uint32_t>(e << 1);
      std::copy(from, from + words, key.begin());
      if (test_bit(from, i)) {  // blocked: left, its loss already charged
        file(base, link);
        continue;
      }
      // Leave tile c.
      double loss = base + plan.leave_loss[ix(c)];
      for (int k : plan.groups_of[ix(c)]) {
        if (!test_bit(from, plan.group_bit + k) && none_free_after(plan.group_steps[ix(k)], i, from)) {
          loss += plan.group_miss_loss[ix(k)];
        }
      }
      for (int q : plan.cliques_of[ix(c)]) {
        if (!test_bit(from, plan.clique_bit + q) && none_free_after(plan.clique_steps[ix(q)], i, from)) {
          loss += plan.clique_miss_loss[ix(q)];
        }
      }
      file(loss, link);
      // Take tile c.
      std::copy(from, from + words, key.begin());
      loss = base + plan.take_loss[ix(c)];
      for (int k : plan.groups_of[ix(c)]) {
        if (test_bit(key.data(), plan.group_bit + k)) {
          loss += plan.extra_cover_loss[ix(k)];
        } else {
          loss += plan.first_cover_loss[ix(k)];
          set_bit(key.data(), plan.group_bit + k);
        }
      }
      for (int q : plan.cliques_of[ix(c)]) set_bit(key.data(), plan.clique_bit + q);
      ++stamp;
      touched_groups.clear();
      touched_cliques.clear();
      for (int r : plan.rivals[ix(c)]) {
        const int s = plan.pos[ix(r)];
        if (s <= i || test_bit(key.data(), s)) continue;
        set_bit(key.data(), s);
        loss += plan.leave_loss[ix(r)];
        for (int k : plan.groups_of[ix(r)]) {
          if (group_mark[ix(k)] != stamp) {
            group_mark[ix(k)] = stamp;
            touched_groups.push_back(k);
          }
        }
        for (int q : plan.cliques_of[ix(r)]) {
          if (clique_mark[ix(q)] != stamp) {
            clique_mark[ix(q)] = stamp;
            touched_cliques.push_back(q);
          }
        }
      }
      if (loss > budget) continue;
      // Groups and cliques whose last free tiles c just blocked.
      for (int k : touched_groups) {
        if (!test_bit(key.data(), plan.group_bit + k) &&
            none_free_after(plan.group_steps[ix(k)], i, key.data())) {
          loss += plan.group_miss_loss[ix(k)];
        }
      }
      for (int q : touched_cliques) {
        if (!test_bit(key.data(), plan.clique_bit + q) &&
            none_free_after(plan.clique_steps[ix(q)], i, key.data())) {
          loss += plan.clique_miss_loss[ix(q)];
        }
      }
      file(loss, link | 1u);
    }
    if (beam > 0 && next.size() > beam) {
      // Keep the `beam` entries of least loss.
      std::vector<std::size_t> idx(next.size());
      std::iota(idx.begin(), idx.end(), std::size_t{0});
      std::nth_element(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(beam), idx.end(),
                       [&](std::size_t a, std::size_t b) { return next.loss[a] < next.loss[b]; });
      idx.resize(beam);
      Layer kept;
      for (std::size_t e : idx) {
        kept.keys.insert(kept.keys.end(), next.keys.begin() + static_cast<std::ptrdiff_t>(e * words),
                         next.keys.begin() + static_cast<std::ptrdiff_t>((e + 1) * words));
        kept.loss.push_back(next.loss[e]);
        kept.link.push_back(next.link[e]);
      }
      next = std::move(kept);
    }
    out.states += next.size();
    out.widest = std::max(out.widest, next.size());
    if (next.size() > max_states) {
      out.gave_up = true;
      return out;
    }
    links.push_back(next.link);
    cur = std::move(next);
    if (cur.size() == 0) return out;  // nothing within the budget
  }
  // Every bit is retired at the end: at most one entry, the best.
  if (cur.size() == 0) return out;
  out.found = true;
  out.loss = cur.loss[0];
  std::size_t e = 0;
  for (int i = plan.tiles - 1; i >= 0; --i) {
    const std::uint32_t link = links[ix(i)][e];
    if (link & 1u) out.columns.push_back(plan.order[ix(i)]);
    e = link >> 1;
  }
  std::sort(out.columns.begin(), out.columns.end());
  return out;
}

void check_sizes(const SolverForm& form, const std::vector<int>& order,
                 const std::vector<double>& group_price, const std::vector<double>& clique_price) {
  const std::size_t t = form.tile_candidate.size();
  if (group_price.size() != form.group_tiles.size() || clique_price.size() != form.cliques.size()) {
    throw std::invalid_argument("exact sweep: " + std::to_string(group_price.size()) + " group and " +
                                std::to_string(clique_price.size()) + " clique prices for a form with " +
                                std::to_string(form.group_tiles.size()) + " groups and " +
                                std::to_string(form.cliques.size()) + " cliques");
  }
  std::vector<char> seen(t, 0);
  bool permutation = order.size() == t;
  for (int c : order) {
    if (!permutation) break;
    if (c < 0 || ix(c) >= t || seen[ix(c)]) permutation = false;
    else seen[ix(c)] = 1;
  }
  if (!permutation) {
    throw std::invalid_argument("exact sweep: the order is not a permutation of the " +
                                std::to_string(t) + " tile columns");
  }
}

}  // namespace

std::vector<int> sweep_order(const CoverModel& model, const SolverForm& part) {
  std::vector<int> order(part.tile_candidate.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    const CoverRect& ra = model.candidate_rects[ix(part.tile_candidate[ix(a)])];
    const CoverRect& rb = model.candidate_rects[ix(part.tile_candidate[ix(b)])];
    return ra.y != rb.y ? ra.y < rb.y : ra.x < rb.x;
  });
  return order;
}

SweepResult exact_sweep(const SolverForm& form, const std::vector<int>& order,
                        const std::vector<double>& group_price,
                        const std::vector<double>& clique_price, const std::vector<int>& start,
                        const SweepLimits& limits) {
  check_sizes(form, order, group_price, clique_price);
  const Stopwatch clock;
  SweepResult out;
  out.columns = start;
  std::sort(out.columns.begin(), out.columns.end());
  std::int64_t best = form_value(form, out.columns);
  if (form.tile_candidate.empty()) {
    out.proven = true;
    return out;
  }
  const SweepPlan plan = make_plan(form, order, group_price, clique_price);
  out.bound = plan.bound;
  // Rounding in the sums of prices is far below this slack; a larger budget
  // only keeps more partial selections.
  const double slack = 1e-6 * (1.0 + std::fabs(plan.bound));
  auto budget_over = [&](std::int64_t incumbent) {
    return plan.bound - static_cast<double>(incumbent) - 1.0 + slack;
  };

  if (limits.beam_width > 0) {
    const RunResult beam = run_sweep(plan, budget_over(best), limits.beam_width, SIZE_MAX, clock,
                                     limits.time_limit);
    if (beam.found && form_value(form, beam.columns) > best) {
      out.columns = beam.columns;
      best = form_value(form, out.columns);
    }
  }
  const RunResult proof = run_sweep(plan, budget_over(best), 0, limits.max_states, clock, limits.time_limit);
  out.states = proof.states;
  out.widest = proof.widest;
  if (proof.gave_up) return out;
  // Nothing within the budget: no selection is worth more than `best`.
  // Otherwise the survivor is the best selection there is.
  if (proof.found && form_value(form, proof.columns) > best) out.columns = proof.columns;
  out.proven = true;
  return out;
}

}  // namespace kx71
