// The bench models (stock-like YOLOv8n / YOLO11n exports, detect and
// segment, opsets 12 and 17, simplified or not) must load through the graph
// rewrite and reproduce the PyTorch outputs stored next to them.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <onnx/onnx_pb.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "detector/detector.h"
#include "detector/detector_post.h"
#include "detector/detector_raw.h"
#include "detector/engine_support.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;
const fs::path kModels = KX71_BENCH_MODELS_DIR;

cv::Mat read_f32(const fs::path& path, const std::vector<int>& dims) {
  cv::Mat m(static_cast<int>(dims.size()), dims.data(), CV_32F);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(m.ptr<float>()), static_cast<std::streamsize>(m.total() * sizeof(float)));
  if (!in || in.gcount() != static_cast<std::streamsize>(m.total() * sizeof(float)))
    throw std::runtime_error("cannot read " + path.string());
  return m;
}

// Writes `from` with every input/output size symbolic except the channels,
// as an export with dynamic axes has them.
void write_dynamic_copy(const fs::path& from, const fs::path& to) {
  std::ifstream in(from, std::ios::binary);
  onnx::ModelProto m;
  ASSERT_TRUE(m.ParseFromIstream(&in)) << from;
  auto make_dynamic = [](onnx::ValueInfoProto& v) {
    auto* shape = v.mutable_type()->mutable_tensor_type()->mutable_shape();
    for (int i = 0; i < shape->dim_size(); ++i)
      if (i != 1) shape->mutable_dim(i)->set_dim_param("d" + std::to_string(i));
  };
  for (auto& v : *m.mutable_graph()->mutable_input()) make_dynamic(v);
  for (auto& v : *m.mutable_graph()->mutable_output()) make_dynamic(v);
  std::ofstream out(to, std::ios::binary);
  ASSERT_TRUE(m.SerializeToOstream(&out)) << to;
}

// Largest absolute difference over rows [r0, r1) of a [1, C, N] head.
double max_diff_rows(const cv::Mat& a, const cv::Mat& b, int r0, int r1) {
  const cv::Mat a2(a.size[1], a.size[2], CV_32F, const_cast<float*>(a.ptr<float>()));
  const cv::Mat b2(b.size[1], b.size[2], CV_32F, const_cast<float*>(b.ptr<float>()));
  return cv::norm(a2.rowRange(r0, r1), b2.rowRange(r0, r1), cv::NORM_INF);
}

// Prototypes reach about 8.5 in magnitude: besides 1e-4 absolute they may
// differ by 1e-5 of their value (float sums in another order).
double worst_excess(const cv::Mat& out, const cv::Mat& ref, double abs_tol, double rel_tol) {
  const cv::Mat a = out.reshape(1, 1), b = ref.reshape(1, 1);
  double worst = 0;
  for (int i = 0; i < a.cols; ++i) {
    const double diff = std::abs(double(a.at<float>(i)) - b.at<float>(i));
    worst = std::max(worst, diff / (abs_tol + rel_tol * std::abs(double(b.at<float>(i)))));
  }
  return worst;  // <= 1 when every element is within tolerance
}

