// The per-stage record the pipeline fills: on the demo cell's photograph
// (complete, and consistent with the reply) and, over fake detectors, for
// every outcome.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "common/check_output.h"
#include "common/check_record.h"
#include "common/console.h"
#include "common/sha256.h"
#include "detector/engine_choice.h"
#include "rectangle_cover/two_pass_cover.h"
#include "vision/check_support.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;
using testing::CheckCell;
using testing::FakeDetector;

const fs::path kDemoPhoto = fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg";

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> stage_names(const CheckRecord& record) {
  std::vector<std::string> names;
  for (const StageTiming& s : record.stages) names.push_back(s.name);
  return names;
}

// The six reply values of a recorded box, as the reply writes them.
std::string reply_values(const RecordedBox& b) {
  return std::to_string(b.center_x) + "," + std::to_string(b.center_y) + "," + b.direction + "," +
         std::to_string(b.size) + "," + float_text(b.ratio) + "," + std::to_string(b.defect_pixels);
}

TEST(CheckRecordFill, DemoCheckRecordIsCompleteAndMatchesTheReply) {
  CheckCell cell;
  const std::string photo = (cell.dir() / "photo.jpg").string();
  fs::copy_file(kDemoPhoto, photo);
  cell.processor().RESULT_IMAGE_PATH = (cell.dir() / "checked.jpg").string();

  // The console says the same with and without a record.
  std::string plain_lines;
  std::string plain_reply;
  {
    ConsoleCapture capture;
    plain_reply = cell.processor().run_full_pipeline(photo);
    plain_lines = capture.text();
  }
  CheckRecord record;
  std::string reply;
  std::string lines;
  {
    ConsoleCapture capture;
    CheckOutput check = cell.processor().run_check(photo);
    record = std::move(check.record);
    reply = record.reply;
    lines = capture.text();
  }
  const auto without_times = [](std::string text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("耗时") == std::string::npos) out += line + "\n";
    }
    return out;
  };
  EXPECT_EQ(without_times(lines), without_times(plain_lines));
  EXPECT_EQ(reply, plain_reply);

  EXPECT_EQ(record.outcome, CheckOutcome::boxes);
  EXPECT_EQ(record.reply, reply);
  EXPECT_EQ(record.photo_path, photo);
  const std::string bytes = file_bytes(photo);
  EXPECT_EQ(record.photo_size, bytes.size());
  EXPECT_EQ(record.photo_sha256, sha256_hex(bytes));
  const cv::Mat image = cv::imread(photo);
  EXPECT_EQ(record.image_width, image.cols);
  EXPECT_EQ(record.image_height, image.rows);
  ASSERT_TRUE(record.region.has_value());
  EXPECT_EQ(*record.region, (PixelRect{.x = 481, .y = 418, .w = 3037, .h = 2163}));
  // Whichever engine this process runs on (sanitizer runs use OpenCV DNN).
  EXPECT_EQ(record.engine, resolve_detector_engine() == Engine::kOnnxRuntime ? "onnxruntime" : "opencv");
  EXPECT_EQ(record.settings, CellSettings{});

  // The boxes are the reply, in its order, and lie where their centres say.
  ASSERT_FALSE(record.boxes.empty());
  std::string rebuilt = "已检测";
  for (std::size_t i = 0; i < record.boxes.size(); ++i) {
    const RecordedBox& b = record.boxes[i];
    rebuilt += (i == 0 ? "" : ",") + reply_values(b);
    ASSERT_TRUE(b.rect.has_value());
    EXPECT_EQ(b.center_x, b.rect->x + b.rect->w / 2);
    EXPECT_EQ(b.center_y, b.rect->y + b.rect->h / 2);
    EXPECT_GE(b.defect_pixels, record.settings.MIN_DEFECT_AREA);
    EXPECT_LE(b.defect_pixels, record.covered_pixels);
  }
  EXPECT_LE(record.covered_pixels, record.defect_pixels);
  EXPECT_EQ(rebuilt, reply);

  // Every stage, in order, each cover pass with its solver's answer.
  EXPECT_EQ(stage_names(record),
            (std::vector<std::string>{"decode", "region model", "slices", "mask", "closing",
                                      "cover pass 1", "cover pass 2", "plan", "overlay", "write"}));
  for (const StageTiming& s : record.stages) {
    EXPECT_GE(s.seconds, 0.0) << s.name;
    EXPECT_EQ(s.status.has_value(), s.name.starts_with("cover pass")) << s.name;
    if (s.status) {
      EXPECT_EQ(*s.status, "OPTIMAL") << s.name;
      EXPECT_GT(s.objective.value_or(0), 0) << s.name;
    }
  }
  for (const UnboxedDefect& u : record.unboxed) EXPECT_GT(u.defect_pixels, 0);
}

