// The image check end to end: drawn photographs through the generated test
// models (region from brightness, defects from darkness), and the check's
// branches with scripted fake models.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "check_support.h"
#include "common/console.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

using testing::CheckCell;
using testing::FakeDetector;
namespace fs = std::filesystem;

// BGR colours: a mid-grey table, a bright plate, and near-black defects that the generated models
// tell apart by brightness.
const cv::Scalar kTable(100, 102, 98);
const cv::Scalar kPlate(205, 200, 196);
const cv::Scalar kDefect(25, 25, 28);

// A photograph: grey table, bright plate, and the defects drawn by `draw`
// (in kDefect) into both the picture and the truth mask.
struct Photo {
  // Three-channel picture as drawn.
  cv::Mat image;
  // Single-channel truth, 255 exactly where `draw` painted a defect.
  cv::Mat truth;
};

// An empty `plate` leaves only the table, for photos that should yield no region. Calling `draw`
// on both mats gives the picture and the truth identical shapes.
template <typename Draw>
Photo photo(cv::Size size, cv::Rect plate, Draw draw) {
  Photo p{cv::Mat(size, CV_8UC3, kTable), cv::Mat::zeros(size, CV_8UC1)};
  if (!plate.empty()) p.image(plate).setTo(kPlate);
  draw(p.image, kDefect);
  draw(p.truth, cv::Scalar(255));
  return p;
}

// The max(1, …) makes two empty masks give 0 instead of dividing by zero.
double iou(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat both, either;
  cv::bitwise_and(a, b, both);
  cv::bitwise_or(a, b, either);
  return double(cv::countNonZero(both)) / std::max(1, cv::countNonZero(either));
}

// Splits at each '\n'. Text after the last newline is dropped, and an empty line between two
// newlines is kept as "", as in said[2] below.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Returns the name,
// so a call can sit where a path is needed.
std::string write_jpeg(const Photo& p, const std::string& name) {
  EXPECT_TRUE(cv::imwrite(name, p.image, {cv::IMWRITE_JPEG_QUALITY, 95})) << name;
  return name;
}

// Compares the left and top edges and the right and bottom edges (x + w against br().x), each
// within `tolerance` pixels.
bool near_rect(const TargetRect& r, const cv::Rect& want, int tolerance) {
  return std::abs(r.x - want.x) <= tolerance && std::abs(r.y - want.y) <= tolerance &&
         std::abs(r.x + r.w - want.br().x) <= tolerance &&
         std::abs(r.y + r.h - want.br().y) <= tolerance;
}

// Region of a defect that reaches across every slice border of a 2048-wide
// image (slices 0-1024, 820-1844, 1024-2048), plus a pit and a gouge.
void three_defects(cv::Mat& m, const cv::Scalar& c) {
  // A 24-pixel-thick scratch from x 700 to 1700, wider than any 1024-wide slice can hold whole.
  cv::line(m, {700, 600}, {1700, 640}, c, 24);
  cv::circle(m, {1500, 1100}, 60, c, cv::FILLED);
  cv::rectangle(m, cv::Rect(480, 880, 170, 60), c, cv::FILLED);
}

