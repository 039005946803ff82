// Replay: settings by name, compare expansion, runs over one processor
// (unreadable photographs, --jobs), Ctrl-C, and the HTML report in a browser.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "common/console.h"
#include "replay/replay_report.h"
#include "replay/replay_runner.h"
#include "replay/replay_settings.h"
#include "support/demo_cell.h"
#include "support/file_text.h"
#include "vision/vision_processor.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
// The photograph every test copies into its cell, found from the source folder fixed at build time
// rather than from the working directory, which the suite changes.
const fs::path kDemoPhoto = fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg";

// Each assignment is either accepted without a throw or refused with a SettingError whose message
// holds the given text; a refused assignment must leave every setting at its default.
TEST(ReplaySettings, ByNameWithTheirBounds) {
  struct Case {
    const char* assignment;
    const char* error;  // nullptr: accepted
  };
  // The refusals cover each kind of bound, a value past the integer range, a leading space, an
  // empty value, nan and inf, a comma as decimal mark, a lower-case name and a missing '='.
  const Case cases[] = {
      {"MIN_DEFECT_AREA=3000", nullptr},
      {"OVERLAP_THRESHOLD=0.25", nullptr},
      {"R2_PENALTY_FACTOR=1e-3", nullptr},
      {"MIN_EDGE_DISTANCE=0", nullptr},
      {"MIN_DEFECT_AREA=-1", "MIN_DEFECT_AREA must be at least 0"},
      {"MIN_DEFECT_AREA=3000.5", "MIN_DEFECT_AREA takes a whole number"},
      {"MIN_DEFECT_AREA=99999999999", "takes a whole number"},
      {"MIN_DEFECT_AREA= 3000", "takes a whole number"},
      {"MIN_DEFECT_AREA=", "takes a whole number"},
      {"R1_SCAN_STEP=0", "R1_SCAN_STEP must be above 0"},
      {"R1_SOLVER_TIME_LIMIT=0", "must be above 0"},
      {"OVERLAP_THRESHOLD=1.5", "OVERLAP_THRESHOLD must be from 0 to 1"},
      {"R1_OVERLAP_RATIO=nan", "takes a number"},
      {"R1_PENALTY_FACTOR=inf", "takes a number"},
      {"R1_PENALTY_FACTOR=3,5", "takes a number"},
      {"min_defect_area=3000", "unknown setting \"min_defect_area\"; valid names: MIN_DEFECT_AREA, "},
      {"MIN_DEFECT_AREA", "expected NAME=VALUE"},
  };
  for (const Case& c : cases) {
    CellSettings s;
    if (c.error == nullptr) {
      EXPECT_NO_THROW(apply_setting(s, c.assignment)) << c.assignment;
      continue;
    }
    // Reaching ADD_FAILURE means the refused assignment did not throw; the loop then still checks
    // that nothing changed.
    try {
      apply_setting(s, c.assignment);
      ADD_FAILURE() << c.assignment << " was accepted";
    } catch (const SettingError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.assignment << ": " << e.what();
    }
    // Only refused cases reach this check, since accepted ones continue above; it requires the
    // value to be checked before any field is written.
    EXPECT_EQ(s, CellSettings{}) << c.assignment << " changed a setting although refused";
  }
  // Every valid name reaches its own field.
  for (const std::string& name : replay_setting_names()) {
    CellSettings s;
    // 1 lies inside every setting's range ("at least 0", "above 0", "from 0 to 1"), and no default
    // may be 1, or the EXPECT_NE below would fail for that name.
    apply_setting(s, name + "=1");
    EXPECT_NE(s, CellSettings{}) << name;
    // The text read back is "1", not "1.0" or "1.000000", so whole-valued numbers must print
    // without a fraction.
    EXPECT_EQ(replay_setting_text(s, name), "1") << name;
  }
  // The count is pinned, so adding or removing a setting means updating this number.
  EXPECT_EQ(replay_setting_names().size(), 15u);
}

