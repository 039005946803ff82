// Predictions -> defect mask and the blended overlay.
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "check_support.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

using testing::CheckCell;

// A prediction whose segmentation is a list of flat x, y polygons.
Prediction with_polygons(std::vector<FlatPolygon> polygons) {
  Prediction p;
  p.mask = PredictionMask{Segmentation{std::move(polygons)}};
  return p;
}

// A prediction whose segmentation is one flat x, y list.
Prediction with_flat(FlatPolygon flat) {
  Prediction p;
  p.mask = PredictionMask{Segmentation{std::move(flat)}};
  return p;
}

// The corners in the order (x1, y1), (x2, y1), (x2, y2), (x1, y2).
FlatPolygon square(double x1, double y1, double x2, double y2) {
  return {x1, y1, x2, y1, x2, y2, x1, y2};
}

// Cleared rectangles are applied after the filled ones, so they win where they overlap.
cv::Mat rects(cv::Size size, std::vector<cv::Rect> filled, std::vector<cv::Rect> cleared = {}) {
  cv::Mat m = cv::Mat::zeros(size, CV_8UC1);
  for (const cv::Rect& r : filled) m(r).setTo(255);
  for (const cv::Rect& r : cleared) m(r).setTo(0);
  return m;
}

TEST(CombinedMask, FillsEveryUsablePolygon) {
  CheckCell cell;
  const cv::Size size(120, 90);
  // `no_mask` has no mask at all; `no_outline` has a mask with an empty segmentation.
  Prediction no_mask;
  Prediction no_outline;
  no_outline.mask = PredictionMask{};
  struct Case {
    const char* name;
    std::vector<Prediction> predictions;
    cv::Mat expected;
  };
  const Case kCases[] = {
      {"flat 8 values fill a quadrilateral (corners inclusive)",
       {with_flat(square(10, 10, 50, 40))}, rects(size, {{10, 10, 41, 31}})},
      {"fractions truncate toward zero",
       {with_flat({10.9, 10.2, 50.99, 10.5, 50.7, 40.9, 10.1, 40.01})},
       rects(size, {{10, 10, 41, 31}})},
      {"nested polygon of one prediction stays a hole",
       {with_polygons({square(0, 0, 60, 60), square(20, 20, 40, 40)})},
       rects(size, {{0, 0, 61, 61}}, {{21, 21, 19, 19}})},
      {"predictions are filled independently",
       {with_polygons({square(0, 0, 60, 60)}), with_polygons({square(20, 20, 40, 40)})},
       rects(size, {{0, 0, 61, 61}})},
      {"under three points skipped: 4 and 5 values, empty lists",
       {with_polygons({{1, 1, 30, 30}, {1, 1, 30, 30, 5}}), with_flat({1, 1, 30, 30}),
        with_polygons({}), with_flat({})},
       cv::Mat::zeros(size, CV_8UC1)},
      {"short polygon skipped, its sibling kept",
       {with_polygons({{1, 1, 2, 2}, square(70, 5, 80, 15)})}, rects(size, {{70, 5, 11, 11}})},
      {"no mask, mask without outline", {no_mask, no_outline}, cv::Mat::zeros(size, CV_8UC1)},
      {"no predictions", {}, cv::Mat::zeros(size, CV_8UC1)},
  };
  for (const Case& c : kCases) {
    // Always a 0/255 single-channel mask of `size`, even when nothing is filled.
    const cv::Mat mask = cell.processor()._create_combined_mask_robust(c.predictions, size);
    ASSERT_EQ(mask.size(), size) << c.name;
    ASSERT_EQ(mask.type(), CV_8UC1) << c.name;
    EXPECT_EQ(cv::norm(mask, c.expected, cv::NORM_INF), 0.0) << c.name;
  }
}

