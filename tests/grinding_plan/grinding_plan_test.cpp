// The grinding plan: size rules, overlap, candidate building (shrink, split,
// merge, area and position tests), greedy selection, and the plan's stages
// with their console lines, run with a scripted cover.
#include "grinding_plan/grinding_plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/console.h"
#include "grinding_plan/overlay.h"
#include "support/console_lines.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

// Prints every field in order, so a failed EXPECT_EQ shows the boxes that came back.
std::string describe(const GrindingBox& b) {
  std::ostringstream o;
  o << "(" << b.rx << ", " << b.ry << ", " << b.rw << ", " << b.rh << ", " << b.area << ", "
    << b.direction << ", " << b.size << ")";
  return o.str();
}

std::string describe(const std::vector<GrindingBox>& boxes) {
  std::string out;
  for (const auto& b : boxes) out += describe(b) + " ";
  return out;
}

// A cover record for the image rectangle (left, top, w, h): x is its top row.
CoverRect record(int left, int top, int w, int h) {
  // Swaps the axes into the record's x = top and y = left order. Both area fields are left empty,
  // so only the geometry is given.
  return CoverRect{
      .x = top, .y = left, .w = w, .h = h, .area = std::nullopt, .defect_area = std::nullopt};
}

using testing::lines_of;

// Each boundary is checked from both sides. Dimensions up to 300 give level 15, 301 to 600 give
// 20, 601 to 799 give 30, and 800 or more give 50.
TEST(GrindingPlan, SizeRulesBoundaries) {
  const std::pair<int, int> kCases[] = {{800, 50}, {799, 30}, {601, 30}, {600, 20},
                                        {301, 20}, {300, 15}, {0, 15},   {5000, 50}};
  for (const auto& [dimension, level] : kCases) {
    EXPECT_EQ(calculate_size_from_rules(dimension), level) << dimension;
  }
}

TEST(GrindingPlan, OverlapRatio) {
  struct Case {
    const char* name;
    cv::Rect a, b;
    double expected;
  };
  const Case kCases[] = {
      {"touching", {0, 0, 10, 10}, {10, 0, 10, 10}, 0.0},
      {"apart", {0, 0, 10, 10}, {50, 50, 10, 10}, 0.0},
      {"nested", {0, 0, 10, 10}, {2, 2, 4, 4}, 1.0},
      {"16000 of the smaller 40000", {0, 0, 400, 300}, {320, 0, 200, 200}, 0.4},
      {"20000 of the smaller 40000", {0, 0, 400, 300}, {300, 0, 200, 200}, 0.5},
      {"areas beyond int", {0, 0, 100000, 100000}, {0, 0, 50000, 100000}, 1.0},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(overlap_ratio(c.a, c.b), c.expected) << c.name;
    EXPECT_EQ(overlap_ratio(c.b, c.a), c.expected) << c.name << " (swapped)";
  }
}

// ---- Candidate building ------------------------------------------------------

const cv::Rect kBigRegion(0, 0, 2000, 2000);

// The record spans columns 200 to 799 and rows 100 to 479, and the defect lies wholly inside. The
// box shrinks to the defect's bounds, 300 x 150 = 45000 pixels. It is wider than tall, so
// direction X, and its 300-pixel long side gives level 15.
TEST(GrindingPlan, ShrinksTheRecordToItsDefects) {
  cv::Mat mask = cv::Mat::zeros(1000, 1000, CV_8UC1);
  mask(cv::Range(150, 300), cv::Range(250, 550)).setTo(255);  // rows 150-299, columns 250-549
  // x 100 is the top row, y 200 the left column.
  const CoverRect tile{
      .x = 100, .y = 200, .w = 600, .h = 380, .area = std::nullopt, .defect_area = std::nullopt};
  const auto got = build_candidates({tile}, mask, kBigRegion, PlanSettings{});
  EXPECT_EQ(got, (std::vector<GrindingBox>{{.rx = 250,
                                            .ry = 150,
                                            .rw = 300,
                                            .rh = 150,
                                            .area = 45000,
                                            .direction = "X",
                                            .size = 15}}))
      << describe(got);

  // A cut-out without defect gives nothing; so does a record off the mask.
  EXPECT_TRUE(build_candidates({record(600, 0, 300, 100), record(2000, 2000, 50, 50)}, mask,
                               kBigRegion, PlanSettings{})
                  .empty());
  // A record reaching past the mask's edges is cut to it.
  cv::Mat corner = cv::Mat::zeros(400, 400, CV_8UC1);
  // The defect fills columns 300 to 399 and rows 320 to 399. The record would reach column 850 and
  // row 630, beyond the 400 x 400 mask, so the box comes only from the part inside the mask.
  corner(cv::Rect(300, 320, 100, 80)).setTo(255);
  EXPECT_EQ(build_candidates({record(250, 250, 600, 380)}, corner, kBigRegion, PlanSettings{}),
            (std::vector<GrindingBox>{{.rx = 300,
                                       .ry = 320,
                                       .rw = 100,
                                       .rh = 80,
                                       .area = 8000,
                                       .direction = "X",
                                       .size = 15}}));
}

