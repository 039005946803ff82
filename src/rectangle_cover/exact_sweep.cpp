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
#include "rectangle_cover/sweep_plan.h"

// What a decision costs and how a partial selection's key is laid out:
// sweep_plan.h. Here: the layers of partial selections, the step that takes
// one layer to the next, the runs and the proof.

namespace kx71 {
namespace {

bool test_bit(const std::uint64_t* key, int bit) { return ((key[ix(bit) / 64] >> (ix(bit) % 64)) & 1u) != 0; }
void set_bit(std::uint64_t* key, int bit) { key[ix(bit) / 64] |= std::uint64_t{1} << (ix(bit) % 64); }
void clear_bit(std::uint64_t* key, int bit) { key[ix(bit) / 64] &= ~(std::uint64_t{1} << (ix(bit) % 64)); }

// Keys go to one of kBuckets buckets by the top bits of their hash. A layer
// is its buckets one after another, and each bucket is filled in the order
// of the entries it came from, whatever the number of threads.
constexpr unsigned kBucketBits = 5;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;

std::uint64_t key_hash(const std::uint64_t* key, std::size_t words) {
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t word = 0; word < words; ++word) hash = (hash ^ key[word]) * 1099511628211ull;
  return hash ^ (hash >> 29);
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
  void push(const std::uint64_t* key, std::size_t words, double entry_loss, std::uint32_t entry_link) {
    keys.insert(keys.end(), key, key + words);
    loss.push_back(entry_loss);
    link.push_back(entry_link);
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
    for (Entries& entries : bucket) entries.clear();
    first.fill(0);
  }
};

// What one thread made of its slice of a step: entries by bucket, and the
// hash of each key.
struct Made {
  std::array<Entries, kBuckets> bucket;
  std::array<std::vector<std::uint64_t>, kBuckets> hash;
  void clear() {
    for (Entries& entries : bucket) entries.clear();
    for (auto& bucket_hashes : hash) bucket_hashes.clear();
  }
};

// Collects one bucket of the next layer, one entry per key with the least loss.
class BucketBuilder {
 public:
  // Empty again, for keys of `words` words and at most `expected` entries
  // (the merge knows how many it will add), so the table never grows.
  void reset(std::size_t words, std::size_t expected) {
    words_ = words;
    std::size_t table_size = 64;
    while (table_size < 2 * expected) table_size *= 2;
    slots_.assign(table_size, -1);
  }

  void add(Entries& out, const std::uint64_t* key, std::uint64_t hash, double loss, std::uint32_t link) {
    std::size_t slot = static_cast<std::size_t>(hash) & (slots_.size() - 1);
    while (slots_[slot] >= 0) {
      const std::size_t entry = ix(slots_[slot]);
      if (std::equal(key, key + words_, out.keys.data() + entry * words_)) {
        if (loss < out.loss[entry]) {
          out.loss[entry] = loss;
          out.link[entry] = link;
        }
        return;
      }
      slot = (slot + 1) & (slots_.size() - 1);
    }
    if (2 * (out.size() + 1) > slots_.size()) throw std::logic_error("sweep bucket: more entries than reset for");
    slots_[slot] = as_int(out.size());
    out.push(key, words_, loss, link);
  }

 private:
  std::size_t words_ = 0;
  std::vector<int> slots_;
};

// Whether no member (steps as key bits) after step `step` is free
// (unblocked) in `key`.
bool none_free_after(const StepMask& members, int step, const std::uint64_t* key) {
  const std::uint32_t step_word = static_cast<std::uint32_t>(ix(step) / 64);
  // Bits above `step` within its word (none when it is the word's last bit).
  const std::uint64_t above_step = ~((std::uint64_t{2} << (ix(step) % 64)) - 1);
  for (const auto& [word, bits] : members) {
    if (word < step_word) continue;
    const std::uint64_t later = word == step_word ? bits & above_step : bits;
    if ((later & ~key[word]) != 0) return false;
  }
  return true;
}

// Expands one entry of a layer by one step: the entries of the next layer
// it leads to (its tile left, then taken), each handed to `emit` with its
// live words, loss and link. It owns a scratch key, all zero between
// entries, so each thread needs its own.
class Expander {
 public:
  explicit Expander(const SweepPlan& plan)
      : plan_(plan),
        key_(plan.key_words, 0),
        group_mark_(plan.group_miss_loss.size(), -1),
        clique_mark_(plan.clique_miss_loss.size(), -1) {}

