// Loading YOLO ONNX exports: refusals with clear messages, metadata, layout
// checks and the CUDA probe. Models are tiny graphs written by the test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>
#include <onnx/onnx_pb.h>

#include "common/errors.h"
#include "detector/detector.h"
#include "detector/detector_engine.h"
#include "detector/detector_metadata.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch directory named by process id and test name, so concurrent runs
// do not share files. The destructor removes it with everything in it.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("kx71_detector_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path file(const std::string& name, const std::string& bytes) const {
    fs::path p = path_ / name;
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

 private:
  fs::path path_;
};

// A negative dimension becomes the symbolic "n", which is how a model declares dynamic sizes.
void set_shape(onnx::ValueInfoProto* v, const std::string& name, std::vector<std::int64_t> dims) {
  v->set_name(name);
  auto* t = v->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  for (auto d : dims) {
    auto* dim = t->mutable_shape()->add_dim();
    if (d < 0) dim->set_dim_param("n"); else dim->set_dim_value(d);
  }
}

// The caller must pass as many values as the product of dims.
onnx::TensorProto float_tensor(const std::string& name, std::vector<std::int64_t> dims,
                               std::vector<float> values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::FLOAT);
  for (auto d : dims) t.add_dims(d);
  for (float v : values) t.add_float_data(v);
  return t;
}

// A node of `op` from `inputs` to `output`, appended to `g`.
onnx::NodeProto* add_node(onnx::GraphProto* g, const char* op, std::initializer_list<const char*> inputs,
                          const char* output) {
  auto* node = g->add_node();
  node->set_op_type(op);
  for (const char* input : inputs) node->add_input(input);
  node->add_output(output);
  return node;
}

// Sets the INTS attributes `names` of `node` to {k, k}.
void set_square_ints(onnx::NodeProto* node, std::initializer_list<const char*> names, std::int64_t k) {
  for (const char* name : names) {
    auto* a = node->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    a->add_ints(k);
    a->add_ints(k);
  }
}

// The tensor is one-dimensional and serves as the Reshape target shape.
onnx::TensorProto int64_tensor(const std::string& name, std::vector<std::int64_t> values) {
  onnx::TensorProto t;
  t.set_name(name);
  t.set_data_type(onnx::TensorProto::INT64);
  t.add_dims(static_cast<std::int64_t>(values.size()));
  for (auto v : values) t.add_int64_data(v);
  return t;
}

// A tiny stand-in for a YOLO export: input images [1,3,S,S]; output0 is a
// stride-S/4 convolution reshaped to [1, rows, 16]; a segment model adds
// output1 [1, 32, S/4, S/4] from a 1x1 convolution after a 4x average pool.
// All weights are zero and the biases give every anchor the same values, so
// the outputs are known exactly.
struct TinyModel {
  // The size must be divisible by 4. The head convolution uses kernel and stride size/4, leaving
  // 4x4 = 16 positions, the 16 anchors in shape0. For 32, the kernel is 8.
  int size = 32;
  int rows = 5;  // 4 + nc (+ 32 for segment)
  bool segment = false;
  // All weights are zero, so output channel r equals bias r at every anchor; these values become
  // row r of each anchor.
  std::vector<float> head_bias;   // rows values; default zeros
  std::vector<float> proto_bias;  // 32 values
  std::vector<std::pair<std::string, std::string>> meta = {{"task", "detect"},
                                                           {"names", "{0: 'part'}"}};
  std::vector<std::int64_t> input_dims;  // default [1,3,size,size]
  std::vector<std::int64_t> output0_dims;  // default [1,rows,16]

