#include "rectangle_cover/solver_form.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "rectangle_cover/index.h"

// Why an optimal selection of the solver form is optimal for the model:
//
// * Excluded candidates are fixed to 0 in the model; leaving their columns
//   out is the same restriction.
// * The model links each point to its tiles from both sides (cover <= sum of
//   tiles, sum of tiles <= k x cover). Every point weight is > 0 and the
//   objective maximises, so for any fixed selection the best point value is
//   1 exactly when a chosen tile contains the point; the upper side never
//   binds at an optimum and is dropped.
// * A point that no kept tile contains is fixed to 0 and adds nothing;
//   it is left out.
// * Points with identical tile lists are always covered together; one
//   variable with the summed weight stands for them.
// * When P > 0, a tile that contains no point only costs: removing it from
//   any selection keeps it feasible and raises the value by P, so no optimal
//   selection holds it. (With P <= 0 such tiles stay.)
// * With P >= 0, a tile dominated by another kept tile is removed (see
//   drop_dominated): some optimal selection avoids it, so the optimal value
//   stays and the form's optima are optima of the model.
// * A conflict pair forbids choosing both; a clique row (all members
//   pairwise in conflict) forbids choosing two of its members, which is
//   exactly the same set of selections once every conflict pair lies in some
//   clique row. Clique rows are far tighter in the LP relaxation, which is
//   what lets the MIP close at the root.

namespace kx71 {
namespace {

void sort_unique(std::vector<int>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Whether sorted `b` without `skip` lies within sorted `a`.
bool includes_except(const std::vector<int>& a, const std::vector<int>& b, int skip) {
  auto it = a.begin();
  for (int r : b) {
    if (r == skip) continue;
    it = std::lower_bound(it, a.end(), r);
    if (it == a.end() || *it != r) return false;
  }
  return true;
}

// Removes tiles that another kept tile dominates: j dominates i when j
// contains every point i contains and conflicts with nothing (besides i)
// that i does not conflict with. In any selection holding i, putting j in
// i's place (or, if j is already chosen, dropping i) keeps it valid and
// loses nothing when P >= 0, so some optimal selection avoids i. Tiles are
// removed one at a time, each justified by a tile still kept.
void drop_dominated(const CoverModel& model, std::vector<char>& keep) {
  const std::size_t n = model.candidate_rects.size();
  std::vector<std::vector<int>> points(n), rivals(n);
  for (std::size_t p = 0; p < model.point_coverage.size(); ++p) {
    for (int i : model.point_coverage[p]) points[ix(i)].push_back(as_int(p));
  }
  for (auto [i, j] : model.conflicts) {
    if (!keep[ix(i)] || !keep[ix(j)]) continue;
    rivals[ix(i)].push_back(j);
    rivals[ix(j)].push_back(i);
  }
  for (auto& r : rivals) std::sort(r.begin(), r.end());
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i] || points[i].empty()) continue;
    // Every dominator contains i's first point.
    for (int j : model.point_coverage[ix(points[i].front())]) {
      const std::size_t uj = ix(j);
      if (uj == i || !keep[uj]) continue;
      if (!std::includes(points[uj].begin(), points[uj].end(), points[i].begin(), points[i].end())) continue;
      if (includes_except(rivals[i], rivals[uj], as_int(i))) {
        keep[i] = 0;
        break;
      }
    }
  }
}

// Merged points over the kept tile columns (column[i]: -1 when candidate i
// is left out): one group per distinct non-empty list, weights summed.
void add_point_groups(SolverForm& form, const CoverModel& model, const std::vector<int>& column) {
  std::map<std::vector<int>, std::size_t> group_of;
  for (std::size_t p = 0; p < model.point_coverage.size(); ++p) {
    std::vector<int> tiles;
    for (int i : model.point_coverage[p]) {
      if (column[ix(i)] >= 0) tiles.push_back(column[ix(i)]);
    }
    if (tiles.empty()) continue;
    auto [it, inserted] = group_of.try_emplace(tiles, form.group_tiles.size());
    if (inserted) {
      form.group_tiles.push_back(std::move(tiles));
      form.group_weight.push_back(model.point_weights[p]);
    } else {
      form.group_weight[it->second] += model.point_weights[p];
    }
  }
}