  // The entry is `packed_key` (its live words before `step`), its loss so
  // far and its number in its layer; what would cost more than `budget` is
  // not emitted.
  template <class Emit>
  void expand(int step, const std::uint64_t* packed_key, double loss_so_far, std::uint32_t number, double budget,
              Emit&& emit) {
    const int tile = plan_.tile_at_step[ix(step)];
    const auto link_to_entry = static_cast<std::uint32_t>(number << 1);
    unpack(step, packed_key);
    if (test_bit(key_.data(), step)) {  // blocked: left, its loss already charged
      file(step, loss_so_far, link_to_entry, budget, emit);
    } else {
      file(step, loss_of_leaving(step, tile, loss_so_far), link_to_entry, budget, emit);
      unpack(step, packed_key);
      file(step, loss_of_taking(step, tile, loss_so_far, budget), link_to_entry | 1u, budget, emit);
    }
    clear_key(step, tile);
  }

 private:
  const std::vector<std::uint32_t>& live_before(int step) const {
    return step == 0 ? no_words_ : plan_.live_words[ix(step - 1)];
  }

  void unpack(int step, const std::uint64_t* packed_key) {
    const std::vector<std::uint32_t>& before = live_before(step);
    for (std::size_t n = 0; n < before.size(); ++n) key_[before[n]] = packed_key[n];
  }

  // Retires the bits of `step` and emits the entry under the live words
  // after it.
  template <class Emit>
  void file(int step, double loss, std::uint32_t link, double budget, Emit& emit) {
    if (loss > budget) return;
    std::uint64_t* key = key_.data();
    clear_bit(key, step);
    for (int group : plan_.groups_closing_at[ix(step)]) clear_bit(key, plan_.group_bit[ix(group)]);
    for (int clique : plan_.cliques_closing_at[ix(step)]) clear_bit(key, plan_.clique_bit[ix(clique)]);
    const std::vector<std::uint32_t>& after = plan_.live_words[ix(step)];
    packed_.resize(after.size());
    for (std::size_t n = 0; n < after.size(); ++n) packed_[n] = key[after[n]];
    emit(packed_.data(), loss, link);
  }

  // Leaving the tile settles it, and the groups and cliques it was the last
  // free member of that nothing covers or holds.
  double loss_of_leaving(int step, int tile, double loss_so_far) const {
    const std::uint64_t* key = key_.data();
    double loss = loss_so_far + plan_.leave_loss[ix(tile)];
    for (int group : plan_.groups_of[ix(tile)]) {
      if (!test_bit(key, plan_.group_bit[ix(group)]) &&
          none_free_after(plan_.group_member_masks[ix(group)], step, key)) {
        loss += plan_.group_miss_loss[ix(group)];
      }
    }
    for (int clique : plan_.cliques_of[ix(tile)]) {
      if (!test_bit(key, plan_.clique_bit[ix(clique)]) &&
          none_free_after(plan_.clique_member_masks[ix(clique)], step, key)) {
        loss += plan_.clique_miss_loss[ix(clique)];
      }
    }
    return loss;
  }

  // Taking the tile settles it and its groups' coverings, marks its groups
  // covered and its cliques held, and blocks its later rivals. The key is
  // left as the taken entry's (over the budget: part way).
  double loss_of_taking(int step, int tile, double loss_so_far, double budget) {
    std::uint64_t* key = key_.data();
    double loss = loss_so_far + plan_.take_loss[ix(tile)];
    for (int group : plan_.groups_of[ix(tile)]) {
      if (test_bit(key, plan_.group_bit[ix(group)])) {
        loss += plan_.extra_cover_loss[ix(group)];
      } else {
        loss += plan_.first_cover_loss[ix(group)];
        set_bit(key, plan_.group_bit[ix(group)]);
      }
    }
    for (int clique : plan_.cliques_of[ix(tile)]) set_bit(key, plan_.clique_bit[ix(clique)]);
    loss = block_later_rivals(step, loss, budget);
    if (loss <= budget) loss = charge_misses_of_blocked_rivals(step, loss);
    return loss;
  }

