// The master and robot workers and the keepalive of the real server, over
// loopback with a master and a robot client and the console captured.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <fstream>

#include "common/console.h"
#include "server_process.h"
#include "vision/vision_processor.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;


class Workers : public ::testing::Test {
 protected:
  // Starts kx71 on a copy of the demo cell whose photograph sits at the
  // default path "e:/images/waitCheck.jpg" under the working directory.
  // A short send time-out for the tests that wait one out (kx71's default
  // is 5 s); 0 keeps the default.
  static constexpr double kShortSendTimeout = 1;
  void start(double keepalive_interval = 3600, double send_timeout = 0) {
    fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg",
                  cell_ / "e:/images/waitCheck.jpg");
    port_ = free_port();
    std::vector<std::string> more;
    if (send_timeout > 0) more = {"--send-timeout", std::to_string(send_timeout)};
    server_ = start_loopback_server(cell_.path(), port_, keepalive_interval, more);
  }
  std::unique_ptr<Client> admit(const std::string& id, const std::string& tag, int recv_buffer = 0) {
    if (!server_) start();
    auto c = std::make_unique<Client>(port_, recv_buffer);
    c->send(id);
    server_->wait_for_line(tag + " 客户端 " + peer(*c) + " 连接成功");
    return c;
  }
  std::unique_ptr<Client> master(int recv_buffer = 0) { return admit("COORD", "[类型1]", recv_buffer); }
  std::unique_ptr<Client> robot(int recv_buffer = 0) { return admit("hand", "[类型2]", recv_buffer); }

  static std::string received(const Client& c, const std::string& text) {
    return "[类型1] 收到 " + peer(c) + " 数据: " + text + "\n";
  }
  static std::string robot_received(const Client& c, const std::string& text) {
    return "[类型2] 收到 " + peer(c) + " 数据: " + text + "\n";
  }
  // Sends `text` from the master and waits until the server printed it.
  void master_says(Client& m, const std::string& text) {
    const size_t before = server_->count(received(m, text));
    m.send(text);
    ASSERT_TRUE(server_->wait_for_count(received(m, text), before + 1)) << text << "\n" << server_->out();
  }

  DemoCell cell_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// What run_full_pipeline returns for the demo photograph, computed in this
// process on its own copy of the cell.
std::string pipeline_reply_in_process(const DemoCell& cell) {
  ConsoleCapture quiet;
  VisionProcessor processor(cell / "bestlo.pt", cell / "best.pt", cell / "affine_matrix.npy");
  processor.RESULT_IMAGE_PATH = (cell / "e:/images/in-process.jpg").string();
  return processor.run_full_pipeline((cell / "e:/images/waitCheck.jpg").string());
}

// ---- Master commands ---------------------------------------------------------

TEST_F(Workers, DoCheckRepliesWithThePipelineTextByteForByte) {
  auto m = master();
  m->send("doCheck");
  const std::string reply = m->recv(120s);
  const std::string expected = pipeline_reply_in_process(cell_);
  ASSERT_TRUE(expected.starts_with("已检测")) << expected;
  EXPECT_EQ(reply, expected);
  server_->wait_for_line("检测流程完成，结果已发送。");
  EXPECT_TRUE(fs::exists(cell_ / "e:/images/checked.jpg"));
  // The connection goes on.
  master_says(*m, "min_edge_distance,0");
}

TEST_F(Workers, EmptyCheckResultRepliesExactlyNodata) {
  auto m = master();
  fs::remove(cell_ / "e:/images/waitCheck.jpg");  // unreadable photograph: empty result
  m->send("doCheck");
  const std::string reply = m->recv(60s);
  EXPECT_EQ(reply, "nodata");
  server_->wait_for_line("检测流程完成，结果已发送。");  // printed after the reply was sent
  const std::string out = server_->out();
  EXPECT_NE(out.find("图像初步检测失败！\n检测流程完成，结果已发送。\n"), std::string::npos) << out;
}