  std::string bytes() const {
    onnx::ModelProto m;
    m.set_ir_version(7);
    m.add_opset_import()->set_version(12);
    m.set_producer_name("kx71-test");
    for (const auto& [k, v] : meta) {
      auto* p = m.add_metadata_props();
      p->set_key(k);
      p->set_value(v);
    }
    auto* g = m.mutable_graph();
    g->set_name("tiny");
    set_shape(g->add_input(), "images",
              input_dims.empty() ? std::vector<std::int64_t>{1, 3, size, size} : input_dims);
    // A k x k kernel at stride k over an S x S input gives 4 x 4 outputs whatever S is.
    const int k = size / 4;
    *g->add_initializer() = float_tensor("w0", {rows, 3, k, k},
                                         std::vector<float>(static_cast<std::size_t>(rows * 3 * k * k), 0.f));
    *g->add_initializer() = float_tensor(
        "b0", {rows}, head_bias.empty() ? std::vector<float>(static_cast<std::size_t>(rows), 0.f) : head_bias);
    *g->add_initializer() = int64_tensor("shape0", {1, rows, 16});
    set_square_ints(add_node(g, "Conv", {"images", "w0", "b0"}, "c0"), {"kernel_shape", "strides"}, k);
    // The Reshape flattens [1, rows, 4, 4] to [1, rows, 16]; shape0 stays at 16 even when
    // output0_dims declares other sizes.
    add_node(g, "Reshape", {"c0", "shape0"}, "output0");
    set_shape(g->add_output(), "output0",
              output0_dims.empty() ? std::vector<std::int64_t>{1, rows, 16} : output0_dims);
    if (segment) {
      // A 4x pool at stride 4 brings the input to S/4 x S/4. The zero 1x1 convolution then makes
      // each prototype channel equal to its bias everywhere.
      set_square_ints(add_node(g, "AveragePool", {"images"}, "pooled"), {"kernel_shape", "strides"}, 4);
      *g->add_initializer() = float_tensor("w1", {32, 3, 1, 1}, std::vector<float>(96, 0.f));
      *g->add_initializer() = float_tensor(
          "b1", {32}, proto_bias.empty() ? std::vector<float>(32, 0.f) : proto_bias);
      set_square_ints(add_node(g, "Conv", {"pooled", "w1", "b1"}, "output1"), {"kernel_shape"}, 1);
      set_shape(g->add_output(), "output1", {1, 32, size / 4, size / 4});
    }
    std::string out;
    m.SerializeToString(&out);
    return out;
  }
};

// The file's bytes decide the message, not its .pt name. Both checkpoint forms get advice to
// export with format=onnx, imgsz and opset. Other bytes get "not an ONNX model". Every message
// must name the file.
TEST(DetectorLoad, RefusesCheckpointsAndNonOnnxFilesNamingTheFile) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> message_parts;
  };
  const Case kCases[] = {
      {"pytorch_checkpoint", std::string("PK\x03\x04\x14\x00\x00\x00archive/data.pkl", 24),
       {"best.pt", "PyTorch", "format=onnx", "imgsz", "opset"}},
      {"legacy_pickle_checkpoint", std::string("\x80\x02\x8a\x0al\xfc\x9c\x46\xf9\x20\x6a\xa8", 13),
       {"best.pt", "PyTorch", "format=onnx"}},
      {"text_file", "this is not a model\n", {"best.pt", "not an ONNX model"}},
      {"empty_file", "", {"best.pt", "not an ONNX model"}},
      {"binary_garbage", std::string("\x08\x07\x12\x00\xff\xfe\x01", 7), {"best.pt", "not an ONNX model"}},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    const fs::path path = dir.file("best.pt", c.bytes);
    // Only FormatError is caught; another exception type fails the test on its own.
    try {
      load_detector(path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const FormatError& e) {
      for (const auto& part : c.message_parts)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
            << c.name << ": \"" << part << "\" missing from: " << e.what();
    }
  }
}

TEST(DetectorLoad, MissingFileIsFileNotFound) {
  TempDir dir;
  // This path lies outside the TempDir, so no file written by the test can match it.
  EXPECT_THROW(load_detector(fs::temp_directory_path() / "kx71_no_such_model.onnx"),
               FileNotFoundError);
}