  // Blocks the later rivals of the step's tile, each charged for being left;
  // the loss only grows, so it stops as soon as it is over the budget.
  // Remembers which rivals it blocked (their places in later_rival_steps).
  double block_later_rivals(int step, double loss, double budget) {
    std::uint64_t* key = key_.data();
    newly_blocked_.clear();
    const std::vector<int>& rival_steps = plan_.later_rival_steps[ix(step)];
    for (std::size_t n = 0; n < rival_steps.size(); ++n) {
      if (loss > budget) break;
      const int rival_step = rival_steps[n];
      if (test_bit(key, rival_step)) continue;
      set_bit(key, rival_step);
      newly_blocked_.push_back(as_int(n));
      loss += plan_.leave_loss[ix(plan_.tile_at_step[ix(rival_step)])];
    }
    return loss;
  }

  // Adds the misses of the groups and cliques whose last free tiles the
  // rivals just blocked were.
  double charge_misses_of_blocked_rivals(int step, double loss) {
    const std::uint64_t* key = key_.data();
    touch_rival_groups_and_cliques(step);
    for (int group : touched_groups_) {
      if (!test_bit(key, plan_.group_bit[ix(group)]) &&
          none_free_after(plan_.group_member_masks[ix(group)], step, key)) {
        loss += plan_.group_miss_loss[ix(group)];
      }
    }
    for (int clique : touched_cliques_) {
      if (!test_bit(key, plan_.clique_bit[ix(clique)]) &&
          none_free_after(plan_.clique_member_masks[ix(clique)], step, key)) {
        loss += plan_.clique_miss_loss[ix(clique)];
      }
    }
    return loss;
  }

  // The groups and cliques of the newly blocked rivals, each once.
  void touch_rival_groups_and_cliques(int step) {
    ++stamp_;
    touched_groups_.clear();
    touched_cliques_.clear();
    const std::vector<int>& groups = plan_.rival_groups[ix(step)];
    const std::vector<int>& cliques = plan_.rival_cliques[ix(step)];
    const std::vector<std::uint32_t>& group_end = plan_.rival_group_end[ix(step)];
    const std::vector<std::uint32_t>& clique_end = plan_.rival_clique_end[ix(step)];
    for (int n : newly_blocked_) {
      for (std::uint32_t k = n == 0 ? 0 : group_end[ix(n - 1)]; k < group_end[ix(n)]; ++k) {
        const int group = groups[k];
        if (group_mark_[ix(group)] != stamp_) {
          group_mark_[ix(group)] = stamp_;
          touched_groups_.push_back(group);
        }
      }
      for (std::uint32_t k = n == 0 ? 0 : clique_end[ix(n - 1)]; k < clique_end[ix(n)]; ++k) {
        const int clique = cliques[k];
        if (clique_mark_[ix(clique)] != stamp_) {
          clique_mark_[ix(clique)] = stamp_;
          touched_cliques_.push_back(clique);
        }
      }
    }
  }

  // Back to all zero: every bit set while expanding lies in a live word of
  // the step or the one before, or belongs to the tile's groups and cliques.
  void clear_key(int step, int tile) {
    std::uint64_t* key = key_.data();
    for (std::uint32_t word : live_before(step)) key[word] = 0;
    for (std::uint32_t word : plan_.live_words[ix(step)]) key[word] = 0;
    for (int group : plan_.groups_of[ix(tile)]) clear_bit(key, plan_.group_bit[ix(group)]);
    for (int clique : plan_.cliques_of[ix(tile)]) clear_bit(key, plan_.clique_bit[ix(clique)]);
  }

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

