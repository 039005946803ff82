#include "rectangle_cover/exact_sweep.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "common/stopwatch.h"
#include "rectangle_cover/index.h"
#include "rectangle_cover/step_team.h"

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
  std::vector<int> pos;                                                     // step of each tile column
  std::vector<double> take_loss, leave_loss;                                // per tile column
  std::vector<double> first_cover_loss, extra_cover_loss, group_miss_loss;  // per group
  std::vector<double> clique_miss_loss;                                     // per clique
  std::vector<std::vector<int>> rivals;                     // per tile column: tile columns it conflicts with
  std::vector<std::vector<int>> groups_of;                  // per tile column
  std::vector<std::vector<int>> cliques_of;                 // per tile column
  std::vector<std::vector<int>> group_steps, clique_steps;  // steps of the members
  // The members' steps as key words and bit masks, for none_free_after.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> group_masks, clique_masks;
  std::vector<std::vector<int>> later_rivals;  // per step: steps of the rivals decided later
  // Per step and later rival (in later_rivals' order): the rival's groups
  // and cliques that the step's tile is not in (those it is in are covered
  // or hold a tile once it is taken), as lists with offsets.
  std::vector<std::vector<int>> rival_groups, rival_cliques;
  std::vector<std::vector<std::uint32_t>> rival_group_end, rival_clique_end;
  std::vector<std::vector<int>> groups_closing, cliques_closing;  // per step: last member here
  double bound = 0.0;
  // A partial selection's key: bit p (p < tiles) marks an undecided tile at
  // step p blocked by a taken rival; bit group_bit[k] an open group already
  // covered; bit clique_bit[c] an open clique holding a taken tile. Groups
  // and cliques are numbered by their first step, so after each step the
  // bits that can be set lie in a few short runs of words: live[i] lists
  // them, and a layer stores only those words of each key.
  std::size_t words = 0;
  std::vector<int> group_bit, clique_bit;
  std::vector<std::vector<std::uint32_t>> live;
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

  // Rivals: tiles sharing a clique row, each once (a mark per tile).
  plan.rivals.assign(t, {});
  std::vector<int> seen(t, -1);
  for (std::size_t a = 0; a < t; ++a) {
    seen[a] = as_int(a);
    for (int c : plan.cliques_of[a]) {
      for (int b : form.cliques[ix(c)]) {
        if (seen[ix(b)] != as_int(a)) {
          seen[ix(b)] = as_int(a);
          plan.rivals[a].push_back(b);
        }
      }
    }
  }

  auto step_masks = [](const std::vector<std::vector<int>>& steps) {
    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> out(steps.size());
    for (std::size_t k = 0; k < steps.size(); ++k) {
      std::vector<int> sorted = steps[k];
      std::sort(sorted.begin(), sorted.end());
      for (int st : sorted) {
        const auto w = static_cast<std::uint32_t>(ix(st) / 64);
        if (out[k].empty() || out[k].back().first != w) out[k].emplace_back(w, 0);
        out[k].back().second |= std::uint64_t{1} << (ix(st) % 64);
      }
    }
    return out;
  };
  plan.group_masks = step_masks(plan.group_steps);
  plan.clique_masks = step_masks(plan.clique_steps);
  plan.later_rivals.assign(t, {});
  plan.rival_groups.assign(t, {});
  plan.rival_cliques.assign(t, {});
  plan.rival_group_end.assign(t, {});
  plan.rival_clique_end.assign(t, {});
  std::vector<int> in_c_group(g, -1), in_c_clique(q, -1);
  for (std::size_t i = 0; i < t; ++i) {
    const int c = order[i];
    for (int k : plan.groups_of[ix(c)]) in_c_group[ix(k)] = as_int(i);
    for (int k : plan.cliques_of[ix(c)]) in_c_clique[ix(k)] = as_int(i);
    for (int r : plan.rivals[ix(c)]) {
      if (plan.pos[ix(r)] <= as_int(i)) continue;
      plan.later_rivals[i].push_back(plan.pos[ix(r)]);
      for (int k : plan.groups_of[ix(r)]) {
        if (in_c_group[ix(k)] != as_int(i)) plan.rival_groups[i].push_back(k);
      }
      for (int k : plan.cliques_of[ix(r)]) {
        if (in_c_clique[ix(k)] != as_int(i)) plan.rival_cliques[i].push_back(k);
      }
      plan.rival_group_end[i].push_back(static_cast<std::uint32_t>(plan.rival_groups[i].size()));
      plan.rival_clique_end[i].push_back(static_cast<std::uint32_t>(plan.rival_cliques[i].size()));
    }
  }

  const std::size_t tile_words = word_count(t), group_words = word_count(g);
  plan.words = tile_words + group_words + word_count(q);
  plan.live.assign(t, {});
  // Tile bits: steps after i up to the farthest rival of a tile decided so far.
  int reach = -1;
  for (std::size_t i = 0; i < t; ++i) {
    for (int r : plan.rivals[ix(order[i])]) reach = std::max(reach, plan.pos[ix(r)]);
    if (reach > as_int(i)) {
      for (std::size_t w = (i + 1) / 64; w <= ix(reach) / 64; ++w)
        plan.live[i].push_back(static_cast<std::uint32_t>(w));
    }
  }
  // Group and clique bits: ranks by first step; open after step i are the
  // ranks from the least one not yet closed to the last one opened.
  auto number_by_first_step = [&](const std::vector<std::vector<int>>& steps, std::size_t first_word,
                                  std::vector<int>& bit) {
    const std::size_t n = steps.size();
    std::vector<int> first(n), last(n), rank(n);
    for (std::size_t k = 0; k < n; ++k) {
      first[k] = steps[k].empty() ? as_int(t) : *std::min_element(steps[k].begin(), steps[k].end());
      last[k] = steps[k].empty() ? -1 : *std::max_element(steps[k].begin(), steps[k].end());
    }
    std::iota(rank.begin(), rank.end(), 0);
    std::stable_sort(rank.begin(), rank.end(), [&](int a, int b) { return first[ix(a)] < first[ix(b)]; });
    bit.assign(n, 0);
    for (std::size_t r = 0; r < n; ++r) bit[ix(rank[r])] = as_int(64 * first_word + r);
    std::size_t lo = 0, hi = 0;  // open ranks: [lo, hi)
    for (std::size_t i = 0; i < t; ++i) {
      while (hi < n && first[ix(rank[hi])] <= as_int(i)) ++hi;
      while (lo < hi && last[ix(rank[lo])] <= as_int(i)) ++lo;
      if (lo < hi) {
        for (std::size_t w = lo / 64; w <= (hi - 1) / 64; ++w) {
          plan.live[i].push_back(static_cast<std::uint32_t>(first_word + w));
        }
      }
    }
  };
  number_by_first_step(plan.group_steps, tile_words, plan.group_bit);
  number_by_first_step(plan.clique_steps, tile_words + group_words, plan.clique_bit);
  return plan;
}