// The plate lies at x 300–1750, y 250–1300; the found region must match each edge within 4 pixels.
TEST(CheckImage, FindsPlateAndSegmentsDrawnDefects) {
  CheckCell cell;
  const cv::Rect plate(300, 250, 1450, 1050);
  const Photo p = photo({2048, 1536}, plate, three_defects);
  const std::string path = write_jpeg(p, "photo.jpg");

  ConsoleCapture console;
  const auto result = cell.processor()._check_image(path);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->width, 2048);
  EXPECT_EQ(result->height, 1536);
  EXPECT_TRUE(near_rect(result->target_rect, plate, 4))
      << result->target_rect.x << " " << result->target_rect.y << " " << result->target_rect.w
      << " " << result->target_rect.h;
  EXPECT_EQ(result->image.size(), cv::Size(2048, 1536));
  EXPECT_EQ(result->image.type(), CV_8UC3);

  ASSERT_EQ(result->filtered_mask.type(), CV_8UC1);
  // At least 90 % overlap with the drawn defects, leaving room for JPEG blur and segmentation
  // edges.
  EXPECT_GE(iou(result->filtered_mask, p.truth), 0.9);
  // The long scratch is never whole in one slice; it still ends as one
  // region, and the three defects as three.
  std::vector<std::vector<cv::Point>> regions;
  // A copy again, so that result->filtered_mask is not altered.
  cv::findContours(result->filtered_mask.clone(), regions, cv::RETR_EXTERNAL,
                   cv::CHAIN_APPROX_SIMPLE);
  EXPECT_EQ(regions.size(), 3u);

  const auto said = lines(console.text());
  // Six lines: the step-0 header, the region line, a blank line, the step-1 header, the inference
  // line and the contour count.
  ASSERT_EQ(said.size(), 6u) << console.text();
  EXPECT_EQ(said[0], "--- 步骤 0: 目标区域检测 ---");
  // rfind(prefix, 0) == 0 is a starts-with test; the coordinates and counts that follow vary.
  EXPECT_EQ(said[1].rfind("成功找到目标区域: (", 0), 0u) << said[1];
  EXPECT_EQ(said[2], "");
  EXPECT_EQ(said[3], "--- 步骤 1: 开始推理 ---");
  EXPECT_EQ(said[4].rfind("推理完成，找到 ", 0), 0u) << said[4];
  EXPECT_EQ(said[5], "找到3个原始轮廓，不过滤");
  // When defects are found, the no-defects picture is not written.
  EXPECT_FALSE(fs::exists("e:/images/checked.jpg"));
}

TEST(CheckImage, DemoPhotographGivesWidthBeforeHeight) {
  CheckCell cell;
  const fs::path demo = fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg";
  ConsoleCapture console;
  const auto result = cell.processor()._check_image(demo.string());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->width, 4000);
  EXPECT_EQ(result->height, 3000);
  EXPECT_EQ(result->filtered_mask.size(), cv::Size(4000, 3000));
  // The demo plate spans 12-88 % x 14-86 % of the picture.
  EXPECT_TRUE(near_rect(result->target_rect, cv::Rect(480, 420, 3040, 2160), 8));
  cv::Mat gray, truth;
  cv::cvtColor(result->image, gray, cv::COLOR_BGR2GRAY);
  // THRESH_BINARY_INV sets pixels with grey ≤ 64 to 255, so the dark defects become the reference
  // mask.
  cv::threshold(gray, truth, 64, 255, cv::THRESH_BINARY_INV);
  EXPECT_GE(iou(result->filtered_mask, truth), 0.8);
}

TEST(CheckImage, ChecksFromSeveralThreadsTakeTurnsAndAgree) {
  // A host may call checks of one processor from several threads; they must
  // neither crash nor disturb each other's networks and buffers.
  CheckCell cell;
  const Photo p = photo({2048, 1536}, cv::Rect(300, 250, 1450, 1050), three_defects);
  const std::string path = write_jpeg(p, "photo.jpg");
  ConsoleCapture console;
  // The single-threaded result that every threaded check must equal.
  const auto alone = cell.processor()._check_image(path);
  ASSERT_TRUE(alone);

  constexpr int kThreads = 4, kChecks = 2;
  std::vector<std::optional<CheckResult>> results(kThreads * kChecks);
  {
    // jthreads join when this block ends, so every slot has been written before the loop below
    // reads it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread writes only its own slots: t = 2, c = 1 writes slot 5. No two threads touch
        // the same element.
        for (int c = 0; c < kChecks; ++c) results[t * kChecks + c] = cell.processor()._check_image(path);
      });
    }
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    // An infinity norm of 0 means pixel-for-pixel equality.
    EXPECT_EQ(cv::norm(r->filtered_mask, alone->filtered_mask, cv::NORM_INF), 0.0);
    EXPECT_EQ(cv::norm(r->image, alone->image, cv::NORM_INF), 0.0);
    EXPECT_EQ(r->target_rect.x, alone->target_rect.x);
    EXPECT_EQ(r->target_rect.w, alone->target_rect.w);
  }
}

