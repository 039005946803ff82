// What a replay shows: the end table (text) and the HTML report.
//
// Both list one row per run: photo, the compared setting's value (with
// --compare), outcome, boxes, defect pixels covered, the cover status of each
// pass, the seconds of each stage and in all; with --compare also how the
// run differs from the photo's run under the first value (boxes added and
// removed, change of the covered pixels). The HTML report also shows each
// run's reply ("nodata" when empty), as the master would receive it.
//
// The HTML report is one file with no network use: styles and plots (inline
// SVG) are in it, and the result images are files beside it, linked by
// relative paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "replay/replay_runner.h"

namespace kx71 {

// How a run differs from the photo's run under the first variant.
struct ReplayDiff {
  bool has_base = false;         // false for the first variant itself, or when it did not run
  int boxes_added = 0;           // boxes whose rectangle the base run does not have
  int boxes_removed = 0;         // boxes of the base run this run does not have
  std::int64_t covered_change = 0;  // covered_pixels minus the base run's
  bool reply_changed = false;       // the master would get another answer
  std::optional<CheckOutcome> outcome_was;  // the base run's outcome, when it differs
};
ReplayDiff replay_diff(const std::vector<ReplayRow>& rows, const ReplayRow& row);

// The stage names in the order of the table's columns.
const std::vector<std::string>& replay_stage_names();

// The HTML report's language; the end table on standard output is English
// in both (tools read it).
enum class ReportLanguage { en, zh };

// Chinese for a locale name of Chinese ("zh_CN.UTF-8", "zh"), English for any
// other, an empty one included: the LANG of the environment.
ReportLanguage report_language_of_locale(std::string_view locale);

// What the report says about the run as a whole.
struct ReplaySummary {
  std::string command;              // the command line, as typed
  std::string compared;             // the compared setting's name, "" without --compare
  // The runs are each photograph's reference (variant 0: what its journal
  // check ran with, else the defaults) against the chosen settings
  // (variant 1); compared is then "settings". Under each chosen run the
  // table says which settings changed and what that did to the reply and
  // the outcome, and a last line counts the replies changed.
  bool against_reference = false;
  std::size_t planned_runs = 0;
  bool stopped = false;             // Ctrl-C: not every planned run was done
  int jobs = 1;
  double seconds = 0.0;             // wall time of the whole replay
  ReportLanguage language = ReportLanguage::en;  // of the HTML report
};

// The end table as text lines (fixed-width columns), then one line saying
// how many runs were done in how long.
std::string replay_table(const std::vector<ReplayRow>& rows, const std::vector<ReplayPhoto>& photos,
                         const ReplaySummary& summary);

// Makes sure the report can be written to `path` before any run: makes its
// folder and opens the file for appending (a file it made is removed again,
// an existing one is left as it was). Throws std::invalid_argument saying
// why not: `path` is a folder, its folder cannot be made, the file cannot be
// opened (the system's reason).
void check_report_path_or_throw(const std::filesystem::path& path);

// Writes the HTML report to `path` (creating its folder); throws
// std::runtime_error with the reason when it cannot be written.
void write_replay_report(const std::filesystem::path& path, const std::vector<ReplayRow>& rows,
                         const std::vector<ReplayPhoto>& photos,
                         const std::vector<ReplayVariant>& variants, const ReplaySummary& summary);

}  // namespace kx71
