// Slices on a pool of networks: the merged predictions are exactly those of
// the one-by-one path, whichever window finishes first.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/detector.h"
#include "detector/engine_support.h"
#include "detector/fake_detector.h"
#include "detector/sliced_prediction.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;
const fs::path kModels = KX71_BENCH_MODELS_DIR;

SlicedPrediction run_sliced(const cv::Mat& image, Detector& detector) {
  return get_sliced_prediction(image, detector, 0.25f, 1024, 1024, 0.2, 0.2, "NMS", "IOU", 0.7);
}

// Equal field by field, outlines point by point.
void expect_same(const SlicedPrediction& a, const SlicedPrediction& b, const std::string& what) {
  EXPECT_EQ(a.num_slices, b.num_slices) << what;
  EXPECT_EQ(a.num_forwards, b.num_forwards) << what;
  ASSERT_EQ(a.object_prediction_list.size(), b.object_prediction_list.size()) << what;
  for (std::size_t i = 0; i < a.object_prediction_list.size(); ++i) {
    const Prediction& p = a.object_prediction_list[i];
    const Prediction& q = b.object_prediction_list[i];
    EXPECT_TRUE(p.x1 == q.x1 && p.y1 == q.y1 && p.x2 == q.x2 && p.y2 == q.y2 && p.score == q.score &&
                p.category_id == q.category_id)
        << what << " #" << i;
    ASSERT_EQ(p.mask.has_value(), q.mask.has_value()) << what << " #" << i;
    if (p.mask) {
      EXPECT_EQ(std::get<std::vector<FlatPolygon>>(*p.mask->segmentation),
                std::get<std::vector<FlatPolygon>>(*q.mask->segmentation))
          << what << " #" << i;
    }
  }
}

// A real segmentation model that finds many instances (random weights) on
// a 6-window photograph, sequential (pool of 1) against a pool of 4.
void compare_pool_with_sequential(Engine engine) {
  const fs::path model = kModels / "yolo11n-seg-opset17.onnx";
  if (!fs::exists(model)) GTEST_SKIP() << "no bench models at " << kModels;
  testing::EngineScope scope(engine);
  cv::Mat image = cv::imread((kModels / "ref" / "yolov8n_ref_image.png").string());
  ASSERT_FALSE(image.empty());
  cv::resize(image, image, {1900, 1700});

  set_detector_pool_size(1);
  const auto sequential_model = load_detector(model);
  set_detector_pool_size(4);
  const auto pooled_model = load_detector(model);
  set_detector_pool_size(0);
  ASSERT_EQ(sequential_model->pool_size(), 1);
  ASSERT_EQ(pooled_model->pool_size(), 4);

  const SlicedPrediction sequential = run_sliced(image, *sequential_model);
  ASSERT_EQ(sequential.num_forwards, 7);  // 3 x 2 windows and the whole image
  ASSERT_GT(sequential.object_prediction_list.size(), 20u) << "the test needs many predictions";
  for (int repeat = 0; repeat < 2; ++repeat) {
    expect_same(sequential, run_sliced(image, *pooled_model),
                engine_name(engine) + " run " + std::to_string(repeat));
  }
  EXPECT_EQ(pooled_model->stats().forwards, 14);
}

TEST(SlicePool, SameResultsAsSequentialOnOpenCv) {
  KX71_SKIP_WITHOUT_OPENCV_DNN();
  compare_pool_with_sequential(Engine::kOpenCv);
}

TEST(SlicePool, SameResultsAsSequentialOnOnnxRuntime) {
  if (const auto why = testing::onnxruntime_missing()) GTEST_SKIP() << *why;
  compare_pool_with_sequential(Engine::kOnnxRuntime);
}

// Hands the windows' results back last window first, as a pool may.
class ReversingDetector : public testing::FakeDetector {
 public:
  using FakeDetector::FakeDetector;
  void predict_all(const std::vector<cv::Mat>& images, float conf, float iou, int max_det,
                   const Consumer& done) override {
    std::vector<std::vector<Instance>> results;
    for (const cv::Mat& image : images) results.push_back(predict(image, conf, iou, max_det));
    for (std::size_t i = images.size(); i-- > 0;) done(i, std::move(results[i]));
  }
};

// One instance per window, all the same box in whole-image pixels and the
// same score, so only the order of arrival could decide which one NMS keeps.
TEST(SlicePool, MergeDoesNotDependOnFinishingOrder) {
  cv::Mat image(2100, 2900, CV_8UC3, cv::Scalar(200, 200, 200));
  auto body = [&](const cv::Mat& view) {
    cv::Size whole;
    cv::Point at;
    view.locateROI(whole, at);
    Instance inst;
    // The window's own corner marks which window found it.
    inst.box = {float(1000 - at.x), float(1000 - at.y), float(1100 - at.x), float(1100 - at.y), 0.5f,
                0};
    inst.mask_roi = cv::Rect(0, 0, 10 + at.x / 100, 10);
    inst.mask = cv::Mat(inst.mask_roi.size(), CV_8UC1, cv::Scalar(255));
    return std::vector<Instance>{inst};
  };
  testing::FakeDetector in_order(body);
  ReversingDetector reversed(body);
  const SlicedPrediction a = run_sliced(image, in_order);
  const SlicedPrediction b = run_sliced(image, reversed);
  ASSERT_EQ(a.object_prediction_list.size(), 1u);
  expect_same(a, b, "reversed arrival");
}

}  // namespace
}  // namespace kx71