bool test_bit(const std::uint64_t* key, int b) { return ((key[ix(b) / 64] >> (ix(b) % 64)) & 1u) != 0; }
void set_bit(std::uint64_t* key, int b) { key[ix(b) / 64] |= std::uint64_t{1} << (ix(b) % 64); }
void clear_bit(std::uint64_t* key, int b) { key[ix(b) / 64] &= ~(std::uint64_t{1} << (ix(b) % 64)); }

// Keys go to one of kBuckets buckets by the top bits of their hash. A layer
// is its buckets one after another, and each bucket is filled in the order
// of the entries it came from, whatever the number of threads.
constexpr unsigned kBucketBits = 5;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;

std::uint64_t key_hash(const std::uint64_t* key, std::size_t words) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t w = 0; w < words; ++w) h = (h ^ key[w]) * 1099511628211ull;
  return h ^ (h >> 29);
}

std::size_t bucket_of(std::uint64_t hash) { return static_cast<std::size_t>(hash >> (64 - kBucketBits)); }

// Partial selections: keys (words each), losses, and the link to the one
// they came from (its number in the layer before << 1 | taken).
struct Entries {
  std::vector<std::uint64_t> keys;
  std::vector<double> loss;
  std::vector<std::uint32_t> link;
  std::size_t size() const { return loss.size(); }
  void clear() {
    keys.clear();
    loss.clear();
    link.clear();
  }
  void push(const std::uint64_t* key, std::size_t words, double l, std::uint32_t k) {
    keys.insert(keys.end(), key, key + words);
    loss.push_back(l);
    link.push_back(k);
  }
};

