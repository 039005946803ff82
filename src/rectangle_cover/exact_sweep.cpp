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

// A link ties an entry to the one of the layer before that it came from:
// that entry's number << 1 | whether the step's tile was taken.
std::uint32_t link_to(std::uint32_t entry_number) { return entry_number << 1; }
constexpr std::uint32_t kTaken = 1u;
std::size_t linked_entry(std::uint32_t link) { return link >> 1; }
bool linked_by_taking(std::uint32_t link) { return (link & kTaken) != 0; }

// Partial selections, entry by entry: the key (words each), the loss and
// the link.
struct Entries {
  std::vector<std::uint64_t> keys;
  std::vector<double> losses;
  std::vector<std::uint32_t> links;
  std::size_t size() const { return losses.size(); }
  const std::uint64_t* key(std::size_t entry, std::size_t words) const { return keys.data() + entry * words; }
  void clear() {
    keys.clear();
    losses.clear();
    links.clear();
  }
  void push(const std::uint64_t* key, std::size_t words, double loss, std::uint32_t link) {
    keys.insert(keys.end(), key, key + words);
    losses.push_back(loss);
    links.push_back(link);
  }
};

// The partial selections after one step, numbered across the buckets.
struct Layer {
  std::array<Entries, kBuckets> buckets;
  std::array<std::size_t, kBuckets + 1> first_number{};  // of each bucket's first entry; last: the size
  std::size_t size() const { return first_number[kBuckets]; }
  void number_the_entries() {
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket)
      first_number[bucket + 1] = first_number[bucket] + buckets[bucket].size();
  }
  void clear() {
    for (Entries& entries : buckets) entries.clear();
    first_number.fill(0);
  }
};

// What one chunk of a step made: entries by bucket, and the hash of each
// key.
struct alignas(64) ChunkOutput {
  std::array<Entries, kBuckets> buckets;
  std::array<std::vector<std::uint64_t>, kBuckets> hashes;
  void clear() {
    for (Entries& entries : buckets) entries.clear();
    for (std::vector<std::uint64_t>& bucket_hashes : hashes) bucket_hashes.clear();
  }
};

// Merges what the chunks made into one bucket of the next layer, one entry
// per key: the one with the least loss.
class BucketMerger {
 public:
  // Empty again, for keys of `key_words` words and at most `expected`
  // entries (the merge knows how many it will add), so the table never grows.
  void reset(std::size_t key_words, std::size_t expected) {
    key_words_ = key_words;
    std::size_t table_size = 64;
    while (table_size < 2 * expected) table_size *= 2;
    entry_at_slot_.assign(table_size, -1);
  }

  void add(Entries& bucket, const std::uint64_t* key, std::uint64_t hash, double loss, std::uint32_t link) {
    const std::size_t slot_mask = entry_at_slot_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & slot_mask;
    while (entry_at_slot_[slot] >= 0) {
      const std::size_t entry = ix(entry_at_slot_[slot]);
      if (std::equal(key, key + key_words_, bucket.key(entry, key_words_))) {
        if (loss < bucket.losses[entry]) {
          bucket.losses[entry] = loss;
          bucket.links[entry] = link;
        }
        return;
      }
      slot = (slot + 1) & slot_mask;
    }
    if (2 * (bucket.size() + 1) > entry_at_slot_.size())
      throw std::logic_error("sweep bucket: more entries than reset for");
    entry_at_slot_[slot] = as_int(bucket.size());
    bucket.push(key, key_words_, loss, link);
  }

 private:
  std::size_t key_words_ = 0;
  std::vector<int> entry_at_slot_;  // open addressing; -1: an empty slot
};

