// The processor's pipeline entry, pixel-to-robot conversion and the
// planning members it forwards, on processors built from fake detectors
// (and, end to end, from the demo cell's models).
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "check_support.h"
#include "common/console.h"
#include "rectangle_cover/two_pass_cover.h"
#include "support/console_lines.h"
#include "support/demo_cell.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

using testing::FakeDetector;
namespace fs = std::filesystem;

using testing::lines_of;

// The box is built from the rectangle's corners, bottom-right exclusive, with score 0.9 and class
// 0.
Instance region_box(const cv::Rect& r) {
  Instance inst;
  inst.box = {float(r.x), float(r.y), float(r.br().x), float(r.br().y), 0.9f, 0};
  return inst;
}

// A segmentation result covering `r` of the image it is given.
Instance defect_block(const cv::Rect& r) {
  // The mask is fully set over its region, so every pixel of r counts as defect.
  Instance inst = region_box(r);
  inst.mask_roi = r;
  inst.mask = cv::Mat(r.size(), CV_8UC1, cv::Scalar(255));
  return inst;
}

// A processor over two fake detectors and a matrix, writing its picture to
// `result`; the fakes stay readable through the returned pointers.
struct FakeCell {
  // By default the matrix maps a pixel to half its coordinates plus (10, 20). For example, (100,
  // 40) becomes (60, 40).
  FakeCell(FakeDetector::Body regions, FakeDetector::Body defects,
           cv::Mat matrix = (cv::Mat_<double>(2, 3) << 0.5, 0, 10, 0, 0.5, 20)) {
    auto r = std::make_unique<FakeDetector>(std::move(regions));
    auto d = std::make_unique<FakeDetector>(std::move(defects));
    // The raw pointers stay valid while processor, which owns the fakes, lives. Members are
    // destroyed in reverse order, so processor goes before cell.
    region_model = r.get();
    defect_model = d.get();
    processor = std::make_unique<VisionProcessor>(std::move(r), std::move(d), matrix);
    // Redirects the drawn picture into the cell folder.
    processor->RESULT_IMAGE_PATH = (cell.path() / "checked.png").string();
  }
  testing::DemoCell cell{{}};
  FakeDetector* region_model = nullptr;
  FakeDetector* defect_model = nullptr;
  std::unique_ptr<VisionProcessor> processor;

  // PNG is lossless, so the detectors receive exactly the given pixels.
  std::string photo(const cv::Mat& image) {
    const std::string path = (cell.path() / "photo.png").string();
    EXPECT_TRUE(cv::imwrite(path, image));
    return path;
  }
};

// The image is 1024 wide and 768 high, all pixels BGR (100, 100, 100).
const cv::Mat kGrey(768, 1024, CV_8UC3, cv::Scalar(100, 100, 100));

TEST(Pipeline, OneDefectBlockGivesItsReplyAndPicture) {
  // A 700 x 300 block: one first-pass tile, kept whole (three full segments).
  const cv::Rect block(150, 200, 700, 300);
  FakeCell f([](const cv::Mat& img) { return std::vector<Instance>{region_box({{0, 0}, img.size()})}; },
             [&](const cv::Mat&) { return std::vector<Instance>{defect_block(block)}; });
  const std::string photo = f.photo(kGrey);
  ConsoleCapture console;
  // The reply gives the block's centre in pixels, not robot coordinates: 150 + 700 / 2 = 500 and
  // 200 + 300 / 2 = 350. The area is 700 × 300 = 210000.
  EXPECT_EQ(f.processor->run_full_pipeline(photo), "已检测500,350,X,30,1.0,210000");
  const auto lines = lines_of(console.text());
  EXPECT_EQ(lines.back(), "--- 结果已保存到 " + f.processor->RESULT_IMAGE_PATH + " ---");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "最终结果: 使用了 1 个矩形。"), lines.end());
  const cv::Mat drawn = cv::imread(f.processor->RESULT_IMAGE_PATH);
  ASSERT_FALSE(drawn.empty());
  // at takes the row first, so this is x = 500, y = 350. The value is pure red in BGR order.
  EXPECT_EQ(drawn.at<cv::Vec3b>(350, 500), cv::Vec3b(0, 0, 255)) << "centre dot";
  // The value is 60 % of the grey 100 plus 40 % of pure green: 60 and 60 + 102 = 162. The point
  // (300, 300) lies inside the block.
  EXPECT_EQ(drawn.at<cv::Vec3b>(300, 300), cv::Vec3b(60, 162, 60)) << "tinted defect";
}

