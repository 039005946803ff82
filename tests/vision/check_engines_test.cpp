// The demo cell's check gives the same regions on both inference engines.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <tuple>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "check_support.h"
#include "common/console.h"
#include "detector/engine_support.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

// Runs the full check on the demo photograph with the models of a fresh cell loaded on `engine`.
// The engine scope outlives both the cell and the check. An empty result is turned into an
// exception, so the test fails with a message instead of dereferencing an empty optional.
CheckResult check_demo_photo(Engine engine) {
  testing::EngineScope scope(engine);
  testing::CheckCell cell;  // loads its models on `engine`
  const fs::path photo = fs::path(KX71_SOURCE_DIR) / "examples" / "demo" / "images" / "20250827_165832.jpg";
  // Captures the check's console output so that both runs stay quiet.
  ConsoleCapture quiet;
  std::optional<CheckResult> result = cell.processor()._check_image(photo.string());
  if (!result) throw std::runtime_error("the demo check found no region");
  return *result;
}

// Bounding boxes of the outer outlines of a 0/255 mask. findContours works on a copy, so the
// result's mask is left as it was.
std::vector<cv::Rect> regions(const cv::Mat& mask) {
  std::vector<std::vector<cv::Point>> contours;
  cv::findContours(mask.clone(), contours, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
  std::vector<cv::Rect> boxes;
  for (const auto& c : contours) boxes.push_back(cv::boundingRect(c));
  // Orders by top edge, then left edge, so the regions of two masks pair up by index. For example,
  // a box at y 10, x 50 comes before one at y 20, x 5.
  std::sort(boxes.begin(), boxes.end(), [](const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.y, a.x) < std::tie(b.y, b.x);
  });
  return boxes;
}

TEST(CheckEngines, DemoCellGivesTheSameRegionsOnBothEngines) {
  KX71_SKIP_WITHOUT_OPENCV_DNN();
  // Skips with the stated reason when ONNX Runtime cannot be used.
  if (const auto why = testing::onnxruntime_missing()) GTEST_SKIP() << *why;
  const CheckResult opencv = check_demo_photo(Engine::kOpenCv);
  const CheckResult onnxruntime = check_demo_photo(Engine::kOnnxRuntime);

  const TargetRect& a = opencv.target_rect;
  const TargetRect& b = onnxruntime.target_rect;
  // Each target-rectangle field may differ by at most one pixel between the engines.
  EXPECT_LE(std::abs(a.x - b.x), 1);
  EXPECT_LE(std::abs(a.y - b.y), 1);
  EXPECT_LE(std::abs(a.w - b.w), 1);
  EXPECT_LE(std::abs(a.h - b.h), 1);

  cv::Mat both, either;
  cv::bitwise_and(opencv.filtered_mask, onnxruntime.filtered_mask, both);
  cv::bitwise_or(opencv.filtered_mask, onnxruntime.filtered_mask, either);
  // Guards the division below: if both masks are empty, the union count is zero.
  ASSERT_GT(cv::countNonZero(either), 0) << "the demo photo should show defects";
  // Intersection over union in pixels: 980 shared pixels out of 1000 set in either mask gives
  // 0.98, the lowest value accepted.
  const double iou = double(cv::countNonZero(both)) / cv::countNonZero(either);
  EXPECT_GE(iou, 0.98);

  const auto ra = regions(opencv.filtered_mask), rb = regions(onnxruntime.filtered_mask);
  std::cout << "defect-mask IoU " << iou << ", regions " << ra.size() << " and " << rb.size()
            << std::endl;
  // ASSERT rather than EXPECT, so the loop never indexes past the shorter list.
  ASSERT_EQ(ra.size(), rb.size());
  for (std::size_t i = 0; i < ra.size(); ++i) {
    EXPECT_LE(std::abs(ra[i].x - rb[i].x), 1) << i;
    EXPECT_LE(std::abs(ra[i].y - rb[i].y), 1) << i;
    // br() is one past the right and bottom edges, so these two lines compare the far corners.
    EXPECT_LE(std::abs(ra[i].br().x - rb[i].br().x), 1) << i;
    EXPECT_LE(std::abs(ra[i].br().y - rb[i].br().y), 1) << i;
  }
}

}  // namespace
}  // namespace kx71