TEST(ReplaySettings, CompareExpandsOneRunPerValueOverTheBase) {
  CellSettings base;
  base.MIN_UNCOVERED_AREA = 150;
  // Three values give three variants in their given order; "0.40" is labelled "0.4", so labels
  // carry the value as parsed, not as typed.
  const std::vector<ReplayVariant> v = expand_compare(base, "OVERLAP_THRESHOLD=0.3,0.5,0.40");
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0].label, "OVERLAP_THRESHOLD=0.3");
  EXPECT_EQ(v[2].label, "OVERLAP_THRESHOLD=0.4");
  EXPECT_EQ(v[1].settings.OVERLAP_THRESHOLD, 0.5);
  // Settings not named in the compare come from the base, here MIN_UNCOVERED_AREA 150 in each
  // variant.
  for (const ReplayVariant& r : v) EXPECT_EQ(r.settings.MIN_UNCOVERED_AREA, 150);

  // Refused: a single value, values equal once parsed (0.3 and 0.30), a value out of range, an
  // unknown name, no '=', and an empty item between commas.
  for (const char* bad : {"OVERLAP_THRESHOLD=0.3", "OVERLAP_THRESHOLD=0.3,0.30", "OVERLAP_THRESHOLD=0.3,2",
                          "NOPE=1,2", "OVERLAP_THRESHOLD", "MIN_DEFECT_AREA=1,,2"}) {
    EXPECT_THROW(expand_compare(base, bad), SettingError) << bad;
  }
}

// The demo cell as the working directory, with one processor for the suite.
class ReplayRun : public ::testing::Test {
 protected:
  // The cell becomes the working directory before the processor loads, because the model and
  // matrix files are named relative to it; every test of the suite then works inside the cell.
  static void SetUpTestSuite() {
    cell_ = new testing::DemoCell;
    previous_ = fs::current_path();
    fs::current_path(cell_->path());
    ConsoleCapture quiet;
    processor_ = new VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy");
  }
  // Undoes the setup in reverse: the processor goes first, and the old folder is restored before
  // the cell is deleted.
  static void TearDownTestSuite() {
    delete processor_;
    fs::current_path(previous_);
    delete cell_;
  }
  // Shared runner for the tests: the suite's one processor, the given job count and result folder,
  // console output passed through while captured; stop and progress are optional.
  static std::vector<ReplayRow> replay(const std::vector<ReplayPhoto>& photos,
                                       const std::vector<ReplayVariant>& variants, int jobs,
                                       const fs::path& results, const std::atomic<bool>* stop = nullptr,
                                       const std::function<void(const ReplayProgress&)>& progress = {}) {
    ConsoleCapture quiet;
    return run_replay(*processor_, photos, variants,
                      ReplayOptions{.jobs = jobs, .result_dir = results, .console = ReplayConsole::pass},
                      stop, progress);
  }
  // Static so the cell, saved folder and processor live once for the whole suite; tests therefore
  // share one folder and must pick distinct subfolder names.
  static inline testing::DemoCell* cell_ = nullptr;
  static inline fs::path previous_;
  static inline VisionProcessor* processor_ = nullptr;
};

