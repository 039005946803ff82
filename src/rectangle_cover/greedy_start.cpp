#include "rectangle_cover/greedy_start.h"

#include <algorithm>
#include <cstdint>
#include <queue>
#include <utility>

#include "rectangle_cover/index.h"

namespace kx71 {
namespace {

// A selection of solver tile columns with its coverage counts, kept
// conflict-free: every clique row has at most one chosen member (its owner).
class Packing {
 public:
  explicit Packing(const SolverForm& form) : form_(form) {
    const std::size_t t = form.tile_candidate.size();
    tile_groups_.resize(t);
    for (std::size_t k = 0; k < form.group_tiles.size(); ++k) {
      for (int c : form.group_tiles[k]) tile_groups_[ix(c)].push_back(as_int(k));
    }
    tile_cliques_.resize(t);
    for (std::size_t k = 0; k < form.cliques.size(); ++k) {
      for (int c : form.cliques[k]) tile_cliques_[ix(c)].push_back(as_int(k));
    }
    cover_count_.assign(form.group_tiles.size(), 0);
    owner_.assign(form.cliques.size(), -1);
    chosen_.assign(t, 0);
  }

  std::size_t size() const { return chosen_.size(); }

  // Value added by choosing c now (covered weight minus P).
  std::int64_t gain(std::size_t c) const {
    std::int64_t sum = -form_.tile_cost;
    for (int k : tile_groups_[c]) {
      if (cover_count_[ix(k)] == 0) sum += form_.group_weight[ix(k)];
    }
    return sum;
  }
  // Weight only c covers among the chosen tiles.
  std::int64_t unique_weight(std::size_t c) const {
    std::int64_t sum = 0;
    for (int k : tile_groups_[c]) {
      if (cover_count_[ix(k)] == 1) sum += form_.group_weight[ix(k)];
    }
    return sum;
  }
  // The chosen tiles in conflict with c.
  std::vector<int> rivals(std::size_t c) const {
    std::vector<int> out;
    for (int k : tile_cliques_[c]) {
      const int o = owner_[ix(k)];
      if (o >= 0 && o != as_int(c) && std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
    }
    return out;
  }
  void add(std::size_t c) {
    chosen_[c] = 1;
    for (int k : tile_groups_[c]) ++cover_count_[ix(k)];
    for (int k : tile_cliques_[c]) owner_[ix(k)] = as_int(c);
  }
  void remove(std::size_t c) {
    chosen_[c] = 0;
    for (int k : tile_groups_[c]) --cover_count_[ix(k)];
    for (int k : tile_cliques_[c]) owner_[ix(k)] = -1;
  }

  // Tiles in decreasing priority, each taken when free and paying.
  void take_by_priority(const std::vector<double>& priority) {
    std::vector<int> order(size());
    for (std::size_t c = 0; c < order.size(); ++c) order[c] = as_int(c);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return priority[ix(a)] > priority[ix(b)]; });
    for (int c : order) {
      if (rivals(ix(c)).empty() && gain(ix(c)) > 0) add(ix(c));
    }
  }

  // Best marginal gain first. Gains only shrink as coverage grows, so a
  // stale heap entry is an upper bound: re-evaluate the top until it is
  // current (lazy greedy).
  void take_by_gain() {
    std::priority_queue<std::pair<std::int64_t, int>> heap;
    for (std::size_t c = 0; c < size(); ++c) heap.emplace(gain(c), as_int(c));
    while (!heap.empty()) {
      auto [stale, c] = heap.top();
      heap.pop();
      if (!rivals(ix(c)).empty()) continue;
      const std::int64_t now = gain(ix(c));
      if (now != stale) {
        heap.emplace(now, c);
        continue;
      }
      if (now <= 0) break;
      add(ix(c));
    }
  }

  // Swap moves: choose c and drop its rivals whenever that raises the value.
  void improve() {
    for (int round = 0; round < 50; ++round) {
      bool better = false;
      for (std::size_t c = 0; c < size(); ++c) {
        if (chosen_[c]) continue;
        const std::vector<int> out = rivals(c);
        std::int64_t delta = 0;
        for (int r : out) {
          delta -= unique_weight(ix(r)) - form_.tile_cost;
          remove(ix(r));
        }
        delta += gain(c);
        if (delta > 0) {
          add(c);
          better = true;
        } else {
          for (int r : out) add(ix(r));
        }
      }
      if (!better) break;
    }
  }

  // Drops tiles whose unique contribution no longer pays for them.
  void prune() {
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t c = 0; c < size(); ++c) {
        if (chosen_[c] && unique_weight(c) <= form_.tile_cost) {
          remove(c);
          changed = true;
        }
      }
    }
  }

  std::vector<int> selection() const {
    std::vector<int> out;
    for (std::size_t c = 0; c < size(); ++c) {
      if (chosen_[c]) out.push_back(as_int(c));
    }
    return out;
  }

 private:
  const SolverForm& form_;
  std::vector<std::vector<int>> tile_groups_, tile_cliques_;
  std::vector<int> cover_count_, owner_;
  std::vector<char> chosen_;
};

}  // namespace

std::vector<int> greedy_selection(const SolverForm& form, const std::vector<double>* priority) {
  Packing pack(form);
  if (priority != nullptr) {
    pack.take_by_priority(*priority);
  } else {
    pack.take_by_gain();
  }
  pack.improve();
  pack.prune();
  return pack.selection();
}

}  // namespace kx71
