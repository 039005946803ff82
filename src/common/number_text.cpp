/*
 * Turns doubles into text with std::to_chars and integer formatting, neither of which consults the
 * locale; format_for_locale_reader reuses format_shortest for its error message.
 */
#include "common/number_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace kx71 {

std::string format_fixed(double value, int decimals) {
  decimals = std::clamp(decimals, 0, 100);
  // The largest double has 309 integer digits; add sign, point and decimals.
  std::string text(320 + static_cast<std::size_t>(decimals), '\0');
  const auto written =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, decimals);
  if (written.ec != std::errc()) throw std::length_error("format_fixed: buffer too small");
  // Trims the zero-filled buffer to what to_chars wrote; ptr points one past the last character.
  text.resize(static_cast<std::size_t>(written.ptr - text.data()));
  return text;
}

std::string format_shortest(double value) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return std::string(text, written.ptr);
}

std::string format_for_locale_reader(double value, int decimals) {
  decimals = std::clamp(decimals, 0, 15);
  // Example: 29.5 with 3 decimals scales to 29500, giving "29500e-3"; nearbyint rounds in the
  // current rounding mode, ties to even by default.
  const double scaled = std::nearbyint(value * std::pow(10.0, decimals));
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9223372036854775808.0) {
    throw std::domain_error("number " + format_shortest(value) + " cannot be written with " +
                            std::to_string(decimals) + " decimals as a scaled integer");
  }
  std::string text = std::to_string(static_cast<long long>(scaled));
  // With 0 decimals the plain integer is the whole text.
  if (decimals > 0) text += "e-" + std::to_string(decimals);
  return text;
}

}  // namespace kx71
