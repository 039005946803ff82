// Soak and fault runs against the real server on loopback. Each run is
// bounded in count and time and stops by itself. ctest runs the short form;
// KX71_SOAK=long runs the long one:
//
//   KX71_SOAK=long build/tests/server/server_tests --gtest_filter='Soak.*'
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>

#include "server_process.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;

bool long_soak() {
  const char* v = std::getenv("KX71_SOAK");
  return v != nullptr && std::string(v) == "long";
}

constexpr char kAck[] = "坐标已确认";

class Soak : public ::testing::Test {
 protected:
  void start(double keepalive_interval) {
    fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg",
                  cell_ / "e:/images/waitCheck.jpg");
    port_ = free_port();
    server_ = start_loopback_server(cell_.path(), port_, keepalive_interval);
  }
  std::unique_ptr<Client> admit(const std::string& id, const std::string& tag, int recv_buffer = 0) {
    auto c = std::make_unique<Client>(port_, recv_buffer);
    c->send(id);
    server_->wait_for_line(tag + " 客户端 " + peer(*c) + " 连接成功");
    return c;
  }
  DemoCell cell_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// Random valid UTF-8 of exactly `bytes` bytes: ASCII, line breaks, 2-, 3- and
// 4-byte characters.
std::string random_utf8(std::mt19937& rng, size_t bytes) {
  static const char* const kPieces[] = {"a", "Z", "7", " ", ",", "\n", "\r\n", "é", "ß", "中", "坐标", "€", "😀", "𝄞"};
  std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
  std::string out;
  while (out.size() < bytes) {
    std::string_view piece = kPieces[pick(rng)];
    if (out.size() + piece.size() > bytes) piece = "x";
    out += piece;
  }
  return out;
}

// The master's byte stream: relayed robot chunks, "PING" and
// acknowledgements, each whole. Consumes what it can from `buf`.
struct MasterStream {
  std::string buf;
  size_t pings = 0, acks = 0;
  // Drops leading "PING"s and acknowledgements; true if `chunk` is next and
  // complete (then consumed). Fails the test on anything else.
  bool take(const std::string& chunk) {
    for (;;) {
      if (buf.starts_with("PING")) {
        buf.erase(0, 4), ++pings;
      } else if (buf.starts_with(kAck)) {
        buf.erase(0, sizeof kAck - 1), ++acks;
      } else {
        break;
      }
    }
    const size_t n = std::min(buf.size(), chunk.size());
    if (buf.compare(0, n, chunk, 0, n) != 0) {
      ADD_FAILURE() << "stream differs from the next chunk: got \"" << buf.substr(0, 40) << "\" want \""
                    << chunk.substr(0, 40) << "\"";
      return false;
    }
    if (buf.size() < chunk.size()) return false;
    buf.erase(0, chunk.size());
    return true;
  }
};