// A w x h box at (100, 50) split into segments along its longer side: its
// 1-pixel outline (so the shrink keeps the whole box) plus each segment
// filled when its status is 1, or a thin band (under 5000 pixels with the
// outline) when it is 0.
cv::Mat segmented_box(int w, int h, const std::vector<cv::Rect>& segments,
                      const std::vector<int>& status) {
  // The mask is 600 rows by 1000 columns, large enough for the 700 x 300 box at (100, 50).
  cv::Mat mask = cv::Mat::zeros(600, 1000, CV_8UC1);
  const cv::Rect box(100, 50, w, h);
  cv::rectangle(mask, box, 255, 1);
  for (std::size_t k = 0; k < segments.size(); ++k) {
    cv::Rect s = segments[k] + box.tl();
    // For example, a 233 x 200 segment becomes a 233 x 12 band of 2796 pixels, which stays under
    // the minimum even with its share of the outline.
    if (status[k] == 0) s.height = std::min(s.height, 12), s.width = std::min(s.width, 300);
    mask(s).setTo(255);
  }
  return mask;
}

// Every case uses the same record, which spans columns 80 to 979 and rows 40 to 599 and so
// encloses the box. Expected areas are counted from the mask, not written out, so only the
// geometry, direction and level are fixed by the table.
TEST(GrindingPlan, SplitsAndMergesSegments) {
  // 700 x 200: direction X, size level 30, three segments.
  const std::vector<cv::Rect> x3 = {{0, 0, 233, 200}, {233, 0, 233, 200}, {466, 0, 234, 200}};
  // 700 x 300: three 233 x 300 (last 234 x 300) segments, each "Y" level 15.
  const std::vector<cv::Rect> x3_tall = {{0, 0, 233, 300}, {233, 0, 233, 300}, {466, 0, 234, 300}};
  // 500 x 500: direction Y, level 20, two segments one above the other.
  const std::vector<cv::Rect> y2 = {{0, 0, 500, 250}, {0, 250, 500, 250}};
  struct Case {
    const char* name;
    int w, h;
    const std::vector<cv::Rect>& segments;
    std::vector<int> status;
    // Expected candidates: offset in the box, direction, level.
    std::vector<std::tuple<cv::Rect, const char*, int>> expected;
  };
  // A merge takes two neighbouring full segments. For example, [0,1,1] gives columns 233 to 699,
  // which is 467 wide and so level 20. In [1,0,1] the full segments are not neighbours, so each
  // stays alone at 233 or 234 wide, level 15.
  const Case kCases[] = {
      {"[1,1,1] stays whole", 700, 200, x3, {1, 1, 1}, {{{0, 0, 700, 200}, "X", 30}}},
      {"[0,1,1] merges 1 and 2", 700, 200, x3, {0, 1, 1}, {{{233, 0, 467, 200}, "X", 20}}},
      {"[1,1,0] merges 0 and 1", 700, 200, x3, {1, 1, 0}, {{{0, 0, 466, 200}, "X", 20}}},
      {"[1,0,1] keeps 0 and 2", 700, 200, x3, {1, 0, 1},
       {{{0, 0, 233, 200}, "X", 15}, {{466, 0, 234, 200}, "X", 15}}},
      {"[0,0,1] keeps 2", 700, 200, x3, {0, 0, 1}, {{{466, 0, 234, 200}, "X", 15}}},
      {"[0,0,0] keeps nothing", 700, 200, x3, {0, 0, 0}, {}},
      {"700 x 300 [1,0,1]", 700, 300, x3_tall, {1, 0, 1},
       {{{0, 0, 233, 300}, "Y", 15}, {{466, 0, 234, 300}, "Y", 15}}},
      {"500 x 500 [1,1] stays whole", 500, 500, y2, {1, 1}, {{{0, 0, 500, 500}, "Y", 20}}},
      {"500 x 500 [1,0]", 500, 500, y2, {1, 0}, {{{0, 0, 500, 250}, "X", 20}}},
      {"500 x 500 [0,1]", 500, 500, y2, {0, 1}, {{{0, 250, 500, 250}, "X", 20}}},
  };
  for (const Case& c : kCases) {
    const cv::Mat mask = segmented_box(c.w, c.h, c.segments, c.status);
    // The record is given in image (left, top) order and covers every box the helper draws.
    const auto got = build_candidates({record(80, 40, 900, 560)}, mask, kBigRegion, PlanSettings{});
    std::vector<GrindingBox> expected;
    for (const auto& [offset, direction, level] : c.expected) {
      const cv::Rect r = offset + cv::Point(100, 50);
      expected.push_back(GrindingBox{.rx = r.x,
                                     .ry = r.y,
                                     .rw = r.width,
                                     .rh = r.height,
                                     .area = cv::countNonZero(mask(r)),
                                     .direction = direction,
                                     .size = level});
    }
    EXPECT_EQ(got, expected) << c.name << ": " << describe(got);
  }
  // [0,0,0] although the three together hold more than MIN_DEFECT_AREA.
  EXPECT_GT(cv::countNonZero(segmented_box(700, 200, x3, {0, 0, 0})), 5000);
}