// Whether no member (steps as key bits) after step `step` is free
// (unblocked) in `key`.
bool none_free_after(const StepMask& members, int step, const std::uint64_t* key) {
  const std::uint32_t step_word = static_cast<std::uint32_t>(ix(step) / 64);
  // Bits above `step` within its word (none when it is the word's last bit).
  const std::uint64_t above_step = ~((std::uint64_t{2} << (ix(step) % 64)) - 1);
  for (const auto& [word, member_bits] : members) {
    if (word < step_word) continue;
    const std::uint64_t later_members = word == step_word ? member_bits & above_step : member_bits;
    if ((later_members & ~key[word]) != 0) return false;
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
        whole_key_(plan.key_words, 0),
        group_touched_at_(plan.group_miss_loss.size(), -1),
        clique_touched_at_(plan.clique_miss_loss.size(), -1) {}

  // The entry is `packed_key` (its live words before `step`), its loss so
  // far and its number in its layer; what would cost more than `budget` is
  // not emitted.
  template <class Emit>
  void expand(int step, const std::uint64_t* packed_key, double loss_so_far, std::uint32_t entry_number,
              double budget, Emit&& emit) {
    const int tile = plan_.tile_at_step[ix(step)];
    const std::uint32_t link = link_to(entry_number);
    unpack(step, packed_key);
    if (test_bit(whole_key_.data(), step)) {  // blocked: left, its loss already charged
      retire_and_emit(step, loss_so_far, link, budget, emit);
    } else {
      retire_and_emit(step, loss_of_leaving(step, tile, loss_so_far), link, budget, emit);
      unpack(step, packed_key);
      retire_and_emit(step, loss_of_taking(step, tile, loss_so_far, budget), link | kTaken, budget, emit);
    }
    clear_key(step, tile);
  }

 private:
  const std::vector<std::uint32_t>& live_words_before(int step) const {
    return step == 0 ? no_words_ : plan_.live_words[ix(step - 1)];
  }

  void unpack(int step, const std::uint64_t* packed_key) {
    const std::vector<std::uint32_t>& live_words = live_words_before(step);
    for (std::size_t packed = 0; packed < live_words.size(); ++packed)
      whole_key_[live_words[packed]] = packed_key[packed];
  }

  // Retires the bits of `step` (its tile's and those of the groups and
  // cliques it closes) and emits the entry under the live words after it.
  template <class Emit>
  void retire_and_emit(int step, double loss, std::uint32_t link, double budget, Emit& emit) {
    if (loss > budget) return;
    std::uint64_t* key = whole_key_.data();
    clear_bit(key, step);
    for (int group : plan_.groups_closing_at[ix(step)]) clear_bit(key, plan_.group_bit[ix(group)]);
    for (int clique : plan_.cliques_closing_at[ix(step)]) clear_bit(key, plan_.clique_bit[ix(clique)]);
    const std::vector<std::uint32_t>& live_words = plan_.live_words[ix(step)];
    packed_key_.resize(live_words.size());
    for (std::size_t packed = 0; packed < live_words.size(); ++packed) packed_key_[packed] = key[live_words[packed]];
    emit(packed_key_.data(), loss, link);
  }

  // Whether an open group, its last free member now decided, misses: no
  // tile has covered it.
  bool group_misses(int group, int step, const std::uint64_t* key) const {
    return !test_bit(key, plan_.group_bit[ix(group)]) &&
           none_free_after(plan_.group_member_masks[ix(group)], step, key);
  }

  // Likewise a clique: no tile of it was taken.
  bool clique_misses(int clique, int step, const std::uint64_t* key) const {
    return !test_bit(key, plan_.clique_bit[ix(clique)]) &&
           none_free_after(plan_.clique_member_masks[ix(clique)], step, key);
  }

  // Leaving the tile settles it, and the groups and cliques it was the last
  // free member of that nothing covers or holds.
  double loss_of_leaving(int step, int tile, double loss_so_far) const {
    const std::uint64_t* key = whole_key_.data();
    double loss = loss_so_far + plan_.leave_loss[ix(tile)];
    for (int group : plan_.groups_of[ix(tile)]) {
      if (group_misses(group, step, key)) loss += plan_.group_miss_loss[ix(group)];
    }
    for (int clique : plan_.cliques_of[ix(tile)]) {
      if (clique_misses(clique, step, key)) loss += plan_.clique_miss_loss[ix(clique)];
    }
    return loss;
  }

  // Taking the tile settles it and its groups' coverings, marks its groups
  // covered and its cliques held, and blocks its later rivals. The key is
  // left as the taken entry's (over the budget: part way).
  double loss_of_taking(int step, int tile, double loss_so_far, double budget) {
    std::uint64_t* key = whole_key_.data();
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
    std::uint64_t* key = whole_key_.data();
    newly_blocked_rivals_.clear();
    const std::vector<int>& rival_steps = plan_.later_rival_steps[ix(step)];
    for (std::size_t rival = 0; rival < rival_steps.size(); ++rival) {
      if (loss > budget) break;
      const int rival_step = rival_steps[rival];
      if (test_bit(key, rival_step)) continue;
      set_bit(key, rival_step);
      newly_blocked_rivals_.push_back(as_int(rival));
      loss += plan_.leave_loss[ix(plan_.tile_at_step[ix(rival_step)])];
    }
    return loss;
  }

  // Adds the misses of the groups and cliques whose last free tiles the
  // rivals just blocked were.
  double charge_misses_of_blocked_rivals(int step, double loss) {
    const std::uint64_t* key = whole_key_.data();
    touch_rival_groups_and_cliques(step);
    for (int group : touched_groups_) {
      if (group_misses(group, step, key)) loss += plan_.group_miss_loss[ix(group)];
    }
    for (int clique : touched_cliques_) {
      if (clique_misses(clique, step, key)) loss += plan_.clique_miss_loss[ix(clique)];
    }
    return loss;
  }

  // The groups and cliques of the newly blocked rivals, each once.
  void touch_rival_groups_and_cliques(int step) {
    ++touch_stamp_;
    touched_groups_.clear();
    touched_cliques_.clear();
    const std::vector<int>& rival_groups = plan_.rival_groups[ix(step)];
    const std::vector<int>& rival_cliques = plan_.rival_cliques[ix(step)];
    const std::vector<std::uint32_t>& group_end = plan_.rival_group_end[ix(step)];
    const std::vector<std::uint32_t>& clique_end = plan_.rival_clique_end[ix(step)];
    for (int rival : newly_blocked_rivals_) {
      for (std::uint32_t at = rival == 0 ? 0 : group_end[ix(rival - 1)]; at < group_end[ix(rival)]; ++at) {
        const int group = rival_groups[at];
        if (group_touched_at_[ix(group)] != touch_stamp_) {
          group_touched_at_[ix(group)] = touch_stamp_;
          touched_groups_.push_back(group);
        }
      }
      for (std::uint32_t at = rival == 0 ? 0 : clique_end[ix(rival - 1)]; at < clique_end[ix(rival)]; ++at) {
        const int clique = rival_cliques[at];
        if (clique_touched_at_[ix(clique)] != touch_stamp_) {
          clique_touched_at_[ix(clique)] = touch_stamp_;
          touched_cliques_.push_back(clique);
        }
      }
    }
  }

  // Back to all zero: every bit set while expanding lies in a live word of
  // the step or the one before, or belongs to the tile's groups and cliques.
  void clear_key(int step, int tile) {
    std::uint64_t* key = whole_key_.data();
    for (std::uint32_t word : live_words_before(step)) key[word] = 0;
    for (std::uint32_t word : plan_.live_words[ix(step)]) key[word] = 0;
    for (int group : plan_.groups_of[ix(tile)]) clear_bit(key, plan_.group_bit[ix(group)]);
    for (int clique : plan_.cliques_of[ix(tile)]) clear_bit(key, plan_.clique_bit[ix(clique)]);
  }

  const SweepPlan& plan_;
  const std::vector<std::uint32_t> no_words_;
  std::vector<std::uint64_t> whole_key_;  // of the entry at hand; all zero between entries
  std::vector<std::uint64_t> packed_key_;  // of the entry being emitted
  // Places in later_rival_steps of the rivals the tile at hand blocked.
  std::vector<int> newly_blocked_rivals_;
  // The blocked rivals' groups and cliques, each once: one marked with the
  // current touch_stamp_ is in its list already.
  std::vector<int> touched_groups_, touched_cliques_;
  std::vector<int> group_touched_at_, clique_touched_at_;
  int touch_stamp_ = 0;
};

// Takes a layer through one step. A step with at least `shared_from`
// entries is shared by `threads` threads (started at the first such step):
// its entries are expanded in chunks and the buckets of the next layer
// merged one by one, each by whichever thread takes it; a narrower step is
// made by the caller alone, the same way. Chunks are ranges of entry
// numbers merged in their order, so the next layer is the same whoever
// expands which chunk, and for any number of chunks.
class Stepper {
 public:
  Stepper(const SweepPlan& plan, int threads, std::size_t shared_from)
      : plan_(plan), threads_(std::max(1, threads)), shared_from_(shared_from) {
    expanders_.push_back(std::make_unique<ThreadScratch>(plan));
    outputs_.push_back(std::make_unique<ChunkOutput>());
  }

  void step(int step, const Layer& current, Layer& next, double budget) {
    std::size_t chunks = 1;
    if (threads_ > 1 && current.size() >= shared_from_ && sharing_credit_ >= 0.0) {
      if (!team_) start_team();
      if (team_) chunks = chunks_for(current.size());
    }
    while (outputs_.size() < chunks) outputs_.push_back(std::make_unique<ChunkOutput>());
    const std::size_t words_before = step == 0 ? 0 : plan_.live_words[ix(step - 1)].size();
    const std::size_t words_after = plan_.live_words[ix(step)].size();
    const StepTeam::Task expand = [&](std::size_t chunk, int thread) {
      expand_chunk(chunk, chunks, thread, step, current, words_before, words_after, budget);
    };
    const StepTeam::Task merge = [&](std::size_t bucket, int) { merge_bucket(bucket, chunks, words_after, next); };
    if (chunks > 1) {
      account_for(team_->run(expand, chunks, merge, kBuckets));
    } else {
      const Stopwatch alone;
      expand(0, 0);
      for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) merge(bucket, 0);
      if (sharing_credit_ < 0.0) sharing_credit_ += alone.seconds() * kRecovery;
    }
    next.number_the_entries();
  }

 private:
  // Whether shared steps pay, as a balance of the time they saved (what the
  // caller's share of the tasks says the step would have taken alone, less
  // what it took). On a busy machine the system puts a helper aside for a
  // time slice, often in the middle of a task, and the caller waits for it:
  // a few milliseconds lost against a fraction of one saved per step. While
  // the balance is negative the caller steps alone, and each such step
  // earns back part of its time, so sharing is tried again after a while;
  // the cap lets a machine that has become busy show it within a few steps.
  static constexpr double kRecovery = 1.0 / 8;
  static constexpr double kMostCredit = 0.001;  // seconds

  void account_for(const StepTeam::StepCost& cost) {
    if (cost.caller_tasks == 0) return;  // nothing to judge by
    const double alone = cost.caller_seconds * static_cast<double>(cost.tasks) / static_cast<double>(cost.caller_tasks);
    sharing_credit_ = std::min(kMostCredit, sharing_credit_ + alone - cost.seconds);
  }

  // Several chunks a thread, so that when the system takes one thread off
  // its processor the others have its chunks to take, yet chunks of at
  // least a few dozen entries, so that taking one costs little next to it.
  std::size_t chunks_for(std::size_t entries) const {
    constexpr std::size_t kChunksPerThread = 8, kLeastEntriesPerChunk = 32;
    return std::clamp<std::size_t>(entries / kLeastEntriesPerChunk, 1, kChunksPerThread * ix(threads_));
  }

  void start_team() {
    try {
      team_ = std::make_unique<StepTeam>(threads_);
    } catch (const std::system_error&) {
      threads_ = 1;  // no threads to be had: the caller goes on alone
      return;
    }
    while (expanders_.size() < ix(team_->size())) expanders_.push_back(std::make_unique<ThreadScratch>(plan_));
  }

  // Expands entries [size * chunk / chunks, size * (chunk + 1) / chunks) of
  // `current`, numbered across its buckets.
  void expand_chunk(std::size_t chunk, std::size_t chunks, int thread, int step, const Layer& current,
                    std::size_t words_before, std::size_t words_after, double budget) {
    ChunkOutput& output = *outputs_[chunk];
    Expander& expander = expanders_[ix(thread)]->expander;
    output.clear();
    const std::size_t chunk_begin = current.size() * chunk / chunks;
    const std::size_t chunk_end = current.size() * (chunk + 1) / chunks;
    const auto emit = [&](const std::uint64_t* key, double loss, std::uint32_t link) {
      const std::uint64_t hash = key_hash(key, words_after);
      output.buckets[bucket_of(hash)].push(key, words_after, loss, link);
      output.hashes[bucket_of(hash)].push_back(hash);
    };
    for (std::size_t bucket = 0; bucket < kBuckets; ++bucket) {
      const Entries& entries = current.buckets[bucket];
      const std::size_t first = std::max(chunk_begin, current.first_number[bucket]);
      const std::size_t last = std::min(chunk_end, current.first_number[bucket + 1]);
      for (std::size_t number = first; number < last; ++number) {
        const std::size_t entry = number - current.first_number[bucket];
        expander.expand(step, entries.key(entry, words_before), entries.losses[entry],
                        static_cast<std::uint32_t>(number), budget, emit);
      }
    }
  }

  // Merges one bucket of what every chunk made, chunk by chunk.
  void merge_bucket(std::size_t bucket, std::size_t chunks, std::size_t words, Layer& next) {
    std::size_t expected = 0;
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) expected += outputs_[chunk]->buckets[bucket].size();
    Entries& merged = next.buckets[bucket];
    merged.clear();
    mergers_[bucket].reset(words, expected);
    for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
      const Entries& made = outputs_[chunk]->buckets[bucket];
      const std::vector<std::uint64_t>& hashes = outputs_[chunk]->hashes[bucket];
      for (std::size_t entry = 0; entry < made.size(); ++entry) {
        mergers_[bucket].add(merged, made.key(entry, words), hashes[entry], made.losses[entry], made.links[entry]);
      }
    }
  }

  const SweepPlan& plan_;
  int threads_;
  std::size_t shared_from_;
  // Each thread's expander and each chunk's output, a cache line apart from
  // the others: the vectors' ends change with every entry.
  struct alignas(64) ThreadScratch {
    explicit ThreadScratch(const SweepPlan& plan) : expander(plan) {}
    Expander expander;
  };
  std::vector<std::unique_ptr<ThreadScratch>> expanders_;
  std::vector<std::unique_ptr<ChunkOutput>> outputs_;
  std::array<BucketMerger, kBuckets> mergers_;
  double sharing_credit_ = 0.0;     // seconds; see account_for
  std::unique_ptr<StepTeam> team_;  // last: stopped before the rest goes
};

