/*
 * Turns command-line text into check settings by going through the setting table: every entry
 * point resolves a name with row_named, so an unknown name is refused, with the list of valid
 * names, before any value is read. set_replay_setting is the one place text becomes a value;
 * apply_setting and expand_compare both pass through it, so they share its parsing and bounds. The
 * remaining functions read values back through setting_text and setting_value in the table's
 * order.
 */
#include "replay/replay_settings.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <set>

namespace kx71 {
namespace {

const SettingRow& row_named(std::string_view name) {
  if (const SettingRow* row = find_setting(name)) return *row;
  throw SettingError("unknown setting \"" + std::string(name) + "\"; valid names: " + setting_names_text());
}

}  // namespace

// Built once on first use from the table, so the order is the table's and every later call returns
// the same vector.
const std::vector<std::string>& replay_setting_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const SettingRow& row : setting_rows()) out.emplace_back(row.name);
    return out;
  }();
  return names;
}

void set_replay_setting(CellSettings& settings, std::string_view name, std::string_view value) {
  const SettingRow& row = row_named(name);
  const std::string quoted = "\"" + std::string(value) + "\"";
  const char* first = value.data();
  const char* last = value.data() + value.size();
  // Bounds are compared as double for both kinds of setting, so a whole number is converted before
  // the check.
  const auto refuse_out_of_bounds = [&](double v) {
    if (!within_bounds(row, v)) {
      throw SettingError(std::string(row.name) + " must be " + bound_text(row.bound) + ", got " + quoted);
    }
  };
  if (row.whole_number()) {
    long long v = 0;
    // from_chars takes no leading '+' or spaces, so "+5" or " 5" is refused; "12abc" stops early
    // (end != last); "3000000000" parses into long long but is above INT_MAX and refused.
    const auto [end, ec] = std::from_chars(first, last, v);
    if (value.empty() || ec != std::errc() || end != last || v < INT_MIN || v > INT_MAX) {
      throw SettingError(std::string(row.name) + " takes a whole number, got " + quoted);
    }
    refuse_out_of_bounds(double(v));
    set_setting_value(settings, row, int(v));
    return;
  }
  double v = 0;
  // from_chars also accepts "inf" and "nan", which isfinite then refuses; a number too large for
  // double sets ec and is refused too.
  const auto [end, ec] = std::from_chars(first, last, v);
  if (value.empty() || ec != std::errc() || end != last || !std::isfinite(v)) {
    throw SettingError(std::string(row.name) + " takes a number, got " + quoted);
  }
  refuse_out_of_bounds(v);
  set_setting_value(settings, row, v);
}

void apply_setting(CellSettings& settings, std::string_view assignment) {
  // Split at the first '=': "MIN_DEFECT_AREA=3000" gives name "MIN_DEFECT_AREA" and value "3000";
  // any later '=' stays in the value and fails its parse.
  const std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) {
    throw SettingError("expected NAME=VALUE, got \"" + std::string(assignment) + "\"; valid names: " +
                       setting_names_text());
  }
  set_replay_setting(settings, assignment.substr(0, eq), assignment.substr(eq + 1));
}

std::string replay_setting_text(const CellSettings& settings, std::string_view name) {
  return setting_text(settings, row_named(name));
}

std::string changed_settings_text(const CellSettings& from, const CellSettings& to) {
  std::string out;
  for (const SettingRow& row : setting_rows()) {
    if (setting_value(from, row) == setting_value(to, row)) continue;
    out += (out.empty() ? "" : ", ") + std::string(row.name) + " " + setting_text(from, row) + " -> " +
           setting_text(to, row);
  }
  return out;
}

std::vector<ReplayVariant> expand_compare(const CellSettings& base, std::string_view compare) {
  const std::size_t eq = compare.find('=');
  if (eq == std::string_view::npos) {
    throw SettingError("--compare expects NAME=V1,V2[,...], got \"" + std::string(compare) + "\"");
  }
  const std::string_view name = compare.substr(0, eq);
  // Called only for its throw.
  row_named(name);  // an unknown name is reported before its values
  std::vector<ReplayVariant> variants;
  std::set<std::string> seen;
  std::string_view rest = compare.substr(eq + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    // With no comma left, substr takes the rest; an empty value, as between the commas of
    // "2.5,,3.5", is refused by set_replay_setting.
    const std::string_view value = rest.substr(0, comma);
    ReplayVariant v{.label = "", .settings = base, .reference = false};
    set_replay_setting(v.settings, name, value);
    const std::string shown = replay_setting_text(v.settings, name);
    // Duplicates are judged by the shown text, so two spellings the report shows alike count as
    // the same value.
    if (!seen.insert(shown).second) {
      throw SettingError("--compare lists " + std::string(name) + "=" + shown + " twice");
    }
    v.label = std::string(name) + "=" + shown;
    variants.push_back(std::move(v));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // A single value such as "R1_PENALTY_FACTOR=2.5" parses but is refused here.
  if (variants.size() < 2) {
    throw SettingError("--compare needs at least two values of " + std::string(name) + ", got \"" +
                       std::string(compare) + "\"");
  }
  return variants;
}

}  // namespace kx71