// A segment holding exactly the minimum counts as not full; it needs strictly more. Each 250-row
// half of the 500 x 500 block holds 125000 pixels.
TEST(GrindingPlan, SegmentAtExactlyTheMinimumIsNotFull) {
  // 500 x 500, both segments full with 125000 pixels each.
  cv::Mat mask = cv::Mat::zeros(600, 600, CV_8UC1);
  mask(cv::Rect(0, 0, 500, 500)).setTo(255);
  PlanSettings at;
  at.min_defect_area = 125000;  // [0, 0]: nothing
  // At 125000 neither half counts as full, so no box is made.
  EXPECT_TRUE(build_candidates({record(0, 0, 600, 600)}, mask, kBigRegion, at).empty());
  PlanSettings below;
  below.min_defect_area = 124999;  // [1, 1]: whole
  // At 124999 both halves are full, so the whole 500 x 500 box stays: 250000 pixels, direction Y
  // because it is not wider than tall, and level 20 from its 500 side.
  EXPECT_EQ(
      build_candidates({record(0, 0, 600, 600)}, mask, kBigRegion, below),
      (std::vector<GrindingBox>{
          {.rx = 0, .ry = 0, .rw = 500, .rh = 500, .area = 250000, .direction = "Y", .size = 20}}));
}

// The cases show the centre must satisfy tx <= cx < tx + tw, and the same for y. Each edge
// distance must be at least min_edge_distance: a region starting at column 301 leaves 350 - 301 =
// 49 and drops the box. The area test accepts exactly the minimum, 10000, unlike the segment test.
TEST(GrindingPlan, AreaAndPositionTests) {
  // A full 100 x 100 box at (300, 200): 10000 pixels, centre (350, 250).
  cv::Mat mask = cv::Mat::zeros(600, 800, CV_8UC1);
  mask(cv::Rect(300, 200, 100, 100)).setTo(255);
  struct Case {
    const char* name;
    cv::Rect region;
    int min_edge_distance;
    int min_defect_area;
    bool kept;
  };
  const Case kCases[] = {
      {"centre at the region's left edge tx", {350, 0, 400, 600}, 0, 5000, true},
      {"centre at the right edge tx + tw", {0, 0, 350, 600}, 0, 5000, false},
      {"centre one column inside the right edge", {0, 0, 351, 600}, 0, 5000, true},
      {"centre at the bottom edge", {0, 0, 800, 250}, 0, 5000, false},
      {"centre at the top edge", {0, 250, 800, 300}, 0, 5000, true},
      {"49 from the left edge, distance 50", {301, 0, 400, 600}, 50, 5000, false},
      {"50 from the left edge, distance 50", {300, 0, 400, 600}, 50, 5000, true},
      {"50 from the right edge, distance 50", {0, 0, 400, 600}, 50, 5000, true},
      {"49 from the right edge, distance 50", {0, 0, 399, 600}, 50, 5000, false},
      {"exactly the minimum area", {0, 0, 800, 600}, 0, 10000, true},
      {"one pixel short", {0, 0, 800, 600}, 0, 10001, false},
  };
  for (const Case& c : kCases) {
    PlanSettings s;
    s.min_edge_distance = c.min_edge_distance;
    s.min_defect_area = c.min_defect_area;
    // The record covers columns 250 to 549 and rows 150 to 449, around the block, so only the
    // region and settings decide.
    const auto got = build_candidates({record(250, 150, 300, 300)}, mask, c.region, s);
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.name;
  }
}

