// Slice grid, per-slice prediction, shifting, clamping and NMS merging,
// driven by a fake detector that "finds" the dark blobs of whatever image it
// is given, exactly and with its own coordinates, like a perfect model.
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "detector/detector.h"
#include "detector/fake_detector.h"
#include "detector/sliced_prediction.h"

namespace kx71 {
namespace {

using testing::FakeDetector;

// Every 8-connected dark component (gray < 64) as one instance, box and mask
// exact, score 0.9.
std::vector<Instance> dark_blobs(const cv::Mat& bgr) {
  // Threshold 63 with THRESH_BINARY_INV sets pixels of gray 63 or less to 255 and the rest to 0,
  // so "dark" means gray < 64.
  cv::Mat gray, dark, labels, stats, centroids;
  cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
  cv::threshold(gray, dark, 63, 255, cv::THRESH_BINARY_INV);
  // Label 0 is the background, so components are read from 1.
  const int n = cv::connectedComponentsWithStats(dark, labels, stats, centroids, 8);
  std::vector<Instance> found;
  for (int i = 1; i < n; ++i) {
    // The box's x2 and y2 are exclusive ends: a rect at 850,100 of 50x40 gives 850,100,900,140, as
    // checked below.
    const cv::Rect r(stats.at<int>(i, cv::CC_STAT_LEFT), stats.at<int>(i, cv::CC_STAT_TOP),
                     stats.at<int>(i, cv::CC_STAT_WIDTH), stats.at<int>(i, cv::CC_STAT_HEIGHT));
    Instance inst;
    inst.box = {float(r.x), float(r.y), float(r.x + r.width), float(r.y + r.height), 0.9f, 0};
    inst.mask_roi = r;
    // The mask keeps only pixels of label i inside r, so another blob that reaches into the same
    // rectangle is left out.
    cv::compare(labels(r), i, inst.mask, cv::CMP_EQ);
    found.push_back(inst);
  }
  return found;
}

// Gray 200 is above the dark threshold, so the background never becomes a blob.
cv::Mat plate(cv::Size size) { return cv::Mat(size, CV_8UC3, cv::Scalar(200, 200, 200)); }

cv::Mat union_of_outlines(const std::vector<Prediction>& predictions, cv::Size size) {
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  for (const Prediction& p : predictions) {
    if (!p.mask || !p.mask->segmentation) continue;
    for (const FlatPolygon& flat : std::get<std::vector<FlatPolygon>>(*p.mask->segmentation)) {
      std::vector<cv::Point> pts;
      // Pairs are read as x,y and truncated to int; a trailing odd value is skipped by the i + 1 <
      // size bound.
      for (std::size_t i = 0; i + 1 < flat.size(); i += 2) pts.emplace_back(int(flat[i]), int(flat[i + 1]));
      cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{pts}, cv::Scalar(255));
    }
  }
  return mask;
}

SlicedPrediction run_sliced(const cv::Mat& image, Detector& detector) {
  // Confidence 0.25, 1024x1024 windows with 0.2 overlap, and NMS on IoU at 0.7, as also called in
  // the tests below.
  return get_sliced_prediction(image, detector, 0.25f, 1024, 1024, 0.2, 0.2, "NMS", "IOU", 0.7);
}

TEST(SliceGrid, CoversImagesOfTheCellsSizes) {
  struct Case {
    const char* name;
    cv::Size image;
    std::vector<int> xs, ys;
    cv::Size window;
  };
  // Windows advance by 820, and the last one is moved back to end at the edge: 4000 - 1024 = 2976,
  // 3000 - 1024 = 1976. A side at or below 1024 gets one window of the image's own size, e.g. 1000
  // high.
  const Case kCases[] = {
      {"4000x3000", {4000, 3000}, {0, 820, 1640, 2460, 2976}, {0, 820, 1640, 1976}, {1024, 1024}},
      {"5472x3648", {5472, 3648}, {0, 820, 1640, 2460, 3280, 4100, 4448},
       {0, 820, 1640, 2460, 2624}, {1024, 1024}},
      {"1025x1000 one column past a slice", {1025, 1000}, {0, 1}, {0}, {1024, 1000}},
      {"exactly one slice", {1024, 1024}, {0}, {0}, {1024, 1024}},
      {"smaller than a slice", {800, 600}, {0}, {0}, {800, 600}},
      {"one slice plus one step", {1844, 1024}, {0, 820}, {0}, {1024, 1024}},
  };
  for (const Case& c : kCases) {
    const auto grid = slice_grid(c.image, 1024, 1024, 0.2, 0.2);
    // Windows come row by row: y in the outer loop and x in the inner one.
    ASSERT_EQ(grid.size(), c.xs.size() * c.ys.size()) << c.name;
    std::size_t k = 0;
    for (int y : c.ys) {
      for (int x : c.xs) {
        EXPECT_EQ(grid[k], cv::Rect(cv::Point(x, y), c.window)) << c.name << " window " << k;
        ++k;
      }
    }
    // Every pixel of the image must lie in at least one window.
    cv::Mat covered = cv::Mat::zeros(c.image, CV_8UC1);
    for (const cv::Rect& r : grid) covered(r).setTo(1);
    EXPECT_EQ(cv::countNonZero(covered), c.image.area()) << c.name;
  }
  EXPECT_EQ(slice_grid({5472, 3648}, 1024, 1024, 0.2, 0.2).size(), 35u);
}

TEST(SliceGrid, RefusesBadArguments) {
  // A zero slice width, an overlap ratio of 1.0 (no forward step left: 1024 * (1 - 1) = 0), a
  // negative ratio and a zero-width image are each refused.
  EXPECT_THROW(slice_grid({100, 100}, 0, 1024, 0.2, 0.2), std::invalid_argument);
  EXPECT_THROW(slice_grid({100, 100}, 1024, 1024, 1.0, 0.2), std::invalid_argument);
  EXPECT_THROW(slice_grid({100, 100}, 1024, 1024, 0.2, -0.1), std::invalid_argument);
  EXPECT_THROW(slice_grid({0, 100}, 1024, 1024, 0.2, 0.2), std::invalid_argument);
}

TEST(SlicedPrediction, BlobAcrossSliceBordersEndsWholeInImageCoordinates) {
  // For 3000x2000 the columns start at 0, 820, 1640 and 1976 and the rows at 0, 820 and 976,
  // giving 4 x 3 = 12 windows.
  cv::Mat image = plate({3000, 2000});
  // Straddles the slice border x = 1024 and y = 820 and the overlap bands.
  cv::circle(image, {1030, 830}, 70, cv::Scalar(20, 20, 20), cv::FILLED);
  // Inside both overlapping slices x 0..1024 and 820..1844: found three times
  // (twice sliced, once whole) with the same box, kept once.
  cv::rectangle(image, cv::Rect(850, 100, 50, 40), cv::Scalar(20, 20, 20), cv::FILLED);
  // Far corner: in the last, moved-back column and row only.
  cv::rectangle(image, cv::Rect(2900, 1900, 60, 60), cv::Scalar(20, 20, 20), cv::FILLED);
  cv::Mat truth;
  cv::inRange(image, cv::Scalar(0, 0, 0), cv::Scalar(63, 63, 63), truth);

  FakeDetector detector(dark_blobs);
  const SlicedPrediction result = run_sliced(image, detector);

  EXPECT_EQ(result.num_slices, 12);
  // 12 windows plus one pass over the whole image.
  EXPECT_EQ(result.num_forwards, 13);
  ASSERT_EQ(detector.seen.size(), 13u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(detector.seen[i], cv::Size(1024, 1024)) << i;
  // The whole-image pass is the last forward.
  EXPECT_EQ(detector.seen.back(), image.size());

  // The union of all outlines is the drawn darkness, pixel for pixel.
  const cv::Mat merged = union_of_outlines(result.object_prediction_list, image.size());
  // A zero maximum difference means no pixel is missing or extra once the outlines are shifted
  // back and merged.
  EXPECT_EQ(cv::norm(merged, truth, cv::NORM_INF), 0.0);

  // The square and the corner must each survive exactly once, so duplicates from overlapping
  // windows and the whole pass are merged.
  int square = 0, corner = 0;
  for (const Prediction& p : result.object_prediction_list) {
    EXPECT_GE(p.x1, 0.f);
    EXPECT_LE(p.x2, 3000.f);
    if (p.x1 == 850 && p.y1 == 100 && p.x2 == 900 && p.y2 == 140) ++square;
    if (p.x1 == 2900 && p.y1 == 1900 && p.x2 == 2960 && p.y2 == 1960) ++corner;
  }
  EXPECT_EQ(square, 1);
  EXPECT_EQ(corner, 1);
}

TEST(SlicedPrediction, SingleSliceSkipsTheWholeImagePass) {
  cv::Mat image = plate({900, 700});
  cv::circle(image, {450, 350}, 30, cv::Scalar(0, 0, 0), cv::FILLED);
  FakeDetector detector(dark_blobs);
  const SlicedPrediction result = run_sliced(image, detector);
  EXPECT_EQ(result.num_slices, 1);
  EXPECT_EQ(detector.seen, std::vector<cv::Size>{image.size()});
  EXPECT_EQ(result.object_prediction_list.size(), 1u);
}

TEST(SlicedPrediction, ClampsBoxesAndDropsUnusableInstances) {
  // Five instances, one per way of being kept or dropped; the same set is returned for every
  // window.
  FakeDetector detector([](const cv::Mat& bgr) {
    std::vector<Instance> out;
    Instance past_edges;  // box overhangs the image; mask is a 10x10 square
    // x2 is the image width plus 50, past the right edge.
    past_edges.box = {-30.f, -20.f, float(bgr.cols) + 50.f, 10.f, 0.8f, 1};
    past_edges.mask_roi = cv::Rect(0, 0, 10, 10);
    past_edges.mask = cv::Mat(10, 10, CV_8UC1, cv::Scalar(255));
    out.push_back(past_edges);
    Instance blank = past_edges;  // mask without any pixel: no outline
    blank.mask = cv::Mat(10, 10, CV_8UC1, cv::Scalar(0));  // new buffer, not shared
    blank.box.class_id = 2;
    out.push_back(blank);
    Instance weak = past_edges;  // below the confidence
    weak.box.score = 0.2f;
    weak.box.class_id = 3;
    out.push_back(weak);
    Instance boxed;  // detect-only result: no mask at all
    boxed.box = {5.f, 5.f, 40.f, 40.f, 0.6f, 4};
    out.push_back(boxed);
    Instance outside;  // box entirely left of the image: empty after clamping
    outside.box = {-50.f, 0.f, -10.f, 10.f, 0.9f, 5};
    out.push_back(outside);
    return out;
  });
  const SlicedPrediction result = run_sliced(plate({500, 400}), detector);
  // Only past_edges (score 0.8) and boxed (0.6) remain, in that order of score; blank, weak and
  // outside are dropped.
  ASSERT_EQ(result.object_prediction_list.size(), 2u);
  const Prediction& first = result.object_prediction_list[0];
  EXPECT_EQ(first.category_id, 1);
  EXPECT_EQ(first.x1, 0.f);
  EXPECT_EQ(first.y1, 0.f);
  EXPECT_EQ(first.x2, 500.f);
  EXPECT_EQ(first.y2, 10.f);
  ASSERT_TRUE(first.mask && first.mask->segmentation);
  const auto& polygons = std::get<std::vector<FlatPolygon>>(*first.mask->segmentation);
  ASSERT_EQ(polygons.size(), 1u);
  // The 10x10 mask at the origin outlines through pixel centres 0..9.
  EXPECT_EQ(polygons[0], (FlatPolygon{0, 0, 0, 9, 9, 9, 9, 0}));
  EXPECT_EQ(result.object_prediction_list[1].category_id, 4);
  EXPECT_FALSE(result.object_prediction_list[1].mask);
}

TEST(SlicedPrediction, RingMaskKeepsItsHoleAsSecondPolygon) {
  FakeDetector detector([](const cv::Mat&) {
    Instance ring;
    ring.box = {100.f, 50.f, 160.f, 110.f, 0.9f, 0};
    // mask_roi places the 60x60 mask at 100,50; the 20x20 hole spans local 20..39.
    ring.mask_roi = cv::Rect(100, 50, 60, 60);
    ring.mask = cv::Mat(60, 60, CV_8UC1, cv::Scalar(255));
    ring.mask(cv::Rect(20, 20, 20, 20)).setTo(0);
    return std::vector<Instance>{ring};
  });
  const SlicedPrediction result = run_sliced(plate({400, 300}), detector);
  ASSERT_EQ(result.object_prediction_list.size(), 1u);
  const auto& polygons =
      std::get<std::vector<FlatPolygon>>(*result.object_prediction_list[0].mask->segmentation);
  // One outer outline and one for the hole.
  ASSERT_EQ(polygons.size(), 2u);
  for (const FlatPolygon& flat : polygons) {
    ASSERT_EQ(flat.size() % 2, 0u);
    ASSERT_GE(flat.size(), 6u);
    for (std::size_t i = 0; i < flat.size(); i += 2) {
      // Every vertex must stay inside the mask's own pixels, x 100..159 and y 50..109.
      EXPECT_TRUE(flat[i] >= 100 && flat[i] <= 159 && flat[i + 1] >= 50 && flat[i + 1] <= 109)
          << flat[i] << "," << flat[i + 1];
    }
  }
}

TEST(SlicedPrediction, RefusesUnknownPostprocessBeforeRunning) {
  FakeDetector detector(dark_blobs);
  EXPECT_THROW(get_sliced_prediction(plate({100, 100}), detector, 0.25f, 1024, 1024, 0.2, 0.2,
                                     "GREEDYNMM", "IOU", 0.7),
               std::invalid_argument);
  EXPECT_THROW(get_sliced_prediction(plate({100, 100}), detector, 0.25f, 1024, 1024, 0.2, 0.2,
                                     "NMS", "DICE", 0.7),
               std::invalid_argument);
  // The unknown names were refused before any forward ran.
  EXPECT_TRUE(detector.seen.empty());
  // An empty image is also refused.
  EXPECT_THROW(run_sliced(cv::Mat(), detector), std::invalid_argument);
}

Prediction box(float x1, float y1, float x2, float y2, float score, int cls = 0) {
  Prediction p;
  p.x1 = x1, p.y1 = y1, p.x2 = x2, p.y2 = y2, p.score = score, p.category_id = cls;
  return p;
}

TEST(PostprocessPredictions, NmsPerClassInDescendingScore) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Prediction> input;
    const char* metric;
    std::vector<float> kept_scores;  // scores are unique per case
  };
  // The expected IoUs: 10x10 against 10x7 is 70/100 = 0.7, suppressed at exactly the threshold;
  // 69/100 is kept. Boxes at x 0 and 2 overlap 80/120 = 0.67, so the third survives once the
  // second is gone. A 10x10 box inside a 100x100 one has IoS 100/100 = 1 but IoU 100/10000 = 0.01.
  const Case kCases[] = {
      {"IoU exactly 0.7 is suppressed",
       {box(0, 0, 10, 10, 0.9f), box(0, 0, 10, 7, 0.8f)}, "IOU", {0.9f}},
      {"IoU 0.69 is kept",
       {box(0, 0, 10, 10, 0.9f), box(0, 0, 10, 6.9f, 0.8f)}, "IOU", {0.9f, 0.8f}},
      {"other class is never suppressed",
       {box(0, 0, 10, 10, 0.9f, 0), box(0, 0, 10, 10, 0.8f, 1)}, "IOU", {0.9f, 0.8f}},
      {"lower score first in input, kept order is by score",
       {box(0, 0, 10, 10, 0.3f), box(50, 50, 60, 60, 0.6f), box(0, 0, 10, 10, 0.5f)}, "IOU",
       {0.6f, 0.5f}},
      {"suppressed boxes suppress nothing",
       {box(0, 0, 10, 10, 0.9f), box(1, 0, 11, 10, 0.8f), box(2, 0, 12, 10, 0.7f)}, "IOU",
       {0.9f, 0.7f}},
      {"touching boxes do not overlap",
       {box(0, 0, 10, 10, 0.9f), box(10, 0, 20, 10, 0.8f)}, "IOU", {0.9f, 0.8f}},
      {"small box inside a big one: IoS 1, IoU small",
       {box(0, 0, 100, 100, 0.9f), box(10, 10, 20, 20, 0.8f)}, "IOS", {0.9f}},
      {"same pair under IoU", {box(0, 0, 100, 100, 0.9f), box(10, 10, 20, 20, 0.8f)}, "IOU",
       {0.9f, 0.8f}},
      {"empty", {}, "IOU", {}},
      {"NaN score last", {box(0, 0, 10, 10, kNaN), box(50, 0, 60, 10, 0.4f)}, "IOU", {0.4f, kNaN}},
  };
  for (const Case& c : kCases) {
    const auto kept = postprocess_predictions(c.input, "NMS", c.metric, 0.7);
    ASSERT_EQ(kept.size(), c.kept_scores.size()) << c.name;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      // NaN marks "the NaN-scored one" in the table.
      EXPECT_TRUE(kept[i].score == c.kept_scores[i] ||
                  (std::isnan(kept[i].score) && std::isnan(c.kept_scores[i])))
          << c.name << " #" << i;
    }
  }
  // Only "NMS" is accepted as the postprocess name here.
  EXPECT_THROW(postprocess_predictions({}, "NMM", "IOU", 0.7), std::invalid_argument);
}

}  // namespace
}  // namespace kx71
