// CheckRecord: what one check did, as plain data.
//
// The pipeline makes one record per check (server "doCheck", `kx71 check`,
// replay, a host's run_full_pipeline) and returns it in the check's
// CheckOutput (common/check_output.h); the journal stores it, the operator
// view shows it, and a replay produces the same record from a stored
// photograph. It knows nothing of how it is stored: no
// database, file or JSON type appears here (journal/check_record_json.h
// converts it), so the vision and planning code may fill it without
// depending on the journal.
//
// Every struct is an aggregate meant to be filled by name:
//
//   CheckRecord record{.started_at = t0, .origin = CheckOrigin::master, ...};
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cell_settings.h"

namespace kx71 {

using WallTime = std::chrono::system_clock::time_point;

// Who asked for the check.
enum class CheckOrigin {
  master,        // the master controller's "doCheck"; origin_address is its peer
  command_line,  // `kx71 check`
  host,          // a Python host calling run_full_pipeline itself
};

// How the check ended. Only `boxes` sends boxes; every other outcome sends
// the empty reply (the master gets "nodata"), so the record keeps which one
// it was.
//
// A check that found defects but sent no box says why: an operator who
// raised MIN_DEFECT_AREA must not read "no defect" over a plate that has
// some. Journals written before the split hold `no_defects` for both; those
// rows read back as stored.
enum class CheckOutcome {
  boxes,            // at least one grinding box
  no_defects,       // region found, the defect mask is empty
  below_threshold,  // defects, every one below MIN_DEFECT_AREA: no box
  none_boxed,       // defects, no box, not all for their size (outside the
                    // region, dropped, not covered); `unboxed` says which
  no_region,        // the region detector found no workpiece
  read_failure,     // the photograph could not be read; outcome_detail says why
  error,            // the check raised; outcome_detail is the error's message
};

// Why a defect of the mask got no grinding box.
enum class UnboxedReason {
  below_min_defect_area,  // its pixels are fewer than MIN_DEFECT_AREA
  outside_region,         // its centre is outside the workpiece region (or too near its edge)
  dropped_at_selection,   // its box overlapped a larger chosen box too much
  not_covered,            // no cover rectangle reached it
};

// Stable lower-case names ("boxes", "command_line", "below_min_defect_area"),
// used in storage, the JSON API and filters. The parsers return nullopt for
// an unknown name.
const char* to_string(CheckOrigin origin);
const char* to_string(CheckOutcome outcome);
const char* to_string(UnboxedReason reason);
std::optional<CheckOrigin> check_origin_from_string(std::string_view name);
std::optional<CheckOutcome> check_outcome_from_string(std::string_view name);
std::optional<UnboxedReason> unboxed_reason_from_string(std::string_view name);

// A rectangle in image pixels: left column, top row, width, height.
struct PixelRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  friend bool operator==(const PixelRect&, const PixelRect&) = default;
};

// One grinding box as the reply carries it (the reply's six fields, typed),
// plus where it lies.
struct RecordedBox {
  int center_x = 0;            // centre column
  int center_y = 0;            // centre row
  std::string direction;       // "X" or "Y"
  int size = 0;                // 15, 20, 30 or 50
  double ratio = 0.0;          // fill ratio, one decimal
  std::int64_t defect_pixels = 0;
  std::optional<PixelRect> rect;  // the box itself, when known
  friend bool operator==(const RecordedBox&, const RecordedBox&) = default;
};

// A defect (or a candidate box) that ended without a grinding box.
struct UnboxedDefect {
  PixelRect rect;
  std::int64_t defect_pixels = 0;
  UnboxedReason reason = UnboxedReason::not_covered;
  friend bool operator==(const UnboxedDefect&, const UnboxedDefect&) = default;
};

// The outcome of a planned check that sent no box, from what its mask held
// and why each defect got none: no_defects, below_threshold or none_boxed.
CheckOutcome outcome_without_boxes(std::int64_t defect_pixels, const std::vector<UnboxedDefect>& unboxed);

// One stage of the check and its wall-clock time. Cover passes also carry
// the solver's status ("OPTIMAL", "FEASIBLE", "NO_SOLUTION") and objective.
// Customary names, in order: "decode", "region model", "slices", "mask",
// "closing", "cover pass 1", "cover pass 2", "plan", "overlay", "write".
struct StageTiming {
  std::string name;
  double seconds = 0.0;
  std::optional<std::string> status;
  std::optional<std::int64_t> objective;
  friend bool operator==(const StageTiming&, const StageTiming&) = default;
};

// A model file as a check used it: the SHA-256 of the bytes loaded and what
// the exporter wrote into it, as written ("segment", "{0: 'scratch'}",
// "[640, 640]", an ISO date, the exporter's version); each empty where the
// export has no such entry.
struct ModelFingerprint {
  std::string sha256;  // 64 hex digits; empty when unknown
  std::string task;
  std::string names;
  std::string imgsz;
  std::string date;
  std::string version;
  friend bool operator==(const ModelFingerprint&, const ModelFingerprint&) = default;
};

// Which files made a check's plan: a cell retrains its defect model and
// recalibrates its matrix, and a record must say which ones it ran with.
// All empty in records written before they were kept, and for a processor
// built from parts rather than files.
struct CellFingerprints {
  ModelFingerprint region_model;     // bestlo.pt
  ModelFingerprint defect_model;     // best.pt
  std::string affine_matrix_sha256;  // affine_matrix.npy
  friend bool operator==(const CellFingerprints&, const CellFingerprints&) = default;
};

struct CheckRecord {
  WallTime started_at{};
  WallTime ended_at{};
  CheckOrigin origin = CheckOrigin::master;
  std::string origin_address;  // master's "ip:port"; empty otherwise

  std::string photo_path;                  // as the check was given it
  std::optional<std::uint64_t> photo_size; // bytes; nullopt when unreadable
  std::string photo_sha256;                // 64 hex digits; empty when unknown

  CheckOutcome outcome = CheckOutcome::error;
  std::string outcome_detail;  // read failure's reason or the error's message

  std::optional<PixelRect> region;  // the workpiece region, when found
  int image_width = 0;              // 0 when the photograph was not read
  int image_height = 0;
  std::int64_t defect_pixels = 0;   // set pixels of the defect mask
  std::int64_t covered_pixels = 0;  // of those, the ones inside at least one box

  std::vector<RecordedBox> boxes;   // in reply order
  std::vector<UnboxedDefect> unboxed;
  std::string reply;                // the text answered; empty for "nodata"

  CellSettings settings;            // in force for the check (common/cell_settings.h)
  std::string engine;               // "onnxruntime", "opencv", ...
  std::vector<StageTiming> stages;  // in the order they ran
  CellFingerprints models;          // the processor's files at the check

  friend bool operator==(const CheckRecord&, const CheckRecord&) = default;
};

}  // namespace kx71
