// Replay settings: the fifteen settings of a check by their system names,
// overridden from the command line, and the runs a comparison expands to.
//
//   CellSettings s;                                    // the cell's defaults
//   apply_setting(s, "MIN_DEFECT_AREA=3000");          // --set
//   auto runs = expand_compare(s, "R1_PENALTY_FACTOR=2.5,3.5");  // --compare
//
// Every refusal is a SettingError whose message says what is wrong and, for
// an unknown name, lists the valid ones.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/check_record.h"

namespace kx71 {

class SettingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The names, in their customary order: MIN_DEFECT_AREA, MIN_EDGE_DISTANCE,
// OVERLAP_THRESHOLD, then the twelve cover settings.
const std::vector<std::string>& replay_setting_names();

// Sets one setting from its text. Whole-number settings take a decimal
// integer; the others any finite decimal number. Bounds are the table's
// (common/cell_settings.h): resolutions, scan steps and time limits above 0;
// areas, distances and penalty factors at least 0; OVERLAP_THRESHOLD and the
// two overlap ratios from 0 to 1. Throws
// SettingError naming the setting and the bound, or (unknown name) listing
// every valid name.
void set_replay_setting(CellSettings& settings, std::string_view name, std::string_view value);

// "NAME=VALUE" (spaces around either part are not allowed).
void apply_setting(CellSettings& settings, std::string_view assignment);

// The value of one setting as the report shows it ("5000", "0.4").
std::string replay_setting_text(const CellSettings& settings, std::string_view name);

// What differs from `from` in `to`, in the table's order:
// "MIN_DEFECT_AREA 5000 -> 6500, R1_SCAN_STEP 130 -> 100"; "" when nothing does.
std::string changed_settings_text(const CellSettings& from, const CellSettings& to);

// One run of a comparison: its label ("MIN_DEFECT_AREA=3000", or "" when
// nothing is compared) and its settings. A reference variant runs each
// photograph under its own reference settings instead (ReplayPhoto): what
// its journal check ran with, else the defaults.
struct ReplayVariant {
  std::string label;
  CellSettings settings;
  bool reference = false;
};

// "NAME=V1,V2[,...]": one variant per value, in the order given, each the
// base settings with NAME set to that value. At least two distinct values;
// every value is checked before any run starts. Throws SettingError.
std::vector<ReplayVariant> expand_compare(const CellSettings& base, std::string_view compare);

}  // namespace kx71
