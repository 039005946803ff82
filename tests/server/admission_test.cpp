// Start-up and admission of the real server over loopback.
#include <gtest/gtest.h>

#include "common/sha256.h"
#include "server_process.h"
#include "support/file_text.h"

namespace kx71::testing {
namespace {

// A file's hash as the start-up's fingerprint line shows it.
std::string short_sha256(const std::filesystem::path& file) { return sha256_hex(file_text(file)).substr(0, 12); }

// Each test gets its own demo cell and a server on a fresh loopback port; the server lives in
// server_ and goes with the fixture.
class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = free_port();
    server_ = start_loopback_server(cell_.path(), port_, 3600);
  }
  DemoCell cell_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Admission, StartUpPrintsSetUpThenKeepaliveThenListenLineThenOpenSlotWarning) {
  const std::string warning = "[服务器] 警告：未设置允许地址，type1 和 type2 槽位对任何地址开放";
  // Waiting for the warning, the last start-up line, keeps the whole-output comparison below from
  // running while lines are still being printed.
  server_->wait_for_line(warning);
  // The whole output must match exactly: vision set-up, the first 12 hex digits of each cell
  // file's SHA-256, the broadcast-thread line, the listen line, then the warning. Any extra,
  // missing or reordered line fails the comparison.
  const std::string expected =
      "--- 正在初始化视觉处理模块 ---\n"
      "仿射矩阵加载成功。\n"
      "目标检测模型加载成功。\n"
      "瑕疵检测模型加载成功。\n"
      "--- 视觉处理模块初始化完成 ---\n"
      "模型指纹: bestlo.pt " + short_sha256(cell_ / "bestlo.pt") + "，best.pt " + short_sha256(cell_ / "best.pt") +
      " (segment)，affine_matrix.npy " + short_sha256(cell_ / "affine_matrix.npy") + "\n"
      "[服务器] 广播线程已启动。\n"
      "服务器已启动，正在监听 127.0.0.1:" +
      std::to_string(port_) + "...\n" + warning + "\n";
  EXPECT_EQ(server_->out(), expected);
}

TEST_F(Admission, IdentifiesByCaseSensitivePrefixCoordFirst) {
  struct Case {
    const char* first;
    const char* worker;  // "" when refused as unknown
  };
  // Identification goes by case-sensitive prefix. "COORD…" takes type1 even with more text after
  // it, and "COORDhand" shows that COORD is tried first. "hand…" takes type2. "coord", "HAND" and
  // "xCOORD" are refused as unknown.
  const Case cases[] = {
      {"COORD", "[类型1]"},
      {"COORDhand", "[类型1]"},
      {"COORD and more text in the same receive", "[类型1]"},
      {"hand", "[类型2]"},
      {"handshake", "[类型2]"},
      {"coord", ""},
      {"HAND", ""},
      {"xCOORD", ""},
  };
  for (const Case& c : cases) {
    Client client(port_);
    client.send(c.first);
    // An empty worker string marks a case that is expected to be refused.
    if (*c.worker) {
      server_->wait_for_line(std::string(c.worker) + " 客户端 " + peer(client) + " 连接成功");
      EXPECT_EQ(client.recv(200ms), "<timeout>") << c.first << ": nothing is sent on admission";
      // The peer text is kept before closing, so the disconnect line can be matched against the
      // same address.
      std::string p = peer(client);
      client.close();
      server_->wait_for_line(std::string(c.worker) + " 客户端 " + p + " 已断开");
    } else {
      EXPECT_EQ(server_->wait_for_line("未知客户端类型: " + std::string(c.first)),
                "未知客户端类型: " + std::string(c.first));
      EXPECT_EQ(client.recv(), "") << c.first << ": closed without a word";
    }
  }
}

// The type1 slot holds one master. A second one is refused with "slot full" and closed, while the
// first stays connected.
TEST_F(Admission, SecondMasterRefusedWhileFirstKeepsWorkingThenAdmittedAfterIt) {
  Client first(port_);
  first.send("COORD");
  server_->wait_for_line("[类型1] 客户端 " + peer(first) + " 连接成功");

  Client second(port_);
  second.send("COORD");
  EXPECT_EQ(server_->wait_for_line("拒绝 " + peer(second)), "拒绝 " + peer(second) + " 连接：type1 槽位已满");
  EXPECT_EQ(second.recv(), "");

  // The occupant was not disturbed: its connection is still open.
  EXPECT_EQ(first.recv(200ms), "<timeout>");
  first.send("still here");
  std::string first_peer = peer(first);
  first.close();
  server_->wait_for_line("[类型1] 客户端 " + first_peer + " 已断开");

  // A third master is tried only after the disconnect line, which shows the slot has been freed.
  Client third(port_);
  third.send("COORD");
  server_->wait_for_line("[类型1] 客户端 " + peer(third) + " 连接成功");
}