TEST(Pipeline, EmptyOutcomesGiveTheEmptyText) {
  {
    // With no region found, the whole console text is fixed and the reply is empty.
    FakeCell f([](const cv::Mat&) { return std::vector<Instance>{}; },
               [](const cv::Mat&) { return std::vector<Instance>{}; });
    const std::string photo = f.photo(kGrey);
    ConsoleCapture console;
    EXPECT_EQ(f.processor->run_full_pipeline(photo), "");
    EXPECT_EQ(console.text(),
              "--- 步骤 0: 目标区域检测 ---\n错误: 未能检测到任何目标区域，程序终止。\n图像初步检测失败！\n");
  }
  {
    FakeCell f([](const cv::Mat&) { return std::vector<Instance>{}; },
               [](const cv::Mat&) { return std::vector<Instance>{}; });
    ConsoleCapture console;
    // An unreadable photograph also gives an empty reply, with the failure line last.
    EXPECT_EQ(f.processor->run_full_pipeline((f.cell.path() / "missing.jpg").string()), "");
    EXPECT_EQ(lines_of(console.text()).back(), "图像初步检测失败！");
  }
  {
    // No defect: the check succeeds, the plan is empty, no failure line.
    FakeCell f([](const cv::Mat&) { return std::vector<Instance>{region_box({0, 0, 500, 400})}; },
               [](const cv::Mat&) { return std::vector<Instance>{}; });
    const std::string photo = f.photo(kGrey);
    ConsoleCapture console;
    // An empty reply here is a success with no plan, told apart only by the console lines.
    EXPECT_EQ(f.processor->run_full_pipeline(photo), "");
    const auto lines = lines_of(console.text());
    EXPECT_EQ(lines.back(), "--- 检测结果：无有效瑕疵，跳过所有打磨计划步骤。 ---");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "图像初步检测失败！"), 0);
  }
}

TEST(Pipeline, CheckCallsTheModelsWithTheirValues) {
  const cv::Mat photo_image(1536, 2048, CV_8UC3, cv::Scalar(100, 100, 100));
  FakeCell f([](const cv::Mat&) { return std::vector<Instance>{region_box({0, 0, 2048, 1536})}; },
             [](const cv::Mat&) { return std::vector<Instance>{}; });
  const std::string photo = f.photo(photo_image);
  ConsoleCapture console;
  // The result converts to bool; true means the check produced a result.
  ASSERT_TRUE(f.processor->_check_image(photo));
  // The region model is called once, on the whole photograph, at confidence 0.7.
  EXPECT_EQ(f.region_model->confidences, std::vector<float>{0.7f});
  EXPECT_EQ(f.region_model->windows, std::vector<cv::Rect>{cv::Rect(0, 0, 2048, 1536)});
  // 1024 x 1024 slices stepping 820 (20 % overlap), the last moved back to
  // the edge, then the whole photograph; every call at confidence 0.25.
  const std::vector<cv::Rect> windows = {
      {0, 0, 1024, 1024},   {820, 0, 1024, 1024},   {1024, 0, 1024, 1024},
      {0, 512, 1024, 1024}, {820, 512, 1024, 1024}, {1024, 512, 1024, 1024},
      {0, 0, 2048, 1536}};
  // Across the 2048 width, a third slice at 1640 would end at 2664, so it is placed at 2048 − 1024
  // = 1024. Down the 1536 height, a second row at 820 would end at 1844, so it is placed at 512.
  EXPECT_EQ(f.defect_model->windows, windows);
  EXPECT_EQ(f.defect_model->confidences, std::vector<float>(windows.size(), 0.25f));
}

TEST(Pipeline, NoDefectPictureWriteFailureIsReported) {
  FakeCell f([](const cv::Mat&) { return std::vector<Instance>{region_box({0, 0, 500, 400})}; },
             [](const cv::Mat&) { return std::vector<Instance>{}; });
  const std::string photo = f.photo(kGrey);
  // The path names a folder that does not exist, so saving must fail.
  f.processor->RESULT_IMAGE_PATH = (f.cell.path() / "no-such-folder" / "checked.jpg").string();
  ConsoleCapture console;
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(f.processor->_check_image(photo));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto said = lines_of(console.text());
  ASSERT_GE(said.size(), 2u);
  // The save error is the second-to-last line, with the detail naming the missing folder. The
  // no-defect message follows it.
  EXPECT_EQ(said[said.size() - 2], "错误: 无法保存结果图片 " + f.processor->RESULT_IMAGE_PATH +
                                       "。详情: folder " +
                                       (f.cell.path() / "no-such-folder").string() + " does not exist");
  EXPECT_EQ(said.back(), "未检测到任何瑕疵，处理终止。");
}

// ---- Pixel to robot ------------------------------------------------------------

