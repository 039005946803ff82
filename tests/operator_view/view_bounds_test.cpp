// The operator view under hostile requests: ranges, oversized and slow
// request heads, crowds from one address, requests whose handling throws,
// a second view on the same port, foreign Host names.
#include "operator_view/operator_view.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "operator_view/request_text.h"
#include "operator_view/view_fixture.h"

namespace kx71 {
namespace {

using testing::raw_http;
using testing::raw_http_from;
using testing::status_of;
using Clock = std::chrono::steady_clock;

// A header's value in a raw response ("" when absent).
std::string header_of(const std::string& response, const std::string& name) {
  const auto at = response.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const auto start = at + name.size() + 4;
  return response.substr(start, response.find("\r\n", start) - start);
}

std::string body_of(const std::string& response) {
  const auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// True when the peer closed `fd` (or reset it) within `timeout`.
bool closed_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  char buf[4096];
  while (Clock::now() < deadline) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST(ViewText, LoopbackHostHeaders) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case kCases[] = {
      {"127.0.0.1", true},          {"127.0.0.1:8071", true},   {"127.1.2.3:80", true},
      {"localhost", true},          {"LocalHost:8071", true},   {"[::1]", true},
      {"[::1]:8071", true},         {"127.evil.example", false}, {"127.0.0.1.nip.io", false},
      {"127.0.0.1.nip.io:8071", false}, {"127.0.0.1:80:81", false}, {"127.0.0.1:", false},
      {"127.0.0.256", false},       {"127.0.0", false},          {"127.0.0.1.", false},
      {"0127.0.0.1", false},        {"128.0.0.1", false},        {"localhost.example", false},
      {"[::1].example", false},     {"[::2]", false},            {"", false},
      {"cell.example.com", false},  {"127.0.0.1 ", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(view_text::is_loopback_host_header(c.host), c.loopback) << '"' << c.host << '"';
}

TEST(ViewText, OneRangeOrNone) {
  using Kind = view_text::RangeChoice::Kind;
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first, length;
  };
  const Case kCases[] = {
      {std::nullopt, 1000, Kind::kWhole, 0, 0},
      {"bytes=0-99", 1000, Kind::kPart, 0, 100},
      {"bytes=900-", 1000, Kind::kPart, 900, 100},
      {"bytes=900-5000", 1000, Kind::kPart, 900, 100},
      {"bytes=-10", 1000, Kind::kPart, 990, 10},
      {"bytes=-5000", 1000, Kind::kPart, 0, 1000},
      {"BYTES=1-1", 1000, Kind::kPart, 1, 1},
      {"bytes=1000-", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-,0-", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-0,5-9", 1000, Kind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::kUnsatisfiable, 0, 0},
      // Malformed or foreign: ignored, the whole file.
      {"bytes=9-3", 1000, Kind::kWhole, 0, 0},
      {"bytes=abc", 1000, Kind::kWhole, 0, 0},
      {"bytes=1-2-3", 1000, Kind::kWhole, 0, 0},
      {"bytes=99999999999999999999999-", 1000, Kind::kWhole, 0, 0},
      {"items=0-1", 1000, Kind::kWhole, 0, 0},
  };
  for (const Case& c : kCases) {
    const std::string name(c.header.value_or("(none)"));
    const auto got = view_text::choose_range(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind) << name;
    if (c.kind == Kind::kPart) {
      EXPECT_EQ(got.first, c.first) << name;
      EXPECT_EQ(got.length, c.length) << name;
    }
  }
}

class ViewBounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempFolder;
    journal_ = new Journal(*dir_ / "journal");
    testing::fill_demo_journal(*journal_);
  }
  static void TearDownTestSuite() {
    delete journal_;
    delete dir_;
  }
  std::unique_ptr<OperatorView> start(OperatorViewOptions options = {.listen = {.host = "127.0.0.1", .port = 0}}) {
    return std::make_unique<OperatorView>(journal_, cell_.provider(), std::move(options));
  }
  static std::string get_request(const std::string& path, const std::string& more_headers = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + more_headers + "Connection: close\r\n\r\n";
  }

