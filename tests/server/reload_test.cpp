// SIGHUP reloads the models, the matrix and the configuration file between
// two checks: the master and the robot stay connected, every check runs
// whole on one model set and its record names it, a broken model keeps the
// old one serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/check_record_json.h"
#include "common/sha256.h"
#include "server_process.h"
#include "support/file_text.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;

std::string file_sha256(const fs::path& path) { return sha256_hex(file_text(path)); }

// The journal's records, oldest first, each with its row's model column.
struct StoredRow {
  CheckRecord record;
  std::string model_column;
};

std::vector<StoredRow> journal_rows(const fs::path& folder) {
  std::vector<StoredRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((folder / "journal.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT record, defect_model_sha256 FROM checks ORDER BY id", -1, &s, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        rows.push_back(StoredRow{
            .record = check_record_from_json(
                nlohmann::json::parse(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)))),
            .model_column = reinterpret_cast<const char*>(sqlite3_column_text(s, 1))});
      }
      sqlite3_finalize(s);
    }
  }
  sqlite3_close(db);
  return rows;
}

// A copy of the demo's defect model that is another file to the cell: an
// exporter's metadata entry appended as one more ModelProto field
// (metadata_props, field 14), which a protobuf reader merges in.
void write_retrained_model(const fs::path& from, const fs::path& to) {
  const std::string key = "date", value = "2026-12-16T00:00:00 retrained";
  std::string entry;
  entry += char(0x0A) + std::string(1, char(key.size())) + key;    // key, field 1
  entry += char(0x12) + std::string(1, char(value.size())) + value;  // value, field 2
  std::string bytes = file_text(from);
  bytes += char(0x72) + std::string(1, char(entry.size())) + entry;  // field 14, length-delimited
  std::ofstream(to, std::ios::binary | std::ios::trunc) << bytes;
}

void write_config(const fs::path& file, int min_defect_area) {
  std::ofstream(file, std::ios::trunc) << "[settings]\nMIN_DEFECT_AREA = " << min_defect_area << "\n";
}

// The journal writes after the reply: waits until it holds `count` rows.
std::vector<StoredRow> wait_for_rows(const fs::path& folder, std::size_t count) {
  for (int i = 0; i < 200; ++i) {
    std::vector<StoredRow> rows = journal_rows(folder);
    if (rows.size() >= count) return rows;
    std::this_thread::sleep_for(50ms);
  }
  return journal_rows(folder);
}

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg",
                  cell_ / "e:/images/waitCheck.jpg", fs::copy_options::overwrite_existing);
    write_config(config_, 5000);
    port_ = free_port();
    server_ = start_loopback_server(cell_.path(), port_, 3600,
                                    {"--journal", journal_.string(), "--config", config_.string()});
    master_ = admit("COORD");
    robot_ = admit("hand");
  }
  std::unique_ptr<Client> admit(const std::string& id) {
    auto c = std::make_unique<Client>(port_);
    c->send(id);
    server_->wait_for_line(" 客户端 " + peer(*c) + " 连接成功");
    return c;
  }
  std::string do_check() {
    master_->send("doCheck");
    return master_->recv(120s);
  }

  DemoCell cell_;
  fs::path journal_ = cell_ / "journal";
  fs::path config_ = cell_ / "cell.toml";
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<Client> master_, robot_;
};

// Checks run back to back while new files and settings arrive: one check
// switches, each before it ran on the old files (its reply the old one),
// each after on the new; the file's MIN_DEFECT_AREA applies, the master's
// MIN_EDGE_DISTANCE survives; nobody reconnects and the relay still works.
TEST_F(Reload, SwitchesAtOneCheckAndKeepsTheConnections) {
  const std::string old_model = file_sha256(cell_ / "best.pt");
  master_->send("min_edge_distance,3");
  server_->wait_for_line("数据: min_edge_distance,3");  // no framing: one message per receive
  const std::string old_reply = do_check();
  ASSERT_TRUE(old_reply.starts_with("已检测")) << old_reply;

  write_retrained_model(cell_ / "best.pt", cell_ / "best.new");
  fs::rename(cell_ / "best.new", cell_ / "best.pt");
  const std::string new_model = file_sha256(cell_ / "best.pt");
  write_config(config_, 100'000'000);  // no defect is that large: "nodata"
  master_->send("doCheck");            // in flight while the reload runs
  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  std::vector<std::string> replies{old_reply, master_->recv(120s)};
  server_->wait_for_line("[服务器] 重新加载完成", 120s);
  for (int i = 0; i < 2; ++i) replies.push_back(do_check());

  const std::vector<StoredRow> rows = wait_for_rows(journal_, replies.size());
  ASSERT_EQ(rows.size(), replies.size()) << server_->out();
  std::size_t switched_at = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CheckRecord& r = rows[i].record;
    const bool is_new = r.models.defect_model.sha256 == new_model;
    ASSERT_TRUE(is_new || r.models.defect_model.sha256 == old_model) << "check " << i;
    EXPECT_EQ(rows[i].model_column, r.models.defect_model.sha256) << "check " << i;
    EXPECT_EQ(replies[i], is_new ? "nodata" : old_reply) << "check " << i;
    EXPECT_EQ(r.settings.MIN_DEFECT_AREA, is_new ? 100'000'000 : 5000) << "check " << i;
    EXPECT_EQ(r.settings.MIN_EDGE_DISTANCE, 3) << "check " << i;
    EXPECT_EQ(r.models.defect_model.date, is_new ? "2026-12-16T00:00:00 retrained" : "") << "check " << i;
    EXPECT_EQ(r.models.region_model.sha256, file_sha256(cell_ / "bestlo.pt"));
    EXPECT_EQ(r.models.affine_matrix_sha256, file_sha256(cell_ / "affine_matrix.npy"));
    if (is_new && switched_at == 0) switched_at = i;
    if (switched_at != 0) {
      EXPECT_TRUE(is_new) << "check " << i << " went back to the old model";
    }
  }
  EXPECT_GE(switched_at, 1u);

  EXPECT_EQ(server_->count("连接成功"), 2u) << server_->out();
  EXPECT_EQ(server_->count("已断开"), 0u) << server_->out();
  robot_->send("robot says hi");
  EXPECT_EQ(master_->recv(5s), "robot says hi");
}

// A model file that does not load: the line says why, the old processor
// keeps serving the same replies on the same model.
TEST_F(Reload, ABrokenModelKeepsTheOldOneServing) {
  const std::string old_model = file_sha256(cell_ / "best.pt");
  const std::string before = do_check();
  ASSERT_TRUE(before.starts_with("已检测")) << before;
  std::ofstream(cell_ / "best.pt", std::ios::binary | std::ios::trunc) << "not a model";
  ASSERT_EQ(::kill(server_->pid(), SIGHUP), 0);
  const std::string line = server_->wait_for_line("[服务器] 重新加载失败，继续使用原有模型: ", 60s);
  EXPECT_NE(line.find("best.pt"), std::string::npos) << line;
  EXPECT_EQ(do_check(), before);
  const std::vector<StoredRow> rows = wait_for_rows(journal_, 2);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].record.models.defect_model.sha256, old_model);
  EXPECT_EQ(server_->count("已断开"), 0u) << server_->out();
}

}  // namespace
}  // namespace kx71::testing