// The partial selections after one step, numbered across the buckets.
struct Layer {
  std::array<Entries, kBuckets> bucket;
  std::array<std::size_t, kBuckets + 1> first{};  // number of each bucket's first entry; last: the size
  std::size_t size() const { return first[kBuckets]; }
  void number() {
    for (std::size_t b = 0; b < kBuckets; ++b) first[b + 1] = first[b] + bucket[b].size();
  }
  void clear() {
    for (Entries& e : bucket) e.clear();
    first.fill(0);
  }
};

// What one thread made of its slice of a step: entries by bucket, and the
// hash of each key.
struct Made {
  std::array<Entries, kBuckets> bucket;
  std::array<std::vector<std::uint64_t>, kBuckets> hash;
  void clear() {
    for (Entries& e : bucket) e.clear();
    for (auto& h : hash) h.clear();
  }
};

// Collects one bucket of the next layer, one entry per key with the least loss.
class BucketBuilder {
 public:
  // Empty again, for keys of `words` words and at most `expected` entries
  // (the merge knows how many it will add), so the table never grows.
  void reset(std::size_t words, std::size_t expected) {
    words_ = words;
    std::size_t cap = 64;
    while (cap < 2 * expected) cap *= 2;
    slots_.assign(cap, -1);
  }

  void add(Entries& out, const std::uint64_t* key, std::uint64_t hash, double loss, std::uint32_t link) {
    std::size_t s = static_cast<std::size_t>(hash) & (slots_.size() - 1);
    while (slots_[s] >= 0) {
      const std::size_t e = ix(slots_[s]);
      if (std::equal(key, key + words_, out.keys.data() + e * words_)) {
        if (loss < out.loss[e]) {
          out.loss[e] = loss;
          out.link[e] = link;
        }
        return;
      }
      s = (s + 1) & (slots_.size() - 1);
    }
    if (2 * (out.size() + 1) > slots_.size()) throw std::logic_error("sweep bucket: more entries than reset for");
    slots_[s] = as_int(out.size());
    out.push(key, words_, loss, link);
  }

 private:
  std::size_t words_ = 0;
  std::vector<int> slots_;
};

// Whether no member (steps as word masks) after step `step` is free
// (unblocked) in `key`.
bool none_free_after(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& masks, int step,
                     const std::uint64_t* key) {
  const std::uint32_t word = static_cast<std::uint32_t>(ix(step) / 64);
  // Bits above `step` within its word (none when it is the word's last bit).
  const std::uint64_t above = ~((std::uint64_t{2} << (ix(step) % 64)) - 1);
  for (const auto& [w, m] : masks) {
    if (w < word) continue;
    const std::uint64_t later = w == word ? m & above : m;
    if ((later & ~key[w]) != 0) return false;
  }
  return true;
}

// Expands one entry of a layer (its live words `from`, its loss and its
// number) by step i: the entries of the next layer it leads to (left,
// taken), handed to `emit` with their live words, loss and link. It owns a
// scratch key, so each thread needs its own.
class Expander {
 public:
  explicit Expander(const SweepPlan& plan)
      : plan_(plan),
        key_(plan.words, 0),
        group_mark_(plan.group_miss_loss.size(), -1),
        clique_mark_(plan.clique_miss_loss.size(), -1) {}

