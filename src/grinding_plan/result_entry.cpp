#include "grinding_plan/result_entry.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

#include "common/number_text.h"

namespace kx71 {

double fill_ratio(std::int64_t area, int rw, int rh) {
  const double quotient = double(area) / (double(rw) * double(rh));
  // Fixed notation with one decimal is rounded from the exact binary value,
  // ties to even, like printf; reading it back gives the double nearest to
  // that decimal.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, quotient,
                                     std::chars_format::fixed, 1);
  if (written.ec != std::errc()) {
    throw std::range_error("fill ratio " + format_fixed(quotient, 6) + " cannot be rounded");
  }
  double rounded = 0.0;
  std::from_chars(text, written.ptr, rounded);
  return rounded;
}

std::string float_text(double value) {
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value);  // shortest round trip
  std::string out(text, written.ptr);
  // A whole number still shows that it is a float: 1.0, not 1.
  if (out.find_first_of(".eni") == std::string::npos) out += ".0";
  return out;
}

std::string reply_text(const std::vector<ResultEntry>& entries) {
  if (entries.empty()) return "";
  std::string reply = "已检测";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ResultEntry& e = entries[i];
    if (i > 0) reply += ",";
    reply += e.center_x + "," + e.center_y + "," + e.direction + "," + e.size + "," +
             float_text(e.ratio) + "," + std::to_string(e.area);
  }
  return reply;
}

}  // namespace kx71