// ---- Selection ------------------------------------------------------------------

GrindingBox box(int x, int y, int w, int h, std::int64_t area = 6000) {
  // Area defaults to 6000 and level to 15. Direction follows the helper's own rule, X only when
  // wider than tall.
  return GrindingBox{
      .rx = x, .ry = y, .rw = w, .rh = h, .area = area, .direction = w > h ? "X" : "Y", .size = 15};
}

// The cases show boxes are ranked by box area w x h, with ties keeping generation order. A box is
// dropped when its ratio against an already kept box exceeds the threshold; 0.4 itself is kept. In
// the last case, box 2 overlaps box 1 by 100 x 200 / 40000 = 0.5 and is dropped. Box 3 would
// overlap box 2 by 8400 / 14400, but it does not touch box 1, so it stays.
TEST(GrindingPlan, SelectionKeepsTheLargerOfOverlappingBoxes) {
  struct Case {
    const char* name;
    std::vector<GrindingBox> candidates;
    std::vector<GrindingBox> expected;
  };
  const Case kCases[] = {
      {"ratio 0.4 survives", {box(320, 0, 200, 200), box(0, 0, 400, 300)},
       {box(0, 0, 400, 300), box(320, 0, 200, 200)}},
      {"ratio 0.5 is dropped", {box(300, 0, 200, 200), box(0, 0, 400, 300)}, {box(0, 0, 400, 300)}},
      {"equal areas keep generation order", {box(0, 0, 100, 100, 7000), box(500, 0, 100, 100, 9000)},
       {box(0, 0, 100, 100, 7000), box(500, 0, 100, 100, 9000)}},
      {"overlapping equal areas: the first generated stays",
       {box(50, 0, 100, 100, 7000), box(0, 0, 100, 100, 9000)}, {box(50, 0, 100, 100, 7000)}},
      {"box area, not defect count, orders", {box(0, 0, 100, 100, 9000), box(0, 0, 200, 100, 6000)},
       {box(0, 0, 200, 100, 6000)}},
      {"a dropped box no longer blocks others",
       {box(0, 0, 300, 300), box(200, 0, 200, 200), box(330, 0, 120, 120)},
       {box(0, 0, 300, 300), box(330, 0, 120, 120)}},
  };
  for (const Case& c : kCases) {
    // 0.4 is the overlap threshold for every case.
    const auto got = select_boxes(c.candidates, 0.4);
    EXPECT_EQ(got, c.expected) << c.name << ": " << describe(got);
  }
}

// ---- The plan's stages ---------------------------------------------------------

class PlanRun : public ::testing::Test {
 protected:
  // Each test gets its own randomly named temporary folder, so runs do not share result files. The
  // result picture goes inside it.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kx71-plan-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
    result_ = (dir_ / "checked.png").string();
  }
  // The error_code form means a failed cleanup does not throw from TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the plan with a cover that returns `cover_result` standing in for
  // the two-pass cover.
  std::vector<ResultEntry> plan(const cv::Mat& mask, const cv::Rect& region, const cv::Mat& image,
                                const std::vector<CoverRect>& cover_result,
                                const PlanSettings& settings = {}, CheckRecord* record = nullptr) {
    // Reset on each call, because a test may run the plan several times.
    covered_ = cv::Mat();
    cover_calls_ = 0;
    ConsoleCapture console;
    const CoverFunction stand_in = [&](const cv::Mat& merged) {
      ++cover_calls_;
      covered_ = merged.clone();
      return cover_result;
    };
    CheckOutput output;
    auto entries = find_optimal_grinding_plan(PlanRequest{.filtered_mask = mask,
                                                          .region = region,
                                                          .image = image,
                                                          .cover = stand_in,
                                                          .settings = settings,
                                                          .result_path = result_},
                                              output);
    // The record is moved out only when the test asks for it.
    if (record != nullptr) *record = std::move(output.record);
    // The captured text is taken while the capture is alive and split into lines for exact
    // comparison.
    lines_ = lines_of(console.text());
    return entries;
  }

  fs::path dir_;
  std::string result_;
  cv::Mat covered_;
  int cover_calls_ = 0;
  std::vector<std::string> lines_;
};