  void step(int step, const Layer& current, Layer& next, double budget) {
    int parts = 1;
    if (threads_ > 1 && current.size() >= shared_from_) {
      if (!team_) start_team();
      parts = team_ ? team_->size() : 1;
    }
    const std::size_t words_before = step == 0 ? 0 : plan_.live_words[ix(step - 1)].size();
    const std::size_t words_after = plan_.live_words[ix(step)].size();
    const StepTeam::Phase expand = [&](int me) {
      expand_slice(me, parts, step, current, words_before, words_after, budget);
    };
    const StepTeam::Phase merge = [&](int me) { merge_buckets(me, parts, words_after, next); };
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

  // Expands entries [size * me / parts, size * (me + 1) / parts) of
  // `current`, numbered across its buckets.
  void expand_slice(int me, int parts, int step, const Layer& current, std::size_t words_before,
                    std::size_t words_after, double budget) {
    Made& made = workers_[ix(me)]->made;
    Expander& expander = workers_[ix(me)]->expander;
    made.clear();
    const std::size_t slice_begin = current.size() * ix(me) / ix(parts);
    const std::size_t slice_end = current.size() * ix(me + 1) / ix(parts);
    const auto emit = [&](const std::uint64_t* key, double loss, std::uint32_t link) {
      const std::uint64_t hash = key_hash(key, words_after);
      made.bucket[bucket_of(hash)].push(key, words_after, loss, link);
      made.hash[bucket_of(hash)].push_back(hash);
    };
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const Entries& from = current.bucket[b];
      const std::size_t first = std::max(slice_begin, current.first[b]);
      const std::size_t last = std::min(slice_end, current.first[b + 1]);
      for (std::size_t number = first; number < last; ++number) {
        const std::size_t entry = number - current.first[b];
        expander.expand(step, from.keys.data() + entry * words_before, from.loss[entry],
                        static_cast<std::uint32_t>(number), budget, emit);
      }
    }
  }

