/*
 * Tests the two-pass rectangle cover: the whole run, the step between the passes that finds what
 * the first pass left uncovered, the splitting of a region, and the process-wide settings. `run`
 * calls `two_pass_cover` under a console capture and returns both the tiles and the printed lines,
 * so each test checks what is returned and what is printed. `CoverRect` keeps the image row in `x`
 * and the column in `y`, while `w` and `h` stay width and height; `image_rect` and `cover_rect_of`
 * swap between the two conventions. The settings test changes shared state and restores its
 * snapshot at the end.
 */
#include "rectangle_cover/two_pass_cover.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "common/console.h"
#include "support/console_lines.h"

namespace kx71 {
namespace {

using testing::lines_of;

struct Outcome {
  std::vector<CoverRect> rects;
  std::vector<std::string> lines;
};

// The capture must be live while `two_pass_cover` prints, and its text is read before it goes out
// of scope.
Outcome run(const cv::Mat& mask, const CoverSettings& settings = CoverSettings{}) {
  ConsoleCapture capture;
  Outcome o;
  o.rects = two_pass_cover(mask, settings, 2);
  // Output begins with a newline, so the first of these lines is usually empty.
  o.lines = lines_of(capture.text());
  return o;
}

const std::string kRule(50, '=');
// Only the timing's shape is fixed: an integer part, then exactly four decimals of seconds.
const std::regex kFirstTiming(R"(\$\$\$ \[第一轮检测\] 整张图片处理总耗时: \d+\.\d{4} 秒 \$\$\$)");
const std::regex kSecondTiming(R"(\$\$\$ \[第二轮检测\] 整张图片处理总耗时: \d+\.\d{4} 秒 \$\$\$)");

// A 380 x 800 block of defects in the top-left corner, which the first pass
// covers with exactly one 800 x 380 tile at the origin.
cv::Mat block_mask(int rows, int cols) {
  cv::Mat m = cv::Mat::zeros(rows, cols, CV_8UC1);
  m(cv::Rect(0, 0, 800, 380)).setTo(255);
  return m;
}

// With image x and y both zero, the row/column swap doesn't show here; `area` is 800 × 380 =
// 304000, and `defect_area` counts 255 for each of those pixels.
const CoverRect kFirstTile{
    .x = 0, .y = 0, .w = 800, .h = 380, .area = 304000, .defect_area = 304000 * 255};

TEST(TwoPassCover, FirstPassWithoutTileEndsEarly) {
  struct Case {
    const char* name;
    cv::Mat mask;
  };
  cv::Mat single = cv::Mat::zeros(1000, 1200, CV_8UC1);
  single(cv::Rect(500, 500, 10, 10)).setTo(255);
  // All three inputs give no first-pass tile, and each prints the same two lines: an empty one,
  // then the message that the run ends.
  const Case kCases[] = {
      {"all zero", cv::Mat::zeros(1000, 1200, CV_8UC1)},
      {"one small defect: a tile would have to add 3.5 mean points", single},
      {"empty mat", cv::Mat()},
  };
  for (const Case& c : kCases) {
    const Outcome o = run(c.mask);
    EXPECT_TRUE(o.rects.empty()) << c.name;
    EXPECT_EQ(o.lines, (std::vector<std::string>{"", "第一次未找到任何解，流程结束。"})) << c.name;
  }
}

TEST(TwoPassCover, ErrorsArePrintedAndTheListReturned) {
  // A three-channel mask makes the call fail; the error is printed as one prefixed line with a
  // non-empty message, and an empty list comes back instead of an exception.
  const Outcome o = run(cv::Mat::zeros(500, 900, CV_8UC3));
  EXPECT_TRUE(o.rects.empty());
  ASSERT_EQ(o.lines.size(), 1u);
  EXPECT_EQ(o.lines[0].rfind("发生错误: ", 0), 0u) << o.lines[0];
  EXPECT_GT(o.lines[0].size(), std::string("发生错误: ").size());

  // An error in the second pass keeps the first pass's tiles.
  CoverSettings bad;
  // A zero resolution passes the first pass and fails only in the second, whose message names
  // `point_resolution`.
  bad.R2_POINT_RESOLUTION = 0;
  cv::Mat mask = block_mask(1200, 2000);
  mask(cv::Rect(1500, 900, 30, 25)).setTo(255);
  const Outcome late = run(mask, bad);
  EXPECT_EQ(late.rects, (std::vector<CoverRect>{kFirstTile}));
  ASSERT_FALSE(late.lines.empty());
  EXPECT_NE(late.lines.back().find("发生错误: "), std::string::npos);
  EXPECT_NE(late.lines.back().find("point_resolution"), std::string::npos) << late.lines.back();
}

TEST(TwoPassCover, EverythingCoveredSkipsTheSecondPass) {
  const Outcome o = run(block_mask(1000, 1200));
  EXPECT_EQ(o.rects, (std::vector<CoverRect>{kFirstTile}));
  // Seven lines: the filtering report with 0 candidates, the rule, the first-pass timing, then the
  // notice that no second pass is needed.
  ASSERT_EQ(o.lines.size(), 7u);
  EXPECT_EQ(o.lines[0], "");
  EXPECT_EQ(o.lines[1], "检测到 0 个独立的未覆盖瑕疵候选区域，进行筛选...");
  EXPECT_EQ(o.lines[2], "找到 0 个满足条件的独立瑕疵区域（红色/拆分矩形）。");
  EXPECT_EQ(o.lines[3], kRule);
  EXPECT_TRUE(std::regex_match(o.lines[4], kFirstTiming)) << o.lines[4];
  EXPECT_EQ(o.lines[5], "");
  EXPECT_EQ(o.lines[6], "没有符合条件的剩余瑕疵，无需进行第二次检测。");
}

TEST(TwoPassCover, SecondPassTileShrinksToTheRemainingRegion) {
  // Besides the block, a 30 x 25 remnant far from it: too light for a
  // first-pass tile, covered by a 600 x 380 tile in the second pass.
  cv::Mat mask = block_mask(1200, 2000);
  mask(cv::Rect(1500, 900, 30, 25)).setTo(255);
  const Outcome o = run(mask);
  ASSERT_EQ(o.rects.size(), 2u);
  EXPECT_EQ(o.rects[0], kFirstTile);
  // Image `Rect(1500, 900, 30, 25)` becomes `x = 900`, `y = 1500`; the tile shrinks to the
  // remnant's bounds, and `area` and `defect_area` are then left unset.
  EXPECT_EQ(o.rects[1], (CoverRect{.x = 900,
                                   .y = 1500,
                                   .w = 30,
                                   .h = 25,
                                   .area = std::nullopt,
                                   .defect_area = std::nullopt}));
  const std::vector<std::string> expected_head{
      "", "检测到 1 个独立的未覆盖瑕疵候选区域，进行筛选...",
      "找到 1 个满足条件的独立瑕疵区域（红色/拆分矩形）。", kRule};
  ASSERT_EQ(o.lines.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(o.lines.begin(), o.lines.begin() + 4), expected_head);
  EXPECT_TRUE(std::regex_match(o.lines[4], kFirstTiming)) << o.lines[4];
  EXPECT_EQ(o.lines[5], "");
  EXPECT_EQ(o.lines[6], "对剩余瑕疵使用了 1 个新矩形");
  EXPECT_EQ(o.lines[7], "正在计算结果的最小外接矩形并绘制（蓝色）...");
  EXPECT_EQ(o.lines[8], kRule);
  EXPECT_TRUE(std::regex_match(o.lines[9], kSecondTiming)) << o.lines[9];

  // The same remnant with a second-pass tile cost no tile can pay.
  CoverSettings dear;
  // With this penalty the second pass finds no candidate, and only the first tile is kept.
  dear.R2_PENALTY_FACTOR = 5.0;
  const Outcome none = run(mask, dear);
  EXPECT_EQ(none.rects, (std::vector<CoverRect>{kFirstTile}));
  ASSERT_GE(none.lines.size(), 2u);
  EXPECT_EQ(none.lines[none.lines.size() - 2], "");
  EXPECT_EQ(none.lines.back(), "第二次未找到候选矩形。");
}

// ---- The step between the passes ------------------------------------------

TEST(UncoveredRegions, FiltersAndGrowth) {
  struct Case {
    const char* name;
    std::vector<cv::Rect> defects;  // image convention: x column, y row
    std::vector<cv::Point> cleared; // single pixels taken out again
    std::vector<CoverRect> tiles;
    int min_area, min_dimension;
    std::size_t contours;
    std::vector<CoverRect> kept;
  };
  // Contour area is taken through the pixel centres: an 11 × 11 square gives 10 × 10 = 100,
  // meeting `min_area`, and clearing one corner pixel cuts half a pixel, leaving 99.5. A kept
  // rect's `area` is its box: 11 × 11 = 121, and 30 × 25 = 750 against a contour area of 29 × 24 =
  // 696. The tile covering columns 0..99 grows by 25, to 124, so a defect at columns 110..159
  // keeps columns 125..159: 35 wide, 35 × 40 = 1400.
  const Case kCases[] = {
      {"contour area 100 kept", {{300, 300, 11, 11}}, {}, {}, 100, 5, 1,
       {{300, 300, 11, 11, 121, std::nullopt}}},
      {"contour area 99.5 dropped", {{300, 300, 11, 11}}, {{300, 300}}, {}, 100, 5, 1, {}},
      {"19 pixels wide dropped", {{300, 300, 19, 200}}, {}, {}, 100, 20, 1, {}},
      {"20 pixels wide kept", {{300, 300, 20, 200}}, {}, {}, 100, 20, 1,
       {{300, 300, 20, 200, 4000, std::nullopt}}},
      {"pixels within 25 of a tile are not reworked", {{110, 0, 50, 40}}, {},
       {{0, 0, 100, 100, std::nullopt, std::nullopt}}, 100, 20, 1,
       {{0, 125, 35, 40, 1400, std::nullopt}}},
      {"wholly inside the grown tile", {{110, 0, 15, 40}}, {},
       {{0, 0, 100, 100, std::nullopt, std::nullopt}}, 100, 20, 0, {}},
      {"30 x 25 rectangle: area 696, one piece", {{600, 400, 30, 25}}, {}, {}, 100, 20, 1,
       {{400, 600, 30, 25, 750, std::nullopt}}},
  };
  for (const Case& c : kCases) {
    cv::Mat mask = cv::Mat::zeros(700, 800, CV_8UC1);
    for (const cv::Rect& r : c.defects) mask(r).setTo(255);
    // Clearing pixel (300, 300) removes the square's top-left corner.
    for (const cv::Point& p : c.cleared) mask.at<std::uint8_t>(p) = 0;
    ConsoleCapture capture;
    const UncoveredRegions got = find_uncovered_regions(mask, c.tiles, c.min_area, c.min_dimension);
    EXPECT_EQ(got.contour_count, c.contours) << c.name;
    EXPECT_EQ(got.rects, c.kept) << c.name;
    EXPECT_EQ(capture.text(), "\n检测到 " + std::to_string(c.contours) +
                                  " 个独立的未覆盖瑕疵候选区域，进行筛选...\n")
        << c.name;
    // The mask holds exactly the kept pieces' pixels.
    cv::Mat expected = cv::Mat::zeros(mask.size(), CV_8UC1);
    for (const CoverRect& r : c.kept) {
      // Kept pixels are 1 in the returned mask, so 255 & 1 gives the expected value; the rect
      // swaps back to image order.
      cv::Mat piece = mask(cv::Rect(r.y, r.x, r.w, r.h)) & 1;
      piece.copyTo(expected(cv::Rect(r.y, r.x, r.w, r.h)));
    }
    EXPECT_EQ(cv::norm(got.mask, expected, cv::NORM_INF), 0.0) << c.name;
  }
}

TEST(UncoveredRegions, OutlinesAreFilledAndOverlappingBoxesKeepBothRegions) {
  cv::Mat mask = cv::Mat::zeros(400, 400, CV_8UC1);
  // A ring: its hole is filled from the outer contour.
  mask(cv::Rect(250, 250, 60, 60)).setTo(255);
  // The 20 × 20 hole makes a ring, but filling from the outer contour gives back all 60 × 60 =
  // 3600 pixels.
  mask(cv::Rect(270, 270, 20, 20)).setTo(0);
  // An L whose bounding box (rows and columns 0..99) holds a separate square.
  mask(cv::Rect(0, 0, 20, 100)).setTo(255);
  mask(cv::Rect(0, 80, 100, 20)).setTo(255);
  // The square at rows 20..59, columns 40..79, touches neither arm of the L, so it is its own
  // region inside the L's box.
  mask(cv::Rect(40, 20, 40, 40)).setTo(255);
  ConsoleCapture capture;
  const UncoveredRegions got = find_uncovered_regions(mask, {}, 100, 20);
  EXPECT_EQ(got.contour_count, 3u);
  EXPECT_EQ(got.rects.size(), 3u);
  EXPECT_EQ(cv::countNonZero(got.mask(cv::Rect(250, 250, 60, 60))), 3600);  // hole filled
  EXPECT_EQ(cv::countNonZero(got.mask(cv::Rect(40, 20, 40, 40))), 1600);    // square kept
  // The L's arms of 2000 pixels each share 400, making 3600 pixels, plus the 1600 of the square.
  // Filling the L's box would instead give 10000.
  EXPECT_EQ(cv::countNonZero(got.mask(cv::Rect(0, 0, 100, 100))), 2000 + 1600 + 1600);
}

TEST(CoverRect, ImageRectangleSwapsRowAndColumn) {
  const CoverRect r{.x = 7, .y = 300, .w = 40, .h = 20, .area = 800, .defect_area = 12};
  EXPECT_EQ(image_rect(r), cv::Rect(300, 7, 40, 20));
  EXPECT_EQ(
      cover_rect_of(cv::Rect(300, 7, 40, 20)),
      (CoverRect{
          .x = 7, .y = 300, .w = 40, .h = 20, .area = std::nullopt, .defect_area = std::nullopt}));
}

// Empty columns are tried before empty rows, and the cut goes at their middle (the upper middle
// for an even count). Four empty columns 10..13 cut at 12, giving widths 12 and 18; three empty
// columns 10..12 cut at 11, giving widths 11 and 19. An empty column at the edge gives no cut.
TEST(SplitRegion, Cases) {
  struct Case {
    const char* name;
    int rows, cols;
    std::vector<cv::Rect> filled;
    std::vector<RegionPiece> expected;  // for a box whose corner is row 7, column 3
  };
  const Case kCases[] = {
      {"even count of empty columns: upper middle",
       10,
       30,
       {{0, 0, 10, 10}, {14, 0, 16, 10}},
       {{.row = 7, .col = 3, .w = 12, .h = 10}, {.row = 7, .col = 15, .w = 18, .h = 10}}},
      {"odd count of empty columns: middle",
       10,
       30,
       {{0, 0, 10, 10}, {13, 0, 17, 10}},
       {{.row = 7, .col = 3, .w = 11, .h = 10}, {.row = 7, .col = 14, .w = 19, .h = 10}}},
      {"empty rows when no column is empty",
       10,
       30,
       {{0, 0, 30, 4}, {0, 7, 30, 3}},
       {{.row = 7, .col = 3, .w = 30, .h = 5}, {.row = 12, .col = 3, .w = 30, .h = 5}}},
      {"columns first, rows ignored",
       10,
       30,
       {{0, 0, 10, 4}, {20, 7, 10, 3}},
       {{.row = 7, .col = 3, .w = 15, .h = 10}, {.row = 7, .col = 18, .w = 15, .h = 10}}},
      {"only the first column empty: one piece",
       10,
       30,
       {{1, 0, 29, 10}},
       {{.row = 7, .col = 3, .w = 30, .h = 10}}},
      {"nothing empty: one piece",
       10,
       30,
       {{0, 0, 30, 10}},
       {{.row = 7, .col = 3, .w = 30, .h = 10}}},
  };
  for (const Case& c : kCases) {
    cv::Mat region = cv::Mat::zeros(c.rows, c.cols, CV_8UC1);
    for (const cv::Rect& r : c.filled) region(r).setTo(1);
    // The offsets 3 and 7 appear in every piece as column 3 and row 7, plus the piece's place in
    // the region.
    EXPECT_EQ(split_region(region, 3, 7), c.expected) << c.name;
  }
}

// ---- Settings ----------------------------------------------------------------

TEST(CoverSettings, ByNameAndSnapshot) {
  // Settings are process-wide, so the snapshot taken here is put back at the end for the other
  // tests.
  const CoverSettings saved = cover_settings();
  const std::vector<std::string> kNames{
      "R1_POINT_RESOLUTION", "R1_SCAN_STEP", "R1_SOLVER_TIME_LIMIT", "R1_OVERLAP_RATIO",
      "R1_PENALTY_FACTOR", "MIN_UNCOVERED_AREA", "MIN_DIMENSION_FILTER", "R2_POINT_RESOLUTION",
      "R2_SCAN_STEP", "R2_SOLVER_TIME_LIMIT", "R2_OVERLAP_RATIO", "R2_PENALTY_FACTOR"};
  EXPECT_EQ(cover_setting_names(), kNames);
  struct Case {
    const char* name;
    CoverSettingValue initial;
  };
  const Case kDefaults[] = {
      {"R1_POINT_RESOLUTION", 130}, {"R1_SCAN_STEP", 130}, {"R1_SOLVER_TIME_LIMIT", 30.0},
      {"R1_OVERLAP_RATIO", 0.1}, {"R1_PENALTY_FACTOR", 3.5}, {"MIN_UNCOVERED_AREA", 100},
      {"MIN_DIMENSION_FILTER", 20}, {"R2_POINT_RESOLUTION", 80}, {"R2_SCAN_STEP", 80},
      {"R2_SOLVER_TIME_LIMIT", 30.0}, {"R2_OVERLAP_RATIO", 0.1}, {"R2_PENALTY_FACTOR", 0.01}};
  // Resetting first makes the defaults check independent of whatever earlier tests set.
  set_cover_settings(CoverSettings{});
  for (const Case& c : kDefaults) EXPECT_EQ(get_cover_setting(c.name), c.initial) << c.name;

  set_cover_setting("R2_SCAN_STEP", 40);
  // A real with no fractional part is accepted for an integer setting; 2.5, and 1e12 (outside the
  // integer's range), throw `invalid_argument`.
  set_cover_setting("MIN_UNCOVERED_AREA", 250.0);  // a whole real is accepted
  set_cover_setting("R1_PENALTY_FACTOR", 2);       // an integer for a real setting
  EXPECT_EQ(cover_settings().R2_SCAN_STEP, 40);
  EXPECT_EQ(cover_settings().MIN_UNCOVERED_AREA, 250);
  // An integer given to a real setting is stored as the real 2.0.
  EXPECT_EQ(get_cover_setting("R1_PENALTY_FACTOR"), CoverSettingValue(2.0));
  EXPECT_THROW(set_cover_setting("R1_POINT_RESOLUTION", 2.5), std::invalid_argument);
  EXPECT_THROW(set_cover_setting("R1_POINT_RESOLUTION", 1e12), std::invalid_argument);
  EXPECT_THROW(get_cover_setting("R3_SCAN_STEP"), std::out_of_range);
  // Unknown names throw `out_of_range`, the empty name included.
  EXPECT_THROW(set_cover_setting("", 1), std::out_of_range);
  set_cover_settings(saved);
}

}  // namespace
}  // namespace kx71