TEST_F(Workers, CommandsWithExtraBytesAreCoordinateMessages) {
  auto m = master();
  auto r = robot();
  struct Case {
    const char* message;
    const char* failure;
  };
  const Case kCases[] = {
      {"doCheck\n", "[类型1] 转发到type2失败: invalid literal for int() with base 10: 'doCheck\\n'"},
      {"gogo", "[类型1] 转发到type2失败: invalid literal for int() with base 10: 'gogo'"},
      {"go ", "[类型1] 转发到type2失败: invalid literal for int() with base 10: 'go '"},
  };
  for (const Case& c : kCases) {
    m->send(c.message);
    EXPECT_EQ(m->recv(), "坐标已确认") << c.message;
    EXPECT_EQ(server_->wait_for_line(c.failure), c.failure);
  }
  EXPECT_EQ(r->recv(300ms), "<timeout>") << "nothing reaches the robot";
}

TEST_F(Workers, GoSendsMinus100ToTheRobotOrNothingWithoutOne) {
  auto m = master();
  master_says(*m, "go");
  master_says(*m, "min_edge_distance");  // a marker: nothing was printed in between
  EXPECT_NE(server_->out().find(received(*m, "go") + received(*m, "min_edge_distance")), std::string::npos)
      << server_->out();
  EXPECT_EQ(m->recv(300ms), "<timeout>") << "go has no reply";

  auto r = robot();
  m->send("go");
  EXPECT_EQ(r->recv(), "-100");
  const std::string line = "[类型1] 已向机器人 " + peer(*r) + " 发送 'go' 信号";
  EXPECT_EQ(server_->wait_for_line(line), line);
  EXPECT_EQ(m->recv(300ms), "<timeout>");
}

// A robot that stops reading: forwards fill its path until a send times out.
// The failed "go" frees the slot and shuts the robot's connection down, which
// wakes its worker; a new robot is admitted.
TEST_F(Workers, GoToARobotThatStoppedReadingFreesTheSlotAndWakesItsWorker) {
  start(3600, kShortSendTimeout);
  auto m = master();
  auto r = robot(/*recv_buffer=*/4096);
  const std::string r_peer = peer(*r);
  // Forwards of exactly 1024 bytes: the one that finds the robot's path full
  // is refused whole rather than cut (a cut one would end the robot's
  // connection, see ARelayCutByTheSendTimeOutEndsTheMastersStream).
  const std::string head = "1,-200.00,150.00,a,b,c,d,";
  const std::string big = "1,0,0,a,b,c,d," + std::string(1024 - head.size(), 'z');
  const std::string timed_out = "[类型1] 转发到type2失败: timed out";
  // Each acknowledgement comes after the previous forward, so a slow one
  // means that forward waited for room.
  m->send(big);
  ASSERT_EQ(m->recv(10s), "坐标已确认");
  for (int i = 0; i < 12000; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    m->send(big);
    ASSERT_EQ(m->recv(10s), "坐标已确认");
    if (std::chrono::steady_clock::now() - asked > 1s && server_->count(timed_out) > 0) break;
  }
  ASSERT_GE(server_->count(timed_out), 1u) << "no forward timed out";
  ASSERT_EQ(server_->count(timed_out + " after"), 0u) << "a forward was cut: the robot is gone already";

  // "go" until one fails: the kernel may still find room for a few bytes
  // after a forward timed out, so each "go" that got through is followed by
  // another forward to fill that room again. That forward may now be the one
  // cut by the time-out, which ends the robot's connection as well.
  const std::string failure = "[类型1] 发送到type2失败: timed out";
  const std::string go_sent = "[类型1] 已向机器人 " + r_peer + " 发送 'go' 信号";
  const std::string cut = timed_out + " after ";
  for (size_t i = 1; i <= 200 && server_->count(failure) + server_->count(cut) == 0; ++i) {
    m->send("go");
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server_->count(go_sent) + server_->count(failure) < i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    if (server_->count(failure) == 0) {
      m->send(big);
      ASSERT_EQ(m->recv(20s), "坐标已确认");
    }
  }
  ASSERT_EQ(server_->count(failure) + server_->count(cut), 1u) << "neither a go failed nor a forward was cut";
  if (server_->count(failure) == 1) {
    EXPECT_NE(server_->out().find("。断开机器人连接。"), std::string::npos);
  } else {
    std::cout << "a refill forward was cut before a go failed\n";
  }
  server_->wait_for_line("[类型2] 客户端 " + r_peer + " 已断开");
  // The robot sees its connection end once it drains what was sent.
  std::string rest;
  for (std::string chunk; !(chunk = r->recv(2s)).empty() && chunk != "<timeout>";) rest += chunk;
  EXPECT_TRUE(rest.starts_with(head)) << rest.substr(0, 40);

  auto r2 = robot();
  m->send("go");
  EXPECT_EQ(r2->recv(), "-100");
}