TEST(PixelToRobot, MultipliesTheWholeMatrix) {
  auto none = [](const cv::Mat&) { return std::vector<Instance>{}; };
  FakeCell affine(none, none);
  // 0.5 × 100 + 10 = 60 and 0.5 × 40 + 20 = 40. A third input entry is ignored.
  EXPECT_EQ(affine.processor->_pixel_to_robot({100, 40}), (std::vector<double>{60.0, 40.0}));
  EXPECT_EQ(affine.processor->_pixel_to_robot({100, 40, 7}), (std::vector<double>{60.0, 40.0}))
      << "entries beyond two are ignored";
  FakeCell square(none, none, (cv::Mat_<double>(3, 3) << 1, 2, 3, 4, 5, 6, 7, 8, 9));
  // With a 3 × 3 matrix a 1 is appended: (1, 2, 1) gives 1 + 4 + 3 = 8, 4 + 10 + 6 = 20, and 7 +
  // 16 + 9 = 32.
  EXPECT_EQ(square.processor->_pixel_to_robot({1, 2}), (std::vector<double>{8, 20, 32}));
  // A single coordinate cannot be converted.
  EXPECT_THROW(affine.processor->_pixel_to_robot({5}), std::invalid_argument);
}

// Writes a float64 .npy file of the given shape and values.
void write_npy(const fs::path& path, const std::string& shape, const std::vector<double>& values) {
  // Pads the header so that the 10 preamble bytes plus the header plus the closing newline total a
  // multiple of 64.
  std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  out.write("\x93NUMPY\x01\x00", 8);
  // The header length is written as two little-endian bytes after the magic and version.
  const char len[2] = {char(header.size() & 0xff), char(header.size() >> 8)};
  out.write(len, 2);
  out << header;
  // The values are written in host byte order, while the header declares little-endian.
  out.write(reinterpret_cast<const char*>(values.data()), std::streamsize(values.size() * 8));
}

// Each wrong shape must still load. The conversion then fails on every call, which is why it is
// tried twice with the same message.
TEST(PixelToRobot, AnyShapeLoadsAndAWrongOneFailsEachConversion) {
  struct Case {
    const char* shape;
    std::vector<double> values;
  };
  const Case kCases[] = {{"(2, 2)", {1, 2, 3, 4}},
                         {"(3,)", {1, 2, 3}},
                         {"(2, 3, 1)", {1, 2, 3, 4, 5, 6}},
                         {"()", {1}}};
  for (const Case& c : kCases) {
    testing::DemoCell cell;
    write_npy(cell / "affine_matrix.npy", c.shape, c.values);
    ConsoleCapture console;
    // Building from files prints set-up lines, which the capture swallows.
    VisionProcessor p(cell / "bestlo.pt", cell / "best.pt", cell / "affine_matrix.npy");
    for (int attempt = 0; attempt < 2; ++attempt) {
      try {
        p._pixel_to_robot({100, 40});
        ADD_FAILURE() << c.shape << ": converted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), std::string("affine matrix of shape ") + c.shape +
                                             " cannot convert a pixel position: it needs 2-D "
                                             "with 3 columns");
      }
    }
  }
}

// ---- Forwarded planning members ----------------------------------------------------

TEST(ProcessorPlanning, CoverMembersForwardWithCurrentSettings) {
  auto none = [](const cv::Mat&) { return std::vector<Instance>{}; };
  FakeCell f(none, none);
  VisionProcessor& p = *f.processor;
  // The worked case: one 10 x 10 defect in a 380 x 800 mask.
  cv::Mat mask = cv::Mat::zeros(380, 800, CV_8UC1);
  mask(cv::Rect(0, 0, 10, 10)).setTo(255);
  const std::vector<TileSize> tiles = {{800, 380}, {380, 800}};
  // 304000 is 800 × 380, and 25500 equals 10 × 10 × 255, matching the defect block.
  const CoverRect tile{0, 0, 800, 380, 304000, 25500};
  // Only the sixth argument differs between these two calls; at 3.5 no tile is chosen, at 0.01 one
  // tile is.
  EXPECT_TRUE(p.solve_with_or_tools(mask, tiles, 130, 130, 0.1, 3.5, 20.0).empty());
  EXPECT_EQ(p.solve_with_or_tools(mask, tiles, 130, 130, 0.1, 0.01, 20.0),
            std::vector<CoverRect>{tile});

  // get_solution_rects reads the module settings at the call.
  const CoverSettings saved = cover_settings();
  ConsoleCapture console;
  EXPECT_TRUE(p.get_solution_rects(mask).empty());
  set_cover_setting("R1_PENALTY_FACTOR", 0.01);
  const auto rects = p.get_solution_rects(mask);
  set_cover_settings(saved);
  EXPECT_EQ(rects, std::vector<CoverRect>{tile});

  const CoverRect a{0, 0, 10, 10, std::nullopt, std::nullopt};
  const CoverRect b{5, 3, 10, 10, std::nullopt, std::nullopt};
  // The overlap is x from 5 to 10 and y from 3 to 10: 5 × 7 = 35.
  EXPECT_EQ(VisionProcessor::rect_intersection_area(a, b), 35);
  EXPECT_EQ(VisionProcessor::_calculate_size_from_rules(601), 30);
  // The second rectangle lies wholly inside the first.
  EXPECT_EQ(VisionProcessor::_overlap_ratio({0, 0, 10, 10}, {2, 2, 4, 4}), 1.0);
}