  template <class Emit>
  void expand(int i, const std::uint64_t* from, double base, std::uint32_t index, double budget, Emit&& emit) {
    const SweepPlan& plan = plan_;
    std::uint64_t* k = key_.data();
    const std::vector<std::uint32_t>& before = i == 0 ? no_words_ : plan.live[ix(i - 1)];
    const std::vector<std::uint32_t>& after = plan.live[ix(i)];
    packed_.resize(after.size());
    const int c = plan.order[ix(i)];
    auto unpack = [&] {
      for (std::size_t w = 0; w < before.size(); ++w) k[before[w]] = from[w];
    };
    // Retires the bits of step i and emits the entry under its live words.
    auto file = [&](double loss, std::uint32_t link) {
      if (loss > budget) return;
      clear_bit(k, i);
      for (int g : plan.groups_closing[ix(i)]) clear_bit(k, plan.group_bit[ix(g)]);
      for (int q : plan.cliques_closing[ix(i)]) clear_bit(k, plan.clique_bit[ix(q)]);
      for (std::size_t w = 0; w < after.size(); ++w) packed_[w] = k[after[w]];
      emit(packed_.data(), loss, link);
    };
    const auto link = static_cast<std::uint32_t>(index << 1);
    unpack();
    if (test_bit(k, i)) {  // blocked: left, its loss already charged
      file(base, link);
    } else {
      // Leave tile c.
      double loss = base + plan.leave_loss[ix(c)];
      for (int g : plan.groups_of[ix(c)]) {
        if (!test_bit(k, plan.group_bit[ix(g)]) && none_free_after(plan.group_masks[ix(g)], i, k)) {
          loss += plan.group_miss_loss[ix(g)];
        }
      }
      for (int q : plan.cliques_of[ix(c)]) {
        if (!test_bit(k, plan.clique_bit[ix(q)]) && none_free_after(plan.clique_masks[ix(q)], i, k)) {
          loss += plan.clique_miss_loss[ix(q)];
        }
      }
      file(loss, link);
      // Take tile c.
      unpack();
      loss = base + plan.take_loss[ix(c)];
      for (int g : plan.groups_of[ix(c)]) {
        if (test_bit(k, plan.group_bit[ix(g)])) {
          loss += plan.extra_cover_loss[ix(g)];
        } else {
          loss += plan.first_cover_loss[ix(g)];
          set_bit(k, plan.group_bit[ix(g)]);
        }
      }
      for (int q : plan.cliques_of[ix(c)]) set_bit(k, plan.clique_bit[ix(q)]);
      // Block c's later rivals, each charged for being left; the loss only
      // grows, so the entry is dropped as soon as it is over the budget.
      newly_blocked_.clear();
      const std::vector<int>& rivals = plan.later_rivals[ix(i)];
      for (std::size_t n = 0; n < rivals.size(); ++n) {
        if (loss > budget) break;
        const int s = rivals[n];
        if (test_bit(k, s)) continue;
        set_bit(k, s);
        newly_blocked_.push_back(as_int(n));
        loss += plan.leave_loss[ix(plan.order[ix(s)])];
      }
      if (loss <= budget) {
        ++stamp_;
        touched_groups_.clear();
        touched_cliques_.clear();
        const std::vector<int>& groups = plan.rival_groups[ix(i)];
        const std::vector<int>& cliques = plan.rival_cliques[ix(i)];
        const std::vector<std::uint32_t>& group_end = plan.rival_group_end[ix(i)];
        const std::vector<std::uint32_t>& clique_end = plan.rival_clique_end[ix(i)];
        for (int n : newly_blocked_) {
          for (std::uint32_t j = n == 0 ? 0 : group_end[ix(n - 1)]; j < group_end[ix(n)]; ++j) {
            const int g = groups[j];
            if (group_mark_[ix(g)] != stamp_) {
              group_mark_[ix(g)] = stamp_;
              touched_groups_.push_back(g);
            }
          }
          for (std::uint32_t j = n == 0 ? 0 : clique_end[ix(n - 1)]; j < clique_end[ix(n)]; ++j) {
            const int q = cliques[j];
            if (clique_mark_[ix(q)] != stamp_) {
              clique_mark_[ix(q)] = stamp_;
              touched_cliques_.push_back(q);
            }
          }
        }
        // Groups and cliques whose last free tiles c just blocked.
        for (int g : touched_groups_) {
          if (!test_bit(k, plan.group_bit[ix(g)]) && none_free_after(plan.group_masks[ix(g)], i, k)) {
            loss += plan.group_miss_loss[ix(g)];
          }
        }
        for (int q : touched_cliques_) {
          if (!test_bit(k, plan.clique_bit[ix(q)]) && none_free_after(plan.clique_masks[ix(q)], i, k)) {
            loss += plan.clique_miss_loss[ix(q)];
          }
        }
        file(loss, link | 1u);
      }
    }
    // Back to all zero: every bit set above lies in a live word of either
    // step, or belongs to c's groups and cliques.
    for (std::uint32_t w : before) k[w] = 0;
    for (std::uint32_t w : after) k[w] = 0;
    for (int g : plan.groups_of[ix(c)]) clear_bit(k, plan.group_bit[ix(g)]);
    for (int q : plan.cliques_of[ix(c)]) clear_bit(k, plan.clique_bit[ix(q)]);
  }

 private:
  const SweepPlan& plan_;
  const std::vector<std::uint32_t> no_words_;
  std::vector<std::uint64_t> key_;  // the whole key of the entry at hand; all zero between entries
  std::vector<std::uint64_t> packed_;
  std::vector<int> newly_blocked_, touched_groups_, touched_cliques_;
  std::vector<int> group_mark_, clique_mark_;
  int stamp_ = 0;
};