TEST_F(Soak, RobotChunksReachTheMasterWholeAndInOrderBetweenPingsAndAcknowledgements) {
  const int chunks = long_soak() ? 100'000 : 2'000;
  start(0.01);  // a PING every 10 ms
  auto m = admit("COORD", "[类型1]");
  auto r = admit("hand", "[类型2]");

  // The robot also receives the forwarded coordinates: read them off.
  std::atomic<bool> stop{false};
  std::string robot_in;
  std::thread robot_reader([&] {
    while (!stop) {
      std::string got = r->recv(50ms);
      if (got.empty()) break;
      if (got != "<timeout>") robot_in += got;
    }
  });

  std::mt19937 rng(20261214);
  std::uniform_int_distribution<size_t> size(1, 1000);
  MasterStream stream;
  size_t bytes = 0, coords_sent = 0;
  const auto began = std::chrono::steady_clock::now();
  const auto deadline = began + (long_soak() ? 30min : 2min);
  for (int i = 0; i < chunks && !HasFailure(); ++i) {
    // Each chunk starts with '#', so it can never be mistaken for a PING or an
    // acknowledgement, and stays within one 1024-byte receive of the server.
    const std::string chunk = "#" + std::to_string(i) + "|" + random_utf8(rng, size(rng));
    r->send(chunk);
    bytes += chunk.size();
    // One coordinate message at a time (one receive each at the server).
    if (i % 50 == 0 && stream.acks == coords_sent) {
      m->send("1,10,20,a,b,c,d,e");
      ++coords_sent;
    }
    while (!stream.take(chunk) && !HasFailure()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "chunk " << i << " never arrived";
      const std::string got = m->recv(5s);
      ASSERT_NE(got, "") << "master connection ended at chunk " << i;
      if (got != "<timeout>") stream.buf += got;
    }
    if (long_soak() && (i + 1) % 10'000 == 0) std::cout << "[ soak     ] " << i + 1 << " of " << chunks << " chunks" << std::endl;
  }
  // The last acknowledgement and a few more PINGs.
  for (auto until = std::chrono::steady_clock::now() + 2s;
       (stream.acks < coords_sent || stream.pings < 3) && std::chrono::steady_clock::now() < until;) {
    const std::string got = m->recv(100ms);
    if (got != "<timeout>") stream.buf += got;
    stream.take("");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  stop = true;
  robot_reader.join();

  EXPECT_EQ(stream.buf, "");
  EXPECT_EQ(stream.acks, coords_sent);
  EXPECT_GT(stream.pings, 0u);
  // Every forward reached the robot whole: the same message coords_sent times.
  const std::string forwarded = server_->wait_for_line("機械臂座標: ").substr(std::string("機械臂座標: ").size());
  std::string expected;
  for (size_t k = 0; k < coords_sent; ++k) expected += forwarded;
  EXPECT_EQ(robot_in, expected);
  // Only the start-up notice naming the inference engine may stand there.
  std::string err = server_->err();
  if (err.starts_with("inference engine: ")) err.erase(0, err.find('\n') + 1);
  EXPECT_EQ(err, "");
  std::cout << "[ soak     ] " << chunks << " chunks, " << bytes << " bytes relayed in " << seconds << " s; "
            << stream.pings << " PING, " << coords_sent << " coordinate messages; lost or altered: 0\n";
}

TEST_F(Soak, ConnectIdentifyAndAbruptCloseCyclesLeakNothing) {
  const int cycles = long_soak() ? 1'000 : 150;
  start(3600);
  const int pid = server_->pid();
  const int fds_before = count_fds(pid);
  const int threads_before = count_threads(pid);

  for (int i = 0; i < cycles && !HasFailure(); ++i) {
    auto m = std::make_unique<Client>(port_);
    auto r = std::make_unique<Client>(port_);
    // Ports come round again over many cycles: count this client's line anew.
    const std::string m_line = "[类型1] 客户端 " + peer(*m) + " 连接成功";
    const std::string r_line = "[类型2] 客户端 " + peer(*r) + " 连接成功";
    const size_t m_before = server_->count(m_line), r_before = server_->count(r_line);
    m->send("COORD");
    r->send("hand");
    ASSERT_TRUE(server_->wait_for_count(m_line, m_before + 1)) << "cycle " << i;
    ASSERT_TRUE(server_->wait_for_count(r_line, r_before + 1)) << "cycle " << i;
    // "go" and a relay in each direction's worth of traffic.
    m->send("go");
    ASSERT_EQ(r->recv(), "-100") << "cycle " << i;
    const std::string data = "cycle " + std::to_string(i);
    r->send(data);
    ASSERT_EQ(m->recv(), data) << "cycle " << i;
    // Plain close or reset, for either side, in turn; sometimes a client
    // that never identifies also comes and goes.
    switch (i % 4) {
      case 0: m->close(), r->close(); break;
      case 1: m->reset(), r->close(); break;
      case 2: m->close(), r->reset(); break;
      default: {
        m->reset(), r->reset();
        Client stray(port_);
        stray.reset();
        break;
      }
    }
    // Both slots are free before the next pair comes.
    ASSERT_TRUE(server_->wait_for_count("已断开", 2u * (i + 1))) << "cycle " << i << ": a slot was not freed";
    if (long_soak() && (i + 1) % 100 == 0) std::cout << "[ soak     ] " << i + 1 << " of " << cycles << " cycles" << std::endl;
  }

  // Every thread and descriptor of the cycles is gone (threads end just after
  // their last line, so give them a moment).
  int fds_after = 0, threads_after = 0;
  for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
    fds_after = count_fds(pid);
    threads_after = count_threads(pid);
    if (fds_after == fds_before && threads_after == threads_before) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(fds_after, fds_before);
  EXPECT_EQ(threads_after, threads_before);
  EXPECT_EQ(server_->count("槽位已满"), 0u);
  std::cout << "[ soak     ] " << cycles << " cycles; descriptors " << fds_before << " -> " << fds_after
            << ", threads " << threads_before << " -> " << threads_after << "\n";
}

TEST_F(Soak, AMasterLeavingDuringACheckFreesItsSlotForTheNext) {
  start(3600);
  auto m = admit("COORD", "[类型1]");
  const std::string m_peer = peer(*m);
  m->send("doCheck");
  std::this_thread::sleep_for(200ms);  // the check is under way
  m->reset();
  // The check runs to its end; the reply cannot be sent, which ends the
  // master's worker like any failed send to the master.
  ASSERT_TRUE(server_->wait_for_err("Exception in thread _worker_type1", 120s)) << server_->err();
  EXPECT_NE(server_->err().find("Exception in thread _worker_type1: [Errno "), std::string::npos) << server_->err();
  server_->wait_for_line("[类型1] 客户端 " + m_peer + " 已断开");
  EXPECT_EQ(server_->count("检测流程完成，结果已发送。"), 0u);
  EXPECT_TRUE(fs::exists(cell_ / "e:/images/checked.jpg")) << "the check ran to its end";

  auto next = admit("COORD", "[类型1]");
  next->send("1,10,20,a,b,c,d");
  EXPECT_EQ(next->recv(), kAck);
}

TEST_F(Soak, ARobotThatStopsReadingTimesOutForwardsWhileTheMasterGoesOn) {
  start(0.5);
  auto m = admit("COORD", "[类型1]");
  auto r = admit("hand", "[类型2]", /*recv_buffer=*/4096);  // and it never reads
  const std::string big = "1,0,0,a,b,c,d," + std::string(4000, 'z');
  const std::string timed_out = "[类型1] 转发到type2失败: timed out";
  const auto until = std::chrono::steady_clock::now() + 60s;
  int sent = 0;
  while (server_->count(timed_out) == 0 && std::chrono::steady_clock::now() < until) {
    m->send(big);
    ++sent;
    // Wait for the acknowledgement (PINGs may come before it).
    std::string got;
    while (!got.ends_with(kAck) && std::chrono::steady_clock::now() < until) {
      const std::string part = m->recv(10s);
      ASSERT_NE(part, "") << "the master's connection ended";
      if (part != "<timeout>") got += part;
    }
  }
  ASSERT_GE(server_->count(timed_out), 1u) << "no forward timed out after " << sent << " messages";
  // The master's connection goes on: commands, acknowledgements and PING.
  m->send("min_edge_distance,0");
  std::this_thread::sleep_for(100ms);
  m->send("2,1,1");
  std::string got;
  for (auto t = std::chrono::steady_clock::now() + 15s;
       (got.find(kAck) == std::string::npos || got.find("PING") == std::string::npos) &&
       std::chrono::steady_clock::now() < t;) {
    const std::string part = m->recv(1s);
    ASSERT_NE(part, "");
    if (part != "<timeout>") got += part;
  }
  EXPECT_NE(got.find(kAck), std::string::npos);
  EXPECT_NE(got.find("PING"), std::string::npos);
  EXPECT_EQ(server_->count("[类型1] 客户端 " + peer(*m) + " 已断开"), 0u);
  // A forward refused whole keeps the robot; one cut part-way ends its
  // connection, so it never sees a later forward follow the torn one.
  const bool cut = server_->count(timed_out + " after ") > 0;
  if (cut) server_->wait_for_line("[类型2] 客户端 " + peer(*r) + " 已断开");
  EXPECT_EQ(server_->count("[类型2] 客户端 " + peer(*r) + " 已断开"), cut ? 1u : 0u);
}

}  // namespace
}  // namespace kx71::testing