TEST(ProcessorPlanning, PlanReadsTheProcessorsThresholds) {
  const cv::Rect block(150, 200, 700, 300);
  auto whole = [](const cv::Mat& img) { return std::vector<Instance>{region_box({{0, 0}, img.size()})}; };
  FakeCell f(whole, [&](const cv::Mat&) { return std::vector<Instance>{defect_block(block)}; });
  const std::string photo = f.photo(kGrey);
  ConsoleCapture console;
  const auto check = f.processor->_check_image(photo);
  ASSERT_TRUE(check);
  EXPECT_EQ(f.processor->_find_optimal_grinding_plan(*check).size(), 1u);
  // The threshold is raised above 700 × 300 = 210000.
  f.processor->MIN_DEFECT_AREA = 210001;  // more than the block holds
  EXPECT_TRUE(f.processor->_find_optimal_grinding_plan(*check).empty());
  // The area threshold is set back low so that only the edge distance can reject the block.
  f.processor->MIN_DEFECT_AREA = 5000;
  f.processor->MIN_EDGE_DISTANCE = 351;  // the centre is 350 from the top
  EXPECT_TRUE(f.processor->_find_optimal_grinding_plan(*check).empty());
}

// ---- End to end on the demo cell -------------------------------------------------------

TEST(Pipeline, DemoPhotographEndToEnd) {
  testing::CheckCell cell;
  VisionProcessor& p = cell.processor();
  const fs::path photo = fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg";
  ConsoleCapture console;
  const std::string reply = p.run_full_pipeline(photo.string());
  ASSERT_EQ(reply.rfind("已检测", 0), 0u) << reply << "\n" << console.text();
  // Six values per box; each box lies on defects of the photograph. A box is
  // not in the reply, but its longer side is bounded by its size level, so
  // the square of that side around the centre holds the box.
  std::vector<std::string> values;
  // Everything after the prefix is a comma-separated list of values.
  std::stringstream in(reply.substr(std::string("已检测").size()));
  for (std::string v; std::getline(in, v, ',');) values.push_back(v);
  ASSERT_EQ(values.size() % 6, 0u) << reply;
  const cv::Mat image = cv::imread(photo.string());
  cv::Mat gray, dark;
  cv::cvtColor(image, gray, cv::COLOR_BGR2GRAY);
  // THRESH_BINARY_INV marks with 255 the pixels whose grey value is 64 or less.
  cv::threshold(gray, dark, 64, 255, cv::THRESH_BINARY_INV);
  // Maps the size level, the fourth value of a box, to the bound on the box's longer side.
  const std::map<std::string, int> longest_side = {{"15", 300}, {"20", 600}, {"30", 799}, {"50", 4000}};
  for (std::size_t i = 0; i < values.size(); i += 6) {
    const int x = std::stoi(values[i]), y = std::stoi(values[i + 1]);
    EXPECT_TRUE(values[i + 2] == "X" || values[i + 2] == "Y") << reply;
    const int side = longest_side.at(values[i + 3]);
    const long area = std::stol(values[i + 5]);
    EXPECT_GE(area, 5000) << reply;
    // The square is side + 1 wide so that both ends are included, and it is clipped to the image.
    const cv::Rect around = cv::Rect(x - side / 2, y - side / 2, side + 1, side + 1) &
                            cv::Rect({0, 0}, image.size());
    // More than 80 % of the reported area must be dark inside the square; area × 8 / 10 is integer
    // arithmetic.
    EXPECT_GT(cv::countNonZero(dark(around)), area * 8 / 10)
        << "box " << i / 6 + 1 << " at " << x << ", " << y;
  }
  // The relative path resolves inside the cell, which is the working directory, so this checks
  // that the processor wrote its result picture there.
  EXPECT_FALSE(cv::imread("e:/images/checked.jpg").empty());
}

}  // namespace
}  // namespace kx71
