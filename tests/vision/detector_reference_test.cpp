// The bench models (stock-like YOLOv8n / YOLO11n exports, detect and
// segment, opsets 12 and 17, simplified or not) must load through the graph
// rewrite and reproduce the PyTorch outputs stored next to them.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>

#include "vision/detector.h"
#include "vision/detector_raw.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;
// Taken from a build-time macro; when this folder is absent the test below skips rather than
// fails.
const fs::path kModels = KX71_BENCH_MODELS_DIR;

// Fills a float matrix of the given dimensions with the file's raw bytes, in host byte order. It
// throws when the file holds fewer than total × 4 bytes; for example {1, 3, 640, 640} needs
// 4915200 bytes. Bytes past that count are not checked.
cv::Mat read_f32(const fs::path& path, const std::vector<int>& dims) {
  cv::Mat m(static_cast<int>(dims.size()), dims.data(), CV_32F);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(m.ptr<float>()), static_cast<std::streamsize>(m.total() * sizeof(float)));
  if (!in || in.gcount() != static_cast<std::streamsize>(m.total() * sizeof(float)))
    throw std::runtime_error("cannot read " + path.string());
  return m;
}

// Largest absolute difference over rows [r0, r1) of a [1, C, N] head.
double max_diff_rows(const cv::Mat& a, const cv::Mat& b, int r0, int r1) {
  // Views the [1, C, N] data as a C × N plane without copying, so row ranges can be taken. The
  // const_cast is needed because this Mat constructor takes a non-const pointer. The view needs
  // continuous data.
  const cv::Mat a2(a.size[1], a.size[2], CV_32F, const_cast<float*>(a.ptr<float>()));
  const cv::Mat b2(b.size[1], b.size[2], CV_32F, const_cast<float*>(b.ptr<float>()));
  // NORM_INF of the difference gives the largest absolute element difference over the chosen rows.
  return cv::norm(a2.rowRange(r0, r1), b2.rowRange(r0, r1), cv::NORM_INF);
}

TEST(DetectorReference, BenchModelsMatchTheirPyTorchOutputs) {
  if (!fs::exists(kModels)) GTEST_SKIP() << "no bench models at " << kModels;
  struct Case {
    const char* model;
    const char* input;  // raw blob, or empty: the PNG through blobFromImage
    const char* ref;    // prefix of the reference outputs
    int classes;
    bool segment;
  };
  // An empty input name sends the case through the reference PNG and blobFromImage; otherwise a
  // stored raw blob is fed.
  const Case kCases[] = {
      {"yolov8n-det.onnx", "", "yolov8n-det", 1, false},
      {"yolov8n-seg.onnx", "", "yolov8n-seg", 3, true},
      {"yolo11n-seg-opset17.onnx", "yolo11n-seg.input.f32", "yolo11n-seg", 2, true},
      {"yolo11n-det-unsimplified.onnx", "yolo11n-det.input.f32", "yolo11n-det", 2, false},
  };
  for (const Case& c : kCases) {
    std::unique_ptr<Detector> d;
    ASSERT_NO_THROW(d = load_detector(kModels / c.model)) << c.model;
    ASSERT_EQ(d->input_size(), cv::Size(640, 640)) << c.model;
    EXPECT_EQ(d->task(), c.segment ? Detector::Task::kSegment : Detector::Task::kDetect) << c.model;
    EXPECT_EQ(static_cast<int>(d->names().size()), c.classes) << c.model;

    cv::Mat blob;
    // Only the first character is tested, so the empty string selects the PNG path.
    if (*c.input) {
      blob = read_f32(kModels / "ref" / c.input, {1, 3, 640, 640});
    } else {
      const cv::Mat img = cv::imread((kModels / "ref" / "yolov8n_ref_image.png").string());
      ASSERT_FALSE(img.empty()) << c.model;
      // Scales by 1/255, resizes to 640 × 640 without cropping and swaps BGR to RGB, giving a 1 ×
      // 3 × 640 × 640 blob.
      blob = cv::dnn::blobFromImage(img, 1 / 255.0, {640, 640}, {}, /*swapRB=*/true, /*crop=*/false);
    }
    // The raw heads come back: one for a detect model and two for a segment model, as the next
    // assertion requires.
    const std::vector<cv::Mat> out = detail::forward_blob(*d, blob);
    ASSERT_EQ(out.size(), c.segment ? 2u : 1u) << c.model;

    // Rows are 4 box values, one score per class, and 32 mask coefficients for segment models. For
    // yolov8n-seg that is 4 + 3 + 32 = 39.
    const int rows = 4 + c.classes + (c.segment ? 32 : 0);
    const cv::Mat ref0 =
        read_f32(kModels / "ref" / (std::string(c.ref) + ".output0.f32"), {1, rows, 8400});
    ASSERT_EQ(out[0].dims, 3) << c.model;
    ASSERT_EQ(out[0].size[1], rows) << c.model;
    ASSERT_EQ(out[0].size[2], 8400) << c.model;
    const double boxes = max_diff_rows(out[0], ref0, 0, 4);
    const double scores = max_diff_rows(out[0], ref0, 4, 4 + c.classes);
    // Box rows get a looser bound than score, coefficient and prototype values.
    EXPECT_LT(boxes, 2e-3) << c.model << " box rows";
    EXPECT_LT(scores, 1e-4) << c.model << " score rows";
    std::cout << c.model << ": max |diff| boxes " << boxes << ", scores " << scores;
    if (c.segment) {
      const double coefs = max_diff_rows(out[0], ref0, 4 + c.classes, rows);
      const cv::Mat ref1 =
          read_f32(kModels / "ref" / (std::string(c.ref) + ".output1.f32"), {1, 32, 160, 160});
      ASSERT_EQ(out[1].total(), ref1.total()) << c.model;
      // Both outputs are flattened to one row so they are compared element by element whatever
      // their dimensions. Their totals were asserted equal just above.
      const double protos = cv::norm(out[1].reshape(1, 1), ref1.reshape(1, 1), cv::NORM_INF);
      EXPECT_LT(coefs, 1e-4) << c.model << " mask coefficient rows";
      EXPECT_LT(protos, 1e-4) << c.model << " prototypes";
      std::cout << ", coefficients " << coefs << ", prototypes " << protos;
    }
    std::cout << std::endl;
  }
}

}  // namespace
}  // namespace kx71
