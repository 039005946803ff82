// libFuzzer target for the master controller's message text: integer values,
// the threshold commands' value, the coordinate message and the two-decimal
// robot values. Any input must give a result or one of the documented errors
// (ValueError, std::domain_error), never a crash, and the results must hold
// what the contracts in server/master_message.h promise.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/master_message.h"

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The integer by the plain rule: trim the four white-space characters, one
// optional sign, then one or more ASCII digits and nothing else, any length.
// `*canonical` is its decimal text without "+", leading zeros or "-0".
bool reference_int(std::string_view text, std::string* canonical) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  std::string digits;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (!digits.empty() || c != '0') digits += c;
  }
  *canonical = digits.empty() ? "0" : (negative ? "-" : "") + digits;
  return true;
}

void check(bool ok) {
  if (!ok) std::abort();
}

void check_int(std::string_view text) {
  std::string expected;
  const bool valid = reference_int(text, &expected);
  try {
    const std::string got = kx71::integer_text_or_throw(text);
    check(valid && got == expected);
    // Clamped to int: exact inside the range, the nearer end outside it.
    const int clamped = kx71::clamped_int_or_throw(text);
    const bool negative = expected.front() == '-';
    const size_t digits = expected.size() - (negative ? 1 : 0);
    if (digits <= 9) {
      check(std::to_string(clamped) == expected);
    } else if (digits > 10) {
      check(clamped == (negative ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max()));
    } else {
      const long long v = std::stoll(expected);
      check(clamped == std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
  } catch (const kx71::ValueError&) {
    check(!valid);
  }
}

void check_robot_value(double value) {
  try {
    const std::string text = kx71::format_robot_value(value);
    check(std::isfinite(value));
    const size_t dot = text.find('.');
    check(dot != std::string::npos && dot + 3 == text.size() && dot > 0);
    for (size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      check(i == dot || (c >= '0' && c <= '9') || (i == 0 && c == '-'));
    }
    // Within half a hundredth of the value (relative for huge values).
    const double back = std::strtod(text.c_str(), nullptr);
    check(std::fabs(back - value) <= 0.005 + std::fabs(value) * 1e-15);
  } catch (const std::domain_error&) {
    check(!std::isfinite(value));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  // Fields join back into the message.
  const std::vector<std::string_view> fields = kx71::split_fields(message);
  std::string joined;
  for (size_t i = 0; i < fields.size(); ++i) joined.append(i ? "," : "").append(fields[i]);
  check(joined == message);

  check_int(message);
  if (fields.size() > 1) check_int(fields[1]);

  // The threshold commands take the second field's integer, or nothing.
  try {
    const std::optional<int> value = kx71::threshold_value(message);
    check(value.has_value() == (fields.size() > 1));
  } catch (const kx71::ValueError&) {
    check(fields.size() > 1);
  }

  // The first eight bytes, read as a double, through the robot value format.
  if (size >= sizeof(double)) {
    double value;
    std::memcpy(&value, data, sizeof value);
    check_robot_value(value);
  }

  // The coordinate message through an affine conversion whose scale the
  // input picks: ordinary, or so large that robot values overflow.
  const double scale = size > 0 && data[0] % 7 == 0 ? 1e306 : 0.05;
  const kx71::PixelToRobot to_robot = [scale](double x, double y) {
    return std::vector<double>{scale * x - 200.0, -scale * y + 150.0};
  };
  try {
    const std::optional<std::string> out = kx71::robot_message_from_coordinates(message, to_robot);
    if (out) {
      // "{count}," then seven fields per complete group.
      const std::vector<std::string_view> sent = kx71::split_fields(*out);
      const size_t groups = (fields.size() - 1) / 7;
      check(groups > 0 && sent.size() == 1 + 7 * groups);
      check(std::string(sent[0]) == kx71::integer_text_or_throw(fields[0]));
      for (size_t g = 0; g < groups; ++g) {
        for (size_t k = 2; k < 7; ++k) check(sent[1 + 7 * g + k] == fields[1 + 7 * g + k]);
      }
    }
  } catch (const kx71::ValueError&) {
  } catch (const std::domain_error&) {
    check(scale > 1);  // only overflowing values are refused
  }
  return 0;
}