void check_bench_models(Engine engine) {
  if (!fs::exists(kModels)) GTEST_SKIP() << "no bench models at " << kModels;
  testing::EngineScope scope(engine);
  std::cout << engine_name(engine) << ":" << std::endl;
  struct Case {
    const char* model;
    const char* input;  // raw blob, or empty: the PNG through blobFromImage
    const char* ref;    // prefix of the reference outputs
    int classes;
    bool segment;
    bool dynamic = false;  // export with symbolic batch and image sizes
  };
  const Case kCases[] = {
      {"yolov8n-det.onnx", "", "yolov8n-det", 1, false},
      {"yolov8n-seg.onnx", "", "yolov8n-seg", 3, true},
      {"yolo11n-seg-opset17.onnx", "yolo11n-seg.input.f32", "yolo11n-seg", 2, true},
      {"yolo11n-det-unsimplified.onnx", "yolo11n-det.input.f32", "yolo11n-det", 2, false},
      {"yolo11n-det-unsimplified.onnx", "yolo11n-det.input.f32", "yolo11n-det", 2, false, true},
      {"yolo11n-seg-opset17.onnx", "yolo11n-seg.input.f32", "yolo11n-seg", 2, true, true},
  };
  for (const Case& c : kCases) {
    fs::path path = kModels / c.model;
    const fs::path dynamic_copy = fs::temp_directory_path() /
        ("kx71_dynamic_" + std::to_string(::getpid()) + "_" + c.model);
    if (c.dynamic) {
      path = dynamic_copy;
      write_dynamic_copy(kModels / c.model, path);
    }
    std::unique_ptr<Detector> d;
    ASSERT_NO_THROW(d = load_detector(path)) << c.model;
    if (c.dynamic) fs::remove(dynamic_copy);
    ASSERT_EQ(d->input_size(), cv::Size(640, 640)) << c.model;
    EXPECT_EQ(d->task(), c.segment ? Detector::Task::kSegment : Detector::Task::kDetect) << c.model;
    EXPECT_EQ(static_cast<int>(d->names().size()), c.classes) << c.model;

    cv::Mat blob;
    if (*c.input) {
      blob = read_f32(kModels / "ref" / c.input, {1, 3, 640, 640});
    } else {
      const cv::Mat img = cv::imread((kModels / "ref" / "yolov8n_ref_image.png").string());
      ASSERT_FALSE(img.empty()) << c.model;
      ASSERT_EQ(img.size(), cv::Size(640, 640)) << c.model;
      detail::blob_from_image(img, blob);
    }
    const std::vector<cv::Mat> out = detail::forward_blob(*d, blob);
    ASSERT_EQ(out.size(), c.segment ? 2u : 1u) << c.model;

    const int rows = 4 + c.classes + (c.segment ? 32 : 0);
    const cv::Mat ref0 =
        read_f32(kModels / "ref" / (std::string(c.ref) + ".output0.f32"), {1, rows, 8400});
    ASSERT_EQ(out[0].dims, 3) << c.model;
    ASSERT_EQ(out[0].size[1], rows) << c.model;
    ASSERT_EQ(out[0].size[2], 8400) << c.model;
    const double boxes = max_diff_rows(out[0], ref0, 0, 4);
    const double scores = max_diff_rows(out[0], ref0, 4, 4 + c.classes);
    EXPECT_LT(boxes, 2e-3) << c.model << " box rows";
    EXPECT_LT(scores, 1e-4) << c.model << " score rows";
    std::cout << c.model << (c.dynamic ? " (dynamic axes)" : "") << ": max |diff| boxes " << boxes << ", scores " << scores;
    if (c.segment) {
      const double coefs = max_diff_rows(out[0], ref0, 4 + c.classes, rows);
      const cv::Mat ref1 =
          read_f32(kModels / "ref" / (std::string(c.ref) + ".output1.f32"), {1, 32, 160, 160});
      ASSERT_EQ(out[1].total(), ref1.total()) << c.model;
      const double protos = cv::norm(out[1].reshape(1, 1), ref1.reshape(1, 1), cv::NORM_INF);
      EXPECT_LT(coefs, 1e-4) << c.model << " mask coefficient rows";
      EXPECT_LE(worst_excess(out[1], ref1, 1e-4, 1e-5), 1.0) << c.model << " prototypes";
      std::cout << ", coefficients " << coefs << ", prototypes " << protos;
    }
    std::cout << std::endl;
  }
}

TEST(DetectorReference, BenchModelsMatchTheirPyTorchOutputsOnOpenCv) {
  KX71_SKIP_WITHOUT_OPENCV_DNN();
  check_bench_models(Engine::kOpenCv);
}

TEST(DetectorReference, BenchModelsMatchTheirPyTorchOutputsOnOnnxRuntime) {
  if (const auto why = testing::onnxruntime_missing()) GTEST_SKIP() << *why;
  check_bench_models(Engine::kOnnxRuntime);
}


