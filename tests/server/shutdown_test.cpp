// SIGTERM and SIGINT stop kx71 in order: one line, the clients' connections
// closed, a check in progress finished and journalled, the journal sound,
// status 0. A second signal ends it sooner without harm to the journal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "server_process.h"
#include "support/file_text.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;

// PRAGMA integrity_check's answer and the rows of `checks`, read with plain
// SQLite.
struct JournalLook {
  std::string integrity;
  int rows = -1;
};

JournalLook look_at_journal(const fs::path& folder) {
  JournalLook out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((folder / "journal.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    out.integrity = "cannot open";
    sqlite3_close(db);
    return out;
  }
  const auto query = [&](const char* sql, auto&& row) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(s) == SQLITE_ROW) row(s);
    sqlite3_finalize(s);
  };
  query("PRAGMA integrity_check", [&](sqlite3_stmt* s) {
    out.integrity += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  });
  query("SELECT count(*) FROM checks", [&](sqlite3_stmt* s) { out.rows = sqlite3_column_int(s, 0); });
  sqlite3_close(db);
  return out;
}

class Shutdown : public ::testing::Test {
 protected:
  void start() {
    fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg",
                  cell_ / "e:/images/waitCheck.jpg", fs::copy_options::overwrite_existing);
    port_ = free_port();
    server_ = start_loopback_server(cell_.path(), port_, 3600,
                                    {"--journal", journal_.string(), "--log-file", log_.string()});
  }
  std::unique_ptr<Client> admit(const std::string& id) {
    auto c = std::make_unique<Client>(port_);
    c->send(id);
    server_->wait_for_line(" 客户端 " + peer(*c) + " 连接成功");
    return c;
  }

  DemoCell cell_;
  fs::path journal_ = cell_ / "journal";
  fs::path log_ = cell_ / "kx71.log";
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// With a master and a robot connected and one check journalled, either
// signal: the line (console and log), both connections closed, status 0.
TEST_F(Shutdown, ASignalClosesTheClientsAndEndsWithStatus0) {
  for (const auto& [signal_number, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    fs::remove_all(journal_);
    fs::remove(log_);
    start();
    auto master = admit("COORD");
    auto robot = admit("hand");
    master->send("doCheck");
    ASSERT_TRUE(master->recv(120s).starts_with("已检测")) << name;
    server_->wait_for_line("检测流程完成，结果已发送。");

    ASSERT_EQ(::kill(server_->pid(), signal_number), 0);
    EXPECT_EQ(server_->wait_exit(30s), 0) << name << "\n" << server_->out() << server_->err();
    const std::string line = std::string("[服务器] 收到 ") + name + "，正在关闭服务器...\n";
    const std::string out = server_->out();
    EXPECT_EQ(out.find(line), out.rfind(line)) << name << ": one shutdown line";
    EXPECT_NE(out.find(line + "[类型"), std::string::npos) << name << "\n" << out;  // the closes follow it
    EXPECT_NE(out.find("[类型1] 客户端 " + peer(*master) + " 已断开"), std::string::npos) << out;
    EXPECT_NE(out.find("[类型2] 客户端 " + peer(*robot) + " 已断开"), std::string::npos) << out;
    EXPECT_EQ(server_->err().find("Exception"), std::string::npos) << name << "\n" << server_->err();
    EXPECT_EQ(master->recv(2s), "") << name;  // end of stream
    EXPECT_EQ(robot->recv(2s), "") << name;
    EXPECT_NE(file_text(log_).find(" out " + line), std::string::npos) << name;
    const JournalLook journal = look_at_journal(journal_);
    EXPECT_EQ(journal.integrity, "ok") << name;
    EXPECT_EQ(journal.rows, 1) << name;
  }
}

// A stop during a check lets it finish: it is journalled, and the reply that
// can no longer go out is no error line.
TEST_F(Shutdown, ACheckInProgressFinishesAndIsJournalled) {
  start();
  auto master = admit("COORD");
  master->send("doCheck");
  server_->wait_for_line("数据: doCheck");
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  EXPECT_EQ(server_->wait_exit(60s), 0) << server_->out() << server_->err();
  EXPECT_EQ(server_->err().find("Exception"), std::string::npos) << server_->err();  // the lost reply
  const JournalLook journal = look_at_journal(journal_);
  EXPECT_EQ(journal.integrity, "ok");
  EXPECT_EQ(journal.rows, 1);
}

// A second signal while the stop waits for a check ends the process at once
// (killed by it); the journal stays sound.
TEST_F(Shutdown, ASecondSignalEndsItSoonerAndTheJournalStaysSound) {
  start();
  auto master = admit("COORD");
  master->send("doCheck");
  server_->wait_for_line("数据: doCheck");
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  server_->wait_for_line("正在关闭服务器");
  // Not at once: the thread that printed the line must still be there to
  // take the second signal after it has handed on the first.
  std::this_thread::sleep_for(150ms);
  ASSERT_EQ(::kill(server_->pid(), SIGTERM), 0);
  EXPECT_EQ(server_->wait_exit(30s), 128 + SIGTERM);
  const JournalLook journal = look_at_journal(journal_);
  EXPECT_EQ(journal.integrity, "ok");
  EXPECT_EQ(journal.rows, 0) << "the check in progress was cut short, not finished first";
}

}  // namespace
}  // namespace kx71::testing
