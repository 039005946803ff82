/*
 * Provides the replay subcommand: add_replay_subcommand declares its options on a CLI11 app, and
 * CLI11 fills a ReplayCommand from them, which run_replay_command then carries out. The run checks
 * the options, gathers photographs from the inputs and journals, builds one or more setting
 * variants and loads the VisionProcessor once. It then runs every photograph under every variant
 * while a Ctrl-C guard holds g_stop. Results go to a table on stdout, an optional HTML report and
 * an optional config file. Usage errors found before any run exit with 2, failures of the cell,
 * report or config exit with 1, and a stopped replay exits with 130.
 */
#include "app/replay_command.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <span>
#include <system_error>

#include <CLI/CLI.hpp>

#include "app/cell_startup.h"
#include "app/cli_support.h"
#include "app/config_file.h"
#include "common/console.h"
#include "common/number_text.h"
#include "platform/console_output.h"
#include "platform/durable_file.h"
#include "platform/process_signals.h"
#include "platform/processors.h"
#include "replay/replay_report.h"
#include "replay/replay_runner.h"
#include "replay/replay_settings.h"
#include "vision/cell_files.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

// The stop flag handed to the Ctrl-C guard and to run_replay; draw_progress also reads it to say
// that the runs already started will still finish.
std::atomic<bool> g_stop{false};