Instance whole_image(const cv::Mat& img) {
  Instance inst;
  inst.box = {0.0f, 0.0f, float(img.cols), float(img.rows), 0.9f, 0};
  return inst;
}

Instance block(const cv::Rect& r) {
  Instance inst;
  inst.box = {float(r.x), float(r.y), float(r.br().x), float(r.br().y), 0.9f, 0};
  inst.mask_roi = r;
  inst.mask = cv::Mat(r.size(), CV_8UC1, cv::Scalar(255));
  return inst;
}

// One processor over fake detectors: the region is the whole image; the
// defects are `blocks` (in image pixels; slices see their part).
struct FakeCell {
  explicit FakeCell(std::vector<cv::Rect> blocks, bool region = true)
      : cell(std::make_unique<FakeDetector>([region](const cv::Mat& img) {
               return region ? std::vector<Instance>{whole_image(img)} : std::vector<Instance>{};
             }),
             std::make_unique<FakeDetector>([this, blocks](const cv::Mat& slice) {
               if (while_segmenting) while_segmenting();
               cv::Size whole;
               cv::Point offset;
               slice.locateROI(whole, offset);
               std::vector<Instance> out;
               for (const cv::Rect& b : blocks) {
                 const cv::Rect local = (b - offset) & cv::Rect({0, 0}, slice.size());
                 if (!local.empty()) out.push_back(block(local));
               }
               return out;
             })) {
    cell.processor().RESULT_IMAGE_PATH = (cell.dir() / "checked.png").string();
    photo = (cell.dir() / "photo.png").string();
    cv::imwrite(photo, cv::Mat(1000, 1400, CV_8UC3, cv::Scalar(90, 90, 90)));
  }
  CheckRecord run(const std::optional<CellSettings>& settings = std::nullopt) {
    ConsoleCapture quiet;
    return cell.processor().run_check(photo, PipelineRun{.settings = settings, .result_path = ""}).record;
  }
  CheckCell cell;
  std::string photo;
  std::function<void()> while_segmenting;  // called as each slice is segmented
};

TEST(CheckRecordFill, EachOutcomeAndTheStagesItReached) {
  {
    FakeCell f({});
    f.photo = (f.cell.dir() / "missing.jpg").string();
    const CheckRecord r = f.run();
    EXPECT_EQ(r.outcome, CheckOutcome::read_failure);
    EXPECT_EQ(r.outcome_detail, "无法读取或文件已损坏。");
    EXPECT_FALSE(r.photo_size.has_value());
    EXPECT_EQ(stage_names(r), std::vector<std::string>{"decode"});
  }
  {
    FakeCell f({}, /*region=*/false);
    const CheckRecord r = f.run();
    EXPECT_EQ(r.outcome, CheckOutcome::no_region);
    EXPECT_FALSE(r.region.has_value());
    EXPECT_EQ(r.image_width, 1400);
    EXPECT_TRUE(r.photo_size.has_value());
    EXPECT_EQ(stage_names(r), (std::vector<std::string>{"decode", "region model"}));
  }
  {
    FakeCell f({});
    const CheckRecord r = f.run();
    EXPECT_EQ(r.outcome, CheckOutcome::no_defects);
    EXPECT_EQ(r.reply, "");
    EXPECT_EQ(stage_names(r), (std::vector<std::string>{"decode", "region model", "slices", "write"}));
  }
  {
    // One solid block: one first-pass tile, no second pass.
    FakeCell f({cv::Rect(300, 300, 600, 300)});
    const CheckRecord r = f.run();
    EXPECT_EQ(r.outcome, CheckOutcome::boxes);
    EXPECT_EQ(r.defect_pixels, 600 * 300);
    EXPECT_EQ(r.covered_pixels, 600 * 300);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].rect, (PixelRect{.x = 300, .y = 300, .w = 600, .h = 300}));
    EXPECT_EQ(stage_names(r), (std::vector<std::string>{"decode", "region model", "slices", "mask",
                                                        "closing", "cover pass 1", "plan",
                                                        "overlay", "write"}));
  }
}

