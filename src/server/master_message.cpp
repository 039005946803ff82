/*
 * Checks the integer fields of master messages and builds the text forwarded to the robot from
 * coordinate messages. integer_text_or_throw does the syntax check and returns canonical decimal
 * text. clamped_int_or_throw and integer_as_double_or_throw build on that text, so neither ever
 * passes through a fixed-width integer that could overflow. split_fields breaks a message at
 * commas. threshold_value reads its second field, and robot_message_from_coordinates converts each
 * group's pixel pair through the given callback and formats the results with format_robot_value.
 */
#include "server/master_message.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "common/number_text.h"

namespace kx71 {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text between single quotes, with the control characters a master may
// send ("\r\n" after a value) made visible, so the console line stays one line.
std::string quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      default: out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string integer_text_or_throw(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  const bool digits_only = !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits_only) throw ValueError("invalid literal for int() with base 10: " + quoted(text));
  // For "007" this drops two zeros, leaving "7"; for "000" the search finds no non-zero, and the
  // size-1 limit leaves "0".
  t.remove_prefix(std::min(t.find_first_not_of('0'), t.size() - 1));  // keeps one digit of "000"
  // The sign is dropped for zero, so "-0" and "-000" both give "0".
  return (negative && t != "0" ? "-" : "") + std::string(t);
}

int clamped_int_or_throw(std::string_view text) {
  const std::string value = integer_text_or_throw(text);
  const bool negative = value.front() == '-';
  const std::string_view digits = std::string_view(value).substr(negative ? 1 : 0);
  // Compare with the limit's digits by length, then text: no arithmetic can
  // overflow on the way.
  const std::string limit = negative ? std::to_string(std::numeric_limits<int>::min()).substr(1)
                                     : std::to_string(std::numeric_limits<int>::max());
  // The negative limit is the digits of INT_MIN without its sign, "2147483648". An equal-length
  // text such as "2147483648" (positive) is compared as text and clamps to INT_MAX.
  if (digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit)) {
    return negative ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
  }
  long long v = 0;
  // The digits are at most the limit here, so at most 2147483648, which fits in long long;
  // negating that gives exactly INT_MIN.
  for (char c : digits) v = v * 10 + (c - '0');
  return static_cast<int>(negative ? -v : v);
}

double integer_as_double_or_throw(std::string_view text) {
  const std::string value = integer_text_or_throw(text);
  double result = 0;
  // from_chars rounds the decimal digits to the nearest double.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), result);
  // Only integers of hundreds of digits exceed the range of double and reach this case.
  if (ec == std::errc::result_out_of_range) throw ValueError("int too large to convert to float: " + quoted(text));
  if (ec != std::errc() || end != value.data() + value.size()) {
    throw ValueError("invalid literal for int() with base 10: " + quoted(text));
  }
  return result;
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    // With no comma left, substr took the whole rest, so the final field is always pushed, even
    // when empty.
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

std::optional<int> threshold_value(std::string_view message) {
  const auto parts = split_fields(message);
  // A message without a comma, such as "min_defect_area", has one field and no value.
  if (parts.size() < 2) return std::nullopt;
  return clamped_int_or_throw(parts[1]);
}

std::string format_robot_value(double value) {
  if (!std::isfinite(value)) throw std::domain_error("robot coordinate is not a finite number: " + std::to_string(value));
  // printf rounds the exact binary value correctly; -0.0 would print a sign.
  if (value == 0) value = 0;
  return format_fixed(value, 2);
}

std::optional<std::string> robot_message_from_coordinates(std::string_view message, const PixelToRobot& to_robot) {
  constexpr size_t kGroupSize = 7;  // x, y and five fields passed on unchanged
  const auto all_data_list = split_fields(message);
  // split_fields always returns at least one field, so front() is valid.
  if (all_data_list.front().empty()) return std::nullopt;

  const std::string first_str = integer_text_or_throw(all_data_list.front()) + ",";

  std::string processed;
  // A group is used only when all seven of its fields exist. With 15 fields the count is followed
  // by two groups; with 14 fields the trailing six are dropped.
  for (size_t i = 1; i + kGroupSize <= all_data_list.size(); i += kGroupSize) {
    const double img_x = integer_as_double_or_throw(all_data_list[i]);
    const double img_y = integer_as_double_or_throw(all_data_list[i + 1]);
    const std::vector<double> robot_coord = to_robot(img_x, img_y);
    if (robot_coord.size() < 2) {
      throw std::out_of_range("pixel-to-robot conversion gave " + std::to_string(robot_coord.size()) +
                              " values, need 2");
    }
    // The separator goes before every group but the first, so the result has no trailing comma.
    if (!processed.empty()) processed += ",";
    processed += format_robot_value(robot_coord[0]) + "," + format_robot_value(robot_coord[1]);
    for (size_t k = 2; k < kGroupSize; ++k) {
      processed += ",";
      processed += all_data_list[i + k];
    }
  }
  // No complete group was converted, so there is nothing to forward, even with a valid count.
  if (processed.empty()) return std::nullopt;
  return first_str + processed;
}

}  // namespace kx71
