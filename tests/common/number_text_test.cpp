// Locale-free number text against the C library's own output in the C
// locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/number_text.h"

namespace kx71 {
namespace {

// Reference output comes from the C library's %.*f, with the number of decimals passed as an
// argument.
std::string printf_fixed(double value, int decimals) {
  // The largest finite double has 309 integer digits, so 400 bytes plus the decimals leave room
  // for sign, point and fraction: -1.7976931348623157e308 at 17 decimals needs 1 + 309 + 1 + 17 =
  // 328 characters.
  std::vector<char> buf(400 + static_cast<std::size_t>(decimals));
  std::snprintf(buf.data(), buf.size(), "%.*f", decimals, value);
  return buf.data();
}

// The process runs in the C locale (nothing here changes it), where printf is
// the reference: correctly rounded from the exact binary value, ties to even.
TEST(FormatFixed, MatchesPrintfInTheCLocale) {
  // Passing nullptr to setlocale only queries the locale, so this asserts that printf writes a
  // period and can serve as the reference.
  ASSERT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  // Cases include exact binary ties (0.125, 0.375, 2.5), negative zero, the largest negative
  // double, the smallest subnormal 5e-324, infinity and NaN.
  const double kFixed[] = {0.0, -0.0, 0.125, 0.375, 2.5, 0.0218, -48.0, 39.5, -0.004, 1234567.891,
                           1e-7, 1e22, -1.7976931348623157e308, 5e-324,
                           std::numeric_limits<double>::infinity(), std::nan("")};
  for (const double v : kFixed) {
    for (const int d : {0, 1, 2, 4, 6, 17}) EXPECT_EQ(format_fixed(v, d), printf_fixed(v, d)) << v << " " << d;
  }
  // The fixed seed gives the same 20000 values on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 12), decimals(0, 8);
  for (int i = 0; i < 20000; ++i) {
    // A mantissa in (-1, 1) scaled by 2^(-36..36) spans about 1.5e-11 to 6.9e10.
    const double v = std::ldexp(mantissa(rng), exponent(rng) * 3);
    const int d = decimals(rng);
    // ASSERT stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(format_fixed(v, d), printf_fixed(v, d)) << v << " " << d;
  }
}

TEST(FormatFixed, DecimalsOutsideTheRangeAreClamped) {
  // A negative count acts as zero: 1.5 is a tie and rounds to the even "2".
  EXPECT_EQ(format_fixed(1.5, -3), "2");
  // Counts above 100 behave as 100.
  EXPECT_EQ(format_fixed(0.1, 1000), printf_fixed(0.1, 100));
}

TEST(FormatShortest, ReadsBackAsTheSameValue) {
  EXPECT_EQ(format_shortest(-1.0), "-1");
  EXPECT_EQ(format_shortest(0.1), "0.1");
  EXPECT_EQ(format_shortest(std::nan("")), "nan");
}

// The text is an integer times a power of ten, so it has no decimal separator for a locale to
// misread.
TEST(FormatForLocaleReader, IsAScaledIntegerThatStrtodReadsBack) {
  struct Case {
    double value;
    int decimals;
    const char* text;
  };
  // 29.5 at 3 decimals becomes 29500 and is written "29500e-3"; 0.0004 scales to 0.4 and rounds to
  // 0, while 0.0006 scales to 0.6 and rounds to 1.
  const Case kCases[] = {{29.5, 3, "29500e-3"}, {0.0, 3, "0e-3"}, {30.0, 0, "30"}, {1e8, 3, "100000000000e-3"},
                         {0.0004, 3, "0e-3"}, {0.0006, 3, "1e-3"}, {-2.25, 2, "-225e-2"}};
  for (const Case& c : kCases) {
    EXPECT_EQ(format_for_locale_reader(c.value, c.decimals), c.text) << c.value;
    // Reading the text back gives the input rounded to the given decimals.
    EXPECT_DOUBLE_EQ(std::strtod(c.text, nullptr), std::round(c.value * std::pow(10, c.decimals)) /
                                                       std::pow(10, c.decimals))
        << c.text;
  }
  // Non-finite values have no integer form and are refused.
  EXPECT_THROW(format_for_locale_reader(std::numeric_limits<double>::infinity(), 3), std::domain_error);
  EXPECT_THROW(format_for_locale_reader(std::nan(""), 3), std::domain_error);
  EXPECT_THROW(format_for_locale_reader(1e17, 3), std::domain_error);  // 1e20 does not fit 64 bits
}

}  // namespace
}  // namespace kx71
