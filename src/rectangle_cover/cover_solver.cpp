#include "rectangle_cover/cover_solver.h"

#include <algorithm>
#include <stdexcept>

#include "common/stopwatch.h"
#include "platform/processors.h"
#include "rectangle_cover/cbc_solve.h"
#include "rectangle_cover/exact_sweep.h"
#include "rectangle_cover/index.h"

namespace kx71 {

const char* to_string(CoverStatus status) {
  switch (status) {
    case CoverStatus::Optimal: return "OPTIMAL";
    case CoverStatus::Feasible: return "FEASIBLE";
    case CoverStatus::NoSolution: return "NO_SOLUTION";
  }
  return "NO_SOLUTION";
}

namespace {

// The parts to solve, small ones first: they settle quickly and leave the
// time to the large.
std::vector<SolverForm> parts_to_solve(const SolverForm& form, bool split) {
  std::vector<SolverForm> parts;
  if (split) {
    parts = split_solver_form(form);
  } else {
    parts.push_back(form);
  }
  std::stable_sort(parts.begin(), parts.end(), [](const SolverForm& a, const SolverForm& b) {
    return a.tile_candidate.size() < b.tile_candidate.size();
  });
  return parts;
}

// Adds one part's answer to the solution: its tiles (as model candidates),
// its share of the figures, and its bound to `bound`.
void add_part(CoverSolution& out, double& bound, const SolverForm& part, const CbcAnswer& answer) {
  const std::int64_t start_value = form_value(part, answer.start);
  out.start_objective += start_value;
  out.lp_bound += answer.lp_bound;
  out.root_bound += answer.root_bound;
  out.nodes += answer.nodes;
  out.lp_iterations += answer.lp_iterations;
  out.cbc_parts += answer.ran_cbc ? 1 : 0;
  out.lp_seconds += answer.lp_seconds;
  out.cbc_seconds += answer.cbc_seconds;
  out.swept_parts += answer.swept && !answer.ran_cbc ? 1 : 0;
  out.sweep_states += answer.sweep_states;
  out.sweep_bound += answer.sweep_bound;
  out.sweep_seconds += answer.sweep_seconds;
  const std::vector<int>* columns = &answer.start;
  if (answer.has_solution && form_value(part, answer.columns) >= start_value) {
    columns = &answer.columns;
    if (!answer.proven) out.status = CoverStatus::Feasible;
    bound += answer.proven ? static_cast<double>(form_value(part, answer.columns)) : answer.bound;
  } else {
    // CBC kept nothing better than the (always valid) start.
    out.status = CoverStatus::Feasible;
    bound += answer.bound;
  }
  for (int c : *columns) out.selection.push_back(part.tile_candidate[ix(c)]);
}

}  // namespace

CoverSolution solve_cover_model(const CoverModel& model, const SolverForm& form,
                                double time_limit_seconds, int threads,
                                const SolveOptions& options) {
  CoverSolution out;
  if (model.candidate_rects.empty()) return out;
  // The processors this process may use, not the machine's: eight CBC
  // threads on two allowed cores (a `taskset` or a cell's affinity limit)
  // stalled a two-node search past the time limit.
  if (threads <= 0) threads = platform::available_processors();
  out.threads = threads;
  const Stopwatch clock;

  const std::vector<SolverForm> parts = parts_to_solve(form, options.split);
  out.status = CoverStatus::Optimal;  // nothing to choose: the empty selection
  out.parts = as_int(parts.size());
  double bound = 0.0;
  for (const SolverForm& part : parts) {
    out.largest_part = std::max(out.largest_part, as_int(part.tile_candidate.size()));
    const std::vector<int> start = greedy_selection(part);
    const double left = std::max(0.0, time_limit_seconds - clock.seconds());
    const std::vector<int> order = options.sweep ? sweep_order(model, part) : std::vector<int>{};
    add_part(out, bound, part,
             run_cbc(part, start, left, threads, options.lp_shortcut, options.sweep ? &order : nullptr));
  }

  std::sort(out.selection.begin(), out.selection.end());
  const std::optional<std::int64_t> value = selection_value(model, out.selection);
  if (!value) throw std::runtime_error("cover solver returned a selection that breaks a conflict");
  out.objective = *value;
  out.best_bound = out.status == CoverStatus::Optimal ? static_cast<double>(*value) : bound;
  return out;
}

CoverRun run_cover(const cv::Mat& mask, const CoverParams& params) {
  CoverRun run;
  const Stopwatch build;
  run.model = build_cover_model(mask, params);
  if (run.model.candidate_rects.empty()) {
    run.build_seconds = build.seconds();
    return run;
  }
  const SolverForm form = build_solver_form(run.model);
  run.solver_rows = form.row_count();
  run.build_seconds = build.seconds();
  const Stopwatch solve;
  run.solution = solve_cover_model(run.model, form, params.solver_time_limit, params.threads);
  run.solve_seconds = solve.seconds();
  return run;
}

std::vector<CoverRect> chosen_rects(const CoverRun& run) {
  std::vector<CoverRect> out;
  for (int i : run.solution.selection) out.push_back(run.model.candidate_rects[ix(i)]);
  return out;
}

std::vector<CoverRect> solve_cover(const cv::Mat& mask, const CoverParams& params) {
  return chosen_rects(run_cover(mask, params));
}

}  // namespace kx71