TEST(CheckImage, NoDefectWritesTheNoDefectsPicture) {
  CheckCell cell;
  const cv::Rect plate(200, 150, 1200, 800);
  // A draw that does nothing: the plate is clean and the truth stays empty.
  const Photo p = photo({1600, 1200}, plate, [](cv::Mat&, const cv::Scalar&) {});
  const std::string path = write_jpeg(p, "clean.jpg");

  ConsoleCapture console;
  const auto result = cell.processor()._check_image(path);
  ASSERT_TRUE(result);
  EXPECT_EQ(cv::countNonZero(result->filtered_mask), 0);
  EXPECT_EQ(result->filtered_mask.size(), cv::Size(1600, 1200));
  EXPECT_EQ(result->filtered_mask.type(), CV_8UC1);
  // The returned image equals the decoded file: the frame and the text go only into the written
  // picture.
  EXPECT_EQ(cv::norm(result->image, cv::imread(path), cv::NORM_INF), 0.0) << "not unannotated";
  const auto said = lines(console.text());
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "未检测到任何瑕疵，处理终止。");
  // said[4] is the inference line, here reporting zero targets.
  EXPECT_EQ(said[4], "推理完成，找到 0 个原始目标。");

  const cv::Mat checked = cv::imread("e:/images/checked.jpg");
  ASSERT_FALSE(checked.empty());
  const TargetRect r = result->target_rect;
  // Green frame: the middle of the top edge (JPEG blurs colours a little).
  const cv::Vec3b edge = checked.at<cv::Vec3b>(r.y, r.x + r.w / 2);
  EXPECT_TRUE(edge[0] < 80 && edge[1] > 180 && edge[2] < 80) << edge;
  // Red text right of and above the origin (x + 10, y + 30).
  const cv::Mat text_band = checked(cv::Rect(r.x + 10, r.y + 8, 260, 22));
  cv::Mat red;
  // Counts reddish BGR pixels. More than 200 shows that text was drawn there.
  cv::inRange(text_band, cv::Scalar(0, 0, 170), cv::Scalar(90, 90, 255), red);
  EXPECT_GT(cv::countNonZero(red), 200);
  // Away from frame and text the plate is untouched.
  const cv::Vec3b inside = checked.at<cv::Vec3b>(r.y + r.h / 2, r.x + r.w / 2);
  // The green channel of the plate's centre stays within 12 of the drawn value of 200.
  EXPECT_NEAR(inside[1], kPlate[1], 12);
}

TEST(CheckImage, UnreadableImageIsReportedWithoutResult) {
  CheckCell cell;
  {
    // The temporary stream is closed at the end of the statement, before the check reads the file.
    std::ofstream("broken.jpg") << "not a picture";
  }
  struct Case {
    const char* path;
    const char* details;
  };
  // A missing file, bytes that are no image, and a directory. Each must give exactly one error
  // line, with its own detail.
  const Case kCases[] = {{"missing.jpg", "无法读取或文件已损坏。"},
                         {"broken.jpg", "无法读取或文件已损坏。"},
                         {"e:/images", "不是普通文件（目录），不读取。"}};
  for (const Case& c : kCases) {
    ConsoleCapture console;
    EXPECT_FALSE(cell.processor()._check_image(c.path)) << c.path;
    EXPECT_EQ(console.text(), std::string("错误: 无法读取图片 ") + c.path + "。详情: " + c.details +
                                  "\n")
        << c.path;
  }
  // A failed read writes no picture either.
  EXPECT_FALSE(fs::exists("e:/images/checked.jpg"));
}