TEST_F(Workers, ThresholdCommandsSetTheProcessorAndABadValueEndsTheMaster) {
  auto m = master();
  // Commands that set or leave a threshold send nothing and keep the connection.
  for (const char* command : {"min_defect_area", "min_defect_area,6000", "min_defect_area,6000\r\n",
                              "min_defect_areaX,7", "min_edge_distance,5,9", "min_edge_distance",
                              "min_defect_area,2147483648", "min_edge_distance,-99999999999999999999"}) {
    master_says(*m, command);
  }
  EXPECT_EQ(m->recv(300ms), "<timeout>");

  const std::string m_peer = peer(*m);
  m->send("min_defect_area,abc");
  EXPECT_EQ(m->recv(), "") << "a bad value ends the master connection";
  server_->wait_for_line("[类型1] 客户端 " + m_peer + " 已断开");
  EXPECT_TRUE(server_->wait_for_err("invalid literal for int() with base 10: 'abc'", 2s)) << server_->err();
  auto m2 = master();  // a new master is admitted
  master_says(*m2, "min_edge_distance,0");
}

// A following check uses the threshold, which survives the master's
// reconnect: a minimum defect area no box reaches leaves nothing to grind.
TEST_F(Workers, ThresholdsReachTheNextCheckAndSurviveAReconnect) {
  auto m = master();
  m->send("doCheck");
  const std::string first = m->recv(120s);
  ASSERT_TRUE(first.starts_with("已检测")) << first;

  master_says(*m, "min_defect_areaX,2000000000");
  m->send("doCheck");
  EXPECT_EQ(m->recv(120s), "nodata");
  master_says(*m, "min_defect_area");  // no value: unchanged
  m->send("min_defect_area,abc");
  EXPECT_EQ(m->recv(), "");

  auto m2 = master();
  m2->send("doCheck");
  EXPECT_EQ(m2->recv(120s), "nodata") << "the threshold survived the reconnect";
  master_says(*m2, "min_defect_area,5000\r\n");
  m2->send("doCheck");
  EXPECT_EQ(m2->recv(120s), first);
}

// ---- Coordinates ------------------------------------------------------------

TEST_F(Workers, CoordinateMessagesAcknowledgedConvertedAndForwarded) {
  auto m = master();
  m->send("1,0,0,a,b,c,d,e");  // acknowledged without a robot, nothing else
  EXPECT_EQ(m->recv(), "坐标已确认");
  // The slot is looked at after the acknowledgement: let the worker finish
  // this message before the robot arrives.
  master_says(*m, "min_edge_distance");
  auto r = robot();

  // The demo matrix maps (x, y) to (0.1·x − 200, −0.1·y + 150).
  const std::string message = "+02,1005,2,p1,p2,p3,p4,p5,10,1000,q1,q2,q3,q4,温度\r\n,7,8";
  m->send(message);
  EXPECT_EQ(m->recv(), "坐标已确认");
  const std::string forwarded = r->recv();
  const std::string expected = "2,-99.50,149.80,p1,p2,p3,p4,p5,-199.00,50.00,q1,q2,q3,q4,温度\r\n";
  EXPECT_EQ(forwarded, expected);
  EXPECT_TRUE(server_->wait_for_count("機械臂座標: " + expected + "\n", 1, 2s)) << server_->out();

  // Integers beyond 32 bits: the count exactly, the pixels converted.
  m->send("99999999999,99999999999,-3000000000,a,b,c,d,e");
  EXPECT_EQ(m->recv(), "坐标已确认");
  EXPECT_EQ(r->recv(), "99999999999,9999999799.90,300000150.00,a,b,c,d,e");
}

