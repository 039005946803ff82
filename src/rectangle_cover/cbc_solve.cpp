#include "rectangle_cover/cbc_solve.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

#include <coin/CbcModel.hpp>
#include <coin/CbcSolver.hpp>
#include <coin/CoinMessageHandler.hpp>
#include <coin/CoinPackedMatrix.hpp>
#include <coin/OsiClpSolverInterface.hpp>

#include "common/number_text.h"
#include "common/stopwatch.h"
#include "rectangle_cover/exact_sweep.h"
#include "rectangle_cover/greedy_start.h"
#include "rectangle_cover/index.h"

namespace kx71 {
namespace {

// CBC keeps process-wide state in CbcMain0/CbcMain1, so this process runs
// one CBC solve at a time; reached through a function-local static (made on
// first use).
struct CbcRunner {
  std::mutex mutex;  // guards CBC's own process-wide state: held for a whole CbcMain0/CbcMain1 run
};
CbcRunner& cbc_runner() {
  static CbcRunner r;
  return r;
}

// Which merged points need a cover column of their own. A point whose tiles
// all lie in one clique row (or that has a single tile) is covered by at most
// one chosen tile, so its cover equals the sum of its tiles, in every
// selection and at every LP optimum alike (there the cover takes
// min(1, sum) = sum). Its weight then goes onto its tiles' costs and its
// column and row are left out: the same program and the same LP bound,
// smaller. Returns the column of each group (-1: folded into its tiles).
std::vector<int> group_columns(const SolverForm& form) {
  const std::size_t t = form.tile_candidate.size();
  std::vector<std::vector<int>> tile_cliques(t);
  for (std::size_t q = 0; q < form.cliques.size(); ++q) {
    for (int c : form.cliques[q]) tile_cliques[ix(c)].push_back(as_int(q));
  }
  std::vector<int> column(form.group_tiles.size(), -1);
  int next = as_int(t);
  for (std::size_t k = 0; k < form.group_tiles.size(); ++k) {
    const auto& tiles = form.group_tiles[k];  // ascending, as are the cliques
    bool folded = tiles.size() == 1;
    for (int q : tile_cliques[ix(tiles.front())]) {
      if (folded) break;
      const auto& clique = form.cliques[ix(q)];
      folded = std::includes(clique.begin(), clique.end(), tiles.begin(), tiles.end());
    }
    if (!folded) column[k] = next++;
  }
  return column;
}

// The form as a 0/1 program for CBC, which minimises: tile columns
// 0 .. t-1 cost P less the weight of the folded points they hold, the group
// columns after them (`group_column`) earn their weight. Rows: group k:
// cover_k - sum(tiles) <= 0; clique: sum(tiles) <= 1.
void load_program(OsiClpSolverInterface& solver, const SolverForm& form,
                  const std::vector<int>& group_column) {
  const int t = as_int(form.tile_candidate.size());
  const int ncols = std::accumulate(group_column.begin(), group_column.end(), t,
                                    [](int n, int col) { return n + (col >= 0 ? 1 : 0); });
  std::vector<double> obj(ix(ncols), 0.0), col_lo(ix(ncols), 0.0), col_hi(ix(ncols), 1.0);
  for (int c = 0; c < t; ++c) obj[ix(c)] = static_cast<double>(form.tile_cost);

  std::vector<CoinBigIndex> starts{0};
  std::vector<int> index;
  std::vector<double> value, row_lo, row_hi;
  auto end_row = [&](double upper) {
    starts.push_back(static_cast<CoinBigIndex>(index.size()));
    row_lo.push_back(-COIN_DBL_MAX);
    row_hi.push_back(upper);
  };
  for (std::size_t k = 0; k < form.group_tiles.size(); ++k) {
    const double weight = static_cast<double>(form.group_weight[k]);
    const int col = group_column[k];
    if (col < 0) {
      for (int c : form.group_tiles[k]) obj[ix(c)] -= weight;
      continue;
    }
    obj[ix(col)] = -weight;
    index.push_back(col);
    value.push_back(1.0);
    for (int c : form.group_tiles[k]) {
      index.push_back(c);
      value.push_back(-1.0);
    }
    end_row(0.0);
  }
  for (const auto& clique : form.cliques) {
    for (int c : clique) {
      index.push_back(c);
      value.push_back(1.0);
    }
    end_row(1.0);
  }
  const int nrows = as_int(row_lo.size());
  std::vector<int> lengths(ix(nrows));
  for (std::size_t r = 0; r < lengths.size(); ++r) lengths[r] = starts[r + 1] - starts[r];
  const CoinPackedMatrix matrix(false, ncols, nrows, static_cast<CoinBigIndex>(index.size()),
                                value.data(), index.data(), starts.data(), lengths.data());

  solver.messageHandler()->setLogLevel(0);
  solver.getModelPtr()->messageHandler()->setLogLevel(0);
  solver.setIntParam(OsiNameDiscipline, 2);
  solver.loadProblem(matrix, col_lo.data(), col_hi.data(), obj.data(), row_lo.data(), row_hi.data());
  std::vector<int> all(ix(ncols));
  for (int c = 0; c < ncols; ++c) all[ix(c)] = c;
  solver.setInteger(all.data(), ncols);
  for (int c = 0; c < ncols; ++c) solver.setColName(c, (c < t ? "t" : "g") + std::to_string(c < t ? c : c - t));
}

// The LP relaxation is usually within a fraction of a percent of the
// optimum; taking tiles in order of their LP value gives a start far better
// than the plain greedy on dense masks (CBC then has little left to find).
// Solves the relaxation; returns its bound (maximisation sense) when it
// solved, and replaces `start` by the rounded one when that is better.
std::optional<double> lp_rounded_start(OsiClpSolverInterface& solver, const SolverForm& form,
                                       std::vector<int>& start) {
  solver.initialSolve();
  if (!solver.isProvenOptimal()) return std::nullopt;
  const double* lp = solver.getColSolution();
  const std::vector<double> priority(lp, lp + form.tile_candidate.size());
  std::vector<int> rounded = greedy_selection(form, &priority);
  if (form_value(form, rounded) > form_value(form, start)) start = std::move(rounded);
  return -solver.getObjValue();
}

// MIP start: the start's tiles and the groups they cover.
void set_mip_start(CbcModel& model, const OsiClpSolverInterface& solver, const SolverForm& form,
                   const std::vector<int>& group_column, const std::vector<int>& start) {
  std::vector<double> start_value(ix(solver.getNumCols()), 0.0);
  for (int c : start) start_value[ix(c)] = 1.0;
  for (std::size_t k = 0; k < form.group_tiles.size(); ++k) {
    if (group_column[k] < 0) continue;
    for (int c : form.group_tiles[k]) {
      if (start_value[ix(c)] > 0.5) {
        start_value[ix(group_column[k])] = 1.0;
        break;
      }
    }
  }
  std::vector<std::pair<std::string, double>> mip_start;
  mip_start.reserve(start_value.size());
  for (std::size_t c = 0; c < start_value.size(); ++c) {
    mip_start.emplace_back(solver.getColName(as_int(c)), start_value[c]);
  }
  model.setMIPStart(mip_start);
}

// The exact sweep on the form, priced by the duals of the solved LP (rows:
// the groups that kept a column, then the cliques, as load_program lays them
// out; CBC minimises, so a row's price in the maximisation sense is minus its
// dual). A group folded into its tiles is priced at its weight: its tiles'
// costs already hold it, as if its row's dual paid the whole weight, which
// gives the sweep the LP's own bound. It gets at most half the time left:
// CBC needs the rest when it gives up. Its wide steps are shared by the
// solver's threads.
SweepResult sweep_with_duals(const OsiClpSolverInterface& solver, const SolverForm& form,
                             const std::vector<int>& group_column, const std::vector<int>& order,
                             const std::vector<int>& start, double time_left, int threads) {
  const double* dual = solver.getRowPrice();
  const int t = as_int(form.tile_candidate.size());
  const std::size_t g = form.group_tiles.size();
  std::vector<double> group_price(g), clique_price(form.cliques.size());
  std::size_t group_rows = 0;
  for (std::size_t k = 0; k < g; ++k) {
    if (group_column[k] < 0) {
      group_price[k] = static_cast<double>(form.group_weight[k]);
    } else {
      group_price[k] = -dual[ix(group_column[k] - t)];
      ++group_rows;
    }
  }
  for (std::size_t c = 0; c < clique_price.size(); ++c) clique_price[c] = -dual[group_rows + c];
  return exact_sweep(form, order, group_price, clique_price, start,
                     SweepLimits{.max_states = SweepLimits{}.max_states,
                                 .beam_width = SweepLimits{}.beam_width,
                                 .time_limit = std::max(0.0, time_left / 2),
                                 .max_total_states = SweepLimits{}.max_total_states,
                                 .threads = threads});
}

// CBC's branch and bound, within what is left of `time_limit` since `started`.
void search(CbcModel& model, double time_limit, SteadyClock::time_point started, int threads) {
  // The limit covers the whole solve, the LP and the start included.
  // CBC reads its options with the C library in the process's locale, which
  // a host may have set to a comma-decimal one: "29.5" would be refused and
  // the search left without a limit. A scaled integer reads alike everywhere.
  const std::string seconds = format_for_locale_reader(std::max(0.0, time_limit - seconds_since(started)), 3);
  const std::string thread_count = std::to_string(std::max(1, threads));
  // With the clique rows in place, CBC's own preprocessing, cuts and
  // heuristics cost more time than they save on this model.
  // Strong branching on two candidates instead of five: most of the root's
  // time went into the other three, and the searches of the dense masks
  // were no longer for it.
  const char* argv[] = {"kx71-cover", "-log", "0", "-preprocess", "off", "-cuts", "off",
                        "-heuristics", "off", "-strong", "2", "-threads", thread_count.c_str(),
                        "-timeMode", "elapsed", "-seconds", seconds.c_str(), "-solve", "-quit"};
  const int argc = static_cast<int>(sizeof argv / sizeof argv[0]);
  std::lock_guard lock(cbc_runner().mutex);
  CbcSolverUsefulData data;
  data.noPrinting_ = true;
  data.useSignalHandler_ = false;
  CbcMain0(model, data);
  data.noPrinting_ = true;
  model.messageHandler()->setLogLevel(0);
  model.solver()->messageHandler()->setLogLevel(0);
  CbcMain1(argc, argv, model, [](CbcModel*, int) { return 0; }, data);
}

// The search's best tiles, bounds and effort.
void read_answer(CbcModel& model, std::size_t tiles, CbcAnswer& answer) {
  const double* best = model.bestSolution();
  if (best != nullptr) {
    answer.has_solution = true;
    for (std::size_t c = 0; c < tiles; ++c) {
      if (best[c] > 0.5) answer.columns.push_back(as_int(c));
    }
  }
  answer.proven = answer.has_solution && model.isProvenOptimal();
  answer.bound = -model.getBestPossibleObjValue();
  answer.root_bound = -model.rootObjectiveAfterCuts();
  answer.ran_cbc = true;
  answer.nodes = model.getNodeCount();
  answer.lp_iterations = model.getIterationCount();
}

}  // namespace

CbcAnswer run_cbc(const SolverForm& form, const std::vector<int>& start, double time_limit,
                  int threads, bool lp_shortcut, const std::vector<int>* sweep_order) {
  const auto started = SteadyClock::now();
  OsiClpSolverInterface solver;
  const std::vector<int> group_column = group_columns(form);
  load_program(solver, form, group_column);

  std::vector<int> best_start = start;
  const std::optional<double> lp = lp_rounded_start(solver, form, best_start);
  const double lp_bound = lp.value_or(0.0);
  // Values of selections are integers, so a start less than one unit below
  // the LP bound is optimal: CBC would prune every node against it by the
  // same rule. This is the usual case (the LP is often integral), and it
  // spares CBC's set-up and root work.
  const double start_value = static_cast<double>(form_value(form, best_start));
  if (lp && lp_shortcut && lp_bound < start_value + 1.0 - 1e-6) {
    CbcAnswer answer;
    answer.has_solution = answer.proven = true;
    answer.columns = best_start;
    answer.start = std::move(best_start);
    answer.bound = start_value;
    answer.lp_bound = answer.root_bound = lp_bound;
    answer.lp_seconds = seconds_since(started);
    return answer;
  }

  double lp_seconds = seconds_since(started);
  SweepResult sweep;
  if (lp && sweep_order) {
    sweep = sweep_with_duals(solver, form, group_column, *sweep_order, best_start, time_limit - lp_seconds,
                             threads);
    best_start = sweep.columns;
    if (sweep.proven) {
      CbcAnswer answer;
      answer.has_solution = answer.proven = true;
      answer.columns = best_start;
      answer.start = std::move(best_start);
      answer.bound = static_cast<double>(form_value(form, answer.columns));
      answer.lp_bound = answer.root_bound = lp_bound;
      answer.lp_seconds = lp_seconds;
      answer.swept = true;
      answer.sweep_states = sweep.states;
      answer.sweep_bound = sweep.bound;
      answer.sweep_seconds = seconds_since(started) - lp_seconds;
      return answer;
    }
  }
  const double sweep_seconds = seconds_since(started) - lp_seconds;
  CbcModel model(solver);
  model.messageHandler()->setLogLevel(0);
  model.solver()->messageHandler()->setLogLevel(0);
  set_mip_start(model, solver, form, group_column, best_start);
  search(model, time_limit, started, threads);

  CbcAnswer answer;
  answer.start = std::move(best_start);
  read_answer(model, form.tile_candidate.size(), answer);
  answer.lp_bound = lp_bound;
  answer.lp_seconds = lp_seconds;
  answer.swept = sweep_order != nullptr && lp.has_value();
  answer.sweep_states = sweep.states;
  answer.sweep_bound = sweep.bound;
  answer.sweep_seconds = sweep_seconds;
  answer.cbc_seconds = seconds_since(started) - lp_seconds - sweep_seconds;
  return answer;
}

}  // namespace kx71