// An empty mask gives no entries, two console lines, no cover call and no picture.
TEST_F(PlanRun, EmptyMaskSkipsEverything) {
  const cv::Mat image(300, 400, CV_8UC3, cv::Scalar(100, 100, 100));
  EXPECT_TRUE(plan(cv::Mat::zeros(300, 400, CV_8UC1), {0, 0, 400, 300}, image, {record(0, 0, 50, 50)})
                  .empty());
  EXPECT_EQ(lines_, (std::vector<std::string>{"", "--- 检测结果：无有效瑕疵，跳过所有打磨计划步骤。 ---"}));
  EXPECT_EQ(cover_calls_, 0);
  EXPECT_FALSE(fs::exists(result_));
}

// Two 50 x 50 blocks sit 9 or 10 columns apart. The 10x10 closing joins the gap only when it is
// under 10 columns, giving 1 or 2 clusters.
TEST_F(PlanRun, ClosingJoinsGapsUnderTenColumns) {
  const cv::Mat image(200, 300, CV_8UC3, cv::Scalar(100, 100, 100));
  for (const auto& [gap, clusters] : {std::pair{9, 1}, std::pair{10, 2}}) {
    cv::Mat mask = cv::Mat::zeros(200, 300, CV_8UC1);
    mask(cv::Rect(50, 60, 50, 50)).setTo(255);
    mask(cv::Rect(100 + gap, 60, 50, 50)).setTo(255);
    EXPECT_TRUE(plan(mask, {0, 0, 300, 200}, image, {}).empty()) << gap;
    EXPECT_EQ(lines_, (std::vector<std::string>{
                          "", "--- 步骤 2: 使用 10x10 的核进行闭运算合并 ---",
                          "合并完成，得到 " + std::to_string(clusters) + " 个瑕疵簇。",
                          "未生成矩形解。"}))
        << gap;
    // The cover got the closed mask: the gap filled only when under 10.
    ASSERT_EQ(cover_calls_, 1);
    // Row 85 is in the middle of the blocks' rows, and 100 + gap / 2 is a column inside the gap:
    // column 104 for either gap.
    EXPECT_EQ(covered_.at<uchar>(85, 100 + gap / 2), gap == 9 ? 255 : 0) << gap;
    EXPECT_FALSE(fs::exists(result_)) << "empty cover writes nothing";
  }
}

// The blend is 0.4 green plus 0.6 image. For grey 100 this gives B = 60, G = 102 + 60 = 162 and R
// = 60. Column 45 lies in the gap that only the closing would fill, so it keeps its grey.
TEST_F(PlanRun, TintIsFortyPercentGreenOnTheUnclosedMask) {
  cv::Mat image(120, 160, CV_8UC3);
  // Random pixels make the NORM_INF comparison test the blend at every pixel. The two fixed pixels
  // carry the worked values.
  cv::randu(image, 0, 256);
  image.at<cv::Vec3b>(20, 30) = {100, 100, 100};
  image.at<cv::Vec3b>(20, 45) = {100, 100, 100};
  cv::Mat mask = cv::Mat::zeros(120, 160, CV_8UC1);
  mask(cv::Rect(20, 10, 20, 30)).setTo(255);  // columns 20-39
  mask(cv::Rect(48, 10, 20, 30)).setTo(255);  // 8 columns apart: the closing fills column 45
  const cv::Mat before = image.clone();

  const cv::Mat tinted = tint_defects(image, mask);
  EXPECT_EQ(tinted.at<cv::Vec3b>(20, 30), cv::Vec3b(60, 162, 60));
  EXPECT_EQ(tinted.at<cv::Vec3b>(20, 45), cv::Vec3b(100, 100, 100)) << "closed gap is not tinted";
  // Same pixels as the blend of the whole picture.
  cv::Mat overlay = image.clone(), blended;
  overlay.setTo(cv::Scalar(0, 255, 0), mask);
  cv::addWeighted(overlay, 0.4, image, 0.6, 0, blended);
  // A NORM_INF of 0 means the two pictures agree in every channel of every pixel.
  EXPECT_EQ(cv::norm(tinted, blended, cv::NORM_INF), 0.0);
  // The input photograph must be left unchanged.
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0) << "the photograph was changed";
}

