// Numbers written to the robot, the master, the console and the MIP solver
// under a comma-decimal locale, as a host may set one (in C with setlocale,
// in C++ with std::locale::global). The locale is compiled with localedef
// into the build tree once; the tests skip only when that fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <locale>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <opencv2/core.hpp>

#include "common/console.h"
#include "grinding_plan/result_entry.h"
#include "rectangle_cover/cover_solver.h"
#include "rectangle_cover/two_pass_cover.h"
#include "server/master_message.h"

namespace kx71 {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Compiles de_DE.UTF-8 into KX71_TEST_LOCALE_DIR unless it is there already
// (test processes run in parallel: each builds into a folder of its own and
// renames it into place) and points LOCPATH at it. Returns why it failed, or
// "" on success.
std::string prepare_comma_locale() {
  const fs::path dir = KX71_TEST_LOCALE_DIR;
  const fs::path target = dir / kCommaLocale;
  std::error_code ec;
  if (!fs::exists(target / "LC_NUMERIC", ec)) {
    fs::create_directories(dir, ec);
    const fs::path scratch = dir / ("build-" + std::to_string(::getpid()));
    fs::remove_all(scratch, ec);
    fs::create_directories(scratch, ec);
    const std::string command = "localedef -c -i de_DE -f UTF-8 '" + (scratch / kCommaLocale).string() +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 && !fs::exists(scratch / kCommaLocale / "LC_NUMERIC", ec)) {
      fs::remove_all(scratch, ec);
      return "localedef could not compile " + std::string(kCommaLocale);
    }
    fs::rename(scratch / kCommaLocale, target, ec);  // fails harmlessly when another process won
    fs::remove_all(scratch, ec);
  }
  ::setenv("LOCPATH", dir.c_str(), 1);
  return "";
}

// Standard output at the descriptor, for what a library prints itself.
class DescriptorCapture {
 public:
  DescriptorCapture() {
    std::fflush(stdout);
    std::cout.flush();
    file_ = std::tmpfile();
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~DescriptorCapture() { restore(); }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    std::cout.flush();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

enum class HowSet { c_setlocale, cpp_global };

class CommaLocale : public ::testing::TestWithParam<HowSet> {
 protected:
  void SetUp() override {
    if (const std::string failure = prepare_comma_locale(); !failure.empty()) GTEST_SKIP() << failure;
    if (GetParam() == HowSet::c_setlocale) {
      if (std::setlocale(LC_ALL, kCommaLocale) == nullptr) GTEST_SKIP() << "setlocale refused " << kCommaLocale;
    } else {
      try {
        std::locale::global(std::locale(kCommaLocale));
      } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "std::locale refused " << kCommaLocale << ": " << e.what();
      }
    }
    // The tests mean something only if plain printf now writes a comma.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5");
  }
  void TearDown() override {
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
  }
};

TEST_P(CommaLocale, RobotForwardTimingLineAndReplyUseAPoint) {
  const auto to_robot = [](int x, int y) { return std::vector<double>{x / 10.0 - 200.0, y / 20.0 - 15.75}; };
  EXPECT_EQ(robot_message_from_coordinates("2,1520,1105,a,b,c,d,e,980,640,f,g,h,i,j", to_robot),
            "2,-48.00,39.50,a,b,c,d,e,-102.00,16.25,f,g,h,i,j");

  EXPECT_EQ(fixed4(0.0218), "0.0218");
  EXPECT_EQ(fixed4(12345.5), "12345.5000");  // no digit grouping either

  const std::vector<ResultEntry> entries = {
      {.center_x = "970", .center_y = "1030", .direction = "X", .size = "20", .ratio = 0.1, .area = 6263},
      {.center_x = "2553", .center_y = "849", .direction = "Y", .size = "15", .ratio = fill_ratio(3, 2, 2), .area = 1234567}};
  EXPECT_EQ(reply_text(entries), "已检测970,1030,X,20,0.1,6263,2553,849,Y,15,0.8,1234567");
}

// A mask with scattered blobs, so the cover has overlapping candidates.
cv::Mat blob_mask() {
  std::mt19937 rng(11);
  cv::Mat mask = cv::Mat::zeros(900, 1600, CV_8UC1);
  std::uniform_int_distribution<int> row(0, 860), col(0, 1560);
  for (int i = 0; i < 40; ++i) mask(cv::Rect(col(rng), row(rng), 40, 40)).setTo(255);
  return mask;
}

// The solver reads its time limit with the C library in the current locale;
// a limit it cannot read is refused with a message on standard output and
// the search then runs without any limit.
TEST_P(CommaLocale, SolverAcceptsAFractionalTimeLimit) {
  CoverParams params;
  params.tile_sizes = {{400, 190}, {190, 400}};
  params.point_resolution = params.scan_step = 65;
  const cv::Mat mask = blob_mask();
  const CoverModel model = build_cover_model(mask, params);
  const SolverForm form = build_solver_form(model);
  DescriptorCapture printed;
  const CoverSolution solution = solve_cover_model(
      model, form, 20.25, 1, SolveOptions{.split = false, .lp_shortcut = false, .sweep = false});
  const std::string text = printed.text();
  ASSERT_GE(solution.cbc_parts, 1) << "the solver was not reached";
  EXPECT_EQ(text.find("illegal"), std::string::npos) << text;
  EXPECT_NE(solution.status, CoverStatus::NoSolution);
}

TEST_P(CommaLocale, CoverTimingLinesUseAPoint) {
  CoverSettings settings;
  settings.R1_SOLVER_TIME_LIMIT = 10.5;
  settings.R2_SOLVER_TIME_LIMIT = 10.5;
  ConsoleCapture console;
  two_pass_cover(blob_mask(), settings, 1);
  const std::string text = console.text();
  const std::regex timing("\\$\\$\\$ \\[第(一|二)轮检测\\] 整张图片处理总耗时: \\d+\\.\\d{4} 秒 \\$\\$\\$");
  std::istringstream lines(text);
  int timing_lines = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("总耗时") == std::string::npos) continue;
    ++timing_lines;
    EXPECT_TRUE(std::regex_match(line, timing)) << line;
  }
  EXPECT_GE(timing_lines, 1) << text;
}

INSTANTIATE_TEST_SUITE_P(HostLocale, CommaLocale, ::testing::Values(HowSet::c_setlocale, HowSet::cpp_global),
                         [](const auto& test) {
                           return test.param == HowSet::c_setlocale ? std::string("setlocale")
                                                                    : std::string("locale_global");
                         });

}  // namespace
}  // namespace kx71