TEST(CheckImage, NoRegionStopsBeforeTheDefectModel) {
  // The raw pointer is kept to read `seen` after the cell owns the fake defect model.
  auto* counting = new FakeDetector([](const cv::Mat&) { return std::vector<Instance>{}; });
  CheckCell cell{nullptr, std::unique_ptr<Detector>(counting)};
  // An empty plate rectangle: the photo is table only, with defects, so no region is found.
  const Photo p = photo({1200, 900}, cv::Rect(), three_defects);

  ConsoleCapture console;
  EXPECT_FALSE(cell.processor()._check_image(write_jpeg(p, "table.jpg")));
  EXPECT_EQ(console.text(),
            "--- 步骤 0: 目标区域检测 ---\n"
            "错误: 未能检测到任何目标区域，程序终止。\n");
  // The defect model was never called.
  EXPECT_TRUE(counting->seen.empty());
}

// A box with only corners and a score set; the sixth field is 0.
Instance detection(float x1, float y1, float x2, float y2, float score) {
  Instance inst;
  inst.box = {x1, y1, x2, y2, score, 0};
  return inst;
}

// The first box wins even though the second is larger. Corners truncate before the size is taken:
// x 10, y 20, w 110 − 10 = 100, h 220 − 20 = 200.
TEST(CheckImage, UsesTheFirstRegionBoxTruncated) {
  auto* regions = new FakeDetector([](const cv::Mat&) {
    return std::vector<Instance>{detection(10.9f, 20.2f, 110.7f, 220.9f, 0.95f),
                                 detection(0.f, 0.f, 500.f, 500.f, 0.9f)};
  });
  // Only the region model is scripted here.
  CheckCell cell{std::unique_ptr<Detector>(regions), nullptr};
  const Photo p = photo({600, 400}, cv::Rect(), [](cv::Mat&, const cv::Scalar&) {});
  const std::string path = write_jpeg(p, "any.jpg");

  ConsoleCapture console;
  const auto result = cell.processor()._check_image(path);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->target_rect, (TargetRect{10, 20, 100, 200}));
  EXPECT_EQ(lines(console.text()).at(1), "成功找到目标区域: (10, 20, 100, 200)");
  // The region model saw the decoded photograph itself.
  EXPECT_EQ(regions->seen, std::vector<cv::Size>{cv::Size(600, 400)});
}

TEST(CheckImage, NoDefectPictureIsExactAndThePhotographStaysUntouched) {
  struct Case {
    const char* name;
    cv::Rect2f box;  // x, y, w, h of the region box
  };
  const Case kCases[] = {
      {"inside", {40.5f, 30.f, 300.f, 200.f}},
      {"whole picture", {0.f, 0.f, 400.f, 300.f}},
      {"corner, text leaves the picture", {380.f, 290.f, 20.f, 10.f}},
      {"beyond the picture", {-20.f, -15.f, 500.f, 400.f}},
      {"empty box", {100.f, 100.f, 0.f, 0.f}},
      {"inverted box", {350.f, 250.f, -300.f, -200.f}},
  };
  // Random pixels, so that any difference in the drawing or the encoding changes the JPEG bytes.
  cv::Mat noise(300, 400, CV_8UC3);
  cv::randu(noise, 0, 256);
  for (const Case& c : kCases) {
    // Captures `c` by reference; the lambda runs only during this iteration's check.
    auto* regions = new FakeDetector([&](const cv::Mat&) {
      return std::vector<Instance>{
          detection(c.box.x, c.box.y, c.box.x + c.box.width, c.box.y + c.box.height, 0.9f)};
    });
    auto* defects = new FakeDetector([](const cv::Mat&) { return std::vector<Instance>{}; });
    CheckCell cell{std::unique_ptr<Detector>(regions), std::unique_ptr<Detector>(defects)};
    ASSERT_TRUE(cv::imwrite("noise.png", noise));

    ConsoleCapture console;
    const auto result = cell.processor()._check_image("noise.png");
    ASSERT_TRUE(result) << c.name;
    // The returned photograph is exactly the decoded noise, with nothing drawn on it.
    EXPECT_EQ(cv::norm(result->image, noise, cv::NORM_INF), 0.0) << c.name;

    // The written file is byte for byte the JPEG of a marked copy.
    cv::Mat marked = noise.clone();
    // Binds TargetRect's fields in declaration order: x, y, w, h.
    const auto [x, y, w, h] = result->target_rect;
    cv::rectangle(marked, cv::Point(x, y), cv::Point(x + w, y + h), cv::Scalar(0, 255, 0), 3);
    cv::putText(marked, "No Defects Found", cv::Point(x + 10, y + 30), cv::FONT_HERSHEY_SIMPLEX,
                1, cv::Scalar(0, 0, 255), 2);
    std::vector<uchar> expected;
    ASSERT_TRUE(cv::imencode(".jpg", marked, expected));
    std::ifstream written("e:/images/checked.jpg", std::ios::binary);
    const std::vector<uchar> got((std::istreambuf_iterator<char>(written)),
                                 std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == expected) << c.name;
  }
}