TEST(DetectorLoad, RefusesOutputLayoutsThatDoNotFitTheTask) {
  struct Case {
    const char* name;
    TinyModel model;
    const char* message_part;
  };
  // Five rows minus four box rows leaves one class.
  TinyModel names_mismatch;  // 5 rows = 1 class, but two names
  names_mismatch.meta = {{"task", "detect"}, {"names", "{0: 'a', 1: 'b'}"}};
  TinyModel segment_without_protos;  // metadata says segment, one output
  // These 37 rows would fit a one-class segment head, but the model has only one output.
  segment_without_protos.rows = 4 + 1 + 32;
  segment_without_protos.meta = {{"task", "segment"}, {"names", "{0: 'a'}"}};
  TinyModel too_few_rows;
  // Four rows leave no class row at all.
  too_few_rows.rows = 4;
  too_few_rows.meta = {{"task", "detect"}};
  TinyModel pose;
  pose.meta = {{"task", "pose"}, {"names", "{0: 'person'}"}};
  TinyModel segment_head_without_coefficients;  // 2 outputs but only 4 + nc rows
  segment_head_without_coefficients.segment = true;
  // Six rows match 4 + 2 classes, but two outputs need 4 + 2 + 32 = 38 rows.
  segment_head_without_coefficients.rows = 6;
  segment_head_without_coefficients.meta = {{"names", "{0: 'a', 1: 'b'}"}};
  TinyModel not_an_image_input;
  // The input is rank 3, not [1, 3, H, W].
  not_an_image_input.input_dims = {1, 32, 32};
  const Case kCases[] = {
      {"names_mismatch", names_mismatch, "2 class names"},
      {"segment_without_protos", segment_without_protos, "output"},
      {"too_few_rows", too_few_rows, "too few rows"},
      {"pose_task", pose, "pose"},
      {"segment_head_without_coefficients", segment_head_without_coefficients, "rows"},
      {"not_an_image_input", not_an_image_input, "[1, 3, H, W]"},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    const fs::path path = dir.file("model.onnx", c.model.bytes());
    try {
      load_detector(path);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const FormatError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(c.message_part), std::string::npos) << c.name << ": " << msg;
      // Every refusal must name the file it refers to.
      EXPECT_NE(msg.find("model.onnx"), std::string::npos) << c.name << ": " << msg;
    }
  }
}

TEST(DetectorLoad, TakesTaskNamesAndInputSizeFromTheModel) {
  struct Case {
    const char* name;
    TinyModel model;
    Detector::Task task;
    cv::Size input;
    std::map<int, std::string> names;
  };
  TinyModel detect;
  detect.size = 48;
  TinyModel segment_by_outputs;  // no task metadata: two outputs mean segment
  segment_by_outputs.segment = true;
  segment_by_outputs.rows = 4 + 2 + 32;
  // The parser must accept quotes, commas, colons and braces inside names.
  segment_by_outputs.meta = {{"names", "{0: \"it's\", 1: 'a, b: {c}'}"}};
  TinyModel dynamic_input;  // symbolic sizes: fall back to imgsz
  dynamic_input.input_dims = {-1, 3, -1, -1};
  dynamic_input.output0_dims = {-1, 5, -1};
  // Symbolic sizes are replaced by imgsz [32, 32] from the metadata.
  dynamic_input.meta = {{"task", "detect"}, {"imgsz", "[32, 32]"}, {"names", "{0: 'part'}"}};
  TinyModel no_names;
  // Six rows give two classes; with no names metadata they are named class0 and class1.
  no_names.rows = 6;
  no_names.meta = {};
  const Case kCases[] = {
      {"detect", detect, Detector::Task::kDetect, {48, 48}, {{0, "part"}}},
      {"segment_by_outputs", segment_by_outputs, Detector::Task::kSegment, {32, 32},
       {{0, "it's"}, {1, "a, b: {c}"}}},
      {"dynamic_input", dynamic_input, Detector::Task::kDetect, {32, 32}, {{0, "part"}}},
      {"no_names", no_names, Detector::Task::kDetect, {32, 32}, {{0, "class0"}, {1, "class1"}}},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    std::unique_ptr<Detector> d;
    ASSERT_NO_THROW(d = load_detector(dir.file("m.onnx", c.model.bytes()))) << c.name;
    EXPECT_EQ(d->task(), c.task) << c.name;
    EXPECT_EQ(d->input_size(), c.input) << c.name;
    EXPECT_EQ(d->names(), c.names) << c.name;
    // With no device argument, the model runs on the CPU.
    EXPECT_EQ(d->device(), "cpu") << c.name;
  }
}