TEST_F(ReplayRun, UnreadablePhotoIsARowWithItsReasonAndTheRunGoesOn) {
  fs::create_directories("in");
  fs::copy_file(kDemoPhoto, "in/b.jpg");
  // a.jpg sorts before b.jpg, so the failing photograph is row 0.
  std::ofstream("in/a.jpg") << "not a photograph";
  // Not a photograph, so the listing leaves it out.
  std::ofstream("in/notes.txt") << "ignored";
  const std::vector<ReplayPhoto> photos = photos_of_inputs({"in"});
  ASSERT_EQ(photos.size(), 2u);  // sorted, photographs only
  // One variant with an empty label and default settings gives one row per photograph.
  const std::vector<ReplayRow> rows = replay(photos, {{.label = "", .settings = {}}}, 1, "out1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].record.outcome, CheckOutcome::read_failure);
  EXPECT_FALSE(rows[0].record.outcome_detail.empty());
  // A run that could not read its photograph leaves no result image.
  EXPECT_TRUE(rows[0].result_image.empty());
  EXPECT_EQ(rows[1].record.outcome, CheckOutcome::boxes);
  EXPECT_TRUE(fs::is_regular_file(rows[1].result_image));
  EXPECT_EQ(rows[1].result_image.parent_path(), fs::path("out1"));
  // On POSIX this path is relative, so the check is that no result image was written under the
  // cell's default result name; results go only to the folder passed in.
  EXPECT_FALSE(fs::exists("e:/images/checked.jpg"));

  // The summary plans 2 runs and 2 rows exist, so the table must report "2 of 2 runs done".
  const std::string table = replay_table(
      rows, photos,
      ReplaySummary{.command = "", .compared = "", .planned_runs = 2, .stopped = false, .jobs = 1, .seconds = 1});
  EXPECT_NE(table.find("read_failure"), std::string::npos);
  EXPECT_NE(table.find("reason: " + rows[0].record.outcome_detail), std::string::npos);
  EXPECT_NE(table.find("2 of 2 runs done"), std::string::npos);

  // An input that does not exist is refused as an argument error, not turned into a row.
  EXPECT_THROW(photos_of_inputs({"no-such-thing"}), std::invalid_argument);
}

// A link by a photograph's name that cannot be followed is a row with its
// reason wherever the listing puts it (alone in its folder it is listed last).
TEST_F(ReplayRun, UnfollowableLinkIsARowWithItsReason) {
  // Each case builds its own folder under links/, so the cases do not see each other's links.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> links;  // link, target
    const char* reason;  // part of each row's outcome detail
  };
  const Case kCases[] = {
      {"loop", {{"x.jpg", "x.jpg"}}, "Too many levels of symbolic links"},
      {"dangling", {{"x.jpg", "no-such.jpg"}}, "无法读取"},
      {"loop of two", {{"x.jpg", "y.PNG"}, {"y.PNG", "x.jpg"}}, "Too many levels of symbolic links"},
  };
  for (const Case& c : kCases) {
    const fs::path folder = fs::path("links") / c.name;
    fs::create_directories(folder);
    // create_symlink takes the target first; targets are relative to the link's folder, so "x.jpg"
    // pointing to "x.jpg" loops on itself.
    for (const auto& [link, target] : c.links) fs::create_symlink(target, folder / link);
    std::vector<ReplayPhoto> photos;
    // Listing a folder must not throw on a broken link; the link is listed like any photograph.
    ASSERT_NO_THROW(photos = photos_of_inputs({folder.string()})) << c.name;
    // Every link counts as a photograph, including y.PNG with its upper-case extension.
    ASSERT_EQ(photos.size(), c.links.size()) << c.name;
    const std::vector<ReplayRow> rows = replay(photos, {{.label = "", .settings = {}}}, 1, "links-out");
    ASSERT_EQ(rows.size(), photos.size()) << c.name;
    for (const ReplayRow& row : rows) {
      EXPECT_EQ(row.record.outcome, CheckOutcome::read_failure) << c.name;
      EXPECT_NE(row.record.outcome_detail.find(c.reason), std::string::npos)
          << c.name << ": " << row.record.outcome_detail;
    }
  }
  // Named on the command line, a link in a loop is a row too; one to nowhere is no photograph.
  EXPECT_EQ(photos_of_inputs({"links/loop/x.jpg"}).size(), 1u);
  EXPECT_THROW(photos_of_inputs({"links/dangling/x.jpg"}), std::invalid_argument);
}

// Records with every time left out.
CheckRecord timeless(CheckRecord r) {
  // Times differ from run to run, so both ends of the check and each stage's seconds are cleared
  // before records are compared.
  r.started_at = r.ended_at = {};
  for (StageTiming& s : r.stages) s.seconds = 0;
  return r;
}

TEST_F(ReplayRun, ConcurrentJobsGiveTheRecordsOfASequentialRun) {
  fs::create_directories("many");
  // Four different photographs: the demo one, flipped and shifted copies.
  const cv::Mat demo = cv::imread(kDemoPhoto.string());
  // p0 is the demo; flip codes 1, 0 and -1 mirror it horizontally, vertically and both, giving
  // four distinct photographs.
  cv::imwrite("many/p0.jpg", demo);
  cv::Mat flipped;
  cv::flip(demo, flipped, 1);
  cv::imwrite("many/p1.jpg", flipped);
  cv::flip(demo, flipped, 0);
  cv::imwrite("many/p2.jpg", flipped);
  cv::flip(demo, flipped, -1);
  cv::imwrite("many/p3.jpg", flipped);
  const std::vector<ReplayPhoto> photos = photos_of_inputs({"many"});
  // Two variants over the defaults, so four photographs give 4 × 2 = 8 runs.
  const std::vector<ReplayVariant> variants = expand_compare({}, "MIN_DEFECT_AREA=3000,6000");

  const std::vector<ReplayRow> one = replay(photos, variants, 1, "seq");
  // Same processor and variants with three jobs, into its own result folder so files of the two
  // runs do not collide.
  const std::vector<ReplayRow> three = replay(photos, variants, 3, "par");
  ASSERT_EQ(one.size(), 8u);
  ASSERT_EQ(three.size(), 8u);
  // With three jobs the rows still come back in the sequential order, photo by photo and variant
  // by variant, and must match record for record and result file byte for byte.
  for (std::size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(three[i].photo_index, one[i].photo_index);
    EXPECT_EQ(three[i].variant, one[i].variant);
    EXPECT_EQ(timeless(three[i].record), timeless(one[i].record)) << "run " << i;
    EXPECT_EQ(file_text(three[i].result_image), file_text(one[i].result_image)) << "run " << i;
  }
  // The two values differ, so the comparison has something to say.
  EXPECT_GT(one[0].record.boxes.size(), one[1].record.boxes.size());
  // one[1] is the 6000 run of p0; its base is one[0], the 3000 run of the same photograph, so the
  // diff's net box change and covered change must equal the difference of those two records.
  const ReplayDiff d = replay_diff(one, one[1]);
  EXPECT_TRUE(d.has_base);
  EXPECT_EQ(int(one[1].record.boxes.size()) - int(one[0].record.boxes.size()), d.boxes_added - d.boxes_removed);
  EXPECT_EQ(d.covered_change, one[1].record.covered_pixels - one[0].record.covered_pixels);
}