TEST_F(Workers, CoordinateMessagesWithNothingToForwardOrABadValue) {
  auto m = master();
  auto r = robot();
  struct Case {
    const char* message;
    const char* failure;  // "" when nothing is printed
  };
  const Case kCases[] = {
      {"5,1,2,3", ""},                  // fewer than seven fields after the count
      {",1,2,a,b,c,d,e", ""},           // leading ",": dropped
      {"1,1.5,2,a,b,c,d,e", "[类型1] 转发到type2失败: invalid literal for int() with base 10: '1.5'"},
  };
  for (const Case& c : kCases) {
    m->send(c.message);
    EXPECT_EQ(m->recv(), "坐标已确认") << c.message;
    if (*c.failure) {
      EXPECT_EQ(server_->wait_for_line(c.failure), c.failure);
    }
    master_says(*m, "min_edge_distance");  // the connection goes on
    EXPECT_EQ(server_->count("[类型1] 转发到type2失败"), *c.failure ? 1u : 0u) << c.message;
  }
  EXPECT_EQ(r->recv(300ms), "<timeout>") << "nothing reaches the robot";
  EXPECT_EQ(server_->count("機械臂座標"), 0u);
}

// A master message whose receive ends inside a character is completed by
// receiving again before it is handled: "go" and a cut "中" are one
// coordinate message, not "go".
TEST_F(Workers, MasterMessagesCutInsideACharacterAreCompletedBeforeHandling) {
  auto m = master();
  auto r = robot();
  m->send("go\xe4");
  std::this_thread::sleep_for(300ms);
  m->send("\xb8\xad");
  EXPECT_EQ(m->recv(), "坐标已确认");
  server_->wait_for_line("[类型1] 转发到type2失败: invalid literal for int() with base 10: 'go中'");
  EXPECT_EQ(r->recv(300ms), "<timeout>") << "no go signal";

  // At the 4096-byte limit: one message, one acknowledgement.
  const std::string big = std::string(4095, 'x') + "中";
  m->send(big);
  EXPECT_EQ(m->recv_bytes(15), "坐标已确认");
  EXPECT_TRUE(server_->wait_for_count(received(*m, big), 1)) << server_->out().substr(0, 200);
  EXPECT_EQ(m->recv(300ms), "<timeout>") << "one acknowledgement";

  // Completed by bytes that are not a continuation: the connection ends.
  const std::string m_peer = peer(*m);
  m->send("go\xe4");
  std::this_thread::sleep_for(300ms);
  m->send("x");
  EXPECT_EQ(m->recv(), "");
  EXPECT_TRUE(server_->wait_for_err("can't decode byte 0xe4 in position 2: invalid continuation byte", 2s))
      << server_->err();
  server_->wait_for_line("[类型1] 客户端 " + m_peer + " 已断开");
}

TEST_F(Workers, AMessageOver4096BytesIsSeveralMessages) {
  auto m = master();
  m->send(std::string(5000, 'x'));
  EXPECT_EQ(m->recv_bytes(30), "坐标已确认坐标已确认");
  ASSERT_TRUE(server_->wait_for_count("[类型1] 收到 ", 2));
  EXPECT_NE(server_->out().find(received(*m, std::string(4096, 'x')) + received(*m, std::string(904, 'x'))),
            std::string::npos);
}

// ---- Robot relay -------------------------------------------------------------

TEST_F(Workers, RobotDataReachesTheMasterByteForByte) {
  auto r = robot();
  r->send("early");  // no master: dropped, not kept for later
  server_->wait_for_line(robot_received(*r, "early").substr(0, 20));
  // The slot is looked at right after that line and a dropped chunk prints
  // nothing more: give the worker a moment before the master arrives.
  std::this_thread::sleep_for(300ms);
  auto m = master();
  EXPECT_EQ(m->recv(300ms), "<timeout>");

  const std::string data = "位置:12.5,-3\r\n第二行\n";
  r->send(data);
  EXPECT_EQ(m->recv(), data);
  server_->wait_for_line("[类型2] 已向 " + peer(*m) + " 转发数据");
  EXPECT_NE(server_->out().find(robot_received(*r, data)), std::string::npos);

  // 3000 bytes arrive whole and in order, relayed as several chunks of at
  // most 1024 bytes (cut between characters: ASCII only).
  std::string long_data;
  for (int i = 0; long_data.size() < 3000; ++i) long_data += std::to_string(i) + ";";
  long_data.resize(3000);
  const size_t relays_before = server_->count("[类型2] 已向 ");
  r->send(long_data);
  EXPECT_EQ(m->recv_bytes(3000), long_data);
  ASSERT_TRUE(server_->wait_for_count("[类型2] 已向 ", relays_before + 3));
}