// Keeps the `beam` entries of least loss of `layer`, in one bucket.
void keep_least_loss(Layer& layer, std::size_t beam, std::size_t words, Layer& spare) {
  std::vector<std::pair<std::size_t, std::size_t>> places;  // bucket, entry
  places.reserve(layer.size());
  for (std::size_t bucket = 0; bucket < kBuckets; ++bucket)
    for (std::size_t entry = 0; entry < layer.buckets[bucket].size(); ++entry) places.emplace_back(bucket, entry);
  auto loss_at = [&](const std::pair<std::size_t, std::size_t>& place) {
    return layer.buckets[place.first].losses[place.second];
  };
  std::nth_element(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(beam), places.end(),
                   [&](const auto& a, const auto& b) { return loss_at(a) < loss_at(b); });
  places.resize(beam);
  spare.clear();
  for (const auto& [bucket, entry] : places) {
    const Entries& kept = layer.buckets[bucket];
    spare.buckets[0].push(kept.key(entry, words), words, kept.losses[entry], kept.links[entry]);
  }
  spare.number_the_entries();
  std::swap(layer, spare);
}

// The selection of the last layer's entry numbered `entry`, read back
// through the links of every step.
std::vector<int> trace_selection(const SweepPlan& plan, const std::vector<std::vector<std::uint32_t>>& links_by_step,
                                 std::size_t entry) {
  std::vector<int> columns;
  for (int step = plan.tile_count - 1; step >= 0; --step) {
    const std::uint32_t link = links_by_step[ix(step)][entry];
    if (linked_by_taking(link)) columns.push_back(plan.tile_at_step[ix(step)]);
    entry = linked_entry(link);
  }
  std::sort(columns.begin(), columns.end());
  return columns;
}