TEST_F(ReplayRun, StopLetsRunsInFlightFinishAndKeepsThem) {
  fs::create_directories("stop");
  for (int i = 0; i < 4; ++i) fs::copy_file(kDemoPhoto, "stop/p" + std::to_string(i) + ".jpg");
  std::atomic<bool> stop{false};
  // With one job the progress calls come one run at a time; setting stop at the second completion
  // must leave exactly two rows, the second for photo 1, with no further run started.
  const std::vector<ReplayRow> rows =
      replay(photos_of_inputs({"stop"}), {{.label = "", .settings = {}}}, 1, "stopped", &stop,
             [&](const ReplayProgress& p) {
               if (p.done == 2) stop = true;
             });
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].photo_index, 1u);
}

// Runs kx71 in the demo cell with `args`, stdout and stderr to files.
pid_t spawn_kx71(const fs::path& dir, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The child changes into the cell; 127 marks a failure here as it does a failed execv.
    if (chdir(dir.c_str()) != 0) _exit(127);
    // Opened after chdir, so stdout.txt and stderr.txt land in the cell, where the test reads
    // them.
    freopen("stdout.txt", "w", stdout);
    freopen("stderr.txt", "w", stderr);
    // argv[0] is the binary's own path, then the arguments, ending in the null execv requires.
    std::vector<char*> argv{const_cast<char*>(KX71_BIN)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KX71_BIN, argv.data());
    // _exit, not exit, so the forked child runs none of the parent's atexit handlers or stdio
    // flushes.
    _exit(127);
  }
  return pid;
}

