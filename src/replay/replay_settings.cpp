#include "replay/replay_settings.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <set>

#include "common/number_text.h"

namespace kx71 {
namespace {

enum class Bound { positive, non_negative, unit };

struct Field {
  const char* name;
  int CheckSettings::*int_field;
  double CheckSettings::*double_field;
  Bound bound;
};

const Field kFields[] = {
    {"MIN_DEFECT_AREA", &CheckSettings::MIN_DEFECT_AREA, nullptr, Bound::non_negative},
    {"MIN_EDGE_DISTANCE", &CheckSettings::MIN_EDGE_DISTANCE, nullptr, Bound::non_negative},
    {"OVERLAP_THRESHOLD", nullptr, &CheckSettings::OVERLAP_THRESHOLD, Bound::unit},
    {"R1_POINT_RESOLUTION", &CheckSettings::R1_POINT_RESOLUTION, nullptr, Bound::positive},
    {"R1_SCAN_STEP", &CheckSettings::R1_SCAN_STEP, nullptr, Bound::positive},
    {"R1_SOLVER_TIME_LIMIT", nullptr, &CheckSettings::R1_SOLVER_TIME_LIMIT, Bound::positive},
    {"R1_OVERLAP_RATIO", nullptr, &CheckSettings::R1_OVERLAP_RATIO, Bound::unit},
    {"R1_PENALTY_FACTOR", nullptr, &CheckSettings::R1_PENALTY_FACTOR, Bound::non_negative},
    {"MIN_UNCOVERED_AREA", &CheckSettings::MIN_UNCOVERED_AREA, nullptr, Bound::non_negative},
    {"MIN_DIMENSION_FILTER", &CheckSettings::MIN_DIMENSION_FILTER, nullptr, Bound::non_negative},
    {"R2_POINT_RESOLUTION", &CheckSettings::R2_POINT_RESOLUTION, nullptr, Bound::positive},
    {"R2_SCAN_STEP", &CheckSettings::R2_SCAN_STEP, nullptr, Bound::positive},
    {"R2_SOLVER_TIME_LIMIT", nullptr, &CheckSettings::R2_SOLVER_TIME_LIMIT, Bound::positive},
    {"R2_OVERLAP_RATIO", nullptr, &CheckSettings::R2_OVERLAP_RATIO, Bound::unit},
    {"R2_PENALTY_FACTOR", nullptr, &CheckSettings::R2_PENALTY_FACTOR, Bound::non_negative},
};

std::string names_text() {
  std::string out;
  for (const Field& f : kFields) out += std::string(out.empty() ? "" : ", ") + f.name;
  return out;
}

const Field& field_named(std::string_view name) {
  for (const Field& f : kFields) {
    if (name == f.name) return f;
  }
  throw SettingError("unknown setting \"" + std::string(name) + "\"; valid names: " + names_text());
}

const char* bound_text(Bound bound) {
  switch (bound) {
    case Bound::positive: return "above 0";
    case Bound::non_negative: return "at least 0";
    case Bound::unit: return "from 0 to 1";
  }
  return "";
}

bool within(double v, Bound bound) {
  switch (bound) {
    case Bound::positive: return v > 0;
    case Bound::non_negative: return v >= 0;
    case Bound::unit: return v >= 0 && v <= 1;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& replay_setting_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const Field& f : kFields) out.emplace_back(f.name);
    return out;
  }();
  return names;
}

void set_replay_setting(CheckSettings& settings, std::string_view name, std::string_view value) {
  const Field& f = field_named(name);
  const std::string quoted = "\"" + std::string(value) + "\"";
  const char* first = value.data();
  const char* last = value.data() + value.size();
  if (f.int_field != nullptr) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(first, last, v);
    if (value.empty() || ec != std::errc() || end != last || v < INT_MIN || v > INT_MAX) {
      throw SettingError(std::string(f.name) + " takes a whole number, got " + quoted);
    }
    if (!within(double(v), f.bound)) {
      throw SettingError(std::string(f.name) + " must be " + bound_text(f.bound) + ", got " + quoted);
    }
    settings.*f.int_field = int(v);
    return;
  }
  double v = 0;
  const auto [end, ec] = std::from_chars(first, last, v);
  if (value.empty() || ec != std::errc() || end != last || !std::isfinite(v)) {
    throw SettingError(std::string(f.name) + " takes a number, got " + quoted);
  }
  if (!within(v, f.bound)) {
    throw SettingError(std::string(f.name) + " must be " + bound_text(f.bound) + ", got " + quoted);
  }
  settings.*f.double_field = v;
}

void apply_setting(CheckSettings& settings, std::string_view assignment) {
  const std::size_t eq = assignment.find('=');
  if (eq == std::string_view::npos) {
    throw SettingError("expected NAME=VALUE, got \"" + std::string(assignment) + "\"; valid names: " +
                       names_text());
  }
  set_replay_setting(settings, assignment.substr(0, eq), assignment.substr(eq + 1));
}

std::string replay_setting_text(const CheckSettings& settings, std::string_view name) {
  const Field& f = field_named(name);
  if (f.int_field != nullptr) return std::to_string(settings.*f.int_field);
  return format_shortest(settings.*f.double_field);
}

std::vector<ReplayVariant> expand_compare(const CheckSettings& base, std::string_view compare) {
  const std::size_t eq = compare.find('=');
  if (eq == std::string_view::npos) {
    throw SettingError("--compare expects NAME=V1,V2[,...], got \"" + std::string(compare) + "\"");
  }
  const std::string_view name = compare.substr(0, eq);
  field_named(name);  // an unknown name is reported before its values
  std::vector<ReplayVariant> variants;
  std::set<std::string> seen;
  std::string_view rest = compare.substr(eq + 1);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view value = rest.substr(0, comma);
    ReplayVariant v{.label = "", .settings = base};
    set_replay_setting(v.settings, name, value);
    const std::string shown = replay_setting_text(v.settings, name);
    if (!seen.insert(shown).second) {
      throw SettingError("--compare lists " + std::string(name) + "=" + shown + " twice");
    }
    v.label = std::string(name) + "=" + shown;
    variants.push_back(std::move(v));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (variants.size() < 2) {
    throw SettingError("--compare needs at least two values of " + std::string(name) + ", got \"" +
                       std::string(compare) + "\"");
  }
  return variants;
}

}  // namespace kx71
