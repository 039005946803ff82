// /metrics and /healthz of a running kx71: what a check, the keepalive and a
// refused client leave in the figures, as promtool reads them.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "metrics/promtool.h"
#include "server/server_process.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;

// The whole answer to one HTTP/1.0 GET on loopback, status line first.
std::string http_get(int port, const std::string& path) {
  // HTTP/1.0 makes the server close the connection after its answer, so the loop reads until recv
  // returns an empty chunk or the "<timeout>" marker.
  Client client(port);
  client.send("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  std::string answer;
  for (std::string chunk = client.recv(5s); !chunk.empty() && chunk != "<timeout>"; chunk = client.recv(5s)) {
    answer += chunk;
  }
  return answer;
}

// Everything after the first blank line is returned, or "" when the answer has no header end.
std::string body_of(const std::string& answer) {
  const auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The newline before the name and the space after it make only a whole series name match, not a
// longer name that starts the same way. The value is read from just past that space, and -1 means
// the series was not found.
double sample(const std::string& text, const std::string& series) {
  const auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(MetricsProcess, ACheckAKeepaliveAndARefusalShowInTheFigures) {
  DemoCell cell;
  fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo/images/20250827_165832.jpg", cell / "e:/images/waitCheck.jpg");
  const int port = free_port();
  const int view = free_port();
  // A 0.2s keepalive makes PINGs arrive during the test. The journal is switched on so that the
  // journal series appear in /metrics.
  ServerProcess server(cell.path(), {"--host", "127.0.0.1", "--port", std::to_string(port), "--keepalive-interval",
                                     "0.2", "--journal", "journal", "--http", "127.0.0.1:" + std::to_string(view)});
  server.wait_for_line("正在监听");
  // In a status line such as "HTTP/1.1 200 OK", characters 8 to 11 are " 200".
  EXPECT_EQ(http_get(view, "/healthz").substr(8, 4), " 200") << http_get(view, "/healthz");

  Client master(port);
  master.send("COORD");
  server.wait_for_line("连接成功");
  master.send("doCheck");
  std::string reply;
  // The keepalive's PINGs come in between.
  while (reply.empty()) {
    std::string got = master.recv(120s);
    ASSERT_NE(got, "<timeout>");
    ASSERT_NE(got, "");
    for (auto at = got.find("PING"); at != std::string::npos; at = got.find("PING")) got.erase(at, 4);
    reply = got;
  }
  Client stranger(port);
  stranger.send("hello");
  server.wait_for_line("未知客户端类型");
  std::this_thread::sleep_for(600ms);  // a few keepalives

  const std::string answer = http_get(view, "/metrics");
  ASSERT_EQ(answer.substr(8, 4), " 200") << answer;
  const std::string text = body_of(answer);
  double checks = 0;
  // Every outcome except error is summed, so the single check must have finished with one of them.
  // A missing series adds -1, which also makes the sum fail.
  for (const char* outcome : {"boxes", "no_defects", "below_threshold", "none_boxed", "no_region"}) {
    checks += sample(text, std::string("kx71_checks_total{outcome=\"") + outcome + "\"}");
  }
  EXPECT_EQ(checks, 1) << text;
  EXPECT_EQ(sample(text, "kx71_check_seconds_count"), 1) << text;
  EXPECT_EQ(sample(text, "kx71_check_stage_seconds_count{stage=\"decode\"}"), 1) << text;
  EXPECT_EQ(sample(text, "kx71_client_connected{slot=\"master\"}"), 1) << text;
  EXPECT_EQ(sample(text, "kx71_connections_refused_total{reason=\"unknown_type\"}"), 1) << text;
  EXPECT_GE(sample(text, "kx71_pings_sent_total"), 1) << text;
  // The figure is only expected to exceed 1e6 bytes, since the actual value varies.
  EXPECT_GT(sample(text, "kx71_process_resident_memory_bytes"), 1e6) << text;
  EXPECT_NE(text.find("kx71_journal_rows_written_total"), std::string::npos) << text;

  const auto promtool = find_promtool();
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the lint is skipped";
  const auto [status, said] = promtool_check(*promtool, text, cell.path());
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
}  // namespace kx71::testing