// Takes a layer through one step. A step with at least `shared_from`
// entries is shared by `threads` threads (started at the first such step);
// a narrower one is made by the caller alone, the same way.
class Stepper {
 public:
  Stepper(const SweepPlan& plan, int threads, std::size_t shared_from)
      : plan_(plan), threads_(std::max(1, threads)), shared_from_(shared_from) {
    workers_.push_back(std::make_unique<Worker>(plan));
  }

  void step(int i, const Layer& cur, Layer& next, double budget) {
    int parts = 1;
    if (threads_ > 1 && cur.size() >= shared_from_) {
      if (!team_) start_team();
      parts = team_ ? team_->size() : 1;
    }
    const std::size_t before = i == 0 ? 0 : plan_.live[ix(i - 1)].size();
    const std::size_t after = plan_.live[ix(i)].size();
    const StepTeam::Phase expand = [&](int me) { expand_slice(me, parts, i, cur, before, after, budget); };
    const StepTeam::Phase merge = [&](int me) { merge_buckets(me, parts, after, next); };
    if (parts == 1) {
      expand(0);
      merge(0);
    } else {
      team_->run(expand, merge);
    }
    next.number();
  }

 private:
  void start_team() {
    try {
      team_ = std::make_unique<StepTeam>(threads_);
    } catch (const std::system_error&) {
      threads_ = 1;  // no threads to be had: the caller goes on alone
      return;
    }
    while (workers_.size() < ix(team_->size())) workers_.push_back(std::make_unique<Worker>(plan_));
  }

  // Expands entries [size * me / parts, size * (me + 1) / parts) of `cur`.
  void expand_slice(int me, int parts, int i, const Layer& cur, std::size_t before, std::size_t after,
                    double budget) {
    Made& made = workers_[ix(me)]->made;
    Expander& expander = workers_[ix(me)]->expander;
    made.clear();
    const std::size_t lo = cur.size() * ix(me) / ix(parts), hi = cur.size() * ix(me + 1) / ix(parts);
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const Entries& from = cur.bucket[b];
      const std::size_t first = std::max(lo, cur.first[b]), last = std::min(hi, cur.first[b + 1]);
      for (std::size_t n = first; n < last; ++n) {
        const std::size_t e = n - cur.first[b];
        const auto emit = [&](const std::uint64_t* key, double loss, std::uint32_t link) {
          const std::uint64_t h = key_hash(key, after);
          made.bucket[bucket_of(h)].push(key, after, loss, link);
          made.hash[bucket_of(h)].push_back(h);
        };
        expander.expand(i, from.keys.data() + e * before, from.loss[e], static_cast<std::uint32_t>(n), budget, emit);
      }
    }
  }

  // Merges buckets me, me + parts, … of what every slice made, slice by slice.
  void merge_buckets(int me, int parts, std::size_t words, Layer& next) {
    for (std::size_t b = ix(me); b < kBuckets; b += ix(parts)) {
      std::size_t expected = 0;
      for (int s = 0; s < parts; ++s) expected += workers_[ix(s)]->made.bucket[b].size();
      Entries& out = next.bucket[b];
      out.clear();
      builders_[b].reset(words, expected);
      for (int s = 0; s < parts; ++s) {
        const Entries& in = workers_[ix(s)]->made.bucket[b];
        const std::vector<std::uint64_t>& hash = workers_[ix(s)]->made.hash[b];
        for (std::size_t e = 0; e < in.size(); ++e) {
          builders_[b].add(out, in.keys.data() + e * words, hash[e], in.loss[e], in.link[e]);
        }
      }
    }
  }

  const SweepPlan& plan_;
  int threads_;
  std::size_t shared_from_;
  // What each thread works with, a cache line apart: the vectors' ends
  // change with every entry.
  struct alignas(64) Worker {
    explicit Worker(const SweepPlan& plan) : expander(plan) {}
    Expander expander;
    Made made;
  };
  std::vector<std::unique_ptr<Worker>> workers_;
  std::array<BucketBuilder, kBuckets> builders_;
  std::unique_ptr<StepTeam> team_;  // last: stopped before the rest goes
};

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