TEST(ReplayCommand, CtrlCStillWritesTheReportOfTheRunsDone) {
  testing::DemoCell cell;
  fs::create_directories(cell / "photos");
  // Thirty photographs keep the replay running long enough to be interrupted part way.
  for (int i = 0; i < 30; ++i) fs::copy_file(kDemoPhoto, cell / "photos" / ("p" + std::to_string(i) + ".jpg"));
  const pid_t pid = spawn_kx71(cell.path(), {"replay", "photos", "--verbose", "--report", "r.html"});
  ASSERT_GT(pid, 0);
  // Interrupt once the first run has printed its lines.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  // With --verbose each run prints a header; p1 sorts second (p0, p1, p10, ...), so its header
  // means the first run is done. After 120 seconds the signal is sent anyway.
  while (file_text(cell / "stdout.txt").find("===== photos/p1") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << file_text(cell / "stderr.txt");
  // 130 is 128 plus SIGINT's number 2, the usual status for an interrupt.
  EXPECT_EQ(WEXITSTATUS(status), 130) << file_text(cell / "stderr.txt");
  const std::string html = file_text(cell / "r.html");
  EXPECT_NE(html.find("Stopped by Ctrl-C"), std::string::npos);
  const std::string out = file_text(cell / "stdout.txt");
  // Some runs were counted as done, but not all thirty.
  EXPECT_NE(out.find(" of 30 runs done"), std::string::npos) << out;
  EXPECT_EQ(out.find("30 of 30 runs done"), std::string::npos) << out;
}

TEST(ReplayCommand, UnknownSettingIsAUsageErrorListingTheNames) {
  testing::DemoCell cell;
  const pid_t pid = spawn_kx71(cell.path(), {"replay", ".", "--set", "MIN_AREA=1"});
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Status 2 is the usage-error status, the same the replay's other refusals return.
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(file_text(cell / "stderr.txt").find("valid names: MIN_DEFECT_AREA, MIN_EDGE_DISTANCE"),
            std::string::npos)
      << file_text(cell / "stderr.txt");
}

// A report that cannot be written is refused before the cell loads, not after every run.
TEST(ReplayCommand, ReportThatCannotBeWrittenIsAUsageErrorBeforeAnyRun) {
  struct Case {
    const char* report;
    const char* why;
  };
  const Case kCases[] = {
      {"out", "cannot write the report out: it is a folder (name a file, e.g. out/report.html)"},
      {"notes.txt/r.html", "cannot write the report notes.txt/r.html: notes.txt is not a folder"},
      {"locked/r.html", "cannot write the report locked/r.html: Permission denied"},
  };
  testing::DemoCell cell;
  fs::create_directories(cell / "photos");
  fs::copy_file(kDemoPhoto, cell / "photos/demo.jpg");
  fs::create_directories(cell / "out");
  std::ofstream(cell / "notes.txt") << "x";
  fs::create_directories(cell / "locked");
  // Read and search only, so no file can be created inside; root ignores this, hence the skip
  // below.
  fs::permissions(cell / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  const bool root = geteuid() == 0;  // root writes anywhere
  for (const Case& c : kCases) {
    if (root && std::string(c.report).starts_with("locked")) continue;
    const pid_t pid = spawn_kx71(cell.path(), {"replay", "photos", "--report", c.report});
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid) << c.report;
    const std::string err = file_text(cell / "stderr.txt");
    EXPECT_EQ(WEXITSTATUS(status), 2) << c.report << ": " << err;
    // Prefixing "\n" lets a one-line stderr match too; the refusal must be the last line of
    // standard error.
    EXPECT_TRUE(("\n" + err).ends_with("\nkx71 replay: " + std::string(c.why) + "\n")) << c.report << ": " << err;
    EXPECT_EQ(file_text(cell / "stdout.txt"), "") << c.report;  // not a line of the cell or of a run
    const fs::path report(c.report);
    // No "<stem>_files" folder appears beside the report, e.g. out_files for "out" or
    // locked/r_files for "locked/r.html".
    EXPECT_FALSE(fs::exists(cell / report.parent_path() / (report.stem().string() + "_files"))) << c.report;
  }
  // Write access is restored so the cell's folder can be removed afterwards.
  fs::permissions(cell / "locked", fs::perms::owner_all);
}

TEST(ReplayCommand, ReportOpensInABrowserWithItsPlotsAndImages) {
  if (std::system("command -v chromium >/dev/null 2>&1") != 0) GTEST_SKIP() << "no chromium";
  testing::DemoCell cell;
  fs::create_directories(cell / "photos");
  fs::copy_file(kDemoPhoto, cell / "photos/demo.jpg");
  // A one-byte photograph gives the report failed rows alongside the demo's.
  std::ofstream(cell / "photos/broken.jpg") << "x";
  const pid_t pid = spawn_kx71(cell.path(), {"replay", "photos", "--compare", "MIN_DEFECT_AREA=3000,5000,8000",
                                             "--report", "report/r.html"});
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0) << file_text(cell / "stderr.txt");
  const std::string html = file_text(cell / "report/r.html");
  EXPECT_EQ(html.find("http://"), html.find("http://www.w3.org/2000/svg"));  // no other address
  EXPECT_EQ(html.find("https://"), std::string::npos);
  // Result images are linked relative to the report, from r_files beside it, named from the
  // photograph and the variant label with '=' turned into '-'.
  EXPECT_NE(html.find("src=\"r_files/002-demo-MIN_DEFECT_AREA-3000.jpg\""), std::string::npos);

  // The screenshot goes to the build folder so it outlasts the cell.
  const fs::path shot = fs::path(KX71_BUILD_DIR) / "replay-report.png";
  fs::remove(shot);
  const std::string profile = (cell / "chromium-profile").string();
  // A separate profile in the cell and background networking, sync and updates turned off keep the
  // headless browser from reaching out while it renders the file.
  const std::string command =
      "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync --user-data-dir=" +
      profile + " --screenshot=" + shot.string() + " --window-size=1280,900 file://" +
      (cell / "report/r.html").string() + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const cv::Mat png = cv::imread(shot.string());
  // The screenshot must have the window's size, 1280 by 900.
  ASSERT_EQ(png.size(), cv::Size(1280, 900));
  // The bar charts' blue and green and the result image's grey are on screen.
  const auto pixels_near = [&](cv::Scalar bgr) {
    cv::Mat hit;
    // imread gives BGR, so the colours are written in BGR; each channel may be off by up to 6.
    cv::inRange(png, bgr - cv::Scalar(6, 6, 6), bgr + cv::Scalar(6, 6, 6), hit);
    return cv::countNonZero(hit);
  };
  EXPECT_GT(pixels_near({167, 121, 78}), 2000);  // #4e79a7 boxes bars
  EXPECT_GT(pixels_near({79, 161, 89}), 2000);   // #59a14f covered bars
}

}  // namespace
}  // namespace kx71