TEST(CheckImage, PhotographsOfKeptResultsAreNeverDecodedOver) {
  auto* regions = new FakeDetector(
      [](const cv::Mat&) { return std::vector<Instance>{detection(20, 10, 200, 150, 0.9f)}; });
  auto* defects = new FakeDetector([](const cv::Mat&) { return std::vector<Instance>{}; });
  CheckCell cell{std::unique_ptr<Detector>(regions), std::unique_ptr<Detector>(defects)};
  // PNG is lossless, so each decoded photo equals `m` exactly.
  const auto noise = [](cv::Size size, const char* name) {
    cv::Mat m(size, CV_8UC3);
    cv::randu(m, 0, 256);
    EXPECT_TRUE(cv::imwrite(name, m));
    return m;
  };
  const cv::Mat a = noise({320, 240}, "a.png");
  const cv::Mat b = noise({320, 240}, "b.png");
  const cv::Mat c = noise({300, 260}, "c.png");
  ConsoleCapture console;
  const auto same = [](const cv::Mat& x, const cv::Mat& y) {
    return x.size() == y.size() && cv::norm(x, y, cv::NORM_INF) == 0.0;
  };

  // Both results are held together: decoding b.png must not overwrite the pixels that `first`
  // still holds.
  auto first = cell.processor()._check_image("a.png");
  auto second = cell.processor()._check_image("b.png");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(same(first->image, a)) << "a kept result was decoded over";
  EXPECT_TRUE(same(second->image, b));
  // Once no result holds them, the pixels may be decoded into again.
  first.reset();
  second.reset();
  const auto third = cell.processor()._check_image("a.png");
  ASSERT_TRUE(third);
  EXPECT_TRUE(same(third->image, a));
  // A photo of a different size is decoded while `third` is still held; `third` must keep a's
  // pixels.
  const auto fourth = cell.processor()._check_image("c.png");
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(same(fourth->image, c));
  EXPECT_TRUE(same(third->image, a));
}

// A NaN corner makes the check throw std::invalid_argument instead of returning a result.
TEST(CheckImage, RegionBoxThatIsNoPositionIsAnError) {
  auto* regions = new FakeDetector([](const cv::Mat&) {
    return std::vector<Instance>{detection(std::numeric_limits<float>::quiet_NaN(), 0.f, 50.f,
                                           50.f, 0.9f)};
  });
  CheckCell cell{std::unique_ptr<Detector>(regions), nullptr};
  const std::string path = write_jpeg(
      photo({300, 200}, cv::Rect(), [](cv::Mat&, const cv::Scalar&) {}), "any.jpg");
  ConsoleCapture console;
  EXPECT_THROW(cell.processor()._check_image(path), std::invalid_argument);
}

// Masks shaped by the test: each instance is a full-frame 0/255 mask.
Instance masked(const cv::Mat& full_mask, float score) {
  // The instance holds only the crop inside the bounding rectangle of the nonzero pixels. The box
  // corners come from that rectangle with br() exclusive, so a 200×150 rectangle at (100, 100)
  // gives the box 100, 100, 300, 250.
  const cv::Rect roi = cv::boundingRect(full_mask);
  Instance inst;
  inst.box = {float(roi.x), float(roi.y), float(roi.br().x), float(roi.br().y), score, 0};
  inst.mask_roi = roi;
  inst.mask = full_mask(roi).clone();
  return inst;
}

