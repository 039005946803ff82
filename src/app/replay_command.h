// `kx71 replay`: many photographs through the whole check, offline, under
// chosen settings, in a cell folder (models and matrix as for the server).
//
//   kx71 replay PHOTO|FOLDER ... [--from-journal DIR ...] [--set NAME=VALUE ...]
//               [--compare NAME=V1,V2[,...]] [--report FILE.html] [--jobs N]
//               [--verbose] [--results DIR] [--workdir DIR]
//
// Result images go beside the report (FILE_files/), or to --results
// (default ./kx71-replay) -- never to the cell's result file. Standard
// output gets the end table (with --verbose, first each run's console lines,
// grouped per run); standard error a progress bar when it is a terminal.
// Ctrl-C lets the runs in flight finish, then prints the table and writes
// the report of what was done; a second Ctrl-C ends at once.
//
// Exit status: 0 when every planned run was done (whatever their outcomes),
// 1 when the cell cannot be loaded or the report not written, 2 for a usage
// error (an unknown setting name lists the valid ones; a --report that cannot
// be written, found before any run), 130 after Ctrl-C.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace kx71 {

struct EngineOptions;  // app/cli_support.h

struct ReplayCommand {
  std::vector<std::string> inputs;            // photographs and folders
  std::vector<std::filesystem::path> journals;  // --from-journal
  std::vector<std::string> assignments;       // --set NAME=VALUE
  std::string compare;                        // --compare NAME=V1,V2
  std::optional<std::filesystem::path> report;
  std::optional<std::filesystem::path> results;
  int jobs = 1;
  bool verbose = false;
  std::optional<std::filesystem::path> workdir;
  std::string command_line;                   // as typed, for the report
};

CLI::App* add_replay_subcommand(CLI::App& app, ReplayCommand& command, EngineOptions& engine);

int run_replay_command(const ReplayCommand& command);

}  // namespace kx71