// The robot's 1024-byte receive cuts a character: its bytes are relayed at
// once and unchanged, and only the console text waits for the rest of it.
TEST_F(Workers, RobotCharactersCutAtTheReceiveLimitAreRelayedAndPrintedWhole) {
  auto m = master();
  auto r = robot();
  std::string text;
  for (int i = 0; i < 200; ++i) text += "坐标";  // 1,200 bytes: byte 1024 is inside a character
  r->send(text);
  EXPECT_EQ(m->recv_bytes(text.size()), text);
  ASSERT_TRUE(server_->wait_for_count("[类型2] 已向 ", 2));
  // 1,023 bytes are 341 characters: the first line shows those, the second the rest.
  const std::string out = server_->out();
  EXPECT_NE(out.find(robot_received(*r, text.substr(0, 1023)) + "[类型2] 已向 "), std::string::npos) << out;
  EXPECT_NE(out.find(robot_received(*r, text.substr(1023))), std::string::npos) << out;
  r->send("ok");
  EXPECT_EQ(m->recv(), "ok") << "the robot stays connected";
}

// A character still cut when the robot closes can never be completed: its
// bytes were relayed with their chunk, and a last line before the
// disconnection shows them, escaped, so every relayed byte has its line.
TEST_F(Workers, ACharacterStillCutWhenTheRobotClosesIsShownEscaped) {
  auto m = master();
  struct Case {
    const char* name;
    std::string chunk;
    std::string shown;  // the chunk's line
    std::string last;   // the line of its cut end
  };
  const Case kCases[] = {
      {"a stray lead byte", "ok\xe4", "ok", "\\xe4"},
      {"two bytes of three", "位置\xe4\xb8", "位置", "\\xe4\\xb8"},
      {"nothing but a lead byte", "\xf0", "", "\\xf0"},
  };
  for (const Case& c : kCases) {
    auto r = robot();
    const std::string r_peer = peer(*r);
    r->send(c.chunk);
    EXPECT_EQ(m->recv(), c.chunk) << c.name;
    server_->wait_for_line("[类型2] 已向 " + peer(*m) + " 转发数据");
    r->close();
    server_->wait_for_line("[类型2] 客户端 " + r_peer + " 已断开");
    const std::string shown = "[类型2] 收到 " + r_peer + " 数据: ";
    EXPECT_NE(server_->out().find(shown + c.shown + "\n[类型2] 已向 " + peer(*m) + " 转发数据\n" + shown + c.last +
                                  "\n[类型2] 客户端 " + r_peer + " 已断开\n"),
              std::string::npos)
        << c.name << "\n" << server_->out();
  }
}

TEST_F(Workers, InvalidUtf8FromTheRobotEndsOnlyTheRobot) {
  auto m = master();
  auto r = robot();
  const std::string r_peer = peer(*r);
  r->send("ok\xff");
  EXPECT_EQ(r->recv(), "");
  server_->wait_for_line("[类型2] 客户端 " + r_peer + " 已断开");
  EXPECT_TRUE(server_->wait_for_err("'utf-8' codec can't decode byte 0xff in position 2: invalid start byte", 2s))
      << server_->err();
  EXPECT_EQ(m->recv(300ms), "<timeout>") << "the chunk is not relayed";
  auto r2 = robot();  // the slot was freed
  r2->send("again");
  EXPECT_EQ(m->recv(), "again");
}

// Robot data as 1000-byte ASCII records numbered from `first`.
std::string robot_records(int first, int n) {
  std::string out;
  for (int i = first; i < first + n; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%08d", i);
    out += number + std::string(992, 'r');
  }
  return out;
}

