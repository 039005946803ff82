// VisionProcessor set-up: console lines, load order, settings, device choice.
#include "vision/vision_processor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/console.h"
#include "common/errors.h"
#include "detector/detector.h"
#include "detector/detector_engine.h"
#include "support/demo_cell.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

using TempCell = testing::DemoCell;

// Expected full console output: an opening line, one success line per loaded file, then a closing
// line. The missing-file cases below show the load order is matrix, then region model (bestlo.pt),
// then defect model (best.pt).
const char* const kAllLines =
    "--- 正在初始化视觉处理模块 ---\n"
    "仿射矩阵加载成功。\n"
    "目标检测模型加载成功。\n"
    "瑕疵检测模型加载成功。\n"
    "--- 视觉处理模块初始化完成 ---\n";

// With all three files present and no thresholds passed, the defaults must be 5000 for minimum
// defect area, 0 for edge distance and 0.4 for overlap. The class map and matrix must equal what
// DemoCell writes.
TEST(VisionProcessorSetUp, PrintsFiveLinesAndFillsEveryAttribute) {
  TempCell cell;
  ConsoleCapture console;
  VisionProcessor p(cell / "bestlo.pt", cell / "best.pt", cell / "affine_matrix.npy");
  EXPECT_EQ(console.text(), kAllLines);
  EXPECT_EQ(p.MIN_DEFECT_AREA, 5000);
  EXPECT_EQ(p.MIN_EDGE_DISTANCE, 0);
  EXPECT_EQ(p.OVERLAP_THRESHOLD, 0.4);
  ASSERT_TRUE(p.target_model && p.detection_model);
  EXPECT_EQ(p.CLASS_NAMES, (std::map<int, std::string>{{0, "scratch"}, {1, "pit"}}));
  const cv::Mat expected = (cv::Mat_<double>(2, 3) << 0.1, 0.0, -200.0, 0.0, -0.1, 150.0);
  // The infinity norm of the difference is the largest absolute gap between entries, so zero means
  // all six entries match exactly.
  EXPECT_EQ(cv::norm(p.affine_matrix, expected, cv::NORM_INF), 0);
  EXPECT_EQ(p.TARGET_MODEL_PATH, cell / "bestlo.pt");
}

TEST(VisionProcessorSetUp, KeepsGivenThresholds) {
  TempCell cell;
  ConsoleCapture console;
  // The two trailing arguments override the area default and then the edge-distance default.
  VisionProcessor p(cell / "bestlo.pt", cell / "best.pt", cell / "affine_matrix.npy", 1234, 56);
  EXPECT_EQ(p.MIN_DEFECT_AREA, 1234);
  EXPECT_EQ(p.MIN_EDGE_DISTANCE, 56);
}

TEST(VisionProcessorSetUp, MissingFileStopsAtItsOwnStep) {
  struct Case {
    std::vector<std::string> present;
    std::string missing;
    std::string message_prefix;
    const char* printed;
  };
  // Each case leaves out one file. The constructor must throw FileNotFoundError whose text is that
  // step's prefix, the full path and a closing quote. The console must hold only the lines printed
  // before that step, so later steps never run.
  const Case cases[] = {
      {{"bestlo.pt", "best.pt"}, "affine_matrix.npy", "仿射矩阵文件未找到: '", "--- 正在初始化视觉处理模块 ---\n"},
      {{"best.pt", "affine_matrix.npy"}, "bestlo.pt", "目标检测模型未找到: '",
       "--- 正在初始化视觉处理模块 ---\n仿射矩阵加载成功。\n"},
      {{"bestlo.pt", "affine_matrix.npy"}, "best.pt", "瑕疵检测模型未找到: '",
       "--- 正在初始化视觉处理模块 ---\n仿射矩阵加载成功。\n目标检测模型加载成功。\n"},
  };
  for (const Case& c : cases) {
    TempCell cell(c.present);
    ConsoleCapture console;
    try {
      VisionProcessor p(cell / "bestlo.pt", cell / "best.pt", cell / "affine_matrix.npy");
      // Reaching this line means construction succeeded even though a file was absent.
      ADD_FAILURE() << c.missing << ": constructed";
    } catch (const FileNotFoundError& e) {
      EXPECT_EQ(std::string(e.what()), c.message_prefix + (cell / c.missing).string() + "'") << c.missing;
    }
    EXPECT_EQ(console.text(), c.printed) << c.missing;
  }
}

TEST(VisionProcessorSetUp, UnusableFilesFailInTheirLoadStepWithoutOwnMessage) {
  struct Case {
    const char* name;
    std::string file;     // replaced by `content` (or a directory when content is null)
    const char* content;
    const char* printed;
  };
  // Here every file exists but one cannot be loaded. Any exception type passes, and the console
  // must show only the earlier steps' lines, with no not-found message and no success line for the
  // broken step.
  const Case cases[] = {
      {"damaged matrix", "affine_matrix.npy", "\x93NUMPY\x01\x00", "--- 正在初始化视觉处理模块 ---\n"},
      {"checkpoint as region model", "bestlo.pt", "PK\x03\x04 zipped checkpoint",
       "--- 正在初始化视觉处理模块 ---\n仿射矩阵加载成功。\n"},
      {"directory as defect model", "best.pt", nullptr,
       "--- 正在初始化视觉处理模块 ---\n仿射矩阵加载成功。\n目标检测模型加载成功。\n"},
  };
  for (const Case& c : cases) {
    TempCell cell;
    // The file is removed first so the fresh content replaces it, and so create_directory finds no
    // file already at that path.
    fs::remove(cell / c.file);
    if (c.content) {
      std::ofstream(cell / c.file, std::ios::binary) << c.content;
    } else {
      fs::create_directory(cell / c.file);
    }
    ConsoleCapture console;
    EXPECT_ANY_THROW(VisionProcessor(cell / "bestlo.pt", cell / "best.pt", cell / "affine_matrix.npy")) << c.name;
    EXPECT_EQ(console.text(), c.printed) << c.name;
  }
}

TEST(VisionProcessorSetUp, DefectModelGoesToFirstGpuOnlyWhenCudaIsUsable) {
  TempCell cell;
  ConsoleCapture console;
  // The probe is swapped before each construction, so the device is chosen when the object is
  // built. Resetting it to nullptr afterwards keeps the override out of other tests.
  set_cuda_probe([] { return false; });
  VisionProcessor cpu(cell / "bestlo.pt", cell / "best.pt", cell / "affine_matrix.npy");
  EXPECT_EQ(cpu.detection_model->device(), "cpu");
  set_cuda_probe([] { return true; });
  VisionProcessor gpu(cell / "bestlo.pt", cell / "best.pt", cell / "affine_matrix.npy");
  set_cuda_probe(nullptr);
  // Only OpenCV DNN runs models on the GPU; a build without it stays on the CPU.
  EXPECT_EQ(gpu.detection_model->device(), detail::kOpenCvDnnBuilt ? "cuda:0" : "cpu");
  // The region model stays on the CPU even when CUDA is reported usable.
  EXPECT_EQ(gpu.target_model->device(), "cpu");
}

}  // namespace
}  // namespace kx71
