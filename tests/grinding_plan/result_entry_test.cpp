// Fill ratio rounding, float text and the reply built from result entries.
#include "grinding_plan/result_entry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kx71 {
namespace {

TEST(ResultEntry, FillRatioRoundsTheExactQuotientTiesToEven) {
  struct Case {
    std::int64_t area;
    int rw, rh;
    double expected;
  };
  const Case kCases[] = {
      {2500, 100, 100, 0.2}, {7500, 100, 100, 0.8}, {5000, 100, 100, 0.5},
      {45000, 300, 150, 1.0},
      {1, 4, 1, 0.2},    // 0.25, an exact tie: to the even digit
      {3, 4, 1, 0.8},    // 0.75, an exact tie: to the even digit
      {7, 20, 1, 0.3},   // 0.35: its double lies just below 0.35
      {9, 20, 1, 0.5},   // 0.45: its double lies just above 0.45
      {1, 20, 1, 0.1},   // 0.05: just above
      {3, 20, 1, 0.1},   // 0.15: just below
      {0, 10, 10, 0.0},
      {10, 7, 1, 1.4},   // 1.428...
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(fill_ratio(c.area, c.rw, c.rh), c.expected)
        << c.area << " / (" << c.rw << " x " << c.rh << ")";
  }
}

TEST(ResultEntry, FloatTextIsShortestAndAlwaysAFloat) {
  const std::pair<double, const char*> kCases[] = {
      {0.8, "0.8"}, {1.0, "1.0"}, {0.1, "0.1"}, {0.0, "0.0"}, {-2.0, "-2.0"},
      {0.30000000000000004, "0.30000000000000004"}, {12.5, "12.5"}, {1e16, "1e+16"},
  };
  for (const auto& [value, text] : kCases) EXPECT_EQ(float_text(value), text) << text;
}

TEST(ResultEntry, ReplyJoinsSixValuesPerEntry) {
  const ResultEntry a{.center_x = "512",
                      .center_y = "384",
                      .direction = "X",
                      .size = "30",
                      .ratio = 0.8,
                      .area = 850};
  const ResultEntry b{.center_x = "400",
                      .center_y = "225",
                      .direction = "Y",
                      .size = "15",
                      .ratio = 1.0,
                      .area = 45000};
  EXPECT_EQ(reply_text({a}), "已检测512,384,X,30,0.8,850");
  EXPECT_EQ(reply_text({a, b}), "已检测512,384,X,30,0.8,850,400,225,Y,15,1.0,45000");
  EXPECT_EQ(reply_text({}), "");
}

}  // namespace
}  // namespace kx71