// Sends robot records in batches until a relay to the master hangs: a receive
// was printed but neither its relay nor its failure for 300 ms (the master
// stopped reading and its path is full). A batch is received as 1024-byte
// units and a shorter last one, so units fall across the server's send
// buffers' boundaries and the unit that finds the path full is often cut
// (units of exactly 1024 bytes never are). Returns the bytes sent.
std::string fill_master_path(Client& robot, ServerProcess& server) {
  const auto relayed = [&] { return server.count("[类型2] 已向 "); };
  const auto pending = [&] { return server.count("[类型2] 收到 ") > relayed() + server.count("[类型2] 转发到type1失败"); };
  std::string sent;
  constexpr int kBatch = 63;  // 63,000 bytes: 61 units of 1024 and one of 536
  for (int batch = 0; batch < 512; ++batch) {
    const std::string records = robot_records(batch * kBatch, kBatch);
    robot.send(records);
    sent += records;
    const size_t units = static_cast<size_t>(batch + 1) * 62;  // if no receive was split
    size_t seen = relayed();
    auto still_since = std::chrono::steady_clock::now();
    while (seen < units) {
      std::this_thread::sleep_for(10ms);
      if (const size_t now = relayed(); now != seen) {
        seen = now;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since > 300ms) {
        if (!pending()) break;  // a receive was split: all went through, next batch
        // A relay waits for room. Some stacks (wine) make room again after
        // a pause although the master reads nothing: hung means still
        // waiting a while later.
        const size_t before = relayed();
        std::this_thread::sleep_for(1500ms);
        if (pending() && relayed() == before) return sent;
        seen = relayed();
        still_since = std::chrono::steady_clock::now();
      }
    }
  }
  ADD_FAILURE() << "no relay hung";
  return sent;
}

// A master that stops reading: a relay waits for room holding the master's
// send lock, and the keepalive pass waits for that lock, but not holding
// pool_lock: admission answers at once. The relay times out (after 1 s); the
// robot stays connected.
TEST_F(Workers, AMasterThatStopsReadingHoldsUpNeitherAdmissionNorTheRobot) {
  start(0.2, kShortSendTimeout);
  auto m = master(/*recv_buffer=*/4096);
  auto r = robot();
  fill_master_path(*r, *server_);
  std::this_thread::sleep_for(500ms);  // a keepalive pass is waiting for the send lock by now
  const auto asked = std::chrono::steady_clock::now();
  Client r2(port_);
  r2.send("hand");
  EXPECT_TRUE(server_->wait_for_count("拒绝 " + peer(r2) + " 连接：type2 槽位已满", 1, 12s));
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(waited, 1s);
  std::cout << "second robot refused after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
            << " ms while a relay to the master hung\n";
  server_->wait_for_line("[类型2] 转发到type1失败: timed out", 10s);
  EXPECT_EQ(server_->count("[类型2] 客户端 " + peer(*r) + " 已断开"), 0u);
}

