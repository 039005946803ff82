/*
 * Maps the three record enums to and from their stored names through small constant pair tables,
 * and derives the outcome of a check that sent no box. Each lookup is a linear scan of its table.
 * An enumerator left out of its table prints as "unknown", and its name does not parse back.
 */
#include "common/check_record.h"

#include <algorithm>
#include <array>
#include <utility>

namespace kx71 {
namespace {

template <typename Enum, std::size_t N>
using NameTable = std::array<std::pair<Enum, const char*>, N>;

constexpr NameTable<CheckOrigin, 3> kOrigins{{
    {CheckOrigin::master, "master"},
    {CheckOrigin::command_line, "command_line"},
    {CheckOrigin::host, "host"},
}};
constexpr NameTable<CheckOutcome, 7> kOutcomes{{
    {CheckOutcome::boxes, "boxes"},
    {CheckOutcome::no_defects, "no_defects"},
    {CheckOutcome::below_threshold, "below_threshold"},
    {CheckOutcome::none_boxed, "none_boxed"},
    {CheckOutcome::no_region, "no_region"},
    {CheckOutcome::read_failure, "read_failure"},
    {CheckOutcome::error, "error"},
}};
constexpr NameTable<UnboxedReason, 4> kReasons{{
    {UnboxedReason::below_min_defect_area, "below_min_defect_area"},
    {UnboxedReason::outside_region, "outside_region"},
    {UnboxedReason::dropped_at_selection, "dropped_at_selection"},
    {UnboxedReason::not_covered, "not_covered"},
}};

// Returns "unknown" for a value with no pair, such as an integer cast into the enum.
template <typename Enum, std::size_t N>
const char* name_of(const NameTable<Enum, N>& table, Enum value) {
  for (const auto& [v, name] : table) {
    if (v == value) return name;
  }
  return "unknown";
}

// Matches exactly and case-sensitively: "Boxes" gives nullopt.
template <typename Enum, std::size_t N>
std::optional<Enum> value_of(const NameTable<Enum, N>& table, std::string_view name) {
  for (const auto& [v, n] : table) {
    if (name == n) return v;
  }
  return std::nullopt;
}

}  // namespace

const char* to_string(CheckOrigin origin) { return name_of(kOrigins, origin); }
const char* to_string(CheckOutcome outcome) { return name_of(kOutcomes, outcome); }
const char* to_string(UnboxedReason reason) { return name_of(kReasons, reason); }
std::optional<CheckOrigin> check_origin_from_string(std::string_view name) { return value_of(kOrigins, name); }
std::optional<CheckOutcome> check_outcome_from_string(std::string_view name) { return value_of(kOutcomes, name); }
std::optional<UnboxedReason> unboxed_reason_from_string(std::string_view name) { return value_of(kReasons, name); }

CheckOutcome outcome_without_boxes(std::int64_t defect_pixels, const std::vector<UnboxedDefect>& unboxed) {
  // Traced: 0 pixels with no unboxed gives no_defects. Two unboxed entries, both
  // below_min_defect_area, give below_threshold. One below_min_defect_area beside one
  // outside_region gives none_boxed. Pixels above 0 with an empty list also give none_boxed,
  // because all_too_small demands a non-empty list.
  if (defect_pixels == 0 && unboxed.empty()) return CheckOutcome::no_defects;
  // Size alone is an answer the operator can act on (the threshold); any
  // other reason, even beside small ones, asks them to look at the plate.
  const bool all_too_small =
      !unboxed.empty() && std::all_of(unboxed.begin(), unboxed.end(), [](const UnboxedDefect& u) {
        return u.reason == UnboxedReason::below_min_defect_area;
      });
  return all_too_small ? CheckOutcome::below_threshold : CheckOutcome::none_boxed;
}

}  // namespace kx71
