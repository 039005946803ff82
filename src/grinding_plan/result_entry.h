// ResultEntry: one grinding box as the master controller receives it, and the
// reply text built from the entries of one plan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kx71 {

// Centre column and row, direction and size level as text; the fill ratio
// rounded to one decimal; the defect pixel count.
struct ResultEntry {
  std::string center_x;
  std::string center_y;
  std::string direction;  // "X" or "Y"
  std::string size;       // "15", "20", "30" or "50"
  double ratio = 0.0;
  std::int64_t area = 0;

  friend bool operator==(const ResultEntry&, const ResultEntry&) = default;
};

// area / (rw x rh) rounded to one decimal: the exact value of the double
// quotient goes to the nearest multiple of 0.1, an exact tie to the even
// digit (0.25 -> 0.2, 0.75 -> 0.8; 0.35 -> 0.3 and 0.45 -> 0.5 because the
// doubles nearest them lie just below and just above).
double fill_ratio(std::int64_t area, int rw, int rh);

// The shortest decimal text that reads back as the same double, always with
// a decimal point or an exponent: 0.8, 1.0, 1e-05, 1e+16.
std::string float_text(double value);

// "已检测" followed by six comma-separated values per entry
// ({column},{row},{direction},{size},{ratio},{pixels}), entries joined by
// commas; the empty text for no entries.
std::string reply_text(const std::vector<ResultEntry>& entries);

}  // namespace kx71