// A relay cut part-way shuts the master's connection down; until its worker
// empties the slot, every further relay finds it shut. With the robot
// streaming and the master's worker busy with a check, that is many chunks:
// their failure is said once, and the slot then frees as usual, so the next
// master gets the robot's data.
TEST_F(Workers, RelaysToAMasterShutByACutSendFailWithOneLine) {
  start(3600, kShortSendTimeout);
  auto r = robot();
  const std::string shut_down = "; connection shut down";
  const std::string relay_failed = "[类型2] 转发到type1失败: ";
  // The robot streams 1000-byte records, about a thousand a second (at most
  // 64 MB), until told to stop.
  struct Stream {
    std::atomic<bool> stop{false};
    std::thread writer;
    void end() {
      stop = true;
      if (writer.joinable()) writer.join();
    }
    ~Stream() { end(); }
  } stream;
  stream.writer = std::thread([&] {
    for (int i = 0; !stream.stop && i < 65536; ++i) {
      r->send(robot_records(i, 1));
      std::this_thread::sleep_for(1ms);
    }
  });
  const auto relays_ended = [&] { return server_->count("[类型2] 已向 ") + server_->count(relay_failed); };
  // When a relay is seen waiting: relays went on after the master came, then
  // none ended for 100 ms. Nothing after 20 s.
  const auto relay_waiting_since = [&]() -> std::optional<std::chrono::steady_clock::time_point> {
    const size_t at_admission = relays_ended();
    size_t seen = at_admission;
    auto still_since = std::chrono::steady_clock::now();
    for (const auto until = still_since + 20s; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
      const auto now = std::chrono::steady_clock::now();
      if (const size_t ended = relays_ended(); ended != seen) {
        seen = ended;
        still_since = now;
      } else if (seen > at_admission && now - still_since >= 100ms) {
        return still_since;
      }
    }
    return std::nullopt;
  };
  std::string m_peer;
  // A relay that times out before any byte left keeps the connection: try a
  // few masters until one relay is cut (on Windows every time-out cuts).
  for (int attempt = 0; attempt < 3 && server_->count(shut_down) == 0; ++attempt) {
    auto m = master(/*recv_buffer=*/4096);
    m_peer = peer(*m);
    const size_t failed_before = server_->count(relay_failed);
    const auto waiting = relay_waiting_since();
    ASSERT_TRUE(waiting) << "no relay waited for room";
    // The relay gives up one send time-out after it began, which was about
    // when it was seen waiting; a check begun a little before keeps the
    // master's worker from emptying the slot for a while after.
    std::this_thread::sleep_until(*waiting + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::duration<double>(kShortSendTimeout)) -
                                  250ms);
    m->send("doCheck");
    ASSERT_TRUE(server_->wait_for_count(relay_failed, failed_before + 1, 20s));
    if (server_->count(shut_down) == 0) m->close();
    server_->wait_for_line("[类型1] 客户端 " + m_peer + " 已断开", 30s);
  }
  stream.end();
  ASSERT_EQ(server_->count(shut_down), 1u) << "no relay was cut part-way";
  const std::string out = server_->out();
  const size_t cut = out.find(shut_down);
  size_t after_cut = 0;
  for (size_t at = out.find(relay_failed, cut); at != std::string::npos; at = out.find(relay_failed, at + 1)) {
    ++after_cut;
  }
  const size_t freed = out.find("[类型1] 客户端 " + m_peer + " 已断开");
  const size_t received_while_shut = [&] {
    size_t n = 0;
    for (size_t at = out.find("[类型2] 收到 ", cut); at < freed; at = out.find("[类型2] 收到 ", at + 1)) ++n;
    return n;
  }();
  std::cout << received_while_shut << " robot chunks received between the cut and the freed slot; " << after_cut
            << " relay failure lines after the cut\n";
  EXPECT_LE(after_cut, 1u) << out.substr(cut, 4000);
  auto m2 = master();
  r->send("fresh");
  std::string got;
  for (auto until = std::chrono::steady_clock::now() + 10s; !got.ends_with("fresh") &&
                                                            std::chrono::steady_clock::now() < until;) {
    const std::string chunk = m2->recv(1s);
    if (chunk.empty()) break;
    if (chunk != "<timeout>") got += chunk;
  }
  EXPECT_TRUE(got.ends_with("fresh")) << "the slot was freed: the next master gets the robot's data";
}