// Keeps the `beam` entries of least loss of `layer`, in one bucket.
void keep_least(Layer& layer, std::size_t beam, std::size_t words, Layer& spare) {
  std::vector<std::pair<std::size_t, std::size_t>> at;  // bucket, entry
  at.reserve(layer.size());
  for (std::size_t b = 0; b < kBuckets; ++b)
    for (std::size_t e = 0; e < layer.bucket[b].size(); ++e) at.emplace_back(b, e);
  auto loss = [&](const std::pair<std::size_t, std::size_t>& a) { return layer.bucket[a.first].loss[a.second]; };
  std::nth_element(at.begin(), at.begin() + static_cast<std::ptrdiff_t>(beam), at.end(),
                   [&](const auto& a, const auto& b) { return loss(a) < loss(b); });
  at.resize(beam);
  spare.clear();
  for (const auto& [b, e] : at) {
    const Entries& from = layer.bucket[b];
    spare.bucket[0].push(from.keys.data() + e * words, words, from.loss[e], from.link[e]);
  }
  spare.number();
  std::swap(layer, spare);
}

RunResult run_sweep(const SweepPlan& plan, double budget, std::size_t beam, const SweepLimits& limits,
                    std::size_t max_states, const Stopwatch& clock, Stepper& stepper) {
  RunResult out;
  std::vector<std::vector<std::uint32_t>> links;
  links.reserve(ix(plan.tiles));
  Layer cur, next, spare;  // before step 0: one empty selection, no live words
  cur.bucket[0].loss.push_back(0.0);
  cur.bucket[0].link.push_back(0);
  cur.number();

  for (int i = 0; i < plan.tiles; ++i) {
    if (clock.seconds() > limits.time_limit) {
      out.gave_up = true;
      return out;
    }
    stepper.step(i, cur, next, budget);
    if (beam > 0 && next.size() > beam) keep_least(next, beam, plan.live[ix(i)].size(), spare);
    out.states += next.size();
    out.widest = std::max(out.widest, next.size());
    if (next.size() > max_states || out.states > limits.max_total_states) {
      out.gave_up = true;
      return out;
    }
    std::vector<std::uint32_t>& link = links.emplace_back();
    link.reserve(next.size());
    for (const Entries& b : next.bucket) link.insert(link.end(), b.link.begin(), b.link.end());
    std::swap(cur, next);
    if (cur.size() == 0) return out;  // nothing within the budget
  }
  // Every bit is retired at the end: at most one entry, the best.
  if (cur.size() == 0) return out;
  out.found = true;
  for (const Entries& b : cur.bucket)
    if (b.size() > 0) out.loss = b.loss[0];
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
    if (c < 0 || ix(c) >= t || seen[ix(c)])
      permutation = false;
    else
      seen[ix(c)] = 1;
  }
  if (!permutation) {
    throw std::invalid_argument("exact sweep: the order is not a permutation of the " + std::to_string(t) +
                                " tile columns");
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
                        const std::vector<double>& group_price, const std::vector<double>& clique_price,
                        const std::vector<int>& start, const SweepLimits& limits) {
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

  Stepper stepper(plan, limits.threads, limits.shared_from);
  if (limits.beam_width > 0) {
    const RunResult beam =
        run_sweep(plan, budget_over(best), limits.beam_width, limits, SIZE_MAX, clock, stepper);
    if (beam.found && form_value(form, beam.columns) > best) {
      out.columns = beam.columns;
      best = form_value(form, out.columns);
    }
  }
  // The proof in rounds of growing budget: a survivor within a smaller
  // budget is already the optimum (every better selection has a smaller
  // loss and would survive too), and the small rounds cost little next to
  // a full one when the incumbent is some way below the optimum.
  const double full = budget_over(best);
  RunResult proof;
  for (double budget = full / 4;; budget = std::min(full, 2 * budget)) {
    proof = run_sweep(plan, budget, 0, limits, limits.max_states, clock, stepper);
    out.states += proof.states;
    out.widest = std::max(out.widest, proof.widest);
    if (proof.gave_up) return out;
    if (proof.found || budget >= full) break;
  }
  // Nothing within the budget: no selection is worth more than `best`.
  // Otherwise the survivor is the best selection there is, provided its
  // loss is its own (the charges add up to D minus its value).
  if (proof.found) {
    const std::int64_t value = form_value(form, proof.columns);
    if (std::fabs(plan.bound - proof.loss - static_cast<double>(value)) > slack) return out;
    if (value > best) out.columns = proof.columns;
  }
  out.proven = true;
  return out;
}

}  // namespace kx71
