// kx71 --log-file: the real executable copies its console lines into a file,
// each with its time and stream, and rotates the file by size.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows ends lines with CR LF
    lines.push_back(line);
  }
  return lines;
}

// A log line: local date and time to the millisecond, the stream, the text.
struct LogLine {
  std::string stream;
  std::string text;
};

std::optional<LogLine> parse_log_line(const std::string& line) {
  static const std::regex kForm(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} (out|err) (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, kForm)) return std::nullopt;
  return LogLine{.stream = m[1], .text = m[2]};
}

// The texts of the lines of `stream`, each ending in "\n", as the console
// showed them; a line of another form fails the test.
std::string stream_text(const std::vector<std::string>& lines, const std::string& stream) {
  std::string out;
  for (const std::string& line : lines) {
    const std::optional<LogLine> parsed = parse_log_line(line);
    EXPECT_TRUE(parsed) << "not a log line: " << line;
    if (parsed && parsed->stream == stream) out += parsed->text + "\n";
  }
  return out;
}

// A doCheck's whole console, start-up lines included, is in the file line
// for line, each stamped; the error stream's lines too, marked "err".
TEST(LogFile, EveryConsoleLineIsInTheFileWithTimeAndStream) {
  DemoCell cell;
  fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg",
                cell / "e:/images/waitCheck.jpg");
  const fs::path log = cell / "kx71.log";
  const int port = free_port();
  auto server = start_loopback_server(cell.path(), port, 3600, {"--log-file", log.string()});
  {
    Client master(port);
    master.send("COORD");
    server->wait_for_line("连接成功");
    master.send("doCheck");
    EXPECT_TRUE(master.recv(120s).starts_with("已检测"));
    server->wait_for_line("检测流程完成，结果已发送。");
  }
  server->wait_for_line("已断开");
  const std::string console = server->out();
  EXPECT_NE(console.find("--- 结果已保存到"), std::string::npos) << console;
  // Written before the console's own write: all there by now.
  EXPECT_EQ(stream_text(lines_of(log), "out"), console);

  // A second kx71 on the same port fails; its hint goes to the error stream.
  const fs::path failed_log = cell / "failed.log";
  ServerProcess second(cell.path(), {"--host", "127.0.0.1", "--port", std::to_string(port), "--log-file",
                                     failed_log.string()});
  EXPECT_EQ(second.wait_exit(), 1);
  const std::vector<std::string> failed = lines_of(failed_log);
  EXPECT_EQ(stream_text(failed, "out"), second.out());
  // Every error line of kx71's, in order; a library writing to the
  // descriptor itself (wine's graphics stub, after the hint) is no console line.
  EXPECT_TRUE(second.err().starts_with(stream_text(failed, "err"))) << second.err();
  EXPECT_NE(second.err().find("another program already listens"), std::string::npos) << second.err();
}

// The configuration file in a folder whose name the ANSI code page cannot
// spell, named as the system spells paths (on Windows a drive letter and
// backslashes, in the file too): it is read, and its log written.
TEST(LogFile, AConfigInANonAsciiFolderIsRead) {
  DemoCell cell;
  const fs::path folder = cell.path() / fs::path(u8"检测 配置 Ü");
  fs::create_directories(folder);
  const fs::path config = folder / fs::path(u8"配置.toml");
  const fs::path log = cell / "kx71.log";
  std::ofstream(config) << "[log]\nfile = '" << log.string() << "'\n";  // a literal string: backslashes stay
  const std::u8string config_text = config.u8string();  // the harness passes arguments as UTF-8
  {
    auto server = start_loopback_server(cell.path(), free_port(), 3600,
                                        {"--config", std::string(config_text.begin(), config_text.end())});
  }
  const std::vector<std::string> lines = lines_of(log);
  ASSERT_FALSE(lines.empty()) << "no log at " << log;
  EXPECT_NE(stream_text(lines, "out").find("正在监听"), std::string::npos);
}

// A tiny size rotates the file: at most `keep` older files beside it, none
// above the size, and the lines in them are the newest ones, each in exactly
// one file, none cut.
TEST(LogFile, RotatesBySizeKeepingWholeLinesInOneFileEach) {
  DemoCell cell;
  const fs::path log = cell / "kx71.log";
  const int port = free_port();
  constexpr int kMaxBytes = 2048;
  auto server = start_loopback_server(cell.path(), port, 3600,
                                      {"--log-file", log.string(), "--log-max-size", std::to_string(kMaxBytes),
                                       "--log-keep", "2"});
  Client master(port);
  master.send("COORD");
  server->wait_for_line("连接成功");
  constexpr int kMessages = 120;  // about 80 bytes a line: some 5 files' worth
  for (int i = 0; i < kMessages; ++i) {
    const std::string text = "note-" + std::to_string(1000 + i);
    master.send(text);
    ASSERT_EQ(master.recv(5s), "坐标已确认") << text;
  }
  server->wait_for_line("数据: note-" + std::to_string(1000 + kMessages - 1));

  EXPECT_FALSE(fs::exists(cell / "kx71.3.log") || fs::exists(cell / "kx71.log.3"));
  std::vector<int> numbers;
  int files = 0;
  // Oldest first: spdlog names the rotated files kx71.2.log, kx71.1.log.
  for (const fs::path& file : {cell / "kx71.2.log", cell / "kx71.1.log", log}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    ++files;
    EXPECT_LE(fs::file_size(file), static_cast<std::uintmax_t>(kMaxBytes)) << file;
    for (const std::string& line : lines_of(file)) {
      const std::optional<LogLine> parsed = parse_log_line(line);
      ASSERT_TRUE(parsed) << file << ": " << line;
      static const std::regex kNote(R"(^\[类型1\] 收到 .* 数据: note-(\d{4})$)");
      std::smatch m;
      if (std::regex_match(parsed->text, m, kNote)) numbers.push_back(std::stoi(m[1]));
    }
  }
  EXPECT_EQ(files, 3);
  ASSERT_FALSE(numbers.empty());
  // Some rotated away, the rest in order, none twice, ending with the last.
  EXPECT_GT(numbers.front(), 1000);
  EXPECT_EQ(numbers.back(), 1000 + kMessages - 1);
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1) << i;
}

// A log file that cannot be opened ends the start before anything loads.
TEST(LogFile, AFileInAMissingFolderEndsTheStartWithStatus2) {
  DemoCell cell;
  const fs::path log = cell / "no-such-folder" / "kx71.log";
  ServerProcess server(cell.path(), {"--port", std::to_string(free_port()), "--log-file", log.string()});
  EXPECT_EQ(server.wait_exit(), 2);
  EXPECT_EQ(server.err(), "kx71: cannot open the log file " + log.string() + ": the folder " +
                              log.parent_path().string() + " does not exist\n");
  EXPECT_EQ(server.out(), "");
  EXPECT_FALSE(fs::exists(log.parent_path()));
}

}  // namespace
}  // namespace kx71::testing