TEST(DetectorLoad, AcceptsOnlyTheCpuAndTheFirstGpu) {
  TempDir dir;
  const fs::path path = dir.file("m.onnx", TinyModel().bytes());
  EXPECT_EQ(load_detector(path, "cpu")->device(), "cpu");
  // Only OpenCV DNN runs a model on the GPU; without it the model runs on
  // the CPU and says so.
  EXPECT_EQ(load_detector(path, "cuda:0")->device(), detail::kOpenCvDnnBuilt ? "cuda:0" : "cpu");
  // Device strings are exact and case-sensitive: "CPU", an empty string and any GPU but the first
  // are refused.
  for (const char* device : {"cuda:1", "gpu", "", "CPU"})
    EXPECT_THROW(load_detector(path, device), std::invalid_argument) << device;
}

// End to end through OpenCV: every anchor of the tiny model reports the box
// (12, 12)-(20, 20) in input pixels with score 0.9. A 64x32 image is scaled
// by 0.5 with 8 rows of padding on top, so the box is (24, 8)-(40, 24).
TEST(DetectorPredict, LetterboxesRunsAndMapsResultsBackToTheImage) {
  struct Case {
    const char* name;
    bool segment;
    float conf;
    std::size_t count;
  };
  const Case kCases[] = {
      {"detect", false, 0.25f, 1},
      {"segment", true, 0.25f, 1},
      {"conf_above_every_score", false, 0.95f, 0},
  };
  for (const Case& c : kCases) {
    TinyModel m;
    m.segment = c.segment;
    // There are 5 rows for detect, and 4 + 1 + 32 = 37 for segment.
    m.rows = c.segment ? 4 + 1 + 32 : 5;
    m.head_bias.assign(static_cast<std::size_t>(m.rows), 0.f);
    // cx = cy = 16 and w = h = 8 give the input box (12, 12)-(20, 20). Row 5, used only by
    // segment, is coefficient 0.
    const float head[] = {16, 16, 8, 8, 0.9f, 1.0f};  // box, score, mask coefficient 0
    std::copy(head, head + (c.segment ? 6 : 5), m.head_bias.begin());
    m.proto_bias.assign(32, 0.f);
    // With coefficient 0 at 1 and the other coefficients at 0, the mask follows prototype 0 alone
    // and is set across the whole box.
    m.proto_bias[0] = 10;  // prototype 0 is high everywhere
    m.meta = {{"task", c.segment ? "segment" : "detect"}, {"names", "{0: 'part'}"}};
    TempDir dir;
    auto d = load_detector(dir.file("m.onnx", m.bytes()));
    // A 64x32 image fits the 32x32 input at scale 0.5 as 32x16 content. The 16 rows left over
    // split 8 above and 8 below.
    const cv::Mat img(32, 64, CV_8UC3, cv::Scalar(40, 80, 120));
    const auto out = d->predict(img, c.conf);
    // Forwards counts one network run per predict, even when no box passes conf.
    EXPECT_EQ(d->stats().forwards, 1) << c.name;
    ASSERT_EQ(out.size(), c.count) << c.name;
    if (out.empty()) continue;
    const DetectionBox& b = out[0].box;
    // x1 = (12 - 0) / 0.5 = 24 and y1 = (12 - 8) / 0.5 = 8; the far corner (20, 20) maps the same
    // way to (40, 24).
    EXPECT_NEAR(b.x1, 24, 1e-4) << c.name;
    EXPECT_NEAR(b.y1, 8, 1e-4) << c.name;
    EXPECT_NEAR(b.x2, 40, 1e-4) << c.name;
    EXPECT_NEAR(b.y2, 24, 1e-4) << c.name;
    EXPECT_NEAR(b.score, 0.9f, 1e-6) << c.name;
    EXPECT_EQ(b.class_id, 0) << c.name;
    if (c.segment) {
      // The roi is the mapped box in whole pixels: 16 x 16 from (24, 8).
      EXPECT_EQ(out[0].mask_roi, cv::Rect(24, 8, 16, 16)) << c.name;
      ASSERT_EQ(out[0].mask.size(), cv::Size(16, 16)) << c.name;
      // Set everywhere but the box corners, which the crop at prototype
      // resolution followed by bilinear upsampling rounds off.
      EXPECT_EQ(cv::countNonZero(out[0].mask(cv::Rect(3, 0, 10, 16))), 160) << c.name;
      EXPECT_EQ(cv::countNonZero(out[0].mask(cv::Rect(0, 3, 16, 10))), 160) << c.name;
    } else {
      EXPECT_TRUE(out[0].mask.empty()) << c.name;
    }
  }
}