// The mask of every instance, built inside its box only, against the plain
// whole-frame recipe: sigmoid(coefficients . prototypes) over the full map,
// zero outside the box, bilinear upsample to the input, cut the letterbox
// padding, bilinear resize to the image, > 0.5. Real outputs of the YOLO11n
// segmentation model (many instances) on a non-square image.
TEST(DetectorReference, BoxLocalMasksMatchTheWholeFrameRecipe) {
  const fs::path model = kModels / "yolo11n-seg-opset17.onnx";
  if (!fs::exists(model)) GTEST_SKIP() << "no bench models at " << kModels;
  auto d = load_detector(model);
  cv::Mat img = cv::imread((kModels / "ref" / "yolov8n_ref_image.png").string());
  ASSERT_FALSE(img.empty());
  cv::resize(img, img, {1024, 700});
  cv::Mat lbimg;
  const detail::Letterbox lb = detail::letterbox(img, d->input_size(), lbimg);
  cv::Mat blob;
  detail::blob_from_image(lbimg, blob);
  const auto out = detail::forward_blob(*d, blob);
  const cv::Mat head(out[0].size[1], out[0].size[2], CV_32F, const_cast<float*>(out[0].ptr<float>()));
  const int nc = 2;
  const auto kept = detail::class_aware_nms(detail::decode_candidates(head, nc, 0.25f), 0.7f, 300);
  ASSERT_GT(kept.size(), 10u);
  const auto inst = detail::to_instances(kept, lb, head, nc, &out[1], d->input_size());

  const cv::Mat protos(32, 160 * 160, CV_32F, const_cast<float*>(out[1].ptr<float>()));
  const cv::Rect content(lb.pad_x, lb.pad_y, static_cast<int>(std::lround(img.cols * lb.scale)),
                         static_cast<int>(std::lround(img.rows * lb.scale)));
  double worst = 0;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    cv::Mat coef(1, 32, CV_32F);
    for (int k = 0; k < 32; ++k) coef.at<float>(k) = head.at<float>(4 + nc + k, kept[i].anchor);
    cv::Mat full = cv::Mat(coef * protos).reshape(1, 160);
    cv::exp(-full, full);
    full = 1.0 / (1.0 + full);
    for (int y = 0; y < 160; ++y)
      for (int x = 0; x < 160; ++x)
        if (const auto fx = static_cast<float>(x), fy = static_cast<float>(y);
            !(fx >= kept[i].x1 / 4 && fx < kept[i].x2 / 4 && fy >= kept[i].y1 / 4 && fy < kept[i].y2 / 4))
          full.at<float>(y, x) = 0;
    cv::Mat up, back;
    cv::resize(full, up, d->input_size(), 0, 0, cv::INTER_LINEAR);
    cv::resize(up(content), back, img.size(), 0, 0, cv::INTER_LINEAR);
    if (inst[i].mask_roi.empty()) {
      EXPECT_TRUE(inst[i].mask.empty()) << "instance " << i;
      continue;
    }
    const cv::Mat expected = back(inst[i].mask_roi) > 0.5;
    // Interpolating once instead of twice moves the 0.5 contour by up to a
    // pixel and flips pixels whose value is within a hair of 0.5 (untrained
    // weights make many); any other disagreement is a real fault.
    cv::Mat band, inner;
    cv::dilate(expected, band, cv::Mat());
    cv::erode(expected, inner, cv::Mat());
    band -= inner;
    const cv::Mat value = back(inst[i].mask_roi);
    const cv::Mat undecided = (value > 0.48) & (value < 0.52);
    const double differ = cv::countNonZero((expected != inst[i].mask) & ~band & ~undecided);
    const double either = std::max(1, cv::countNonZero(expected | inst[i].mask));
    worst = std::max(worst, differ / either);
    EXPECT_LT(differ / either, 0.002) << "instance " << i << " roi " << inst[i].mask_roi;
  }
  std::cout << kept.size() << " instances, worst disagreement off the contour " << worst * 100 << "% of the mask" << std::endl;
}

}  // namespace
}  // namespace kx71
