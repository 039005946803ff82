// The master's message text work, without sockets: integer values, threshold
// commands, the two-decimal coordinate format and the forwarded message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "server/master_message.h"

namespace kx71 {
namespace {

TEST(IntegerText, AcceptsDecimalOfAnyLengthWithOneSignAndSurroundingWhiteSpace) {
  struct Case {
    const char* text;
    const char* value;
  };
  const Case kCases[] = {
      {"0", "0"},           {"42", "42"},
      {"+03", "3"},         {"-7", "-7"},
      {"007", "7"},         {" \t42\r\n", "42"},
      {"6000\r\n", "6000"}, {"-0", "0"},
      {"+000", "0"},        {"-007", "-7"},
      {"2147483648", "2147483648"},
      {"99999999999", "99999999999"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(integer_text_or_throw(c.text), c.value) << '"' << c.text << '"';
  }
}

TEST(IntegerText, RejectsEverythingElseNamingTheText) {
  const char* kCases[] = {
      "", " ", "+", "-", "1.5", "1_0", "0x1A", "1 0", "++1", "+-1", "1-",
      "\xd9\xa3",          // Arabic-Indic digit three
      "\xef\xbc\x91",      // full-width digit one
      "\v1", "1\f",        // white space other than space, tab, CR, LF
      "abc", "1e3",
  };
  for (const char* text : kCases) {
    EXPECT_THROW(integer_text_or_throw(text), ValueError) << '"' << text << '"';
    EXPECT_THROW(clamped_int_or_throw(text), ValueError) << '"' << text << '"';
    EXPECT_THROW(integer_as_double_or_throw(text), ValueError) << '"' << text << '"';
  }
  try {
    integer_text_or_throw("doCheck\n");
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid literal for int() with base 10: 'doCheck\\n'");
  }
}

TEST(IntegerText, ClampedToIntAtBothEndsAndExactInside) {
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  struct Case {
    const char* text;
    int value;
  };
  const Case kCases[] = {
      {"2147483647", kMax},  {"2147483648", kMax},  {"3000000000", kMax},  {"99999999999", kMax},
      {"+0002147483646", kMax - 1},  {"-2147483648", kMin},  {"-2147483649", kMin},
      {"-99999999999999999999999", kMin},  {"-5", -5},  {"0", 0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(clamped_int_or_throw(c.text), c.value) << c.text;
  }
}

TEST(IntegerText, AsTheNearestDouble) {
  struct Case {
    const char* text;
    double value;
  };
  const Case kCases[] = {
      {"99999999999", 99999999999.0},
      {"-2147483649", -2147483649.0},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1: the tie goes to even
      {"9007199254740995", 9007199254740996.0},
      {"+0012", 12.0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(integer_as_double_or_throw(c.text), c.value) << c.text;
  }
  const std::string huge(400, '9');
  try {
    integer_as_double_or_throw(huge);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("int too large to convert to float: '999")) << e.what();
  }
}

TEST(ThresholdValue, SecondFieldOrNothing) {
  struct Case {
    const char* message;
    std::optional<int> value;
  };
  const Case kCases[] = {
      {"min_defect_area", std::nullopt},
      {"min_defect_area,6000", 6000},
      {"min_defect_area,6000\r\n", 6000},
      {"min_defect_areaX,7", 7},
      {"min_edge_distance,5,junk", 5},
      {"min_edge_distance, -3 ", -3},
      {"min_defect_area,2147483648", std::numeric_limits<int>::max()},
      {"min_edge_distance,-99999999999", std::numeric_limits<int>::min()},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(threshold_value(c.message), c.value) << c.message;
  }
  EXPECT_THROW(threshold_value("min_defect_area,abc"), ValueError);
  EXPECT_THROW(threshold_value("min_defect_area,"), ValueError);
  EXPECT_THROW(threshold_value("min_defect_area,1.5"), ValueError);
}

TEST(FormatRobotValue, TwoDecimalsCorrectlyRounded) {
  struct Case {
    double value;
    const char* text;
  };
  const Case kCases[] = {
      {0.0, "0.00"},
      {-0.0, "0.00"},         // zero carries no sign
      {-0.001, "-0.00"},      // a negative value keeps its sign
      {1.005, "1.00"},        // stored as 1.00499999999999989...
      {2.675, "2.67"},        // stored below the half
      {0.125, "0.12"},        // an exact tie rounds to even
      {0.375, "0.38"},
      {-199.9, "-199.90"},
      {149.8, "149.80"},
      {123456789.125, "123456789.12"},
      {1e20, "100000000000000000000.00"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(format_robot_value(c.value), c.text) << c.value;
  }
  EXPECT_THROW(format_robot_value(std::nan("")), std::domain_error);
  EXPECT_THROW(format_robot_value(-std::numeric_limits<double>::infinity()), std::domain_error);
}

// robot = (0.5·x + 10, 0.25·y + 20): the two axes differ, so a swap shows.
std::vector<double> half_quarter(double x, double y) { return {0.5 * x + 10, 0.25 * y + 20}; }

TEST(RobotMessage, CompleteGroupsConvertedCountKeptFieldsPassedUnchanged) {
  struct Case {
    const char* message;
    std::optional<std::string> forwarded;
  };
  const Case kCases[] = {
      // Two complete groups and a trailing incomplete one; the count is
      // normalised, not compared.
      {"+02,100,40,a,b,c,d,e,1,2,f,g,h,i,j,7,8", "2,60.00,30.00,a,b,c,d,e,10.50,20.50,f,g,h,i,j"},
      {"9,100,40,a,b,c,d,e", "9,60.00,30.00,a,b,c,d,e"},
      // Integers beyond 32 bits: the count exactly, the pixels as reals.
      {"99999999999,99999999999,-4000000000,a,b,c,d,e", "99999999999,50000000009.50,-999999980.00,a,b,c,d,e"},
      {"-000,0,0,a,b,c,d,e", "0,10.00,20.00,a,b,c,d,e"},
      {" 1 , -4 ,\t8\r\n,温度,,3.5,x y,e\r\n", "1,8.00,22.00,温度,,3.5,x y,e\r\n"},
      {"5,1,2,3", std::nullopt},                  // fewer than seven fields
      {"0", std::nullopt},                        // no group at all
      {",1,2,a,b,c,d,e", std::nullopt},           // empty count: dropped
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(robot_message_from_coordinates(c.message, half_quarter), c.forwarded) << c.message;
  }
}

TEST(RobotMessage, AnyBadValueFailsTheWholeMessage) {
  const char* kCases[] = {
      "1,1.5,2,a,b,c,d,e",                  // decimal point in a pixel value
      "x,1,2,a,b,c,d,e",                    // count not an integer
      "1,1,2,a,b,c,d,e,3,y,f,g,h,i,j",      // second group bad after a good first one
      "doCheck\n",                          // a command with a line break
      "gogo",
      "5.0",                                // a bad count fails even without any group
      "1,1e400,2,a,b,c,d,e",
  };
  for (const char* message : kCases) {
    EXPECT_THROW(robot_message_from_coordinates(message, half_quarter), ValueError) << message;
  }

  const std::string beyond_double = "1," + std::string(400, '9') + ",2,a,b,c,d,e";
  EXPECT_THROW(robot_message_from_coordinates(beyond_double, half_quarter), ValueError);

  const auto one_value = [](double, double) { return std::vector<double>{1.0}; };
  EXPECT_THROW(robot_message_from_coordinates("1,1,2,a,b,c,d,e", one_value), std::out_of_range);
  const auto not_finite = [](double, double) { return std::vector<double>{std::nan(""), 0.0}; };
  EXPECT_THROW(robot_message_from_coordinates("1,1,2,a,b,c,d,e", not_finite), std::domain_error);
}

TEST(SplitFields, EveryCommaSplits) {
  EXPECT_EQ(split_fields(""), std::vector<std::string_view>{""});
  EXPECT_EQ(split_fields("a,"), (std::vector<std::string_view>{"a", ""}));
  EXPECT_EQ(split_fields(",,b"), (std::vector<std::string_view>{"", "", "b"}));
}

}  // namespace
}  // namespace kx71
