// kx71 --config FILE and --print-config: the real executable on files
// written here and on the demo cell's own file.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server_process.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;

fs::path write_file(const DemoCell& cell, const std::string& name, const std::string& text) {
  const fs::path file = cell / name;
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

// Runs kx71 with `args` to its end; its standard output, status in *status.
std::string run_to_end(const DemoCell& cell, const std::vector<std::string>& args, int* status,
                       std::string* err = nullptr) {
  ServerProcess process(cell.path(), args);
  *status = process.wait_exit();
  if (err) *err = process.err();
  return process.out();
}

// Each fault ends the start with status 2 and one line naming the file and
// the line (and column) of the offending key or value, with what is valid;
// nothing starts listening.
TEST(ConfigFile, FaultsEndTheStartWithTheFileLineAndWhatIsValid) {
  struct Case {
    const char* name;
    const char* text;
    const char* where;     // ":LINE:COLUMN: "
    const char* message;   // part of the line after it
  };
  const Case kCases[] = {
      {"unknown key", "[server]\nport = 1\nprot = 2\n", ":3:1: ",
       "unknown key server.prot; [server] takes host, port, keepalive_interval"},
      {"unknown table", "[sever]\nport = 1\n", ":1:2: ", "unknown table [sever]; the tables are [server]"},
      {"key outside the tables", "port = 1000\n[server]\n", ":1:1: ", "key port stands outside the tables"},
      {"unknown setting", "[settings]\nMIN_DEFECT_AREA = 1\nMIN_DEFECT = 2\n", ":3:1: ",
       "unknown setting settings.MIN_DEFECT; the settings are MIN_DEFECT_AREA"},
      {"wrong type", "[server]\nport = \"10000\"\n", ":2:8: ",
       "server.port takes an integer from 0 to 65535, got a string"},
      {"float for a whole number", "\n[settings]\nR1_SCAN_STEP = 130.5\n", ":3:16: ",
       "settings.R1_SCAN_STEP takes an integer above 0 (within 32 bits), got a float"},
      {"port out of range", "[server]\nport = 70000\n", ":2:8: ",
       "server.port = 70000 is out of range: an integer from 0 to 65535"},
      {"time-out out of range", "[server]\n\nsend_timeout = 86400.5\n", ":3:16: ",
       "server.send_timeout = 86400.5 is out of range: seconds above 0 and at most 86400"},
      {"setting out of range", "[settings]\nR1_OVERLAP_RATIO = 1.5\n", ":2:20: ",
       "settings.R1_OVERLAP_RATIO = 1.5 is out of range: a number from 0 to 1"},
      {"negative threshold", "[settings]\nMIN_DEFECT_AREA = -1\n", ":2:19: ",
       "settings.MIN_DEFECT_AREA = -1 is out of range: an integer at least 0"},
      {"address range", "[server]\nallow_master = [\"10.0.0.1\", \"1.2.3\"]\n", ":2:29: ",
       "server.allow_master is refused: "},
      {"engine", "[cell]\nengine = \"gpu\"\n", ":2:10: ", "cell.engine = \"gpu\" is not an engine: auto, onnxruntime"},
      {"missing workdir", "[cell]\nworkdir = \"no-such-folder\"\n", ":2:11: ", "cell.workdir names no folder: "},
      {"syntax error", "[server]\nport = 10 000\n", ":2:", ""},
      {"unterminated string", "[cell]\nimage = \"a.jpg\n", ":2:", ""},
  };
  DemoCell cell;
  for (const Case& c : kCases) {
    const fs::path file = write_file(cell, "cell.toml", c.text);
    int status = -1;
    std::string err;
    const std::string out = run_to_end(cell, {"--config", file.string()}, &status, &err);
    EXPECT_EQ(status, 2) << c.name;
    const std::string head = "kx71: " + file.string() + c.where;
    EXPECT_TRUE(err.starts_with(head + c.message)) << c.name << "\n" << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << "\n" << err;
    EXPECT_EQ(out.find("正在监听"), std::string::npos) << c.name;
  }
  // The file is the server's start: `kx71 check` does not take part of it.
  int check_status = -1;
  run_to_end(cell, {"--config", write_file(cell, "cell.toml", "").string(), "check"}, &check_status);
  EXPECT_EQ(check_status, 2);
  // A file that is not there is a usage error like the others.
  int status = -1;
  std::string err;
  run_to_end(cell, {"--config", (cell / "nowhere.toml").string()}, &status, &err);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(err.starts_with("kx71: " + (cell / "nowhere.toml").string() + ":")) << err;
}

// The value of `key` ("port = ") in a --print-config text: the rest of its line.
std::string value_of(const std::string& config, const std::string& key) {
  const size_t at = config.find("\n" + key + " = ");
  if (at == std::string::npos) return "<absent>";
  const size_t begin = at + key.size() + 4;
  std::string value = config.substr(begin, config.find('\n', begin) - begin);
  return value.substr(0, value.find("  #"));
}

// `text` with each backslash doubled, as in a TOML basic string.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return out;
}