// The check hands back the photograph bytes it decoded and the result image
// bytes it wrote, so whoever records it reads no file: the bytes are the
// files' as the check left them, the record's size and digest are those of
// the photograph bytes, and a check that wrote no picture hands back none.
TEST(CheckRecordFill, TheCheckHandsBackTheBytesItReadAndWrote) {
  enum class Photo { missing, damaged, good };
  struct Case {
    const char* name;
    Photo photo;
    bool region;
    std::vector<cv::Rect> blocks;
    CheckOutcome outcome;
    bool writes_result;
  };
  const Case kCases[] = {
      {"missing photograph", Photo::missing, true, {}, CheckOutcome::read_failure, false},
      {"damaged photograph", Photo::damaged, true, {}, CheckOutcome::read_failure, false},
      {"no region", Photo::good, false, {}, CheckOutcome::no_region, false},
      {"no defects", Photo::good, true, {}, CheckOutcome::no_defects, true},
      {"boxes", Photo::good, true, {cv::Rect(300, 300, 600, 300)}, CheckOutcome::boxes, true},
  };
  for (const Case& c : kCases) {
    FakeCell f(c.blocks, c.region);
    if (c.photo == Photo::missing) f.photo = (f.cell.dir() / "missing.png").string();
    if (c.photo == Photo::damaged) {
      const std::string png = file_bytes(f.photo);
      std::ofstream(f.photo, std::ios::binary | std::ios::trunc) << png.substr(0, png.size() / 2);
    }
    const fs::path result = f.cell.processor().RESULT_IMAGE_PATH.load();
    CheckOutput check;
    {
      ConsoleCapture quiet;
      check = f.cell.processor().run_check(f.photo);
    }
    EXPECT_EQ(check.record.outcome, c.outcome) << c.name;
    EXPECT_FALSE(check.error) << c.name;
    const std::string photo(check.photo.begin(), check.photo.end());
    EXPECT_EQ(photo, c.photo == Photo::missing ? "" : file_bytes(f.photo)) << c.name;
    const bool decoded = c.outcome != CheckOutcome::read_failure;
    EXPECT_EQ(check.record.photo_size, decoded ? std::optional<std::uint64_t>(photo.size()) : std::nullopt)
        << c.name;
    EXPECT_EQ(check.record.photo_sha256, decoded ? sha256_hex(photo) : "") << c.name;
    const std::string written(check.result_image.begin(), check.result_image.end());
    EXPECT_EQ(fs::exists(result), c.writes_result) << c.name;
    EXPECT_EQ(written, c.writes_result ? file_bytes(result) : "") << c.name;
  }
}

TEST(CheckRecordFill, RunSettingsApplyToThatRunAloneAndUnboxedDefectsSayWhy) {
  // A big block that gets a box, and a small one far away that the first
  // pass leaves and the second covers, with too few pixels for a box.
  FakeCell f({cv::Rect(100, 100, 600, 300), cv::Rect(1100, 700, 60, 60)});
  const CoverSettings module_before = cover_settings();

  CellSettings strict;
  strict.MIN_DEFECT_AREA = 200000;  // more than the big block holds
  const CheckRecord r = f.run(strict);
  EXPECT_EQ(r.settings, strict);
  EXPECT_EQ(r.outcome, CheckOutcome::below_threshold);
  EXPECT_TRUE(r.boxes.empty());
  ASSERT_FALSE(r.unboxed.empty());
  for (const UnboxedDefect& u : r.unboxed) EXPECT_EQ(u.reason, UnboxedReason::below_min_defect_area);

  // Nothing shared changed: the processor's and the module's settings stand.
  EXPECT_EQ(f.cell.processor().MIN_DEFECT_AREA, 5000);
  EXPECT_EQ(cover_settings().R1_POINT_RESOLUTION, module_before.R1_POINT_RESOLUTION);
  const CheckRecord live = f.run();
  EXPECT_EQ(live.settings, CellSettings{});
  EXPECT_EQ(live.outcome, CheckOutcome::boxes);

  // Without a second pass the small block is never reached by a tile.
  CellSettings no_second = CellSettings{};
  no_second.MIN_UNCOVERED_AREA = 1000000;
  const CheckRecord first_only = f.run(no_second);
  bool not_covered = false;
  for (const UnboxedDefect& u : first_only.unboxed) {
    if (u.reason == UnboxedReason::not_covered) {
      not_covered = true;
      EXPECT_EQ(u.rect, (PixelRect{.x = 1100, .y = 700, .w = 60, .h = 60}));
      EXPECT_EQ(u.defect_pixels, 3600);
    }
  }
  EXPECT_TRUE(not_covered);
}

TEST(CheckRecordFill, ACheckKeepsTheSettingsItStartedWith) {
  // Settings changed while the check segments (the master's command, a
  // host's assignment) apply from the next check on: this one plans, covers
  // and records with the values of its start.
  FakeCell f({cv::Rect(100, 100, 600, 300)});
  const CoverSettings module_before = cover_settings();
  f.while_segmenting = [&f] {
    f.cell.processor().MIN_DEFECT_AREA = 200000;  // more than the block holds
    set_cover_setting("R1_SCAN_STEP", 700);       // a coarser first-pass grid
  };
  const CheckRecord r = f.run();
  set_cover_settings(module_before);
  EXPECT_EQ(r.settings, CellSettings{});
  EXPECT_EQ(r.outcome, CheckOutcome::boxes);

  f.while_segmenting = {};
  const CheckRecord next = f.run();
  EXPECT_EQ(next.settings.MIN_DEFECT_AREA, 200000);
  EXPECT_EQ(next.outcome, CheckOutcome::below_threshold);
}

}  // namespace
}  // namespace kx71