TEST(DetectorPredict, RefusesImagesItCannotLetterbox) {
  TempDir dir;
  auto d = load_detector(dir.file("m.onnx", TinyModel().bytes()));
  // Both an empty image and a one-channel image are refused.
  EXPECT_THROW(d->predict(cv::Mat(), 0.25f), std::invalid_argument);
  EXPECT_THROW(d->predict(cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)), 0.25f), std::invalid_argument);
}

TEST(DetectorMetadata, ParsesPythonDictLiteralsOfClassNames) {
  struct Case {
    const char* name;
    const char* text;
    std::map<int, std::string> names;
  };
  const Case kCases[] = {
      {"plain", "{0: 'scratch', 1: 'pit'}", {{0, "scratch"}, {1, "pit"}}},
      {"quotes_and_commas", R"({0: "it's", 1: 'a, "b"', 2: 'x\'y'})",
       {{0, "it's"}, {1, "a, \"b\""}, {2, "x'y"}}},
      {"escapes_and_utf8", R"({0: 'back\\slash', 1: '\u5212\u75d5', 2: '划痕'})",
       {{0, "back\\slash"}, {1, "划痕"}, {2, "划痕"}}},
      {"spacing_and_trailing_comma", " {\n 3 : 'c' ,\n 1:'a', } ", {{1, "a"}, {3, "c"}}},
      {"empty", "{}", {}},
      {"highest_code_point", R"({0: '\U0010ffff\U0001F600'})", {{0, "\xF4\x8F\xBF\xBF\xF0\x9F\x98\x80"}}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(detail::parse_names(c.text), c.names) << c.name;
  }
}

TEST(DetectorMetadata, RefusesMalformedNames) {
  // Refused forms include unclosed braces or quotes, non-integer, negative or repeated keys, a
  // missing colon and text after the closing brace.
  for (const char* text : {"", "[0, 1]", "{0: 'a'", "{0: 'a}", "{a: 'b'}", "{0: 'a', 0: 'b'}",
                           "{0: 'a'} extra", "{0 'a'}", "{-1: 'a'}",
                           // a trailing comma must not skip the check for trailing text
                           "{0: 'a',} extra", "{0: 'a', }}", "{,}",
                           // escapes UTF-8 cannot encode
                           R"({0: '\U00110000'})", R"({0: '\Uffffffff'})", R"({0: '\ud800'})"}) {
    EXPECT_THROW(detail::parse_names(text), FormatError) << text;
  }
}

TEST(DetectorMetadata, ParsesImageSizes) {
  struct Case {
    const char* text;
    std::optional<cv::Size> size;
  };
  // Two values read as height then width: [480, 640] gives width 640 and height 480. A single
  // number gives a square, and a tuple is accepted. A zero, three values or a non-number give no
  // size.
  const Case kCases[] = {
      {"[640, 640]", cv::Size(640, 640)}, {"[480, 640]", cv::Size(640, 480)},
      {"1024", cv::Size(1024, 1024)},     {"(320, 320)", cv::Size(320, 320)},
      {"[0, 640]", std::nullopt},         {"[640, 640, 3]", std::nullopt},
      {"big", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(detail::parse_imgsz(c.text), c.size) << c.text;
}

TEST(CudaProbe, TheSeamReplacesAndRestoresTheQuery) {
  // The real answer is captured before the probe is replaced, so the restore can be checked.
  const bool real = cuda_usable();
  set_cuda_probe([] { return true; });
  EXPECT_TRUE(cuda_usable());
  set_cuda_probe([] { return false; });
  EXPECT_FALSE(cuda_usable());
  // A null probe puts the real query back; without it, later tests would keep the replacement.
  set_cuda_probe(nullptr);
  EXPECT_EQ(cuda_usable(), real);
}

}  // namespace
}  // namespace kx71
