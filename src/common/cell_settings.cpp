/*
 * Builds one static table of setting rows from the setting macros and answers by name or by row:
 * lookup, listing, reading, writing, bounds and display text. Every function reads the same kRows
 * array, so its order is the macro order: plan rows first, cover rows after them. Values travel as
 * an int-or-double variant, and each row's member-pointer alternative picks which CellSettings
 * field, and which type, a read or write touches.
 */
#include "common/cell_settings.h"

#include <climits>
#include <cmath>
#include <stdexcept>

#include "common/number_text.h"

namespace kx71 {
namespace {

// TYPE and VALUE go unused here: the member pointer already carries the type, and the defaults
// live in CellSettings itself.
#define KX71_SETTING_ROW(NAME, TYPE, VALUE, BOUND, CHANGE, TEXT)                          \
  SettingRow{.name = #NAME,                                                                        \
             .member = &CellSettings::NAME,                                                        \
             .bound = SettingBound::BOUND,                                                         \
             .change = SettingChange::CHANGE,                                                      \
             .description = TEXT},
const SettingRow kRows[] = {KX71_CELL_SETTINGS(KX71_SETTING_ROW)};
#define KX71_COUNT_ROW(...) +1
// Each plan row expands to +1, so this reads 0 +1 +1 +1 and gives 3. cover_setting_rows skips that
// many rows, which holds because KX71_CELL_SETTINGS lists the plan rows first.
constexpr std::size_t kPlanRowCount = 0 KX71_PLAN_SETTINGS(KX71_COUNT_ROW);
#undef KX71_COUNT_ROW
#undef KX71_SETTING_ROW

}  // namespace

std::span<const SettingRow> setting_rows() { return kRows; }
std::span<const SettingRow> cover_setting_rows() { return setting_rows().subspan(kPlanRowCount); }

// Linear, exact, case-sensitive scan that returns the first match.
const SettingRow* find_setting(std::string_view name) {
  for (const SettingRow& row : kRows) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

std::string setting_names_text() {
  std::string out;
  for (const SettingRow& row : kRows) {
    if (!out.empty()) out += ", ";
    out += row.name;
  }
  return out;
}

SettingValue setting_value(const CellSettings& settings, const SettingRow& row) {
  return std::visit([&](auto member) { return SettingValue(settings.*member); }, row.member);
}

SettingValue setting_default(const SettingRow& row) { return setting_value(kDefaultSettings, row); }

void set_setting_value(CellSettings& settings, const SettingRow& row, SettingValue value) {
  if (const auto* member = std::get_if<double CellSettings::*>(&row.member)) {
    settings.**member = std::visit([](auto v) { return double(v); }, value);
    return;
  }
  // A whole-number row stores 5000 for 5000.0. It throws for 2.5, NaN or 3e10, because trunc must
  // leave the value unchanged and the value must fit in int.
  int whole = 0;
  if (const int* i = std::get_if<int>(&value)) {
    whole = *i;
  } else {
    const double d = std::get<double>(value);
    if (!(std::trunc(d) == d && d >= INT_MIN && d <= INT_MAX)) {
      throw std::invalid_argument(std::string(row.name) + " takes a whole number, got " + std::to_string(d));
    }
    whole = static_cast<int>(d);
  }
  settings.*std::get<int CellSettings::*>(row.member) = whole;
}

// NaN fails every comparison, so it is never within bounds. The return after the switch is reached
// only for a value that is none of the three enumerators.
bool within_bounds(const SettingRow& row, double value) {
  switch (row.bound) {
    case SettingBound::positive: return value > 0;
    case SettingBound::non_negative: return value >= 0;
    case SettingBound::unit: return value >= 0 && value <= 1;
  }
  return false;
}

const char* bound_text(SettingBound bound) {
  switch (bound) {
    case SettingBound::positive: return "above 0";
    case SettingBound::non_negative: return "at least 0";
    case SettingBound::unit: return "from 0 to 1";
  }
  return "";
}

std::string setting_text(const CellSettings& settings, const SettingRow& row) {
  const SettingValue value = setting_value(settings, row);
  if (const int* i = std::get_if<int>(&value)) return std::to_string(*i);
  return format_shortest(std::get<double>(value));
}

}  // namespace kx71