  // Merges buckets me, me + parts, … of what every slice made, slice by slice.
  void merge_buckets(int me, int parts, std::size_t words, Layer& next) {
    for (std::size_t b = ix(me); b < kBuckets; b += ix(parts)) {
      std::size_t expected = 0;
      for (int slice = 0; slice < parts; ++slice) expected += workers_[ix(slice)]->made.bucket[b].size();
      Entries& out = next.bucket[b];
      out.clear();
      builders_[b].reset(words, expected);
      for (int slice = 0; slice < parts; ++slice) {
        const Entries& made = workers_[ix(slice)]->made.bucket[b];
        const std::vector<std::uint64_t>& hash = workers_[ix(slice)]->made.hash[b];
        for (std::size_t entry = 0; entry < made.size(); ++entry) {
          builders_[b].add(out, made.keys.data() + entry * words, hash[entry], made.loss[entry], made.link[entry]);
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
  std::vector<std::pair<std::size_t, std::size_t>> places;  // bucket, entry
  places.reserve(layer.size());
  for (std::size_t b = 0; b < kBuckets; ++b)
    for (std::size_t entry = 0; entry < layer.bucket[b].size(); ++entry) places.emplace_back(b, entry);
  auto loss = [&](const std::pair<std::size_t, std::size_t>& place) {
    return layer.bucket[place.first].loss[place.second];
  };
  std::nth_element(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(beam), places.end(),
                   [&](const auto& a, const auto& b) { return loss(a) < loss(b); });
  places.resize(beam);
  spare.clear();
  for (const auto& [b, entry] : places) {
    const Entries& from = layer.bucket[b];
    spare.bucket[0].push(from.keys.data() + entry * words, words, from.loss[entry], from.link[entry]);
  }
  spare.number();
  std::swap(layer, spare);
}

// The selection of the last layer's entry (its number `entry`), read back
// through the links of every step: a link is the number of the entry it
// came from << 1 | whether the step's tile was taken.
std::vector<int> trace_selection(const SweepPlan& plan, const std::vector<std::vector<std::uint32_t>>& links,
                                 std::size_t entry) {
  std::vector<int> columns;
  for (int step = plan.tile_count - 1; step >= 0; --step) {
    const std::uint32_t link = links[ix(step)][entry];
    if (link & 1u) columns.push_back(plan.tile_at_step[ix(step)]);
    entry = link >> 1;
  }
  std::sort(columns.begin(), columns.end());
  return columns;
}

RunResult run_sweep(const SweepPlan& plan, double budget, std::size_t beam, const SweepLimits& limits,
                    std::size_t max_states, const Stopwatch& clock, Stepper& stepper) {
  RunResult out;
  std::vector<std::vector<std::uint32_t>> links;  // per step: the link of each entry made
  links.reserve(ix(plan.tile_count));
  Layer current, next, spare;  // before step 0: one empty selection, no live words
  current.bucket[0].loss.push_back(0.0);
  current.bucket[0].link.push_back(0);
  current.number();

  for (int step = 0; step < plan.tile_count; ++step) {
    if (clock.seconds() > limits.time_limit) {
      out.gave_up = true;
      return out;
    }
    stepper.step(step, current, next, budget);
    if (beam > 0 && next.size() > beam) keep_least(next, beam, plan.live_words[ix(step)].size(), spare);
    out.states += next.size();
    out.widest = std::max(out.widest, next.size());
    if (next.size() > max_states || out.states > limits.max_total_states) {
      out.gave_up = true;
      return out;
    }
    std::vector<std::uint32_t>& step_links = links.emplace_back();
    step_links.reserve(next.size());
    for (const Entries& b : next.bucket) step_links.insert(step_links.end(), b.link.begin(), b.link.end());
    std::swap(current, next);
    if (current.size() == 0) return out;  // nothing within the budget
  }
  // Every bit is retired at the end: at most one entry, the best.
  if (current.size() == 0) return out;
  out.found = true;
  for (const Entries& b : current.bucket)
    if (b.size() > 0) out.loss = b.loss[0];
  out.columns = trace_selection(plan, links, 0);
  return out;
}

void check_sizes(const SolverForm& form, const std::vector<int>& order,
                 const std::vector<double>& group_price, const std::vector<double>& clique_price) {
  const std::size_t tile_count = form.tile_candidate.size();
  if (group_price.size() != form.group_tiles.size() || clique_price.size() != form.cliques.size()) {
    throw std::invalid_argument("exact sweep: " + std::to_string(group_price.size()) + " group and " +
                                std::to_string(clique_price.size()) + " clique prices for a form with " +
                                std::to_string(form.group_tiles.size()) + " groups and " +
                                std::to_string(form.cliques.size()) + " cliques");
  }
  std::vector<char> seen(tile_count, 0);
  bool permutation = order.size() == tile_count;
  for (int tile : order) {
    if (!permutation) break;
    if (tile < 0 || ix(tile) >= tile_count || seen[ix(tile)])
      permutation = false;
    else
      seen[ix(tile)] = 1;
  }
  if (!permutation) {
    throw std::invalid_argument("exact sweep: the order is not a permutation of the " +
                                std::to_string(tile_count) + " tile columns");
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
  std::int64_t best_value = form_value(form, out.columns);
  if (form.tile_candidate.empty()) {
    out.proven = true;
    return out;
  }
  const SweepPlan plan = make_sweep_plan(form, order, group_price, clique_price);
  out.bound = plan.dual_bound;
  // Rounding in the sums of prices is far below this slack; a larger budget
  // only keeps more partial selections.
  const double slack = 1e-6 * (1.0 + std::fabs(plan.dual_bound));
  auto budget_over = [&](std::int64_t incumbent) {
    return plan.dual_bound - static_cast<double>(incumbent) - 1.0 + slack;
  };

  Stepper stepper(plan, limits.threads, limits.shared_from);
  if (limits.beam_width > 0) {
    const RunResult beam =
        run_sweep(plan, budget_over(best_value), limits.beam_width, limits, SIZE_MAX, clock, stepper);
    if (beam.found && form_value(form, beam.columns) > best_value) {
      out.columns = beam.columns;
      best_value = form_value(form, out.columns);
    }
  }
  // The proof in rounds of growing budget: a survivor within a smaller
  // budget is already the optimum (every better selection has a smaller
  // loss and would survive too), and the small rounds cost little next to
  // a full one when the incumbent is some way below the optimum.
  const double full_budget = budget_over(best_value);
  RunResult proof;
  for (double budget = full_budget / 4;; budget = std::min(full_budget, 2 * budget)) {
    proof = run_sweep(plan, budget, 0, limits, limits.max_states, clock, stepper);
    out.states += proof.states;
    out.widest = std::max(out.widest, proof.widest);
    if (proof.gave_up) return out;
    if (proof.found || budget >= full_budget) break;
  }
  // Nothing within the budget: no selection is worth more than `best_value`.
  // Otherwise the survivor is the best selection there is, provided its
  // loss is its own (the charges add up to D minus its value).
  if (proof.found) {
    const std::int64_t value = form_value(form, proof.columns);
    if (std::fabs(plan.dual_bound - proof.loss - static_cast<double>(value)) > slack) return out;
    if (value > best_value) out.columns = proof.columns;
  }
  out.proven = true;
  return out;
}

}  // namespace kx71
