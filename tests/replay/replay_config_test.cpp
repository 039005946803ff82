// kx71 replay --config and --write-config: the real executable, from the
// cell's file to the runs' settings, to a written file, to a server started
// with it answering what the replay predicted.
#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "replay/replay_runner.h"
#include "server_process.h"
#include "support/file_text.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;
const fs::path kDemoPhoto = fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg";

void write_file(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Runs kx71 (in `cell`) to its end; standard output, status and error.
std::string run_to_end(const DemoCell& cell, const std::vector<std::string>& args, int* status, std::string* err) {
  ServerProcess process(cell.path(), args);
  *status = process.wait_exit(300s);
  *err = process.err();
  return process.out();
}

// The replies the report shows, in its order (photo-major, variant by variant).
std::vector<std::string> report_replies(const std::string& html) {
  const std::string open = "<div class=\"reply\">reply: ";
  std::vector<std::string> out;
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at + 1)) {
    const std::size_t begin = at + open.size();
    out.push_back(html.substr(begin, html.find("</div>", begin) - begin));
  }
  return out;
}

// The master's answer to one doCheck of a kx71 started with `args`. With
// `journal`, waits until that journal holds the check (it is written on a
// thread of its own after the reply).
std::string served_reply(const DemoCell& cell, const std::vector<std::string>& args,
                         const fs::path& journal = {}) {
  const int port = free_port();
  auto server = start_loopback_server(cell.path(), port, 3600, args);
  Client master(port);
  master.send("COORD");
  server->wait_for_line("[类型1] 客户端 " + peer(master) + " 连接成功");
  master.send("doCheck");
  const std::string reply = master.recv(120s);
  server->wait_for_line("检测流程完成，结果已发送。", 30s);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!journal.empty() && std::chrono::steady_clock::now() < deadline) {
    try {
      if (!photos_of_journal(journal).empty()) break;
    } catch (const std::exception&) {
      // not made yet
    }
    std::this_thread::sleep_for(50ms);
  }
  return reply;
}

