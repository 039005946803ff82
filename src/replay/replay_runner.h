// Replay: the whole check of many photographs, offline, under chosen
// settings, on one shared VisionProcessor.
//
// Each run is exactly the pipeline a "doCheck" runs (VisionProcessor::
// run_check) with the run's own settings and result path: nothing shared
// is changed, so runs on several threads never see each other's settings,
// and the cell's result file is never written.
//
// Concurrency: --jobs N runs N photographs at once on one processor (one set
// of models in memory). Their image checks take turns on the processor's
// lock -- the networks already use every core -- while decode-free stages
// (closing, cover, plan, overlay, JPEG write) of one photo overlap the image
// check of another. The cover's MIP solves take turns too (CBC keeps
// process-wide state). The records are the same as those of a sequential
// run, apart from times.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/check_record.h"
#include "replay/replay_settings.h"

namespace kx71 {

class VisionProcessor;

// One photograph to replay. `problem` non-empty: it cannot be run (a journal
// check whose photograph was not kept); it becomes a row with that reason.
// `recorded_settings`: what its journal check ran with, when the journal's
// record says so. `name`: how the table, the report and the result image's
// file name call it ("check 12 2025-08-27 08:40:00"); empty: the file's name.
struct ReplayPhoto {
  std::filesystem::path path;
  std::string problem;
  std::optional<CellSettings> recorded_settings{};
  // The SHA-256 of the defect model its journal check ran with; empty for a
  // photograph not from a journal, or a check kept before models were
  // fingerprinted.
  std::string recorded_defect_model{};
  std::string name{};
};

// The name a photograph goes by: its `name`, else its file's name.
std::string photo_display_name(const ReplayPhoto& photo);

// What a photograph is compared against: the settings its journal check ran
// with, else the defaults.
const CellSettings& reference_settings(const ReplayPhoto& photo);

// The photographs of the inputs, in order: a file is itself (whatever it
// holds: an unreadable one becomes a row with its reason); a folder gives
// its .jpg, .jpeg and .png entries (any case) that are not folders, sorted
// by name, not recursively -- a link by such a name that leads nowhere or
// into a loop is one of them, and its row says why it cannot be read. A
// folder's entry named as a result image of the cell (`result_names`,
// compared without case: a cell writes its result beside its photograph)
// is left out; a file named on its own is replayed whatever its name.
// Throws std::invalid_argument for an input that does not exist, a folder
// that cannot be listed or one without photographs.
std::vector<ReplayPhoto> photos_of_inputs(const std::vector<std::string>& inputs,
                                          const std::vector<std::string>& result_names = {"checked.jpg"});

// The file name of the cell's result image at `path` ("e:/images/checked.jpg"
// gives "checked.jpg"), whichever separator the path uses.
std::string result_file_name(const std::string& path);

// The photographs a journal folder kept, oldest check first, read from its
// database read-only (a running server may go on writing it), each with the
// settings its check ran with (none when its record cannot be read) and
// named by its check's number and time (UTC), not by the journal's file
// name. A check
// whose photograph is not kept gives a ReplayPhoto with a problem. Throws
// std::invalid_argument when the folder holds no journal database, or
// std::runtime_error when it cannot be read.
std::vector<ReplayPhoto> photos_of_journal(const std::filesystem::path& folder);

// One run: a photograph under one variant.
struct ReplayRow {
  std::size_t photo_index = 0;
  std::size_t variant_index = 0;
  std::string variant;                // the variant's label ("" without --compare)
  CheckRecord record;                 // outcome error: the run raised (message in outcome_detail)
  std::filesystem::path result_image; // empty when the run wrote none
};

// How the runs' console lines are handled.
enum class ReplayConsole {
  pass,     // as they are (a host's own console sink stays in charge)
  quiet,    // dropped
  grouped,  // each run's lines printed together on standard output when it ends
};

struct ReplayOptions {
  int jobs = 1;                          // runs at once, >= 1
  std::filesystem::path result_dir;      // where result images go (created)
  ReplayConsole console = ReplayConsole::pass;
};

struct ReplayProgress {
  std::size_t done = 0;   // runs finished
  std::size_t total = 0;  // runs planned
  double elapsed_seconds = 0.0;
};

// Runs every photograph under every variant (photo-major order) and returns
// one row per finished run, in that order, whatever order they finished in.
// A run that raises is a row with outcome error, and the others go on. When
// `stop` becomes true no further run starts; runs in flight finish and are
// returned. `progress`, when given, is called after each run (from the
// worker that finished it, one call at a time). With quiet or grouped
// console, a console sink is installed for the call and removed after.
std::vector<ReplayRow> run_replay(VisionProcessor& processor, const std::vector<ReplayPhoto>& photos,
                                  const std::vector<ReplayVariant>& variants,
                                  const ReplayOptions& options,
                                  const std::atomic<bool>* stop = nullptr,
                                  const std::function<void(const ReplayProgress&)>& progress = {});

// The file name (inside result_dir) of the result image of a run: the
// photograph's number, its name (photo_display_name) and the variant.
std::string result_image_name(std::size_t photo_index, const ReplayPhoto& photo, const std::string& variant);

}  // namespace kx71