// Conflict graph over the kept tile columns: each column's rivals,
// ascending and without repeats.
std::vector<std::vector<int>> conflict_graph(const CoverModel& model, const std::vector<int>& column,
                                             std::size_t tiles) {
  std::vector<std::vector<int>> adj(tiles);
  for (auto [i, j] : model.conflicts) {
    const int a = column[ix(i)], b = column[ix(j)];
    if (a < 0 || b < 0) continue;
    adj[ix(a)].push_back(b);
    adj[ix(b)].push_back(a);
  }
  for (auto& list : adj) sort_unique(list);
  return adj;
}

// The edges of a graph already in some clique, as a bit matrix (t x t bits;
// a few MB at most).
class EdgeBits {
 public:
  explicit EdgeBits(std::size_t t) : words_((t + 63) / 64), bits_(t * words_, 0) {}
  bool has(int p, int q) const { return ((bits_[slot(p, q)] >> (ix(q) % 64)) & 1u) != 0; }
  void set(int p, int q) { bits_[slot(p, q)] |= std::uint64_t{1} << (ix(q) % 64); }

 private:
  std::size_t slot(int p, int q) const { return ix(p) * words_ + ix(q) / 64; }
  std::size_t words_;
  std::vector<std::uint64_t> bits_;
};

// Grows one clique from the uncovered edge (u, v), preferring members that
// bring the most uncovered edges. Returns it ascending.
std::vector<int> grow_clique(const std::vector<std::vector<int>>& adj, const EdgeBits& done, int u,
                             int v) {
  std::vector<int> clique{u, v};
  // common: vertices adjacent to every member; fresh: how many of their
  // edges to the members are still uncovered (kept up to date per step).
  std::vector<int> common, fresh;
  const auto& nu = adj[ix(u)];
  const auto& nv = adj[ix(v)];
  std::set_intersection(nu.begin(), nu.end(), nv.begin(), nv.end(), std::back_inserter(common));
  for (int w : common) fresh.push_back((done.has(w, u) ? 0 : 1) + (done.has(w, v) ? 0 : 1));
  while (!common.empty()) {
    const auto pick = static_cast<std::size_t>(std::max_element(fresh.begin(), fresh.end()) - fresh.begin());
    const int best = common[pick];
    clique.push_back(best);
    const auto& nb = adj[ix(best)];
    std::vector<int> next_common, next_fresh;
    auto it = nb.begin();
    for (std::size_t q = 0; q < common.size(); ++q) {
      it = std::lower_bound(it, nb.end(), common[q]);
      if (it == nb.end()) break;
      if (*it != common[q]) continue;
      next_common.push_back(common[q]);
      next_fresh.push_back(fresh[q] + (done.has(common[q], best) ? 0 : 1));
    }
    common.swap(next_common);
    fresh.swap(next_fresh);
  }
  std::sort(clique.begin(), clique.end());
  return clique;
}

}  // namespace

std::vector<char> kept_candidates(const CoverModel& model) {
  const std::size_t n = model.candidate_rects.size();
  std::vector<char> keep(n, 1);
  for (int i : model.excluded) keep[ix(i)] = 0;
  if (model.tile_cost > 0) {
    std::vector<char> covers_point(n, 0);
    for (const auto& list : model.point_coverage) {
      for (int i : list) covers_point[ix(i)] = 1;
    }
    for (std::size_t i = 0; i < n; ++i) keep[i] = keep[i] && covers_point[i];
  }
  if (model.tile_cost >= 0) drop_dominated(model, keep);
  return keep;
}