// A journal's check ran under one file; replay takes another file and a
// --set over it, names per photograph what changed against what its check
// ran with (or the defaults), writes the chosen settings, and a server
// started with that file answers the reply the replay predicted.
TEST(ReplayConfig, WrittenFileMakesTheCellAnswerWhatTheReplayPredicted) {
  DemoCell cell;
  fs::create_directories(cell / "photos");
  fs::copy_file(kDemoPhoto, cell / "photos/a.jpg");

  // The cell's day: a server under MIN_DEFECT_AREA 5500 records a check.
  write_file(cell / "day.toml", "[settings]\nMIN_DEFECT_AREA = 5500\n[journal]\nfolder = \"journal\"\n");
  const std::string recorded =
      served_reply(cell, {"--config", (cell / "day.toml").string(), "--image", "photos/a.jpg"}, cell / "journal");
  ASSERT_TRUE(recorded.starts_with("已检测")) << recorded;

  // The cell's file for tomorrow: its image, result and a cover setting;
  // --set raises MIN_DEFECT_AREA above some of the demo's boxes.
  write_file(cell / "cell.toml",
             "[cell]\nimage = \"photos/a.jpg\"\nresult = \"checked.jpg\"\n[settings]\nR2_PENALTY_FACTOR = 0.02\n");
  int status = -1;
  std::string err;
  const std::string out = run_to_end(cell,
                                     {"replay", "photos", "--from-journal", (cell / "journal").string(), "--config",
                                      (cell / "cell.toml").string(), "--set", "MIN_DEFECT_AREA=6500",
                                      "--write-config", "out.toml", "--report", "r.html"},
                                     &status, &err);
  ASSERT_EQ(status, 0) << out << err;
  EXPECT_NE(out.find("changed: MIN_DEFECT_AREA 5000 -> 6500, R2_PENALTY_FACTOR 0.01 -> 0.02 (from the defaults): "
                     "reply differs\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("changed: MIN_DEFECT_AREA 5500 -> 6500, R2_PENALTY_FACTOR 0.01 -> 0.02 (from what the "
                     "journal's check ran with): reply differs\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("the chosen settings change the reply of 2 of 2 photographs\n"), std::string::npos) << out;
  EXPECT_NE(err.find("kx71 replay: settings written to out.toml; kx71 --config out.toml starts with them"),
            std::string::npos)
      << err;

  // Photo by photo: the reference run, then the chosen one.
  const std::vector<std::string> replies = report_replies(file_text(cell / "r.html"));
  ASSERT_EQ(replies.size(), 4u) << file_text(cell / "r.html");
  EXPECT_EQ(replies[2], recorded);  // the journal's check replayed under what it ran with
  EXPECT_EQ(replies[1], replies[3]);
  const std::string predicted = replies[3];
  ASSERT_TRUE(predicted.starts_with("已检测")) << predicted;
  ASSERT_LT(std::count(predicted.begin(), predicted.end(), ','), std::count(recorded.begin(), recorded.end(), ','))
      << "6500 drops none of the demo's boxes: " << predicted;

  // The written file carries the chosen settings over the file's other tables.
  const std::string written = file_text(cell / "out.toml");
  EXPECT_NE(written.find("\nMIN_DEFECT_AREA = 6500  #"), std::string::npos) << written;
  EXPECT_NE(written.find("\nR2_PENALTY_FACTOR = 0.02  #"), std::string::npos) << written;
  EXPECT_NE(written.find("\nimage = \"photos/a.jpg\"\n"), std::string::npos) << written;
  EXPECT_EQ(served_reply(cell, {"--config", (cell / "out.toml").string()}), predicted);
}

// What replay refuses before any run, with kx71's status for a usage error.
TEST(ReplayConfig, FaultsAreUsageErrorsBeforeAnyRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // part of standard error
  };
  DemoCell cell;
  fs::copy_file(kDemoPhoto, cell / "a.jpg");
  write_file(cell / "bad.toml", "[settings]\nMIN_DEFECT_AREA = -1\n");
  write_file(cell / "good.toml", "[settings]\nMIN_DEFECT_AREA = 6500\n");
  const std::string bad = (cell / "bad.toml").string();
  const Case kCases[] = {
      {"a faulty file, refused as kx71 --config refuses it",
       {"replay", "a.jpg", "--config", bad},
       ":2:19: settings.MIN_DEFECT_AREA = -1 is out of range: an integer at least 0"},
      {"several settings to write",
       {"replay", "a.jpg", "--compare", "MIN_DEFECT_AREA=1,2", "--write-config", "out.toml"},
       "--write-config writes one set of settings; --compare runs several"},
      {"a folder to write to", {"replay", "a.jpg", "--write-config", "."}, "--write-config . is a folder"},
      {"a folder that is not there",
       {"replay", "a.jpg", "--write-config", "nowhere/out.toml"},
       "--write-config nowhere/out.toml: no folder nowhere"},
      {"--print-config is the server's", {"replay", "a.jpg", "--print-config"}, ""},
      {"recorded settings and chosen ones at once",
       {"replay", "a.jpg", "--as-recorded", "--set", "MIN_DEFECT_AREA=1"},
       "--as-recorded runs each check under its own settings: it takes no --set"},
      {"a report language of neither", {"replay", "a.jpg", "--lang", "de"}, "--lang"},
  };
  for (const Case& c : kCases) {
    int status = -1;
    std::string err;
    const std::string out = run_to_end(cell, c.args, &status, &err);
    EXPECT_EQ(status, 2) << c.name << "\n" << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << "\n" << err;
    EXPECT_EQ(out.find("runs done"), std::string::npos) << c.name << "\n" << out;
    EXPECT_FALSE(fs::exists(cell / "out.toml")) << c.name;
  }
}

// A journal replayed from another folder than the cell's: the relative
// --from-journal is the one where the command runs, its photograph is named
// by its check, the cell's own result images in a photo folder are left out,
// and the report speaks the language LANG asks for. --as-recorded answers
// what the cell answered then.
TEST(ReplayConfig, AJournalReplaysFromAnotherFolderUnderItsOwnOrTodaysSettings) {
  DemoCell cell;
  fs::create_directories(cell / "photos");
  fs::create_directories(cell / "elsewhere");
  fs::copy_file(kDemoPhoto, cell / "photos/a.jpg");
  fs::copy_file(kDemoPhoto, cell / "photos/checked.jpg");   // the cell's default result name
  fs::copy_file(kDemoPhoto, cell / "photos/Marked.JPG");    // the file's result name, another case
  write_file(cell / "day.toml", "[settings]\nMIN_DEFECT_AREA = 6500\n[journal]\nfolder = \"elsewhere/journal\"\n");
  write_file(cell / "cell.toml", "[cell]\nresult = \"e:\\\\images\\\\marked.jpg\"\n");
  const std::string recorded =
      served_reply(cell, {"--config", (cell / "day.toml").string(), "--image", "photos/a.jpg"}, cell / "elsewhere/journal");
  ASSERT_TRUE(recorded.starts_with("已检测")) << recorded;

  const char* lang_before = std::getenv("LANG");
  const std::string kept_lang = lang_before ? lang_before : "";
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  int status = -1;
  std::string err;
  std::string out;
  {
    // Started in elsewhere/: the child takes the test's folder as its own.
    const fs::path test_folder = fs::current_path();
    fs::current_path(cell / "elsewhere");
    ServerProcess process(".", {"replay", "photos", "--workdir", "..", "--from-journal", "journal", "--config",
                                (cell / "cell.toml").string(), "--report", "r.html"});
    fs::current_path(test_folder);
    status = process.wait_exit(300s);
    err = process.err();
    out = process.out();
  }
  if (lang_before) ::setenv("LANG", kept_lang.c_str(), 1); else ::unsetenv("LANG");
  ASSERT_EQ(status, 0) << out << err;
  EXPECT_NE(out.find("\na.jpg "), std::string::npos) << out;
  EXPECT_EQ(out.find("checked.jpg"), std::string::npos) << out;
  EXPECT_EQ(out.find("Marked.JPG"), std::string::npos) << out;
  EXPECT_NE(out.find("\ncheck 1 20"), std::string::npos) << out;  // "check 1 2026-12-16 08:40:00"
  EXPECT_EQ(out.find("-photo"), std::string::npos) << out;
  bool named_by_check = false;
  for (const auto& entry : fs::directory_iterator(cell / "r_files")) {
    named_by_check |= entry.path().filename().string().starts_with("002-check-1-20");
  }
  EXPECT_TRUE(named_by_check);
  const std::string html = file_text(cell / "r.html");
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(html.find("<h2>全部运行</h2>"), std::string::npos);
  EXPECT_NE(html.find("<div class=\"scroll\"><table><tr><th>照片</th>"), std::string::npos);

  // Then under what the check ran with: the reply it gave, in an English report.
  out = run_to_end(cell, {"replay", "--from-journal", (cell / "elsewhere/journal").string(), "--as-recorded", "--lang", "en", "--report",
                          "recorded.html"},
                   &status, &err);
  ASSERT_EQ(status, 0) << out << err;
  const std::string recorded_html = file_text(cell / "recorded.html");
  EXPECT_NE(recorded_html.find("<html lang=\"en\">"), std::string::npos);
  const std::vector<std::string> replies = report_replies(recorded_html);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], recorded);
}

}  // namespace
}  // namespace kx71::testing
