// kx71-cover MASK.png [--pass 1|2|both] [--threads N] [--repeat N] [--set NAME=VALUE]...
//
// Runs the cover on a defect mask (read as one 8-bit channel; 0/255 as the
// grinding plan passes it) with the current module settings and prints one
// JSON line per pass: status, objective, best bound, model sizes, timings and
// the chosen rectangles (x = top row, y = left column). With pass 2 or both
// the whole two-pass cover runs, and a last line gives its wall time (the
// median over --repeat runs). The cover's own console lines are suppressed.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/console.h"
#include "common/stopwatch.h"
#include "platform/heap.h"
#include "rectangle_cover/cover_solver.h"
#include "rectangle_cover/two_pass_cover.h"

namespace {

// Puts a backslash before each double quote and backslash and wraps the result in quotes, so a
// path a"b becomes "a\"b"; every other character, control characters included, is copied
// unchanged.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Prints with up to ten significant digits, so 0.1234567891234 becomes 0.1234567891 and very large
// or small values switch to exponent form; the integer fields in print_pass are streamed directly
// instead.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Builds the whole object in a string stream first, so each pass reaches stdout as a single line,
// flushed by endl.
void print_pass(const std::string& mask_path, int pass, const kx71::CoverRun& run) {
  const kx71::CoverModel& m = run.model;
  std::ostringstream o;
  o << "{\"mask\":" << json_string(mask_path) << ",\"pass\":" << pass
    << ",\"status\":\"" << kx71::to_string(run.solution.status) << "\""
    << ",\"objective\":" << run.solution.objective
    << ",\"best_bound\":" << number(run.solution.best_bound)
    << ",\"start_objective\":" << run.solution.start_objective
    << ",\"lp_bound\":" << number(run.solution.lp_bound)
    << ",\"root_bound\":" << number(run.solution.root_bound)
    << ",\"nodes\":" << run.solution.nodes << ",\"lp_iterations\":" << run.solution.lp_iterations
    << ",\"parts\":" << run.solution.parts << ",\"largest_part\":" << run.solution.largest_part
    << ",\"cbc_parts\":" << run.solution.cbc_parts << ",\"threads\":" << run.solution.threads
    << ",\"lp_seconds\":" << number(run.solution.lp_seconds)
    << ",\"cbc_seconds\":" << number(run.solution.cbc_seconds)
    << ",\"swept_parts\":" << run.solution.swept_parts
    << ",\"sweep_states\":" << run.solution.sweep_states
    << ",\"sweep_seconds\":" << number(run.solution.sweep_seconds)
    << ",\"tile_cost\":" << m.tile_cost << ",\"points\":" << m.points_to_cover.size()
    << ",\"candidates\":" << m.candidate_rects.size()
    << ",\"conflict_pairs\":" << m.conflicts.size() << ",\"excluded\":" << m.excluded.size()
    << ",\"solver_rows\":" << run.solver_rows << ",\"build_seconds\":" << number(run.build_seconds)
    << ",\"solve_seconds\":" << number(run.solve_seconds) << ",\"rects\":[";
  // The selection holds indices into the model's candidate rectangles, so each one is looked up
  // there; every element but the first gets a leading comma.
  for (std::size_t k = 0; k < run.solution.selection.size(); ++k) {
    const kx71::CoverRect& r = m.candidate_rects[static_cast<std::size_t>(run.solution.selection[k])];
    o << (k ? "," : "") << "{\"x\":" << r.x << ",\"y\":" << r.y << ",\"w\":" << r.w
      << ",\"h\":" << r.h << "}";
  }
  o << "]}";
  std::cout << o.str() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  kx71::platform::keep_freed_memory();  // as kx71 runs
  CLI::App app{"Run the rectangle cover on a mask and report each pass as JSON."};
  std::string mask_path, pass = "both";
  int threads = 0, repeat = 1;
  app.add_option("mask", mask_path, "defect mask image (0/255)")->required()->check(CLI::ExistingFile);
  app.add_option("--pass", pass, "which pass to report")->check(CLI::IsMember({"1", "2", "both"}));
  app.add_option("--threads", threads, "MIP solver threads (0 = logical processors)");
  std::vector<std::string> assignments;
  app.add_option("--set", assignments, "module setting NAME=VALUE before the run (repeatable)");
  app.add_option("--repeat", repeat, "runs of the whole cover, for the median time")
      ->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  // A colour file is reduced to one 8-bit channel; an unreadable file gives an empty Mat, which is
  // reported with exit code 1.
  const cv::Mat mask = cv::imread(mask_path, cv::IMREAD_GRAYSCALE);
  if (mask.empty()) {
    std::cerr << "cannot read mask " << mask_path << "\n";
    return 1;
  }
  // Settings are applied in command-line order, before any cover runs.
  for (const std::string& a : assignments) {
    // The name is everything before the first '='. The rest is parsed by std::stod, which throws
    // on a value with no leading number, so "--set foo=abc" exits with 2; any exception from
    // set_cover_setting exits the same way.
    const auto eq = a.find('=');
    if (eq == std::string::npos) {
      std::cerr << "--set needs NAME=VALUE, got " << a << "\n";
      return 2;
    }
    try {
      kx71::set_cover_setting(a.substr(0, eq), std::stod(a.substr(eq + 1)));
    } catch (const std::exception& e) {
      std::cerr << "--set " << a << ": " << e.what() << "\n";
      return 2;
    }
  }
  // Read once after all assignments, so both passes and every repeat use the same values.
  const kx71::CoverSettings settings = kx71::cover_settings();

  // Pass 1 alone runs a single first pass: --repeat is ignored and no timing line follows.
  if (pass == "1") {
    print_pass(mask_path, 1, kx71::run_cover(mask, kx71::first_pass_params(settings, threads)));
    return 0;
  }

  std::vector<double> times;
  std::size_t records = 0;
  std::string console;
  // Each repeat runs the whole two-pass cover, but pass lines are printed only in the first
  // repeat. With --pass 2, only the second pass's line is printed.
  for (int k = 0; k < repeat; ++k) {
    kx71::ConsoleCapture capture;
    const kx71::Stopwatch clock;
    const auto result = kx71::two_pass_cover(
        mask, settings, threads, [&](int which, const kx71::CoverRun& run) {
          if (k == 0 && (pass == "both" || which == 2)) print_pass(mask_path, which, run);
        });
    // The first repeat's time includes writing its pass lines, since the callback runs inside
    // two_pass_cover.
    times.push_back(clock.seconds());
    records = result.size();
    // Only the last repeat's console text is kept, so the error check below sees that run alone.
    console = capture.text();
  }
  // After sorting, index size/2 is the median; with four repeats it picks the third smallest.
  std::sort(times.begin(), times.end());
  // The run counts as failed when this marker appears in the captured console text; both the error
  // field and the exit code follow it.
  const bool failed = console.find("发生错误") != std::string::npos;
  std::cout << "{\"mask\":" << json_string(mask_path) << ",\"cover_seconds_median\":"
            << number(times[times.size() / 2]) << ",\"cover_seconds_min\":" << number(times.front())
            << ",\"cover_seconds_max\":" << number(times.back()) << ",\"runs\":" << times.size()
            << ",\"records\":" << records << ",\"error\":" << (failed ? "true" : "false") << "}"
            << std::endl;
  return failed ? 1 : 0;
}