// Greedy cover of the edges by maximal cliques, one grown from each edge
// not yet covered.
std::vector<std::vector<int>> clique_cover(const std::vector<std::vector<int>>& adj) {
  std::vector<std::vector<int>> cliques;
  EdgeBits done(adj.size());
  for (std::size_t u = 0; u < adj.size(); ++u) {
    const int iu = as_int(u);
    for (const int v : adj[u]) {
      if (v < iu || done.has(iu, v)) continue;
      std::vector<int> clique = grow_clique(adj, done, iu, v);
      for (std::size_t a = 0; a < clique.size(); ++a) {
        for (std::size_t b = a + 1; b < clique.size(); ++b) {
          done.set(clique[a], clique[b]);
          done.set(clique[b], clique[a]);
        }
      }
      cliques.push_back(std::move(clique));
    }
  }
  return cliques;
}

SolverForm build_solver_form(const CoverModel& model) {
  SolverForm form;
  form.tile_cost = model.tile_cost;
  const std::vector<char> keep = kept_candidates(model);
  std::vector<int> column(keep.size(), -1);
  for (std::size_t i = 0; i < keep.size(); ++i) {
    if (keep[i]) {
      column[i] = as_int(form.tile_candidate.size());
      form.tile_candidate.push_back(as_int(i));
    }
  }
  add_point_groups(form, model, column);
  form.cliques = clique_cover(conflict_graph(model, column, form.tile_candidate.size()));
  return form;
}

std::vector<SolverForm> split_solver_form(const SolverForm& form) {
  const std::size_t t = form.tile_candidate.size();
  // Union-find over tile columns: the tiles of one point group or of one
  // clique row belong together.
  std::vector<int> parent(t);
  for (std::size_t c = 0; c < t; ++c) parent[c] = as_int(c);
  auto find = [&](int c) {
    while (parent[ix(c)] != c) {
      parent[ix(c)] = parent[ix(parent[ix(c)])];
      c = parent[ix(c)];
    }
    return c;
  };
  auto join = [&](const std::vector<int>& tiles) {
    for (std::size_t k = 1; k < tiles.size(); ++k) {
      const int a = find(tiles[0]), b = find(tiles[k]);
      if (a != b) parent[ix(std::max(a, b))] = std::min(a, b);
    }
  };
  for (const auto& tiles : form.group_tiles) join(tiles);
  for (const auto& clique : form.cliques) join(clique);

  std::vector<int> part_of(t, -1), column_in_part(t, -1);
  std::vector<SolverForm> parts;
  for (std::size_t c = 0; c < t; ++c) {
    const std::size_t root = ix(find(as_int(c)));
    if (part_of[root] < 0) {
      part_of[root] = as_int(parts.size());
      parts.emplace_back();
      parts.back().tile_cost = form.tile_cost;
    }
    part_of[c] = part_of[root];
    SolverForm& part = parts[ix(part_of[c])];
    column_in_part[c] = as_int(part.tile_candidate.size());
    part.tile_candidate.push_back(form.tile_candidate[c]);
  }
  auto renumber = [&](const std::vector<int>& tiles) {
    std::vector<int> out;
    out.reserve(tiles.size());
    for (int c : tiles) out.push_back(column_in_part[ix(c)]);
    return out;
  };
  auto part_holding = [&](const std::vector<int>& tiles) -> SolverForm& {
    return parts[ix(part_of[ix(tiles[0])])];
  };
  for (std::size_t k = 0; k < form.group_tiles.size(); ++k) {
    const auto& tiles = form.group_tiles[k];
    if (tiles.empty()) continue;
    SolverForm& part = part_holding(tiles);
    part.group_tiles.push_back(renumber(tiles));
    part.group_weight.push_back(form.group_weight[k]);
  }
  for (const auto& clique : form.cliques) {
    if (clique.empty()) continue;
    part_holding(clique).cliques.push_back(renumber(clique));
  }
  return parts;
}

std::int64_t form_value(const SolverForm& form, const std::vector<int>& selection) {
  std::vector<char> chosen(form.tile_candidate.size(), 0);
  for (int c : selection) chosen[ix(c)] = 1;
  std::int64_t value = -form.tile_cost * static_cast<std::int64_t>(selection.size());
  for (std::size_t k = 0; k < form.group_tiles.size(); ++k) {
    for (int c : form.group_tiles[k]) {
      if (chosen[ix(c)]) {
        value += form.group_weight[k];
        break;
      }
    }
  }
  return value;
}

}  // namespace kx71
