// `kx71 replay`: many photographs through the whole check, offline, under
// chosen settings, in a cell folder (models and matrix as for the server).
//
//   kx71 replay PHOTO|FOLDER ... [--from-journal DIR ...] [--config FILE]
//               [--set NAME=VALUE ...] [--compare NAME=V1,V2[,...]]
//               [--write-config OUT] [--report FILE.html] [--jobs N]
//               [--verbose] [--results DIR] [--workdir DIR] [--as-recorded]
//               [--lang zh|en]
//
// The runs' settings are the defaults, then the [settings] of the cell's
// configuration file (--config, read and checked whole by kx71's start, as
// `kx71 --config` reads it: a faulty file is a usage error), then --set.
// The file's engine is the runs' engine unless --engine is given: a replay
// predicts what the cell answers, and the engine is part of that. Its other
// tables are checked, not used: the photographs, the cell's folder and the
// result images are replay's own options. With --config (and no --compare)
// each photograph whose reference settings -- what its journal check ran
// with, else the defaults -- differ from the chosen ones runs under both,
// and the table and the report say which settings changed what (replay_report.h).
//
// A journal's checks run under today's settings by default (the defaults,
// the file's, --set), which is what the cell would answer now; with
// --as-recorded each runs under the settings its check ran with (a photo
// from a folder, or a check whose record lacks them, under the defaults),
// which is what the cell answered then. --as-recorded chooses the settings
// itself, so it takes no --set, --compare, --config or --write-config.
//
// A folder's result image of the cell (checked.jpg, and the file name of
// the --config file's [server] result) is no photograph and is left out.
// Paths of --from-journal are taken where the command runs, before
// --workdir is entered (they are checked there, too); the other paths
// resolve in --workdir. The HTML report is in Chinese or English (--lang;
// by default Chinese when LANG starts with "zh").
//
// --write-config OUT writes the chosen settings, over the file's other
// tables (or the defaults), as `kx71 --print-config` prints a file, such that
// `kx71 --config OUT` starts with exactly them. It is written after every
// planned run was done (not after Ctrl-C or a cell that cannot be loaded),
// whole or not at all (a temporary file renamed over OUT); an existing OUT
// is replaced, and the line saying where it went says so.
//
// Result images go beside the report (FILE_files/), or to --results
// (default ./kx71-replay) -- never to the cell's result file. Standard
// output gets the end table (with --verbose, first each run's console lines,
// grouped per run); standard error a progress bar when it is a terminal.
// Ctrl-C lets the runs in flight finish, then prints the table and writes
// the report of what was done; a second Ctrl-C ends at once.
//
// Exit status: 0 when every planned run was done (whatever their outcomes),
// 1 when the cell cannot be loaded or the report or --write-config's file not
// written, 2 for a usage error (an unknown setting name lists the valid ones;
// a --report or --write-config that cannot be written, found before any run;
// --write-config with --compare, which chooses no one set of settings), 130
// after Ctrl-C.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/start_options.h"

namespace CLI {
class App;
}

namespace kx71 {

struct ReplayCommand {
  std::vector<std::string> inputs;            // photographs and folders
  std::vector<std::filesystem::path> journals;  // --from-journal
  std::vector<std::string> assignments;       // --set NAME=VALUE
  std::string compare;                        // --compare NAME=V1,V2
  std::string config;                         // --config FILE, as typed (read by kx71's start)
  // What the --config file gives over the defaults, as kx71's start read it
  // (before the command line); nullopt without --config.
  std::optional<StartOptions> file_options;
  std::optional<std::filesystem::path> write_config;  // --write-config OUT
  std::optional<std::filesystem::path> report;
  std::optional<std::filesystem::path> results;
  int jobs = 1;
  bool verbose = false;
  std::optional<std::filesystem::path> workdir;
  std::string command_line;                   // as typed, for the report
  bool as_recorded = false;                   // --as-recorded
  std::string lang;                           // --lang zh|en; empty: from LANG
};

CLI::App* add_replay_subcommand(CLI::App& app, ReplayCommand& command, EngineOptions& engine);

int run_replay_command(const ReplayCommand& command);

}  // namespace kx71