// What one run of the sweep gives: the final loss and the selection when
// some complete selection stays within the budget; `gave_up` when a limit
// stopped it.
struct RunResult {
  bool found = false;
  bool gave_up = false;
  double loss = 0.0;
  std::vector<int> columns;
  std::size_t states = 0;  // entries over all steps
  std::size_t widest = 0;  // most entries after one step
};

// Runs the sweep over the plan's steps, sharing one Stepper (and so its
// threads) between the runs of one call.
class Sweeper {
 public:
  Sweeper(const SweepPlan& plan, const SweepLimits& limits, const Stopwatch& clock)
      : plan_(plan), limits_(limits), clock_(clock), stepper_(plan, limits.threads, limits.shared_from) {}

  // One run with a loss budget; with beam > 0 only that many entries of
  // least loss are kept per step, and more than `max_states` after one step
  // gives up.
  RunResult run(double budget, std::size_t beam, std::size_t max_states) {
    RunResult outcome;
    std::vector<std::vector<std::uint32_t>> links_by_step;  // the link of each entry made
    links_by_step.reserve(ix(plan_.tile_count));
    Layer current, next, spare;
    start_with_the_empty_selection(current);
    for (int step = 0; step < plan_.tile_count; ++step) {
      if (clock_.seconds() > limits_.time_limit) {
        outcome.gave_up = true;
        return outcome;
      }
      stepper_.step(step, current, next, budget);
      if (beam > 0 && next.size() > beam) keep_least_loss(next, beam, plan_.live_words[ix(step)].size(), spare);
      outcome.states += next.size();
      outcome.widest = std::max(outcome.widest, next.size());
      if (next.size() > max_states || outcome.states > limits_.max_total_states) {
        outcome.gave_up = true;
        return outcome;
      }
      keep_links(next, links_by_step.emplace_back());
      std::swap(current, next);
      if (current.size() == 0) return outcome;  // nothing within the budget
    }
    if (current.size() == 0) return outcome;
    read_the_survivor(current, links_by_step, outcome);
    return outcome;
  }