  static testing::TempFolder* dir_;
  static Journal* journal_;
  testing::FakeCell cell_;
};
testing::TempFolder* ViewBounds::dir_ = nullptr;
Journal* ViewBounds::journal_ = nullptr;

TEST_F(ViewBounds, ImagesGoWholeOrAsOneRange) {
  const auto view = start();
  const std::string photo(reinterpret_cast<const char*>(testing::file_bytes(testing::demo_photo()).data()),
                          testing::file_bytes(testing::demo_photo()).size());
  const std::string whole = raw_http(view->port(), get_request("/api/checks/5/photo"));
  EXPECT_EQ(status_of(whole), 200);
  EXPECT_EQ(body_of(whole), photo);

  const std::string part = raw_http(view->port(), get_request("/api/checks/5/photo", "Range: bytes=100-199\r\n"));
  EXPECT_EQ(status_of(part), 206);
  EXPECT_EQ(header_of(part, "Content-Range"), "bytes 100-199/" + std::to_string(photo.size()));
  EXPECT_EQ(body_of(part), photo.substr(100, 100));

  const std::string tail = raw_http(view->port(), get_request("/api/checks/5/photo", "Range: bytes=-10\r\n"));
  EXPECT_EQ(body_of(tail), photo.substr(photo.size() - 10));

  // 2,700 overlapping ranges fit in 8 kB of request and once asked for a
  // response of 2,700 copies of the photograph.
  std::string many = "bytes=0-";
  for (int i = 1; i < 2700; ++i) many += ",0-";
  const long rss_before = rss_kb();
  const std::string refused = raw_http(view->port(), get_request("/api/checks/5/photo", "Range: " + many + "\r\n"));
  EXPECT_EQ(status_of(refused), 416);
  EXPECT_EQ(header_of(refused, "Content-Range"), "bytes */" + std::to_string(photo.size()));
  EXPECT_LT(refused.size(), 1000u);
  EXPECT_LT(rss_kb() - rss_before, 20 * 1024) << "kB";

  EXPECT_EQ(status_of(raw_http(view->port(), get_request("/api/checks/5/photo", "Range: bytes=99999999-\r\n"))), 416);
  // A range the view does not understand is ignored: the whole image.
  EXPECT_EQ(body_of(raw_http(view->port(), get_request("/api/checks/5/result", "Range: pages=1\r\n"))).size(),
            testing::file_bytes(journal_->image_file(5, ImageKind::result).value()).size());
}

TEST_F(ViewBounds, HeadsAreBoundedInSizeAndLines) {
  const auto view = start();
  std::string lines;
  for (int i = 0; i < 150; ++i) lines += "X-Line-" + std::to_string(i) + ": x\r\n";
  EXPECT_EQ(status_of(raw_http(view->port(), get_request("/api/status", lines))), 431);
  std::string fewer;
  for (int i = 0; i < 50; ++i) fewer += "X-Line-" + std::to_string(i) + ": x\r\n";
  EXPECT_EQ(status_of(raw_http(view->port(), get_request("/api/status", fewer))), 200);

  // Five million header lines (40 MB), sent as fast as the view takes them:
  // refused after its first kilobytes, and the view's memory stays put.
  const long rss_before = rss_kb();
  const int fd = testing::connect_from("127.0.0.1", view->port());
  ASSERT_GE(fd, 0);
  const std::string start_line = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ::send(fd, start_line.data(), start_line.size(), MSG_NOSIGNAL);
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += "X-A: 1\r\n";  // 8 bytes a line
  std::size_t sent = 0;
  const auto t0 = Clock::now();
  while (sent < 40'000'000 && Clock::now() - t0 < std::chrono::seconds(20)) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_LT(sent, 40'000'000u) << "the view read all 5 M lines";
  ::close(fd);
  EXPECT_LT(rss_kb() - rss_before, 20 * 1024) << "kB";
  EXPECT_EQ(status_of(raw_http(view->port(), get_request("/api/status"))), 200);
}

TEST_F(ViewBounds, SlowHeadsAreCutAndOthersAreServed) {
  const auto view = start({.listen = {.host = "127.0.0.1", .port = 0},
                           .connections_per_address = 16,
                           .head_timeout = std::chrono::seconds(2),
                           .io_timeout = std::chrono::seconds(5)});
  // Fifty clients from one address, each sending a header line every 300 ms
  // (each line resets a per-receive time-out, never a whole-head one).
  constexpr int kSlow = 50;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = testing::connect_from("127.0.0.2", view->port());
    ASSERT_GE(fd, 0);
    const std::string line = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    for (int k = 0; !stop && k < 40; ++k) {
      for (const int fd : slow) ::send(fd, "X-Slow: 1\r\n", 11, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // Another client is answered at once meanwhile.
  const auto t0 = Clock::now();
  EXPECT_EQ(status_of(raw_http_from("127.0.0.1", view->port(), get_request("/api/status"))), 200);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));

  // Beyond 16 the slow address's connections were closed at once; the rest
  // when their heads ran out of time, however steadily they trickled.
  int closed = 0;
  for (const int fd : slow) closed += closed_within(fd, std::chrono::milliseconds(3500));
  stop = true;
  trickle.join();
  for (const int fd : slow) ::close(fd);
  EXPECT_EQ(closed, kSlow);
  EXPECT_EQ(status_of(raw_http_from("127.0.0.2", view->port(), get_request("/api/status"))), 200);
}

TEST_F(ViewBounds, AFailingRequestClosesItsConnection) {
  std::atomic<int> mode{0};
  auto view = std::make_unique<OperatorView>(journal_, [&]() -> CellStatus {
    if (mode == 1) throw std::runtime_error("status unavailable");
    if (mode == 2) throw std::bad_alloc();
    return CellStatus{};
  }, OperatorViewOptions{.listen = {.host = "127.0.0.1", .port = 0}});
  mode = 1;
  const std::string answered = raw_http(view->port(), get_request("/api/status"));
  EXPECT_EQ(status_of(answered), 500);
  EXPECT_NE(answered.find("status unavailable"), std::string::npos);

  // Out of memory: nothing can be answered, but the connection is closed
  // (not left open with its descriptor) and the view serves on.
  mode = 2;
  const int fds_before = open_descriptors();
  for (int i = 0; i < 10; ++i) {
    const int fd = testing::connect_from("127.0.0.1", view->port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";  // keep-alive asked
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_within(fd, std::chrono::seconds(2))) << i;
    ::close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(open_descriptors(), fds_before + 1);
  mode = 0;
  EXPECT_EQ(status_of(raw_http(view->port(), get_request("/api/status"))), 200);
}

TEST_F(ViewBounds, ThePortIsExclusive) {
  const auto first = start();
  try {
    start({.listen = {.host = "127.0.0.1", .port = first->port()}});
    ADD_FAILURE() << "a second view bound port " << first->port();
  } catch (const OperatorViewError& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(first->port())), std::string::npos) << e.what();
  }
  EXPECT_EQ(status_of(raw_http(first->port(), get_request("/api/status"))), 200);
}

TEST_F(ViewBounds, LoopbackViewAnswersLoopbackHostNamesOnly) {
  const auto view = start();
  const std::string port = std::to_string(view->port());
  struct Case {
    std::string host;
    int status;
  };
  const Case kCases[] = {
      {"127.0.0.1:" + port, 200}, {"127.0.0.1", 200},          {"localhost:" + port, 200}, {"[::1]:" + port, 200},
      {"127.9.8.7", 200},         {"127.evil.example", 403},   {"127.0.0.1.nip.io", 403},
      {"127.0.0.1.nip.io:" + port, 403}, {"localhost.evil.example", 403},
  };
  for (const Case& c : kCases) {
    const std::string response = raw_http(
        view->port(), "GET /api/checks/5/photo HTTP/1.1\r\nHost: " + c.host + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(response), c.status) << c.host;
  }
}

}  // namespace
}  // namespace kx71
