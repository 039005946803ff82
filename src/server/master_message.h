// The text work of the master controller's messages, free of sockets and
// threads: integer values, the threshold commands' value, the robot
// coordinate format and the conversion of a coordinate message into the text
// forwarded to the robot. The master worker calls these; tests and the fuzz
// target call them directly.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kx71 {

// A text that should hold an integer but does not; what() names the text.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The integer value of `text` in canonical decimal: base-10 ASCII digits of
// any length with at most one leading "+" or "-", optionally surrounded by
// spaces, tabs, carriage returns and line feeds; the result has no sign but
// "-", no leading zeros and no white space ("+03" gives "3", "-0" gives "0",
// "99999999999" stays "99999999999"). Throws ValueError naming the text for
// anything else (empty, "1.5", "1_0", "0x1A", "1 0", non-ASCII digits).
std::string integer_text_or_throw(std::string_view text);

// The integer value of `text` (the rule above) clamped to the range of int.
// The thresholds are compared only with pixel counts and pixel distances of
// one image, which lie strictly inside that range, so a clamped threshold
// decides every comparison exactly as the integer written would.
int clamped_int_or_throw(std::string_view text);

// The integer value of `text` (the rule above) as the nearest double (ties to
// even), as real arithmetic on it would take it. Throws ValueError when the
// value is beyond the range of double.
double integer_as_double_or_throw(std::string_view text);

// `text` split at every ","; "" gives one empty field, "a," two fields.
std::vector<std::string_view> split_fields(std::string_view text);

// The value of a threshold command such as "min_defect_area,6000": the
// integer value of the second ","-separated field, clamped to int (see
// clamped_int_or_throw); later fields are ignored. nullopt when the message
// has no ",". Throws ValueError when that field is not an integer.
std::optional<int> threshold_value(std::string_view message);

// A robot coordinate in fixed-point notation with exactly two decimals,
// correctly rounded ("-199.90", "0.00"); "-" only for values below zero.
// Throws std::domain_error for NaN and infinities, which no robot can move to.
std::string format_robot_value(double value);

// Converts pixel (column, row) to robot coordinates; entries 0 and 1 of the
// result are robot X and Y. The pixel values are integers of any size, given
// as the nearest doubles.
using PixelToRobot = std::function<std::vector<double>(double img_x, double img_y)>;

// The message forwarded to the robot for the coordinate message `message`:
// "{count}," followed by, for each complete group of seven fields after the
// count, robot X, robot Y and the group's five other fields unchanged, all
// joined by ",". The count is the first field's integer value written back in
// plain decimal, exactly, whatever its size (integer_text_or_throw); it is not
// compared with the number of groups. A trailing incomplete group is dropped.
//
// nullopt when there is nothing to forward: the first field is empty, or no
// complete group follows the count. Throws ValueError for a count or pixel
// value that is not an integer, and whatever `to_robot` or
// format_robot_value throw; nothing is returned for groups converted before
// such a failure.
std::optional<std::string> robot_message_from_coordinates(std::string_view message, const PixelToRobot& to_robot);

}  // namespace kx71