 private:
  // Before step 0: one entry, the empty selection, with no live words.
  static void start_with_the_empty_selection(Layer& layer) {
    layer.buckets[0].losses.push_back(0.0);
    layer.buckets[0].links.push_back(0);
    layer.number_the_entries();
  }

  static void keep_links(const Layer& layer, std::vector<std::uint32_t>& links) {
    links.reserve(layer.size());
    for (const Entries& bucket : layer.buckets) links.insert(links.end(), bucket.links.begin(), bucket.links.end());
  }

  // Every bit is retired after the last step, so its layer holds at most
  // one entry, the best.
  void read_the_survivor(const Layer& last, const std::vector<std::vector<std::uint32_t>>& links_by_step,
                         RunResult& outcome) const {
    outcome.found = true;
    for (const Entries& bucket : last.buckets)
      if (bucket.size() > 0) outcome.loss = bucket.losses[0];
    outcome.columns = trace_selection(plan_, links_by_step, 0);
  }

  const SweepPlan& plan_;
  const SweepLimits& limits_;
  const Stopwatch& clock_;
  Stepper stepper_;
};

void check_sizes_or_throw(const SolverForm& form, const std::vector<int>& order,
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

// The best selection known, and its value.
struct Incumbent {
  std::vector<int> columns;
  std::int64_t value = 0;
};

// The loss budget of a selection better than the incumbent: it is worth at
// least incumbent_value + 1, so its loss is at most dual_bound -
// incumbent_value - 1. Rounding in the sums of prices is far below `slack`;
// a larger budget only keeps more partial selections.
double budget_against(const SweepPlan& plan, std::int64_t incumbent_value, double slack) {
  return plan.dual_bound - static_cast<double>(incumbent_value) - 1.0 + slack;
}

// The beam sweep: its selection replaces the incumbent when it is better.
void improve_by_beam(const SolverForm& form, const SweepPlan& plan, double slack, std::size_t beam_width,
                     Sweeper& sweeper, Incumbent& incumbent) {
  const RunResult beam = sweeper.run(budget_against(plan, incumbent.value, slack), beam_width, SIZE_MAX);
  if (!beam.found) return;
  const std::int64_t beam_value = form_value(form, beam.columns);
  if (beam_value > incumbent.value) incumbent = {.columns = beam.columns, .value = beam_value};
}

// The proof in rounds of growing budget, up to `full_budget`: a survivor
// within a smaller budget is already the optimum (every better selection
// has a smaller loss and would survive too), and the small rounds cost
// little next to a full one when the incumbent is some way below the
// optimum. Counts every round's partial selections into `result`; returns
// the last round.
RunResult prove_in_rounds(Sweeper& sweeper, double full_budget, std::size_t max_states, SweepResult& result) {
  for (double budget = full_budget / 4;; budget = std::min(full_budget, 2 * budget)) {
    RunResult round = sweeper.run(budget, 0, max_states);
    result.states += round.states;
    result.widest = std::max(result.widest, round.widest);
    if (round.gave_up || round.found || budget >= full_budget) return round;
  }
}

// A proof's survivor is the best selection there is provided its loss is
// its own: the charges add up to dual_bound minus its value. Takes it when
// it beats the incumbent; false when the charges do not add up.
bool take_the_survivor(const SolverForm& form, const SweepPlan& plan, const RunResult& proof, double slack,
                       Incumbent& incumbent) {
  const std::int64_t value = form_value(form, proof.columns);
  if (std::fabs(plan.dual_bound - proof.loss - static_cast<double>(value)) > slack) return false;
  if (value > incumbent.value) incumbent = {.columns = proof.columns, .value = value};
  return true;
}

}  // namespace