std::string clock_text(double seconds) {
  // Rounds to whole seconds and prints minutes:seconds: 75.6 s becomes 76, shown as "1:16".
  // Minutes are not split into hours, so 3725 s reads "62:05".
  const long s = long(seconds + 0.5);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// "[#########-----------] 7/20  0:12 left" on one terminal line.
void draw_progress(const ReplayProgress& p) {
  constexpr int kWidth = 30;
  // The share of a 30-character bar, truncated: 7 of 20 done gives 30*7/20 = 10 '#' and 20 '-'.
  // With no runs planned the bar is shown full and the division by zero is avoided.
  const int filled = p.total == 0 ? kWidth : int(kWidth * p.done / p.total);
  std::string line = "\r[" + std::string(std::size_t(filled), '#') + std::string(std::size_t(kWidth - filled), '-') +
                     "] " + std::to_string(p.done) + "/" + std::to_string(p.total);
  // Time left extrapolates the mean time of the finished runs: 12 s for 7 of 20 runs gives 12/7*13
  // ≈ 22.3 s, shown as "0:22 left". Nothing is estimated before the first run ends.
  if (p.done > 0 && p.done < p.total) {
    line += "  " + clock_text(p.elapsed_seconds / double(p.done) * double(p.total - p.done)) + " left";
  } else if (p.done == p.total) {
    line += "  " + clock_text(p.elapsed_seconds) + " in all";
  }
  if (g_stop.load()) line += "  stopping after the runs in flight";
  // The leading "\r" returns to the start of the line and ESC[K erases what a longer earlier line
  // left on the right, so each call redraws the same terminal line. Only the final call, at done
  // == total, ends the line.
  line += "\x1b[K";
  if (p.done == p.total) line += "\n";
  // Goes to stderr so the bar never mixes into the table printed on stdout.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Validates each --set value by applying it to a throwaway CellSettings. CLI11 takes an empty
// string as success and any other string as the error message, so a bad NAME=VALUE is refused at
// parse time with the setting's own text. Only SettingError is turned into a message.
CLI::Validator setting_check() {
  return CLI::Validator(
      [](std::string& text) {
        try {
          CellSettings scratch;
          apply_setting(scratch, text);
          return std::string();
        } catch (const SettingError& e) {
          return std::string(e.what());
        }
      },
      "NAME=VALUE");
}

// The same check for --compare: expanding over default settings refuses, before any photograph is
// loaded, any text that expand_compare rejects with a SettingError.
CLI::Validator compare_check() {
  return CLI::Validator(
      [](std::string& text) {
        try {
          expand_compare(CellSettings{}, text);
          return std::string();
        } catch (const SettingError& e) {
          return std::string(e.what());
        }
      },
      "NAME=V1,V2[,...]");
}

// Whether the chosen settings differ from some photograph's reference (what
// its journal check ran with, else the defaults): only then is there
// something to compare.
// LANG as the environment gives it ("" when unset).
std::string environment_language() {
  // When --lang is not given, the report language is derived from this value.
  const char* lang = std::getenv("LANG");
  return lang == nullptr ? std::string() : std::string(lang);
}

// True as soon as one photograph's reference settings differ from the chosen ones, and false for
// an empty list. It is consulted only when a --config file was read.
bool differs_from_a_reference(const std::vector<ReplayPhoto>& photos, const CellSettings& chosen) {
  return std::any_of(photos.begin(), photos.end(),
                     [&](const ReplayPhoto& p) { return reference_settings(p) != chosen; });
}

// Known before the runs: --write-config names a file in a folder that is there.
void check_config_path_or_throw(const fs::path& out) {
  std::error_code ec;
  if (fs::is_directory(out, ec)) throw std::invalid_argument("--write-config " + out.string() + " is a folder; name a file");
  // An output path with no folder part, such as "cell.toml", is checked against the current
  // folder. The error_code overloads make an unreadable path count as "not a folder" instead of
  // throwing.
  const fs::path folder = out.has_parent_path() ? out.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) {
    throw std::invalid_argument("--write-config " + out.string() + ": no folder " + folder.string());
  }
}

// Writes `text` to `out` whole or not at all: a temporary file beside it,
// flushed, renamed over it. True when a file `out` was there before.
bool write_config_file(const fs::path& given, const std::string& text) {
  const fs::path out = fs::absolute(given);  // the folder flushed after the rename is its parent
  std::error_code ec;
  // Noted before writing, only for the message about replacing the file. An error while checking
  // counts as "not there".
  const bool existed = fs::exists(out, ec);
  fs::path temporary = out;
  temporary += ".kx71-partial";
  fs::remove(temporary, ec);  // left by a replay that was killed while writing
  // A failure here leaves as an exception, and run_replay_command turns it into exit status 1.
  platform::write_file_durably(
      temporary, out, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  return existed;
}

}  // namespace

// Each option writes straight into `command` or `engine`, so their fields are meaningful only
// after the app has parsed the command line.
CLI::App* add_replay_subcommand(CLI::App& app, ReplayCommand& command, EngineOptions& engine) {
  CLI::App* replay = app.add_subcommand(
      "replay", "Run the whole check on many photographs offline, under other settings, and compare");
  replay->add_option("inputs", command.inputs, "photographs, or folders of .jpg/.jpeg/.png photographs");
  // type_size(1) together with allow_extra_args(false) makes each occurrence take exactly one
  // folder, so several journals need the option repeated.
  replay->add_option("--from-journal", command.journals,
                     "also replay the photographs kept in this check journal folder (read only; repeatable)")
      ->type_size(1)->allow_extra_args(false)->check(CLI::ExistingDirectory);
  std::string names;
  // The help for --set lists every name from replay_setting_names, separated by commas.
  for (const std::string& n : replay_setting_names()) names += (names.empty() ? "" : ", ") + n;
  replay->add_option("--set", command.assignments,
                     "run with this setting (repeatable); names: " + names)
      ->type_size(1)->allow_extra_args(false)->check(setting_check());
  replay->add_option("--compare", command.compare,
                     "run every photograph once per value of one setting and show the differences")
      ->check(compare_check());
  replay->add_option("--config", command.config,
                     "the cell's configuration file (as kx71 --config reads it): the runs start from its "
                     "[settings] (--set overrides them) and its engine (--engine overrides it); each "
                     "photograph also runs under what its journal check ran with (else the defaults), to "
                     "show what the file changes");
  replay->add_option("--write-config", command.write_config,
                     "after the runs, write the chosen settings (over the --config file's other tables) to "
                     "this file as kx71 --print-config prints one; replaces an existing file");
  replay->add_option("--report", command.report, "write an HTML report here; result images go beside it");
  replay->add_option("--results", command.results,
                     "folder for the result images without --report (default ./kx71-replay)");
  // Limited to 1..256 at parse time; run_replay_command lowers it further to the number of
  // processors.
  replay->add_option("--jobs", command.jobs, "photographs checked at once (default 1)")
      ->check(CLI::Range(1, 256));
  replay->add_flag("--verbose", command.verbose, "print each run's console lines, as a doCheck would");
  replay->add_option("--workdir", command.workdir,
                     "change to this directory first; models, matrix and relative paths resolve there")
      ->check(CLI::ExistingDirectory);
  replay->add_flag("--as-recorded", command.as_recorded,
                   "run each --from-journal check under the settings it ran with (default: today's settings, "
                   "the defaults or --config/--set)");
  // Left empty when not given; the language then follows LANG.
  replay->add_option("--lang", command.lang, "language of the HTML report: zh or en (default: zh when LANG is zh*)")
      ->check(CLI::IsMember({"zh", "en"}));
  add_engine_options(*replay, engine);
  replay->footer(
      "Exit status: 0 when every run was done, 1 when the cell or the report fails, 2 for a usage "
      "error, 130 after Ctrl-C (the report of the runs done is still written).");
  return replay;
}

int run_replay_command(const ReplayCommand& command) {
  // Checked where the command runs (CLI's ExistingDirectory), so taken from there.
  std::vector<fs::path> journals;
  // Made absolute before the working folder changes, because CLI11 checked these paths from the
  // starting folder. If making a path absolute fails, it is kept as given.
  for (const fs::path& j : command.journals) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(j, ec);
    journals.push_back(ec ? j : absolute);
  }
  // From here on, relative paths resolve in --workdir. Failing to enter it exits with 1, not with
  // the usage status 2.
  if (!enter_working_folder(command.workdir)) return 1;
  std::vector<ReplayPhoto> photos;
  std::vector<ReplayVariant> variants;
  CellSettings chosen;
  bool against_reference = false;
  // Every error thrown in this block is a usage error: it is reported and the status is 2, before
  // the cell is loaded or any run starts.
  try {
    if (command.inputs.empty() && command.journals.empty()) {
      throw std::invalid_argument("name at least one photograph, folder or --from-journal folder");
    }
    // --as-recorded refuses anything that chooses settings; a set file_options counts as --config
    // here.
    if (command.as_recorded && (!command.assignments.empty() || !command.compare.empty() ||
                                command.file_options || command.write_config)) {
      throw std::invalid_argument("--as-recorded runs each check under its own settings: it takes no --set, "
                                  "--compare, --config or --write-config");
    }
    // checked.jpg, plus the result file name that the config's server section gives, are passed to
    // photos_of_inputs.
    std::vector<std::string> result_names{"checked.jpg"};
    if (command.file_options && command.file_options->server.result) {
      result_names.push_back(result_file_name(*command.file_options->server.result));
    }
    if (!command.inputs.empty()) photos = photos_of_inputs(command.inputs, result_names);
    for (const fs::path& j : journals) {
      std::vector<ReplayPhoto> kept = photos_of_journal(j);
      photos.insert(photos.end(), kept.begin(), kept.end());
    }
    if (photos.empty()) throw std::invalid_argument("no photograph to replay");
    // Starts from the --config file's settings, or the defaults, and applies each --set on top in
    // the order given.
    CellSettings base = command.file_options ? command.file_options->settings : CellSettings{};
    for (const std::string& a : command.assignments) apply_setting(base, a);
    chosen = base;
    if (command.as_recorded) {
      variants = {{.label = "", .settings = base, .reference = true}};
    } else if (!command.compare.empty()) {
      // Refused because --compare yields several variants, so there is no single set of settings
      // to write.
      if (command.write_config) {
        throw std::invalid_argument("--write-config writes one set of settings; --compare runs several (choose one "
                                    "value with --set)");
      }
      variants = expand_compare(base, command.compare);
    } else if (command.file_options && differs_from_a_reference(photos, base)) {
      against_reference = true;
      variants = {{.label = "settings=reference", .settings = base, .reference = true},
                  {.label = "settings=chosen", .settings = base, .reference = false}};
    } else {
      variants = {{.label = "", .settings = base, .reference = false}};
    }
    // Known before the runs, not after all of them.
    if (command.report) check_report_path_or_throw(*command.report);
    if (command.write_config) check_config_path_or_throw(*command.write_config);
  } catch (const std::exception& e) {
    say_error(std::string("kx71 replay: ") + e.what());
    return 2;
  }

  int jobs = command.jobs;
  const int cores = platform::available_processors();
  // Too many jobs are lowered with a warning instead of refused: 8 requested on 4 processors run 4
  // at once, and the summary reports 4.
  if (jobs > cores) {
    say_error("kx71 replay: --jobs " + std::to_string(jobs) + " is more than the " +
              std::to_string(cores) + " processors here; using " + std::to_string(cores));
    jobs = cores;
  }
  fs::path result_dir = command.results.value_or("kx71-replay");
  // With --report the images go to a folder named after the report, so out/report.html puts them
  // in out/report_files, and --results is ignored.
  if (command.report) {
    result_dir = command.report->parent_path() / (command.report->stem().string() + "_files");
  }

  std::unique_ptr<VisionProcessor> processor;
  try {
    // Without --verbose, model loading prints no ordinary lines. The sink returns true for stdout
    // lines, which takes them without printing, and false for stderr lines, which go on to the
    // descriptor.
    if (!command.verbose) set_console_sink([](ConsoleStream s, std::string_view) { return s == ConsoleStream::out; });
    processor = std::make_unique<VisionProcessor>(cell_files::kRegionModel, cell_files::kDefectModel, cell_files::kAffineMatrix);
    // The sink is reset on both paths, so later output, including the error reported below, prints
    // normally.
    set_console_sink({});
  } catch (const std::exception& e) {
    set_console_sink({});
    say_error(std::string("kx71 replay: cannot load the cell: ") + e.what());
    return 1;
  }

  // The bar is drawn only when stderr is a terminal, and never with --verbose, whose grouped
  // console lines would break the redrawn line.
  const bool bar = !command.verbose && platform::is_terminal(platform::StdStream::err);
  const ReplayOptions options{.jobs = jobs,
                              .result_dir = result_dir,
                              .console = command.verbose ? ReplayConsole::grouped : ReplayConsole::quiet};
  const auto started = std::chrono::steady_clock::now();
  std::vector<ReplayRow> rows;
  {
    // The Ctrl-C guard is scoped to this block, which covers only the runs.
    const platform::CtrlCStop interrupt(g_stop);
    // The empty bar is drawn first. The planned total is photos × variants: 10 photographs under a
    // --compare of 3 values plan 30 runs.
    if (bar) draw_progress(ReplayProgress{.done = 0, .total = photos.size() * variants.size(), .elapsed_seconds = 0});
    try {
      rows = run_replay(*processor, photos, variants, options, &g_stop,
                        bar ? std::function<void(const ReplayProgress&)>(draw_progress)
                            : std::function<void(const ReplayProgress&)>());
    } catch (const std::exception& e) {
      say_error(std::string("kx71 replay: ") + e.what());
      // A failure of the runs exits with 1 and prints neither table nor report.
      return 1;
    }
    // After an early stop the last bar lacks its newline, because draw_progress adds one only at
    // done == total, so one is added here before the table.
    if (bar && rows.size() < photos.size() * variants.size()) std::fputs("\n", stderr);
  }
  // "compared" names what varies: "settings" for the reference comparison, the text before '=' for
  // --compare ("NAME=V1,V2" gives "NAME"), else empty. "stopped" means fewer rows came back than
  // runs were planned.
  const ReplaySummary summary{
      .command = command.command_line,
      .compared = against_reference        ? "settings"
                  : command.compare.empty() ? ""
                                            : command.compare.substr(0, command.compare.find('=')),
      .against_reference = against_reference,
      .planned_runs = photos.size() * variants.size(),
      .stopped = rows.size() < photos.size() * variants.size(),
      .jobs = jobs,
      .seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
      .language = command.lang.empty() ? report_language_of_locale(environment_language())
                  : command.lang == "zh" ? ReportLanguage::zh
                                         : ReportLanguage::en};
  std::string table = replay_table(rows, photos, summary);
  // With --config but nothing to compare (no --compare, and the chosen settings equal every
  // reference), the table says so, since each photograph ran once.
  if (command.file_options && command.compare.empty() && !against_reference) {
    table += "the chosen settings are every photograph's reference (what its journal check ran with, else the "
             "defaults): nothing to compare\n";
  }
  // The table is flushed before the status messages, which go to stderr through say_error.
  std::fwrite(table.data(), 1, table.size(), stdout);
  std::fflush(stdout);
  // The report is written even after Ctrl-C, so the runs already done are kept; failing to write
  // it exits with 1.
  if (command.report) {
    try {
      write_replay_report(*command.report, rows, photos, variants, summary);
      say_error("kx71 replay: report written to " + command.report->string() + " (result images in " +
                result_dir.string() + ")");
    } catch (const std::exception& e) {
      say_error(std::string("kx71 replay: ") + e.what());
      return 1;
    }
  } else {
    say_error("kx71 replay: result images in " + result_dir.string());
  }
  // A stopped replay returns before --write-config, so settings are written only after every
  // planned run has finished.
  if (summary.stopped) return 130;
  if (command.write_config) {
    // The written file keeps the --config file's other tables, or the defaults without one, and
    // replaces only its settings with the chosen ones.
    StartOptions written = command.file_options.value_or(StartOptions{});
    written.settings = chosen;
    try {
      // `replaced` only shapes the message; an existing file is overwritten either way.
      const bool replaced = write_config_file(*command.write_config, config_file_text(written));
      say_error("kx71 replay: settings written to " + command.write_config->string() +
                (replaced ? " (the file that was there is replaced)" : "") + "; kx71 --config " +
                command.write_config->string() + " starts with them");
    } catch (const std::exception& e) {
      say_error("kx71 replay: cannot write " + command.write_config->string() + ": " + e.what());
      return 1;
    }
  }
  return 0;
}

}  // namespace kx71