// A plain grey photograph with one 300 x 150 defect block, and the cover
// record around it.
struct BlockCase {
  // The block covers columns 250 to 549 and rows 150 to 299. The cover record starts at top 100,
  // left 200, spans 600 x 380 (228000), and holds a defect sum of 45000 pixels of 255.
  cv::Mat image = cv::Mat(700, 900, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat mask = [] {
    cv::Mat m = cv::Mat::zeros(700, 900, CV_8UC1);
    m(cv::Rect(250, 150, 300, 150)).setTo(255);
    return m;
  }();
  cv::Rect region{100, 80, 700, 560};
  std::vector<CoverRect> cover{{100, 200, 600, 380, 228000, 45000 * 255}};
};

// The centre is rx + rw / 2 = 250 + 150 = 400 and ry + rh / 2 = 150 + 75 = 225. The 300-pixel long
// side gives level 15.
TEST_F(PlanRun, WholePlanLinesEntryAndPicture) {
  BlockCase c;
  const cv::Mat mask_before = c.mask.clone();
  const auto entries = plan(c.mask, c.region, c.image, c.cover);
  EXPECT_EQ(entries, (std::vector<ResultEntry>{{.center_x = "400",
                                                .center_y = "225",
                                                .direction = "X",
                                                .size = "15",
                                                .ratio = 1.0,
                                                .area = 45000}}));
  const std::string rule(30, '-');
  EXPECT_EQ(lines_, (std::vector<std::string>{"", "--- 步骤 2: 使用 10x10 的核进行闭运算合并 ---",
                                              "合并完成，得到 1 个瑕疵簇。", rule,
                                              "最终结果: 使用了 1 个矩形。", rule, "",
                                              "--- 步骤 3b: 执行 [提前收缩] + [智能分段与合并] ---",
                                              "", "--- 结果已保存到 " + result_ + " ---"}));
  // The plan must not write into the caller's mask.
  EXPECT_EQ(cv::norm(c.mask, mask_before, cv::NORM_INF), 0.0);

  const cv::Mat drawn = cv::imread(result_);
  ASSERT_EQ(drawn.size(), c.image.size());
  using P = cv::Vec3b;
  EXPECT_EQ(drawn.at<P>(200, 300), P(60, 162, 60)) << "tinted defect";
  // Column 250 is the box's left edge. Row 300 = ry + rh shows the bottom edge is drawn at that
  // row.
  EXPECT_EQ(drawn.at<P>(225, 250), P(0, 0, 255)) << "outline, left edge";
  EXPECT_EQ(drawn.at<P>(300, 400), P(0, 0, 255)) << "outline, bottom edge (ry + rh)";
  EXPECT_EQ(drawn.at<P>(225, 400), P(0, 0, 255)) << "centre dot";
  // Column 404 is 4 from the centre, inside the radius-5 dot; column 407 is outside it.
  EXPECT_EQ(drawn.at<P>(225, 404), P(0, 0, 255)) << "centre dot, radius 5";
  EXPECT_EQ(drawn.at<P>(225, 407), P(60, 162, 60)) << "outside the dot";
  // Column 100 is the region's left edge, and row 640 = 80 + 560 is its bottom edge.
  EXPECT_EQ(drawn.at<P>(400, 100), P(0, 255, 0)) << "region frame, left edge";
  EXPECT_EQ(drawn.at<P>(640, 450), P(0, 255, 0)) << "region frame, bottom edge";
  EXPECT_EQ(drawn.at<P>(50, 50), P(100, 100, 100)) << "untouched";
  // "#1" in green just above the box, the info label in cyan just below.
  cv::Mat green, cyan;
  // Labels are found by counting near-pure green or cyan pixels, so the exact glyph shapes do not
  // matter.
  cv::inRange(drawn(cv::Rect(250, 110, 40, 32)), cv::Scalar(0, 250, 0), cv::Scalar(5, 255, 5), green);
  EXPECT_GT(cv::countNonZero(green), 30);
  cv::inRange(drawn(cv::Rect(250, 302, 300, 26)), cv::Scalar(250, 250, 0), cv::Scalar(255, 255, 5), cyan);
  EXPECT_GT(cv::countNonZero(cyan), 300);
  // The whole picture is the tint plus exactly these drawing calls.
  cv::Mat expected = tint_defects(c.image, c.mask);
  draw_plan(
      expected,
      {{.rx = 250, .ry = 150, .rw = 300, .rh = 150, .area = 45000, .direction = "X", .size = 15}},
      c.region);
  EXPECT_EQ(cv::norm(drawn, expected, cv::NORM_INF), 0.0);
}

// Every defect without a final box is in the record once, with why, in the
// order the plan met it; the covered pixels are those inside final boxes.
TEST_F(PlanRun, RecordNamesEveryDefectWithoutABox) {
  const cv::Mat image(400, 600, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat mask = cv::Mat::zeros(400, 600, CV_8UC1);
  mask(cv::Rect(50, 60, 300, 150)).setTo(255);   // boxed, and boxed again by a rival record
  mask(cv::Rect(500, 300, 20, 20)).setTo(255);   // no record reaches it
  mask(cv::Rect(400, 300, 40, 40)).setTo(255);   // too few pixels
  mask(cv::Rect(480, 50, 100, 100)).setTo(255);  // centre right of the region
  const cv::Rect region{0, 0, 450, 400};
  CheckRecord r;
  // The second record encloses the same block and yields the same box, which loses at selection.
  // The other two records cover the small block and the block right of the region.
  const auto entries = plan(mask, region, image,
                            {record(50, 60, 300, 150), record(40, 50, 320, 170), record(390, 290, 60, 60),
                             record(470, 40, 120, 120)},
                            PlanSettings{}, &r);
  ASSERT_EQ(entries.size(), 1u);
  // The total holds all four blocks: 300 x 150, 20 x 20, 40 x 40 and 100 x 100.
  EXPECT_EQ(r.defect_pixels, 45000 + 400 + 1600 + 10000);
  EXPECT_EQ(r.covered_pixels, 45000);
  // The centre is 50 + 300 / 2 = 200 and 60 + 150 / 2 = 135.
  EXPECT_EQ(r.boxes, (std::vector<RecordedBox>{{.center_x = 200,
                                                .center_y = 135,
                                                .direction = "X",
                                                .size = 15,
                                                .ratio = 1.0,
                                                .defect_pixels = 45000,
                                                .rect = PixelRect{50, 60, 300, 150}}}));
  // 1600 pixels is under the default minimum. The last block's centre column, 530, is right of the
  // 450-wide region. The rival's duplicate of the first block is listed last, at selection.
  const std::vector<UnboxedDefect> unboxed{
      {.rect = {500, 300, 20, 20}, .defect_pixels = 400, .reason = UnboxedReason::not_covered},
      {.rect = {400, 300, 40, 40}, .defect_pixels = 1600, .reason = UnboxedReason::below_min_defect_area},
      {.rect = {480, 50, 100, 100}, .defect_pixels = 10000, .reason = UnboxedReason::outside_region},
      {.rect = {50, 60, 300, 150}, .defect_pixels = 45000, .reason = UnboxedReason::dropped_at_selection}};
  ASSERT_EQ(r.unboxed.size(), unboxed.size());
  for (std::size_t i = 0; i < unboxed.size(); ++i) EXPECT_EQ(r.unboxed[i], unboxed[i]) << "unboxed " << i;
  std::vector<std::string> stages;
  for (const StageTiming& s : r.stages) stages.push_back(s.name);
  // One timing is recorded per stage, in the order they ran.
  EXPECT_EQ(stages, (std::vector<std::string>{"closing", "plan", "overlay", "write"}));
}

// The frame's left edge is on the box's left edge. Green at column 250 shows the frame is drawn
// after the red outline.
TEST_F(PlanRun, RegionFrameLiesOnTopOfTheBoxes) {
  BlockCase c;
  c.region = {250, 100, 500, 400};  // left edge on the box's left edge
  plan(c.mask, c.region, c.image, c.cover);
  EXPECT_EQ(cv::imread(result_).at<cv::Vec3b>(225, 250), cv::Vec3b(0, 255, 0));
}

// With a minimum of 50000 the 45000-pixel block yields no box, yet the picture is still written
// with the tint and the 3-pixel region frame.
TEST_F(PlanRun, NoFinalBoxStillWritesTintAndFrame) {
  BlockCase c;
  PlanSettings s;
  s.min_defect_area = 50000;  // more than the block holds
  EXPECT_TRUE(plan(c.mask, c.region, c.image, c.cover, s).empty());
  EXPECT_EQ(lines_.back(), "--- 结果已保存到 " + result_ + " ---");
  cv::Mat expected = tint_defects(c.image, c.mask);
  cv::rectangle(expected, c.region.tl(), c.region.br(), cv::Scalar(0, 255, 0), 3);
  const cv::Mat drawn = cv::imread(result_);
  ASSERT_FALSE(drawn.empty());
  EXPECT_EQ(cv::norm(drawn, expected, cv::NORM_INF), 0.0);
  EXPECT_EQ(drawn.at<cv::Vec3b>(200, 300), cv::Vec3b(60, 162, 60));
}

TEST_F(PlanRun, FailedWriteIsReportedNotClaimed) {
  // A plain file named "out" stands where the second case expects a folder.
  std::ofstream(dir_ / "out") << "a file where the folder should be";
  struct Case {
    fs::path result;
    std::string reason;
  };
  const Case kCases[] = {
      {dir_ / "missing-folder" / "checked.jpg",
       "folder " + (dir_ / "missing-folder").string() + " does not exist"},
      {dir_ / "out" / "checked.jpg", (dir_ / "out").string() + " is not a folder"},
  };
  // Each case checks three things: nothing goes to standard error, the entries still come back,
  // and an error line on standard output replaces the save line.
  for (const Case& c : kCases) {
    BlockCase block;
    result_ = c.result.string();
    ::testing::internal::CaptureStderr();
    const auto entries = plan(block.mask, block.region, block.image, block.cover);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.reason;
    EXPECT_EQ(entries.size(), 1u) << "the plan is still returned";
    // On standard output with the check's other lines, in place of the
    // save line.
    ASSERT_GE(lines_.size(), 2u);
    EXPECT_EQ(lines_[lines_.size() - 2], "--- 步骤 3b: 执行 [提前收缩] + [智能分段与合并] ---");
    EXPECT_EQ(lines_.back(), "错误: 无法保存结果图片 " + result_ + "。详情: " + c.reason);
  }
}

// The larger box (301 x 100) was generated second but is listed first, since selection ranks by
// box area. Its centre 500 + 150 = 650 shows the half-width 150.5 becomes 150. Its 301 side gives
// level 20. The 100 x 100 box is not wider than tall, so it gets direction Y.
TEST_F(PlanRun, EntriesKeepSelectionOrderAndNumbers) {
  cv::Mat image(700, 1200, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat mask = cv::Mat::zeros(700, 1200, CV_8UC1);
  mask(cv::Rect(50, 100, 100, 100)).setTo(255);   // small box, generated first
  mask(cv::Rect(500, 100, 301, 100)).setTo(255);  // larger, odd width
  const auto entries = plan(mask, {0, 0, 1200, 700}, image,
                            {record(0, 0, 400, 380), record(450, 0, 600, 380)});
  EXPECT_EQ(entries, (std::vector<ResultEntry>{{.center_x = "650",
                                                .center_y = "150",
                                                .direction = "X",
                                                .size = "20",
                                                .ratio = 1.0,
                                                .area = 30100},
                                               {.center_x = "100",
                                                .center_y = "150",
                                                .direction = "Y",
                                                .size = "15",
                                                .ratio = 1.0,
                                                .area = 10000}}));
  // Label "#1" sits above the larger box, "#2" above the smaller one.
  cv::Mat expected = tint_defects(image, mask);
  // The boxes are passed in selection order, so the numbering "#1" and "#2" in the expected
  // picture follows that order.
  draw_plan(
      expected,
      {{.rx = 500, .ry = 100, .rw = 301, .rh = 100, .area = 30100, .direction = "X", .size = 20},
       {.rx = 50, .ry = 100, .rw = 100, .rh = 100, .area = 10000, .direction = "Y", .size = 15}},
      {0, 0, 1200, 700});
  EXPECT_EQ(cv::norm(cv::imread(result_), expected, cv::NORM_INF), 0.0);
}

}  // namespace
}  // namespace kx71