std::vector<int> sweep_order(const CoverModel& model, const SolverForm& part) {
  std::vector<int> order(part.tile_candidate.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int tile_a, int tile_b) {
    const CoverRect& rect_a = model.candidate_rects[ix(part.tile_candidate[ix(tile_a)])];
    const CoverRect& rect_b = model.candidate_rects[ix(part.tile_candidate[ix(tile_b)])];
    return rect_a.y != rect_b.y ? rect_a.y < rect_b.y : rect_a.x < rect_b.x;  // y: the left edge
  });
  return order;
}

SweepResult exact_sweep(const SolverForm& form, const std::vector<int>& order,
                        const std::vector<double>& group_price, const std::vector<double>& clique_price,
                        const std::vector<int>& start, const SweepLimits& limits) {
  check_sizes_or_throw(form, order, group_price, clique_price);
  const Stopwatch clock;
  Incumbent incumbent{.columns = start, .value = 0};
  std::sort(incumbent.columns.begin(), incumbent.columns.end());
  incumbent.value = form_value(form, incumbent.columns);
  SweepResult result;
  if (form.tile_candidate.empty()) {
    result.proven = true;
    result.columns = std::move(incumbent.columns);
    return result;
  }
  const SweepPlan plan = make_sweep_plan(form, order, group_price, clique_price);
  result.bound = plan.dual_bound;
  const double slack = 1e-6 * (1.0 + std::fabs(plan.dual_bound));
  Sweeper sweeper(plan, limits, clock);
  if (limits.beam_width > 0) improve_by_beam(form, plan, slack, limits.beam_width, sweeper, incumbent);
  const RunResult proof =
      prove_in_rounds(sweeper, budget_against(plan, incumbent.value, slack), limits.max_states, result);
  // Nothing within the budget proves that no selection beats the incumbent.
  result.proven = !proof.gave_up && (!proof.found || take_the_survivor(form, plan, proof, slack, incumbent));
  result.columns = std::move(incumbent.columns);
  return result;
}

}  // namespace kx71