// Vertices near the int limits are valid points, but OpenCV's fill walks every
// row between them: such polygons are clipped far outside the image first,
// and what shows over the image keeps its shape.
TEST(CombinedMask, FarVerticesKeepTheirShapeOverTheImage) {
  CheckCell cell;
  const cv::Size size(120, 90);
  // The same outlines with their far vertices moved close: what OpenCV fills.
  const auto fill = [&](std::vector<std::vector<cv::Point>> near) {
    cv::Mat m = cv::Mat::zeros(size, CV_8UC1);
    cv::fillPoly(m, near, cv::Scalar(255));
    return m;
  };
  struct Case {
    const char* name;
    Prediction prediction;
    cv::Mat expected;
  };
  const Case kCases[] = {
      {"triangle around the image", with_flat({-2147483648.0, -2147483648.0, 2147483647.0, -2147483648.0, 0, 2147483647.0}),
       rects(size, {{0, 0, 120, 90}})},
      // The band between y = x/2 and y = x/2 + 10, drawn out to x = 2e9.
      {"band out to 2e9", with_flat({0, 0, 2e9, 1e9, 2e9, 1e9 + 10, 0, 10}),
       fill({{{0, 0}, {200, 100}, {200, 110}, {0, 10}}})},
      {"hole reaching far up in a far square",
       with_polygons({square(-2e9, -2e9, 2e9, 2e9), {20, 20, 60, 20, 60, -2e9, 20, -2e9}}),
       fill({{{-500, -500}, {500, -500}, {500, 500}, {-500, 500}}, {{20, 20}, {60, 20}, {60, -500}, {20, -500}}})},
  };
  for (const Case& c : kCases) {
    const cv::Mat mask = cell.processor()._create_combined_mask_robust({c.prediction}, size);
    EXPECT_EQ(cv::norm(mask, c.expected, cv::NORM_INF), 0.0) << c.name;
  }
}

TEST(CombinedMask, RefusesPolygonsThatAreNotPoints) {
  CheckCell cell;
  struct Case {
    const char* name;
    Prediction prediction;
  };
  // 1e12 is far beyond the range of int.
  const double huge = 1e12;
  const Case kCases[] = {
      {"odd count in a list", with_polygons({{1, 1, 30, 1, 30, 30, 5}})},
      {"odd count flat", with_flat({1, 1, 30, 1, 30, 30, 5})},
      {"coordinate beyond int", with_flat({1, 1, huge, 1, 30, 30})},
      {"not a number", with_flat({1, 1, std::numeric_limits<double>::quiet_NaN(), 1, 30, 30})},
  };
  for (const Case& c : kCases) {
    EXPECT_THROW(cell.processor()._create_combined_mask_robust({c.prediction}, {40, 40}),
                 std::invalid_argument)
        << c.name;
  }
}

TEST(DrawMasks, BlendsWhiteFillWithoutTouchingTheInput) {
  CheckCell cell;
  const cv::Mat image(50, 60, CV_8UC3, cv::Scalar(100, 20, 0));
  const cv::Mat before = image.clone();
  const std::vector<Prediction> one{with_flat(square(10, 10, 19, 19))};

  struct Case {
    const char* name;
    double alpha;
    cv::Vec3b inside, outside;
  };
  // round(255 a + v (1 - a)), ties to even: 0.5 -> (178, 138, 128).
  const Case kCases[] = {
      {"half", 0.5, {178, 138, 128}, {100, 20, 0}},
      {"opaque", 1.0, {255, 255, 255}, {100, 20, 0}},
      {"transparent", 0.0, {100, 20, 0}, {100, 20, 0}},
      {"quarter", 0.25, {139, 79, 64}, {100, 20, 0}},
  };
  for (const Case& c : kCases) {
    const cv::Mat out = cell.processor()._draw_sahi_masks(image, one, c.alpha);
    ASSERT_EQ(out.size(), image.size()) << c.name;
    ASSERT_EQ(out.type(), image.type()) << c.name;
    EXPECT_EQ(out.at<cv::Vec3b>(15, 15), c.inside) << c.name;
    EXPECT_EQ(out.at<cv::Vec3b>(30, 40), c.outside) << c.name;
    // The input stays unchanged and the output has its own pixel buffer.
    EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0.0) << c.name;
    EXPECT_NE(out.data, image.data) << c.name;
  }
  // Nothing to draw: the image itself comes back.
  EXPECT_EQ(cell.processor()._draw_sahi_masks(image, {}, 0.5).data, image.data);
}

}  // namespace
}  // namespace kx71