// What reached the master must be exactly what the server reports it sent:
// each relayed unit whole, and a unit cut by the send time-out only with the
// bytes that left ("timed out after N of M bytes"), after which the master's
// connection ends, so no later unit follows a torn one.
TEST_F(Workers, ARelayCutByTheSendTimeOutEndsTheMastersStream) {
  start(3600, kShortSendTimeout);
  auto m = master(/*recv_buffer=*/4096);
  auto r = robot();
  const std::string m_peer = peer(*m);
  std::string robot_sent = fill_master_path(*r, *server_);
  ASSERT_FALSE(::testing::Test::HasFailure());
  server_->wait_for_line("[类型2] 转发到type1失败: ", 10s);
  // Later robot data, then the master reads all it can.
  const std::string later = robot_records(900000, 8);
  r->send(later);
  robot_sent += later;
  std::string got;
  for (std::string chunk; !(chunk = m->recv(2s)).empty() && chunk != "<timeout>";) got += chunk;
  const bool ended = m->recv(10ms).empty();

  // Every robot byte was received and has its outcome printed.
  const std::string received_prefix = "[类型2] 收到 " + peer(*r) + " 数据: ";
  const auto units_of = [&](const std::string& out) {
    size_t bytes = 0;
    for (size_t at = out.find(received_prefix); at != std::string::npos; at = out.find(received_prefix, at + 1)) {
      bytes += out.find('\n', at) - at - received_prefix.size();
    }
    return bytes;
  };
  for (auto until = std::chrono::steady_clock::now() + 10s;
       units_of(server_->out()) < robot_sent.size() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(200ms);  // the last unit's outcome line

  // The master's stream as the console tells it.
  std::istringstream lines(server_->out());
  std::string expected, unit, line;
  size_t torn = 0;
  bool after_torn = false;
  for (std::string l; std::getline(lines, l);) {
    if (l.starts_with(received_prefix)) {
      unit = l.substr(received_prefix.size());
    } else if (l.starts_with("[类型2] 已向 ")) {
      EXPECT_FALSE(after_torn) << "a unit relayed after a torn one";
      expected += unit;
    } else if (l.starts_with("[类型2] 转发到type1失败: timed out after ")) {
      const size_t n = std::stoul(l.substr(l.find("after ") + 6));
      expected += unit.substr(0, n);
      torn = n;
      after_torn = true;
    }
  }
  std::cout << "master received " << got.size() << " bytes; torn unit " << torn << " bytes; bytes beyond what the "
            << "server reports sent: " << static_cast<long long>(got.size()) - static_cast<long long>(expected.size())
            << "\n";
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the master's stream differs from the relayed units";
  if (torn > 0) {
    EXPECT_TRUE(ended) << "the master's connection goes on after a torn unit";
    server_->wait_for_line("[类型1] 客户端 " + m_peer + " 已断开");
    auto m2 = master();  // a clean stream for the next master
    r->send("fresh");
    EXPECT_EQ(m2->recv(), "fresh");
  } else {
    std::cout << "the relay timed out before any byte left: nothing torn to show\n";
  }
}

// ---- Keepalive ---------------------------------------------------------------

TEST_F(Workers, KeepaliveSendsPingToTheMasterOnly) {
  start(0.2);
  auto r = robot();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(r->recv(100ms), "<timeout>") << "robot only: nothing is sent";
  EXPECT_EQ(server_->count("[广播线程]"), 0u);

  auto m = master();
  const std::string pings = m->recv_bytes(4 * 4, 3s);
  EXPECT_EQ(pings, "PINGPINGPINGPING");
  EXPECT_EQ(r->recv(100ms), "<timeout>") << "the robot never gets PING";
  EXPECT_EQ(server_->count("[广播线程]"), 0u) << "a successful pass prints nothing";
}

TEST_F(Workers, KeepaliveWithNoClientSendsAndPrintsNothing) {
  start(0.2);
  std::this_thread::sleep_for(1s);
  const std::string out = server_->out();
  EXPECT_TRUE(out.ends_with("正在监听 127.0.0.1:" + std::to_string(port_) +
                            "...\n[服务器] 警告：未设置允许地址，type1 和 type2 槽位对任何地址开放\n"))
      << out;
}

// ---- The operator client -----------------------------------------------------

TEST_F(Workers, OperatorClientSendsTypedLinesAndPrintsArrivalsWithPing) {
  start(0.2);
  auto r = robot();
  int status = -1;
  const std::string out = run_client({"--port", std::to_string(port_), "--wait", "0.5"}, "hello\r\n\ngo\n", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(r->recv(), "-100");
  const std::string srv = server_->out();
  EXPECT_NE(srv.find("数据: hello\n"), std::string::npos) << "sent without its line break\n" << srv;
  EXPECT_NE(srv.find("数据: go\n"), std::string::npos) << srv;
  EXPECT_NE(out.find("] -> COORD\n"), std::string::npos) << out;
  EXPECT_NE(out.find("坐标已确认\n"), std::string::npos) << out;  // may follow a PING in one receive
  EXPECT_NE(out.find("] <- PING"), std::string::npos) << out;

  // A second robot is refused: the client reports the closed connection.
  const std::string robot_out = run_client({"--port", std::to_string(port_), "--robot", "--wait", "0"}, "", &status);
  EXPECT_NE(robot_out.find("] !! connection closed by the server\n"), std::string::npos) << robot_out;
  EXPECT_EQ(status, 1) << "the type2 slot is taken: closed by the server\n" << robot_out;
}

}  // namespace
}  // namespace kx71::testing