TEST(CheckImage, OuterOutlinesAreFilledSolid) {
  struct Case {
    const char* name;
    std::function<std::vector<Instance>(cv::Size)> instances;
    int regions;  // expected separate filled regions
    cv::Rect solid;  // expected filled area (all inside filled)
  };
  const Case kCases[] = {
      {"ring with a hole in one instance",
       [](cv::Size s) {
         cv::Mat m = cv::Mat::zeros(s, CV_8UC1);
         cv::rectangle(m, cv::Rect(100, 100, 200, 150), 255, cv::FILLED);
         // An 80×60 hole inside one instance's rectangle; the expected mask is the outer rectangle
         // filled solid.
         cv::rectangle(m, cv::Rect(150, 140, 80, 60), 0, cv::FILLED);
         return std::vector<Instance>{masked(m, 0.9f)};
       },
       1, cv::Rect(100, 100, 200, 150)},
      {"four bars of separate instances enclosing a gap",
       [](cv::Size s) {
         std::vector<Instance> bars;
         // Four bars forming a frame over x 300–500, y 50–250. Only their union encloses the gap,
         // which must end up filled as one 200×200 region.
         for (cv::Rect r : {cv::Rect(300, 50, 200, 20), cv::Rect(300, 230, 200, 20),
                            cv::Rect(300, 50, 20, 200), cv::Rect(480, 50, 20, 200)}) {
           cv::Mat m = cv::Mat::zeros(s, CV_8UC1);
           cv::rectangle(m, r, 255, cv::FILLED);
           bars.push_back(masked(m, 0.8f));
         }
         return bars;
       },
       1, cv::Rect(300, 50, 200, 200)},
  };
  for (const Case& c : kCases) {
    const cv::Size size(640, 480);
    // Shapes the instances to the size of the image the defect model receives.
    auto* defects = new FakeDetector([&](const cv::Mat& img) { return c.instances(img.size()); });
    CheckCell cell{nullptr, std::unique_ptr<Detector>(defects)};
    // A plate covering nearly the whole picture, so the region step succeeds.
    const std::string path = write_jpeg(photo(size, cv::Rect(20, 20, 600, 440), [](cv::Mat&, const cv::Scalar&) {}), "p.jpg");

    ConsoleCapture console;
    const auto result = cell.processor()._check_image(path);
    ASSERT_TRUE(result) << c.name;
    cv::Mat expected = cv::Mat::zeros(size, CV_8UC1);
    expected(c.solid).setTo(255);
    EXPECT_EQ(cv::norm(result->filtered_mask, expected, cv::NORM_INF), 0.0) << c.name;
    // The last line reports the expected number of separate regions.
    EXPECT_EQ(lines(console.text()).back(),
              "找到" + std::to_string(c.regions) + "个原始轮廓，不过滤")
        << c.name;
  }
}

TEST(CheckImage, PredictionsWithoutOutlineGiveEmptyMaskAndNoPicture) {
  // Instances with a box but no mask.
  auto* boxes_only = new FakeDetector([](const cv::Mat&) {
    return std::vector<Instance>{detection(10, 10, 50, 50, 0.9f)};
  });
  CheckCell cell{nullptr, std::unique_ptr<Detector>(boxes_only)};
  const std::string path =
      write_jpeg(photo({640, 480}, cv::Rect(20, 20, 600, 440), [](cv::Mat&, const cv::Scalar&) {}),
                 "p.jpg");
  ConsoleCapture console;
  const auto result = cell.processor()._check_image(path);
  ASSERT_TRUE(result);
  // No outline means an empty mask. Unlike the no-defects case, no picture is written, because the
  // model did report one target.
  EXPECT_EQ(cv::countNonZero(result->filtered_mask), 0);
  const auto said = lines(console.text());
  EXPECT_EQ(said.at(4), "推理完成，找到 1 个原始目标。");
  EXPECT_EQ(said.back(), "找到0个原始轮廓，不过滤");
  EXPECT_FALSE(fs::exists("e:/images/checked.jpg"));
}

}  // namespace
}  // namespace kx71
