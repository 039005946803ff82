// Letterbox, decode, NMS and instance masks on hand-made tensors.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "detector/detector_post.h"

#if KX71_WITH_OPENCV_DNN
#include <opencv2/dnn.hpp>
#endif

namespace kx71::detail {
namespace {

// A [rows x anchors] head with one column per given anchor.
cv::Mat head_of(int rows, const std::vector<std::vector<float>>& anchors) {
  cv::Mat head = cv::Mat::zeros(rows, static_cast<int>(anchors.size()), CV_32F);
  for (int a = 0; a < head.cols; ++a)
    for (int r = 0; r < rows && r < static_cast<int>(anchors[static_cast<std::size_t>(a)].size()); ++r)
      head.at<float>(r, a) = anchors[static_cast<std::size_t>(a)][static_cast<std::size_t>(r)];
  return head;
}

Candidate box(float x1, float y1, float x2, float y2, float score, int cls, int anchor = 0) {
  Candidate c;
  c.x1 = x1, c.y1 = y1, c.x2 = x2, c.y2 = y2, c.score = score, c.class_id = cls, c.anchor = anchor;
  return c;
}

TEST(DetectorDecode, TakesEachAnchorsBestClassAndKeepsScoresAtOrAboveConf) {
  // rows: cx, cy, w, h, class 0, class 1
  const cv::Mat head = head_of(6, {
                                      {10, 20, 4, 6, 0.30f, 0.90f},  // class 1 wins
                                      {50, 50, 10, 10, 0.25f, 0.10f},  // exactly at conf
                                      {70, 70, 10, 10, 0.24f, 0.20f},  // below conf
                                  });
  const auto c = decode_candidates(head, 2, 0.25f);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_FLOAT_EQ(c[0].x1, 8);
  EXPECT_FLOAT_EQ(c[0].y1, 17);
  EXPECT_FLOAT_EQ(c[0].x2, 12);
  EXPECT_FLOAT_EQ(c[0].y2, 23);
  EXPECT_FLOAT_EQ(c[0].score, 0.90f);
  EXPECT_EQ(c[0].class_id, 1);
  EXPECT_EQ(c[0].anchor, 0);
  EXPECT_EQ(c[1].class_id, 0);
  EXPECT_EQ(c[1].anchor, 1);
  EXPECT_THROW(decode_candidates(head, 3, 0.25f), std::invalid_argument);
}

TEST(DetectorNms, SuppressesSameClassOverlapAtThresholdAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::vector<Candidate> in;
    float iou;
    int max_det;
    std::vector<int> kept_anchors;  // in output order
  };
  // Two 10x10 boxes shifted by s along x have IoU (10-s)/(10+s):
  // s = 10/1.7*0.3 -> IoU = 0.7 exactly is awkward in floats, so use
  // 10x10 vs a 10x7 box inside it: IoU = 0.7 exactly.
  const Case kCases[] = {
      {"iou_at_threshold_suppressed",
       {box(0, 0, 10, 10, 0.9f, 0, 0), box(0, 0, 10, 7, 0.8f, 0, 1)}, 0.7f, 300, {0}},
      {"iou_below_threshold_kept",
       {box(0, 0, 10, 10, 0.9f, 0, 0), box(0, 0, 10, 6.9f, 0.8f, 0, 1)}, 0.7f, 300, {0, 1}},
      {"other_class_not_suppressed",
       {box(0, 0, 10, 10, 0.9f, 0, 0), box(0, 0, 10, 10, 0.8f, 1, 1)}, 0.7f, 300, {0, 1}},
      {"lower_score_suppressed_even_if_first",
       {box(0, 0, 10, 10, 0.5f, 0, 0), box(1, 0, 11, 10, 0.9f, 0, 1)}, 0.7f, 300, {1}},
      {"descending_score_and_max_det",
       {box(0, 0, 1, 1, 0.3f, 0, 0), box(5, 5, 6, 6, 0.9f, 0, 1), box(9, 9, 10, 10, 0.6f, 0, 2)},
       0.7f, 2, {1, 2}},
      {"suppressed_box_does_not_suppress_others",
       // 1 is removed by 0; 2 overlaps 1 but not 0, so it stays
       {box(0, 0, 10, 10, 0.9f, 0, 0), box(2, 0, 12, 10, 0.8f, 0, 1), box(4, 0, 14, 10, 0.7f, 0, 2)},
       0.5f, 300, {0, 2}},
      {"empty_input", {}, 0.7f, 300, {}},
      {"max_det_zero", {box(0, 0, 1, 1, 0.3f, 0, 0)}, 0.7f, 0, {}},
  };
  for (const Case& c : kCases) {
    const auto kept = class_aware_nms(c.in, c.iou, c.max_det);
    std::vector<int> anchors;
    for (const auto& k : kept) anchors.push_back(k.anchor);
    EXPECT_EQ(anchors, c.kept_anchors) << c.name;
  }
}

TEST(DetectorBlob, PlanesAreRgbScaledToUnitRange) {
  // 2 x 1 BGR pixels: (0, 128, 255) and (10, 20, 30).
  cv::Mat bgr(1, 2, CV_8UC3);
  bgr.at<cv::Vec3b>(0, 0) = {0, 128, 255};
  bgr.at<cv::Vec3b>(0, 1) = {10, 20, 30};
  cv::Mat blob;
  blob_from_image(bgr, blob);
  ASSERT_EQ(blob.dims, 4);
  ASSERT_EQ(blob.size[0], 1);
  ASSERT_EQ(blob.size[1], 3);
  ASSERT_EQ(blob.size[2], 1);
  ASSERT_EQ(blob.size[3], 2);
  const float* v = blob.ptr<float>();
  const float want[] = {255 / 255.f, 30 / 255.f, 128 / 255.f, 20 / 255.f, 0.f, 10 / 255.f};
  for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(v[i], want[i]) << "value " << i;
}

TEST(DetectorBlob, SameValuesAsOpenCvDnn) {
#if KX71_WITH_OPENCV_DNN
  // Every byte value in every channel, on an odd-sized image.
  cv::Mat bgr(37, 23, CV_8UC3);
  cv::randu(bgr, 0, 256);
  for (int i = 0; i < 256; ++i) {
    // Every channel value lies in 0..255.
    bgr.at<cv::Vec3b>(i / 23, i % 23) =
        cv::Vec3b(static_cast<uchar>(i), static_cast<uchar>(255 - i), static_cast<uchar>((i * 7) % 256));
  }
  cv::Mat ours;
  blob_from_image(bgr, ours);
  const cv::Mat theirs = cv::dnn::blobFromImage(bgr, 1.0 / 255.0, bgr.size(), cv::Scalar(),
                                                /*swapRB=*/true, /*crop=*/false, CV_32F);
  ASSERT_EQ(ours.total(), theirs.total());
  EXPECT_EQ(cv::norm(ours.reshape(1, 1), theirs.reshape(1, 1), cv::NORM_INF), 0.0);
#else
  GTEST_SKIP() << "OpenCV DNN is Linux-only: not part of this build";
#endif
}

TEST(DetectorLetterbox, ScalesPadsEvenlyAndMapsBoxesBack) {
  struct Case {
    const char* name;
    cv::Size image, input;
    double scale;
    int pad_x, pad_y;
  };
  const Case kCases[] = {
      {"wide", {200, 100}, {64, 64}, 0.32, 0, 16},
      {"tall", {100, 200}, {64, 64}, 0.32, 16, 0},
      {"odd_padding", {64, 33}, {64, 64}, 1.0, 0, 15},  // 31 rows of padding: 15 above, 16 below
      {"upscale", {32, 32}, {64, 64}, 2.0, 0, 0},
      {"non_square_input", {100, 100}, {96, 64}, 0.64, 16, 0},
  };
  for (const Case& c : kCases) {
    cv::Mat img(c.image, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat out;
    const Letterbox lb = letterbox(img, c.input, out);
    EXPECT_NEAR(lb.scale, c.scale, 1e-9) << c.name;
    EXPECT_EQ(lb.pad_x, c.pad_x) << c.name;
    EXPECT_EQ(lb.pad_y, c.pad_y) << c.name;
    ASSERT_EQ(out.size(), c.input) << c.name;
    // Content keeps its colour, every padding pixel is grey 114.
    const cv::Rect content(lb.pad_x, lb.pad_y, static_cast<int>(std::lround(c.image.width * c.scale)),
                           static_cast<int>(std::lround(c.image.height * c.scale)));
    cv::Mat expected(c.input, CV_8UC3, cv::Scalar(114, 114, 114));
    expected(content).setTo(cv::Scalar(10, 20, 30));
    EXPECT_EQ(cv::norm(out, expected, cv::NORM_INF), 0) << c.name;
    // The content rectangle maps back onto the whole image.
    const DetectionBox b = to_image_box(
        box(static_cast<float>(content.x), static_cast<float>(content.y),
            static_cast<float>(content.br().x), static_cast<float>(content.br().y), 0.5f, 0),
        lb);
    EXPECT_NEAR(b.x1, 0, 1e-3) << c.name;
    EXPECT_NEAR(b.y1, 0, 1e-3) << c.name;
    EXPECT_NEAR(b.x2, c.image.width, 1e-3) << c.name;
    EXPECT_NEAR(b.y2, c.image.height, 1e-3) << c.name;
  }
  // Boxes reaching into the padding are clipped to the image.
  cv::Mat out;
  const Letterbox lb = letterbox(cv::Mat(100, 200, CV_8UC3, cv::Scalar::all(0)), {64, 64}, out);
  const DetectionBox b = to_image_box(box(-5, 0, 70, 64, 0.5f, 0), lb);
  EXPECT_EQ(b.x1, 0);
  EXPECT_EQ(b.y1, 0);
  EXPECT_EQ(b.x2, 200);
  EXPECT_EQ(b.y2, 100);
}

// Checks a 0/255 mask of `roi` against the expected rectangle (image pixels):
// pixels three or more pixels inside must be set (bilinear upsampling rounds
// the corners a little), two or more outside clear.
void expect_mask_is_rect(const cv::Mat& mask, cv::Rect roi, cv::Rect expected, const char* name) {
  ASSERT_EQ(mask.size(), roi.size()) << name;
  ASSERT_EQ(mask.type(), CV_8UC1) << name;
  int wrong = 0;
  for (int y = 0; y < mask.rows; ++y)
    for (int x = 0; x < mask.cols; ++x) {
      const cv::Point p(x + roi.x, y + roi.y);
      const bool deep_in = (expected - cv::Point(-3, -3) - cv::Size(6, 6)).contains(p);
      const bool near = (expected + cv::Point(-2, -2) + cv::Size(4, 4)).contains(p);
      const uchar v = mask.at<uchar>(y, x);
      if (v != 0 && v != 255) ++wrong;
      if (deep_in && v != 255) ++wrong;
      if (!near && v != 0) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << name;
}

TEST(DetectorMasks, PrototypesMakeTheExpectedMaskCroppedToTheBoxWithoutPadding) {
  // 200x100 image in a 64x64 input: scale 0.32, 16 rows of padding on top.
  // Prototypes 16x16 (stride 4); channel 0 is high on cells x 2..5, y 6..9,
  // which is input x 8..24, y 24..40, i.e. image x 25..75, y 25..75.
  cv::Mat img(100, 200, CV_8UC3, cv::Scalar::all(0)), lbimg;
  const Letterbox lb = letterbox(img, {64, 64}, lbimg);
  const int psz[] = {1, 32, 16, 16};
  cv::Mat protos(4, psz, CV_32F, cv::Scalar(0));
  cv::Mat ch0(16, 16, CV_32F, protos.ptr<float>(0, 0));
  ch0.setTo(-10);
  ch0(cv::Rect(2, 6, 4, 4)).setTo(10);
  cv::Mat ch1(16, 16, CV_32F, protos.ptr<float>(0, 1));
  ch1.setTo(5);  // weighted by 0 below: must not matter

  struct Case {
    const char* name;
    Candidate box;    // input pixels
    cv::Rect roi;     // expected mask_roi (image pixels)
    cv::Rect inside;  // expected set pixels (image pixels)
  };
  const Case kCases[] = {
      {"whole_image_box", box(0, 16, 64, 48, 0.9f, 0, 0), {0, 0, 200, 100}, {25, 25, 50, 50}},
      // Box ends at input x 16 (cell 4): the crop cuts the blob at image x 50.
      {"box_crops_the_blob", box(0, 16, 16, 48, 0.9f, 0, 0), {0, 0, 50, 100}, {25, 25, 25, 50}},
      {"box_beside_the_blob", box(40, 16, 64, 48, 0.9f, 0, 0), {125, 0, 75, 100}, {0, 0, 0, 0}},
  };
  for (const Case& c : kCases) {
    // Head: 4 box rows, 1 class, 32 coefficients; coefficient 0 is 1.
    cv::Mat head = cv::Mat::zeros(4 + 1 + 32, 3, CV_32F);
    head.at<float>(5, c.box.anchor) = 1.0f;
    const auto inst = to_instances({c.box}, lb, head, 1, &protos, {64, 64});
    ASSERT_EQ(inst.size(), 1u) << c.name;
    EXPECT_EQ(inst[0].mask_roi, c.roi) << c.name;
    expect_mask_is_rect(inst[0].mask, inst[0].mask_roi, c.inside, c.name);
  }
}

// Box values a broken or hostile network may give: none may reach a float ->
// int conversion. Non-finite boxes are no detections; huge finite ones are
// clipped to the image, and their masks cut from the clipped box.
TEST(DetectorDecode, NonFiniteAndHugeBoxValuesNeverReachIntegerConversions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float big = 3e38f;
  // rows: cx, cy, w, h, class 0 -- only anchors 0 and 6 give usable boxes
  const cv::Mat head = head_of(5, {{10, 10, 4, 4, 0.9f},
                                   {nan, 10, 4, 4, 0.9f},
                                   {10, 10, inf, 4, 0.9f},
                                   {10, -inf, 4, 4, 0.9f},
                                   {big, 10, big, 4, 0.9f},  // x2 overflows to inf
                                   {10, 10, 4, nan, 0.9f},
                                   {32, 32, 1e30f, 1e30f, 0.9f}});
  const auto c = decode_candidates(head, 1, 0.25f);
  std::vector<int> anchors;
  for (const auto& k : c) anchors.push_back(k.anchor);
  EXPECT_EQ(anchors, (std::vector<int>{0, 6}));

  // A NaN coordinate reaching the box conversion becomes the image edge.
  cv::Mat lbimg;
  const Letterbox lb = letterbox(cv::Mat(100, 200, CV_8UC3, cv::Scalar::all(0)), {64, 64}, lbimg);
  const DetectionBox b = to_image_box(box(nan, nan, nan, nan, 0.5f, 0), lb);
  for (float v : {b.x1, b.y1, b.x2, b.y2}) EXPECT_EQ(v, 0.0f);

  // The huge box covers the whole image; its mask is the whole prototype
  // blob (all cells high), not an empty crop from overflowed cell indices.
  const int psz[] = {1, 32, 16, 16};
  cv::Mat protos(4, psz, CV_32F, cv::Scalar(0));
  cv::Mat(16, 16, CV_32F, protos.ptr<float>(0, 0)).setTo(10);
  cv::Mat seg_head = cv::Mat::zeros(4 + 1 + 32, 1, CV_32F);
  seg_head.at<float>(5, 0) = 1.0f;
  const auto inst = to_instances({box(-1e30f, -1e30f, 1e30f, 1e30f, 0.9f, 0)}, lb, seg_head, 1, &protos, {64, 64});
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_EQ(inst[0].mask_roi, cv::Rect(0, 0, 200, 100));
  ASSERT_EQ(inst[0].mask.size(), cv::Size(200, 100));
  EXPECT_EQ(cv::countNonZero(inst[0].mask), 200 * 100);
}

TEST(DetectorMasks, DetectResultsCarryNoMask) {
  cv::Mat lbimg;
  const Letterbox lb = letterbox(cv::Mat(64, 64, CV_8UC3, cv::Scalar::all(0)), {64, 64}, lbimg);
  const auto inst = to_instances({box(1, 2, 3, 4, 0.5f, 0)}, lb, cv::Mat::zeros(5, 1, CV_32F), 1,
                                 nullptr, {64, 64});
  ASSERT_EQ(inst.size(), 1u);
  EXPECT_TRUE(inst[0].mask.empty());
  EXPECT_EQ(inst[0].box.x1, 1);
  EXPECT_EQ(inst[0].box.y2, 4);
}

}  // namespace
}  // namespace kx71::detail