// The command line over the file, the file over the defaults; and what
// --print-config prints, --config reads back to the same values.
TEST(ConfigFile, CommandLineOverFileOverDefaultsAndThePrintedFileReadsBack) {
  DemoCell cell;
  const fs::path file = write_file(cell, "cell.toml",
                                   "[server]\nport = 10001\nsend_timeout = 2.5\nallow_master = [\"10.0.0.0/8\"]\n"
                                   "[cell]\nimage = 'photo \"a\" \\b 图.jpg'\n"  // a literal string: no escapes
                                   "[journal]\nkeep = 7\nmax_size = \"500M\"\nfolder = \"journal\"\n"
                                   "[settings]\nMIN_DEFECT_AREA = 6000\nR2_PENALTY_FACTOR = 0.25\n");
  int status = -1;
  const std::string merged = run_to_end(
      cell, {"--config", file.string(), "--port", "10002", "--allow-master", "192.168.1.5", "--print-config"}, &status);
  ASSERT_EQ(status, 0) << merged;
  struct Expect {
    const char* key;
    std::string value;
  };
  const Expect kExpected[] = {
      {"port", "10002"},                        // command line over file
      {"allow_master", "[\"192.168.1.5\"]"},    // a list is replaced, not extended
      {"send_timeout", "2.5"},                  // file over default
      {"keep", "7"},
      {"max_size", "\"500M\""},
      {"MIN_DEFECT_AREA", "6000"},
      {"R2_PENALTY_FACTOR", "0.25"},
      {"identification_timeout", "5.0"},        // defaults where neither says
      {"host", "\"0.0.0.0\""},
      {"R1_PENALTY_FACTOR", "3.5"},
      {"MIN_EDGE_DISTANCE", "0"},
      {"image", "\"photo \\\"a\\\" \\\\b 图.jpg\""},  // escaped in the printed basic string
      {"folder", "\"journal\""},
      {"workdir", "\"" + escaped(cell.path().string()) + "\""},  // Windows: C:\\users\\...
  };
  for (const Expect& e : kExpected) EXPECT_EQ(value_of(merged, e.key), e.value) << e.key << "\n" << merged;

  // Round trip: the printed file, read back and printed again, is the same
  // text; so are the defaults alone.
  int defaults_status = -1;
  const std::string defaults = run_to_end(cell, {"--print-config"}, &defaults_status);
  ASSERT_EQ(defaults_status, 0);
  for (const std::string& printed : {merged, defaults}) {
    const fs::path again = write_file(cell, "printed.toml", printed);
    const std::string reread = run_to_end(cell, {"--config", again.string(), "--print-config"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reread, printed);
  }
  EXPECT_EQ(value_of(defaults, "port"), "1000");
  EXPECT_EQ(value_of(defaults, "max_size"), "\"4G\"");
}

// The demo cell's own file starts the demo: the check photograph and result
// path come from it (relative to the working folder), its thresholds are
// those the processor starts with.
TEST(ConfigFile, TheDemoCellsFileServesADoCheck) {
  DemoCell cell;
  fs::create_directories(cell / "images");
  fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg",
                cell / "images/20250827_165832.jpg");
  const fs::path demo_file = fs::path(KX71_SOURCE_DIR) / "examples/demo/kx71.toml";
  int status = -1;
  const std::string printed = run_to_end(cell, {"--config", demo_file.string(), "--print-config"}, &status);
  EXPECT_EQ(value_of(printed, "port"), "10000");
  // The copy of the cell, on a free port, stands in for the demo folder and port.
  const int port = free_port();
  auto server = start_loopback_server(cell.path(), port, 3600, {"--config", demo_file.string()});
  Client master(port);
  master.send("COORD");
  server->wait_for_line("[类型1] 客户端 " + peer(master) + " 连接成功");
  master.send("doCheck");
  EXPECT_TRUE(master.recv(120s).starts_with("已检测"));
  server->wait_for_line("检测流程完成，结果已发送。");
  EXPECT_TRUE(fs::exists(cell / "images/checked.jpg"));
}