TEST_F(Admission, BadIdentificationIsReportedAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    std::string first;  // empty: close without sending
    std::string line;
  };
  // "COORD" + 57 ASCII bytes puts a 3-byte character at bytes 62..64, so the
  // 64-byte receive cuts it after its second byte; the receive that should
  // complete it brings "x" instead.
  const std::string cut = "COORD" + std::string(57, 'a') + "\xe4\xb8" + "x";
  // An empty first string makes the client close without sending, which the server reports as an
  // unknown type with empty text. The other cases send bytes that fail to decode, and their lines
  // quote the decoder's message with the bad byte and its offset.
  const Case cases[] = {
      {"peer closed at once", "", "未知客户端类型: "},
      {"invalid start byte", "\xff" "COORD",
       "接收客户端标识出错: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"},
      {"overlong encoding", "COORD\xc0\xaf",
       "接收客户端标识出错: 'utf-8' codec can't decode byte 0xc0 in position 5: invalid start byte"},
      {"character cut at byte 64, then not completed", cut,
       "接收客户端标识出错: 'utf-8' codec can't decode byte 0xe4 in position 62: invalid continuation byte"},
  };
  for (const Case& c : cases) {
    Client client(port_);
    // The client closes this connection itself, so there is no recv check for it below.
    if (c.first.empty()) {
      client.close();
    } else {
      client.send(c.first);
    }
    EXPECT_EQ(server_->wait_for_line(c.line), c.line) << c.name;
    if (!c.first.empty()) {
      EXPECT_EQ(client.recv(), "") << c.name;
    }
  }
  // A valid master is still admitted afterwards.
  Client master(port_);
  master.send("COORD");
  server_->wait_for_line("[类型1] 客户端 " + peer(master) + " 连接成功");
}

// An identification whose 64-byte receive cuts a character is completed by
// receiving again, whether the rest is already there or comes later.
TEST_F(Admission, AnIdentificationCutInsideACharacterAtByte64IsCompleted) {
  // 5 + 57 + 2 = 64 bytes, ending two bytes into a three-byte character. The master sends the
  // completing 0xad in the same send, so the rest is already waiting.
  const std::string head = "COORD" + std::string(57, 'a') + "\xe4\xb8";
  Client master(port_);
  master.send(head + "\xad" + "more");
  server_->wait_for_line("[类型1] 客户端 " + peer(master) + " 连接成功");

  Client robot(port_);
  // "hand" + 58 + 2 is also 64 bytes. Here the completing byte comes in a separate send 300 ms
  // later, so the server has to receive again and wait for it.
  robot.send("hand" + std::string(58, 'b') + "\xe4\xb8");
  std::this_thread::sleep_for(300ms);
  robot.send("\xad");
  server_->wait_for_line("[类型2] 客户端 " + peer(robot) + " 连接成功");
  EXPECT_EQ(server_->out().find("接收客户端标识出错"), std::string::npos) << server_->out();
  // Nothing of the identification reaches the worker.
  robot.send("after");
  // The master receives exactly "after", so the robot's data is passed on with no leftover
  // identification bytes in front of it.
  EXPECT_EQ(master.recv(), "after");
}

TEST_F(Admission, SilentClientTimesOutWhileALaterClientIsAdmittedAtOnce) {
  // Resetting first stops the fixture's server; this one gets a 1.5 s identification time-out on a
  // new port.
  server_.reset();  // one with a short identification time-out instead
  port_ = free_port();
  server_ = start_loopback_server(cell_.path(), port_, 3600, {"--identification-timeout", "1.5"});
  Client silent(port_);
  // The robot connects after the silent client yet is admitted within 1 s, so one silent
  // identification does not hold up the next. The silent one fails about 1.5 s in, within the 5 s
  // wait.
  Client robot(port_);
  robot.send("hand");
  server_->wait_for_line("[类型2] 客户端 " + peer(robot) + " 连接成功", 1s);
  EXPECT_EQ(server_->out().find("接收客户端标识出错"), std::string::npos) << "admitted before the time-out";
  EXPECT_EQ(server_->wait_for_line("接收客户端标识出错", 5s), "接收客户端标识出错: timed out");
  EXPECT_EQ(silent.recv(), "");
}

TEST(StartUp, BindFailureExitsWithStatusOneAfterKeepaliveLine) {
  DemoCell cell;
  int port = free_port();
  // The holder keeps the port bound, so the second server's bind must fail.
  ServerProcess holder(cell.path(), {"--host", "127.0.0.1", "--port", std::to_string(port)});
  holder.wait_for_line("正在监听");
  ServerProcess second(cell.path(), {"--host", "127.0.0.1", "--port", std::to_string(port)});
  EXPECT_EQ(second.wait_exit(), 1);
  const std::string out = second.out();
  const size_t keepalive = out.find("[服务器] 广播线程已启动。\n");
  const size_t failure = out.find("服务器启动失败: " + address_in_use_text() + "\n");
  EXPECT_NE(keepalive, std::string::npos) << out;
  EXPECT_NE(failure, std::string::npos) << out;
  // The broadcast thread is started before the bind, so its line comes first even when start-up
  // fails.
  EXPECT_LT(keepalive, failure);
}

TEST(StartUp, MissingFileFailsAtItsStepAndExitsWithStatusOne) {
  struct Case {
    std::vector<std::string> files;
    const char* failure;
    const char* last_good;
  };
  // Each case leaves out one of the three files. Loading goes affine matrix, detection model, flaw
  // model, so the output ends with the line of the step before the missing one, then the failure.
  const Case cases[] = {
      {{"bestlo.pt", "best.pt"}, "服务器启动失败: 仿射矩阵文件未找到: 'affine_matrix.npy'", "--- 正在初始化视觉处理模块 ---"},
      {{"best.pt", "affine_matrix.npy"}, "服务器启动失败: 目标检测模型未找到: 'bestlo.pt'", "仿射矩阵加载成功。"},
      {{"bestlo.pt", "affine_matrix.npy"}, "服务器启动失败: 瑕疵检测模型未找到: 'best.pt'", "目标检测模型加载成功。"},
  };
  for (const Case& c : cases) {
    DemoCell cell(c.files);
    ServerProcess server(cell.path(), {"--port", std::to_string(free_port())});
    EXPECT_EQ(server.wait_exit(), 1) << c.failure;
    const std::string tail = std::string(c.last_good) + "\n" + c.failure + "\n";
    EXPECT_TRUE(server.out().ends_with(tail)) << server.out();
  }
}

}  // namespace
}  // namespace kx71::testing
