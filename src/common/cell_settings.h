// The cell's settings: one table, one row per setting.
//
// Each row gives a setting's system name (the name the master, the record's
// JSON, replay's --set and Python use), its type (int: a whole number;
// double: any finite number), its default, its bounds, who may change it
// while the cell runs, and one line that says what it does. Everything else
// is derived from the rows: CellSettings (the copy a check takes at its
// start and records), the cover's CoverSettings, the record's JSON, replay's
// --set and --compare, the Python module's attributes.
//
// The bounds are what replay's --set and --compare and the configuration
// file refuse beyond; the master's commands and a host's
// assignments take any value of the type, as peers and hosts rely on.
//
// Adding a setting is one row here plus the code that reads it. Rows are
// grouped by the part that reads them: the plan's rows are per processor,
// the cover's rows are the module's (one value for the whole process).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kx71 {

// What a setting's value may be.
enum class SettingBound {
  positive,      // above 0
  non_negative,  // at least 0
  unit,          // from 0 to 1
};

// Who may change a setting while the cell runs.
enum class SettingChange {
  master,  // the master controller's command (and a host, on its processor)
  host,    // a Python host, as a module attribute, before a check
  fixed,   // nobody: set when the processor is made
};

// X(NAME, TYPE, VALUE, BOUND, CHANGE, TEXT): the system name, int or double,
// the default, a SettingBound, a SettingChange, one line of what it does.
#define KX71_PLAN_SETTINGS(X)                                                                  \
  X(MIN_DEFECT_AREA, int, 5000, non_negative, master,                                         \
    "a box or whole segment holds more defect pixels than this")                               \
  X(MIN_EDGE_DISTANCE, int, 0, non_negative, master,                                          \
    "a box centre keeps this far (pixels) from the region's edges")                            \
  X(OVERLAP_THRESHOLD, double, 0.4, unit, fixed,                                              \
    "largest overlap, as a fraction of the smaller box, two final boxes may have")

#define KX71_COVER_SETTINGS(X)                                                                 \
  X(R1_POINT_RESOLUTION, int, 130, positive, host,                                            \
    "first pass: side (pixels) of the square sampling blocks")                                 \
  X(R1_SCAN_STEP, int, 130, positive, host, "first pass: step (pixels) of the tile grid")      \
  X(R1_SOLVER_TIME_LIMIT, double, 30.0, positive, host,                                       \
    "first pass: wall-clock seconds for the MIP search")                                       \
  X(R1_OVERLAP_RATIO, double, 0.1, unit, host,                                                \
    "first pass: overlap limit of two tiles, fraction of the smaller")                         \
  X(R1_PENALTY_FACTOR, double, 3.5, non_negative, host,                                       \
    "first pass: tile cost as a multiple of the mean point weight")                            \
  X(MIN_UNCOVERED_AREA, int, 100, non_negative, host,                                         \
    "uncovered regions smaller than this (pixels) get no second pass")                         \
  X(MIN_DIMENSION_FILTER, int, 20, non_negative, host,                                        \
    "uncovered regions narrower or lower than this (pixels) get no second pass")               \
  X(R2_POINT_RESOLUTION, int, 80, positive, host,                                             \
    "second pass: side (pixels) of the square sampling blocks")                                \
  X(R2_SCAN_STEP, int, 80, positive, host, "second pass: step (pixels) of the tile grid")      \
  X(R2_SOLVER_TIME_LIMIT, double, 30.0, positive, host,                                       \
    "second pass: wall-clock seconds for the MIP search")                                      \
  X(R2_OVERLAP_RATIO, double, 0.1, unit, host,                                                \
    "second pass: overlap limit of two tiles, fraction of the smaller")                        \
  X(R2_PENALTY_FACTOR, double, 0.01, non_negative, host,                                      \
    "second pass: tile cost as a multiple of the mean point weight")

// Every row, in the customary order: the plan's, then the cover's.
#define KX71_CELL_SETTINGS(X) KX71_PLAN_SETTINGS(X) KX71_COVER_SETTINGS(X)

// The cover's rows: the twelve module settings of the two-pass cover
// (rectangle_cover/two_pass_cover.h), one value for the whole process.
struct CoverSettings {
#define KX71_SETTING_MEMBER(NAME, TYPE, VALUE, BOUND, CHANGE, TEXT) TYPE NAME = VALUE;
  KX71_COVER_SETTINGS(KX71_SETTING_MEMBER)
  friend bool operator==(const CoverSettings&, const CoverSettings&) = default;
};

// One value of every setting, under the system names; default-constructed it
// holds the defaults. A check copies one whole CellSettings at its start; the
// cover reads its part as the CoverSettings it is.
struct CellSettings : CoverSettings {
  KX71_PLAN_SETTINGS(KX71_SETTING_MEMBER)
#undef KX71_SETTING_MEMBER
  friend bool operator==(const CellSettings&, const CellSettings&) = default;
};

// The defaults, for code that needs one of them as a constant.
inline constexpr CellSettings kDefaultSettings{};

// One row of the table, for code that works by name.
struct SettingRow {
  std::string_view name;
  std::variant<int CellSettings::*, double CellSettings::*> member;  // its type, too
  SettingBound bound;
  SettingChange change;
  std::string_view description;
  bool whole_number() const { return std::holds_alternative<int CellSettings::*>(member); }
};

// Every row, in the order of KX71_CELL_SETTINGS; the cover's rows alone.
std::span<const SettingRow> setting_rows();
std::span<const SettingRow> cover_setting_rows();
// The row named `name`; nullptr for an unknown name.
const SettingRow* find_setting(std::string_view name);
// The names joined by ", ", for messages that list the valid ones.
std::string setting_names_text();

using SettingValue = std::variant<int, double>;
SettingValue setting_value(const CellSettings& settings, const SettingRow& row);
SettingValue setting_default(const SettingRow& row);
// Stores `value` without a bounds check (the master's and a host's
// assignments keep no bounds). A whole-number setting takes an int, or a
// double that is a whole number within int range; throws
// std::invalid_argument naming the setting otherwise.
void set_setting_value(CellSettings& settings, const SettingRow& row, SettingValue value);

bool within_bounds(const SettingRow& row, double value);
const char* bound_text(SettingBound bound);  // "above 0", "at least 0", "from 0 to 1"

// The value as reports and labels show it: "5000", "0.4".
std::string setting_text(const CellSettings& settings, const SettingRow& row);

}  // namespace kx71