// The file's thresholds are the ones the processor starts with: a minimum
// defect area above every defect of the demo photograph leaves nothing to grind.
TEST(ConfigFile, TheFilesThresholdsAreWhatTheCheckStartsWith) {
  DemoCell cell;
  fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg",
                cell / "e:/images/waitCheck.jpg");
  const fs::path file = write_file(cell, "cell.toml", "[settings]\nMIN_DEFECT_AREA = 100000000\n");
  const int port = free_port();
  auto server = start_loopback_server(cell.path(), port, 3600, {"--config", file.string()});
  Client master(port);
  master.send("COORD");
  server->wait_for_line("[类型1] 客户端 " + peer(master) + " 连接成功");
  master.send("doCheck");
  EXPECT_EQ(master.recv(120s), "nodata");
}

// The [log] table: a relative file beside the configuration file, one on the
// command line from where kx71 starts (before --workdir); both printed back
// absolute, with the size and the count kept, and read back the same.
TEST(ConfigFile, TheLogTableResolvesBesideTheFileAndReadsBack) {
  DemoCell cell;
  fs::create_directories(cell / "conf");
  const fs::path file = write_file(cell, "conf/cell.toml", "[log]\nfile = \"kx71.log\"\nmax_size = \"2M\"\nkeep = 0\n");
  int status = -1;
  const std::string printed = run_to_end(cell, {"--config", file.string(), "--print-config"}, &status);
  ASSERT_EQ(status, 0) << printed;
  const std::string log_table = printed.substr(printed.find("\n[log]\n"));
  EXPECT_EQ(value_of(log_table, "file"), "\"" + escaped((cell / "conf" / "kx71.log").string()) + "\"") << printed;
  EXPECT_EQ(value_of(log_table, "max_size"), "\"2M\"");
  EXPECT_EQ(value_of(log_table, "keep"), "0");
  const fs::path again = write_file(cell, "printed.toml", printed);
  EXPECT_EQ(run_to_end(cell, {"--config", again.string(), "--print-config"}, &status), printed);

  const std::string from_line =
      run_to_end(cell, {"--config", file.string(), "--log-file", "here.log", "--print-config"}, &status);
  EXPECT_EQ(value_of(from_line.substr(from_line.find("\n[log]\n")), "file"),
            "\"" + escaped((fs::current_path() / "here.log").string()) + "\"");
  const std::string defaults = run_to_end(cell, {"--print-config"}, &status);
  EXPECT_NE(defaults.find("\n[log]\n# file = ...  # no log file\nmax_size = \"10M\"\nkeep = 5\n"), std::string::npos)
      << defaults;
}

}  // namespace
}  // namespace kx71::testing
