// The operator view's HTTP side: each route, what it refuses, and many
// clients at once.
#include "operator_view/operator_view.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.h"
#include "operator_view/view_fixture.h"

namespace kx71 {
namespace {

using nlohmann::json;
using testing::raw_http;
using testing::status_of;

// The journal is filled once for the whole suite and shared, so checks one test submits remain for
// the tests after it; each test gets a fresh view on port 0 that allows two event streams.
class View : public ::testing::Test {
 protected:
  // Statics are heap-allocated so they live across tests; teardown deletes the journal before its
  // folder.
  static void SetUpTestSuite() {
    dir_ = new testing::TempFolder;
    journal_ = new Journal(*dir_ / "journal");
    testing::fill_demo_journal(*journal_);
  }
  static void TearDownTestSuite() {
    delete journal_;
    delete dir_;
  }
  // Port 0 lets the system pick a free port, which view_->port() then reports; cell_ is declared
  // before view_, so it outlives the view that calls its provider.
  void SetUp() override {
    view_ = std::make_unique<OperatorView>(journal_, cell_.provider(),
                                           OperatorViewOptions{.listen = {.host = "127.0.0.1", .port = 0},
                                                               .event_clients = 2});
  }
  // A new client per call with a 10 s read timeout; the Result is empty when no response came,
  // which callers assert on before dereferencing.
  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", view_->port());
    client.set_read_timeout(10, 0);
    return client.Get(path.c_str());
  }

  static testing::TempFolder* dir_;
  static Journal* journal_;
  testing::FakeCell cell_;
  std::unique_ptr<OperatorView> view_;
};
testing::TempFolder* View::dir_ = nullptr;
Journal* View::journal_ = nullptr;

// Ids 1 to 5 are fill_demo_journal's checks, oldest first, so 6 and 0 name no check, and only ids
// 3 and 5 have result images.
TEST_F(View, EachRouteAnswers) {
  struct Case {
    std::string path;
    int status;
    std::string type;  // start of the Content-Type
  };
  // Bad filters probe the edges the test expects: limit 10 passes while 0 and 201 are refused, and
  // page must be a plain non-negative integer.
  const Case kCases[] = {
      {"/", 200, "text/html"},
      {"/api/status", 200, "application/json"},
      {"/api/checks", 200, "application/json"},
      {"/api/checks?outcome=read_failure&page=0&limit=10", 200, "application/json"},
      {"/api/checks?from=2000-01-01&to=2200-12-31", 200, "application/json"},
      {"/api/checks?from=2025-08-27T00%3A00%3A00.000Z", 200, "application/json"},
      {"/api/checks/5", 200, "application/json"},
      {"/api/checks/5/photo", 200, "image/jpeg"},
      {"/api/checks/5/result", 200, "image/jpeg"},
      // Unknown ids, kinds and paths.
      {"/api/checks/6", 404, "application/json"},
      {"/api/checks/0", 404, "application/json"},
      {"/api/checks/1/photo", 404, "application/json"},  // the unreadable photograph was not kept
      {"/api/checks/2/result", 404, "application/json"},
      {"/api/checks/-1", 404, "application/json"},
      {"/api/checks/1x", 404, "application/json"},
      {"/api/checks/0x10", 404, "application/json"},
      {"/api/checks/9999999999999999999999", 404, "application/json"},
      {"/api/checks/5/thumbnail", 404, "application/json"},
      {"/index.html", 404, "application/json"},
      // Bad filters.
      {"/api/checks?outcome=exploded", 400, "application/json"},
      {"/api/checks?from=yesterday", 400, "application/json"},
      {"/api/checks?from=2999-01-01", 400, "application/json"},
      {"/api/checks?page=-1", 400, "application/json"},
      {"/api/checks?page=1e3", 400, "application/json"},
      {"/api/checks?limit=0", 400, "application/json"},
      {"/api/checks?limit=201", 400, "application/json"},
  };
  for (const Case& c : kCases) {
    const auto res = get(c.path);
    // ASSERT ends the test here, since res-> on an empty Result would be undefined.
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << ": " << res->body.substr(0, 200);
    // Error answers must also be JSON and every answer carries nosniff, so the header is checked
    // for each case, not only the 200s.
    EXPECT_TRUE(res->get_header_value("Content-Type").starts_with(c.type)) << c.path << ": " << res->get_header_value("Content-Type");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff") << c.path;
  }
}

// Status values come from FakeCell's constructor; the journal values come from the five seeded
// checks, id 5 being the demo check with three boxes.
TEST_F(View, ApiCarriesTheJournalAndTheCell) {
  const json status = json::parse(get("/api/status")->body);
  EXPECT_EQ(status["master"]["connected"], true);
  EXPECT_EQ(status["master"]["address"], "192.168.10.20:50412");
  EXPECT_EQ(status["robot"]["connected"], false);
  EXPECT_EQ(status["engine"], "onnxruntime");
  EXPECT_EQ(status["thresholds"]["MIN_DEFECT_AREA"], 5000);
  EXPECT_EQ(status["journal"]["last_check_id"], 5);
  // Uptime is measured from started_at three hours back, with a minute of slack for the test's own
  // run time.
  EXPECT_GT(status["uptime_seconds"].get<double>(), 3 * 3600 - 60);

  const json all = json::parse(get("/api/checks?limit=2")->body);
  EXPECT_EQ(all["total"], 5);
  ASSERT_EQ(all["checks"].size(), 2u);
  EXPECT_EQ(all["checks"][0]["id"], 5);  // newest first
  EXPECT_EQ(all["checks"][0]["box_count"], 3);
  const json unreadable = json::parse(get("/api/checks?outcome=read_failure")->body);
  ASSERT_EQ(unreadable["total"], 1);
  // The detail text must match what sample_record stores for a read failure.
  EXPECT_EQ(unreadable["checks"][0]["outcome_detail"], "无法读取或文件已损坏。");
  EXPECT_EQ(unreadable["checks"][0]["has_photo"], false);
  EXPECT_EQ(json::parse(get("/api/checks?from=2200-01-01")->body)["total"], 0);

  const json detail = json::parse(get("/api/checks/5")->body);
  EXPECT_EQ(detail["result_url"], "/api/checks/5/result");
  // sample_record() with no outcome is the demo check, so its reply must come back unchanged
  // through the JSON.
  EXPECT_EQ(detail["record"]["reply"], testing::sample_record().reply);
  EXPECT_EQ(detail["record"]["boxes"][2]["ratio"], 1.0);
  EXPECT_EQ(json::parse(get("/api/checks/1")->body)["photo_url"], nullptr);

  const auto photo = get("/api/checks/5/photo");
  // The photo is served byte for byte: same length as the demo photo file and the same hash the
  // record stored.
  EXPECT_EQ(photo->body.size(), testing::file_bytes(testing::demo_photo()).size());
  EXPECT_EQ(sha256_hex(photo->body), detail["record"]["photo_sha256"]);
}

// raw_http sends the path exactly as written, so encoded dots, %00 and double slashes reach the
// server unnormalised by any client library.
TEST_F(View, NoRequestPathReachesTheFileSystem) {
  const char* kPaths[] = {
      "/api/checks/5/../../journal.sqlite3",
      "/api/checks/5/..%2f..%2fjournal.sqlite3",
      "/api/checks/%2e%2e/%2e%2e/journal.sqlite3",
      "/api/checks/5%2fphoto",
      "/api/checks/5/photo%00.jpg",
      "/api/checks/5/photo/../../../../etc/passwd",
      "/../../../../etc/passwd",
      "/%2e%2e/%2e%2e/etc/passwd",
      "//etc/passwd",
      "/images/",
      "/journal.sqlite3",
  };
  for (const char* path : kPaths) {
    const std::string response = raw_http(view_->port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    const int code = status_of(response);
    // Either refusal is accepted; the body is also searched for the SQLite file header and passwd
    // content in case a file leaked under an error code.
    EXPECT_TRUE(code == 400 || code == 404) << path << " -> " << code;
    EXPECT_EQ(response.find("SQLite format"), std::string::npos) << path;
    EXPECT_EQ(response.find("root:"), std::string::npos) << path;
  }
}

// Each case is followed by a /api/status request that must still get 200, so no malformed or
// oversized request may stop the server.
TEST_F(View, RefusesWritesForeignHostsAndOversizedRequests) {
  const int port = view_->port();
  struct Case {
    const char* name;
    std::string request;
    std::vector<int> statuses;  // any of these
  };
  // 1 MiB of body, sent with a matching Content-Length so the server has to decide on size rather
  // than on a broken header.
  const std::string big(1 << 20, 'x');
  const Case kCases[] = {
      {"POST", "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}", {405}},
      {"PUT", "PUT /api/checks/5 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {405}},
      {"DELETE", "DELETE /api/checks/5 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", {405}},
      {"foreign host", "GET /api/status HTTP/1.1\r\nHost: cell.example.com\r\nConnection: close\r\n\r\n", {403}},
      {"large body", "POST /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(big.size()) +
                         "\r\nConnection: close\r\n\r\n" + big, {405, 413}},
      {"large body on GET", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(big.size()) + "\r\nConnection: close\r\n\r\n" + big, {413}},
      {"long URL", "GET /api/checks?outcome=" + std::string(20000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", {0, 400, 414}},
      {"long header", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n", {0, 400, 431}},
      {"garbage", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http\r\n\r\n", {0, 400}},
  };
  for (const Case& c : kCases) {
    // Status 0 means no HTTP reply at all (connection closed or 1.5 s of silence), which some
    // cases accept; the long-URL and long-header requests omit Connection: close, so they may take
    // that timeout.
    const int code = status_of(raw_http(port, c.request, 1500));
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), code), c.statuses.end()) << c.name << " -> " << code;
    // Still serving afterwards.
    const auto res = get("/api/status");
    ASSERT_TRUE(res) << "after " << c.name;
    EXPECT_EQ(res->status, 200) << "after " << c.name;
  }
  // HEAD is a read.
  EXPECT_EQ(status_of(raw_http(port, "HEAD /api/checks/5/result HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")), 200);
}

// An open event stream, read raw: each status event's JSON in turn.
class EventStream {
 public:
  // The request omits Connection: close so the stream stays open; if connect fails nothing is sent
  // and next() finds no events.
  explicit EventStream(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    }
  }
  // Closing the socket is how a test drops its stream and frees one of the view's event slots.
  ~EventStream() { ::close(fd_); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The status line and headers, once read.
  const std::string& head() const { return head_; }

  // The next event's data, nullopt when none came within `timeout`.
  std::optional<json> next(std::chrono::milliseconds timeout) {
    // buffer_ keeps unread bytes across calls, so an event split over several recv()s or two
    // events in one recv() are both handled.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto start = buffer_.find("data: ");
      const auto end = start == std::string::npos ? start : buffer_.find("\n\n", start);
      if (end != std::string::npos) {
        // The event's data runs from after "data: " (6 bytes) to the blank line: for "data:
        // {\"a\":1}\n\n" the text is the 7 bytes from index 6, and 15 bytes are erased.
        const std::string text = buffer_.substr(start + 6, end - start - 6);
        buffer_.erase(0, end + 2);
        return json::parse(text);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // A poll timeout loops back so the deadline check above returns nullopt; a recv of 0 means
      // the server closed, which the end of the events test relies on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
      // The header block is taken off once, on the first read that holds all of it, so later
      // searches see only event text.
      if (head_.empty()) {
        if (const auto h = buffer_.find("\r\n\r\n"); h != std::string::npos) {
          head_ = buffer_.substr(0, h);
          buffer_.erase(0, h + 4);
        }
      }
    }
  }

 private:
  int fd_ = -1;
  std::string head_;
  std::string buffer_;
};

// Each step expects exactly one event: the first on connect, then one per change, and none when
// nothing changed.
TEST_F(View, EventsFollowTheCellAndAreBounded) {
  EventStream first(view_->port());
  const auto initial = first.next(std::chrono::seconds(5));
  ASSERT_TRUE(initial);
  EXPECT_NE(first.head().find("text/event-stream"), std::string::npos) << first.head();
  EXPECT_EQ((*initial)["robot"]["connected"], false);

  // The robot connects; the server says so.
  CellStatus s = cell_.status();
  s.robot = {.connected = true, .address = "192.168.10.30:40001", .since = std::chrono::system_clock::now()};
  cell_.set(s);
  // The view is told of the change; unlike the journal write below, the cell's status needs
  // notify() to produce an event.
  view_->notify();
  const auto robot = first.next(std::chrono::seconds(3));
  ASSERT_TRUE(robot);
  EXPECT_EQ((*robot)["robot"]["address"], "192.168.10.30:40001");

  // A check is written: the newest id moves on without a notify().
  journal_->submit(testing::sample_record(CheckOutcome::no_defects), {}, {});
  journal_->flush();
  const auto written = first.next(std::chrono::seconds(3));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["journal"]["last_check_id"], journal_->last_id());

  // Nothing changed: nothing sent.
  EXPECT_FALSE(first.next(std::chrono::milliseconds(1500)));

  // The second stream fills the two event slots set in SetUp, so the third request must be refused
  // with 503 while plain routes still answer.
  EventStream second(view_->port());
  ASSERT_TRUE(second.next(std::chrono::seconds(5)));
  // A third stream is refused (two allowed here), the rest of the view serves on.
  const int code = status_of(raw_http(view_->port(), "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1000));
  EXPECT_EQ(code, 503);
  EXPECT_EQ(get("/api/status")->status, 200);

  // Closing the view ends open streams instead of waiting for their clients.
  view_.reset();
  EXPECT_FALSE(first.next(std::chrono::seconds(5)));
  EXPECT_FALSE(second.next(std::chrono::seconds(5)));
}

// Replaces the fixture's view with bounds wide enough for 200 clients from one address; the
// default bounds would refuse some of them.
TEST_F(View, TwoHundredClientsAtOnce) {
  constexpr int kClients = 200;
  // All from one address here, more than the default bounds let in.
  view_ = std::make_unique<OperatorView>(journal_, cell_.provider(),
                                         OperatorViewOptions{.listen = {.host = "127.0.0.1", .port = 0},
                                                             .connections = kClients,
                                                             .connections_per_address = kClients,
                                                             // as long as the clients wait: on a loaded
                                                             // machine a client's thread may start late
                                                             .head_timeout = std::chrono::seconds(30),
                                                             .io_timeout = std::chrono::seconds(30)});
  // A stand-in for a check: a thread that needs no view lock to progress.
  std::atomic<bool> done{false};
  std::atomic<long> check_steps{0};
  // Counts one step per hash; a count above zero at the end shows another thread kept running
  // while the view was under load.
  std::thread check([&] {
    while (!done) check_steps += sha256_hex(std::string(4096, 'c')).size() > 0;
  });
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  const char* kPaths[] = {"/api/status", "/api/checks?limit=5", "/api/checks/5", "/", "/api/checks/5/result"};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", view_->port());
      client.set_connection_timeout(30, 0);
      client.set_read_timeout(30, 0);
      for (int k = 0; k < 3; ++k) {
        // Each client takes three routes in rotation: client 3 asks for "/", the result image,
        // then /api/status.
        const auto res = client.Get(kPaths[(i + k) % 5]);
        (res && res->status == 200 ? ok : failed)++;
      }
    });
  }
  // Clients are joined before the check thread is stopped, so it runs for the whole load.
  for (auto& t : clients) t.join();
  done = true;
  check.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), kClients * 3);
  EXPECT_GT(check_steps.load(), 0);
}

// A reader of RFC 4180 text, apart from the writer it checks: quoted fields
// may hold commas, doubled quotes and line breaks.
std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  // Starts with one open row; a row ends only at CRLF outside quotes, and the empty row left after
  // the last CRLF is dropped below.
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // Inside quotes a doubled quote yields one quote and any other character, line breaks
      // included, is kept: "a ""b""",c then CRLF gives the fields a "b" and c.
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(field));
      field.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::move(field));
      field.clear();
      rows.emplace_back();
      ++i;
    } else {
      field += c;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// The history as CSV under the page's filter: every page of it, newest
// first, each check once, fields that a CSV reader gets back as stored.
TEST(ViewCsv, ExportsTheFilteredHistoryFieldByField) {
  testing::TempFolder dir;
  // keep and queue_limit both exceed 1020, so no check is dropped and no submit is refused before
  // a flush.
  Journal journal(dir / "journal", JournalOptions{.keep = 2000, .queue_limit = 2000});
  const std::string awkward = "bad \"value\", at 3,4\n第二行：无法读取";
  const WallTime start = WallTime{std::chrono::seconds{1756284000}};
  constexpr int kChecks = 1020;  // over two of the export's pages
  // Every tenth check is a read failure carrying the awkward detail with quotes, commas and a line
  // break; the rest are box checks, one minute apart.
  for (int i = 1; i <= kChecks; ++i) {
    CheckRecord r = testing::sample_record(i % 10 == 0 ? CheckOutcome::read_failure : CheckOutcome::boxes,
                                           start + std::chrono::minutes(i));
    if (i % 10 == 0) r.outcome_detail = awkward;
    ASSERT_TRUE(journal.submit(r));
    if (i % 500 == 0) journal.flush();
  }
  journal.flush();
  testing::FakeCell cell;
  OperatorView view(&journal, cell.provider(), OperatorViewOptions{.listen = {.host = "127.0.0.1", .port = 0}});
  httplib::Client client("127.0.0.1", view.port());
  client.set_read_timeout(20, 0);

  struct Case {
    std::string query;
    int rows;
    int newest;
  };
  // 1020/10 gives 102 read failures, the newest being 1020; the window case covers 40 minutes
  // ending at id 139, so ids 100 to 139, less the four read failures among them, leave 36.
  const Case kCases[] = {
      {"", kChecks, kChecks},
      {"?outcome=read_failure", kChecks / 10, kChecks},
      {"?outcome=boxes&from=2025-08-27T10:21:00Z&to=2025-08-27T11:00:00Z", 36, 139},
      {"?outcome=no_region", 0, 0},
  };
  for (const Case& c : kCases) {
    const auto res = client.Get(("/api/checks.csv" + c.query).c_str());
    ASSERT_TRUE(res) << c.query;
    ASSERT_EQ(res->status, 200) << c.query;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8") << c.query;
    // The body starts with a UTF-8 byte order mark, which is skipped before parsing.
    ASSERT_TRUE(res->body.starts_with("\xEF\xBB\xBF")) << c.query;
    const auto rows = parse_csv(std::string_view(res->body).substr(3));
    // One header row plus one row per matching check.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows + 1)) << c.query;
    EXPECT_EQ(rows[0][0], "id");
    EXPECT_EQ(rows[0][7], "outcome_detail");
    std::set<std::string> ids;
    for (std::size_t k = 1; k < rows.size(); ++k) {
      // A field split by a stray comma or line break would change a row's column count, so every
      // row must match the header's.
      ASSERT_EQ(rows[k].size(), rows[0].size()) << c.query << " row " << k;
      ids.insert(rows[k][0]);
      if (rows[k][6] == "read_failure") EXPECT_EQ(rows[k][7], awkward) << c.query << " row " << k;
      // Each row's outcome must appear in the query, which shows the filter was applied to every
      // page.
      if (!c.query.empty()) EXPECT_NE(c.query.find(rows[k][6]), std::string::npos) << c.query << " row " << k;
    }
    // Ids collected in a set catch a check exported twice at a page boundary.
    EXPECT_EQ(ids.size(), rows.size() - 1) << c.query << ": a check twice";
    if (c.rows > 0) EXPECT_EQ(rows[1][0], std::to_string(c.newest)) << c.query;
  }
  // The CSV route refuses the same bad filters as the JSON list.
  EXPECT_EQ(client.Get("/api/checks.csv?outcome=clean")->status, 400);
  EXPECT_EQ(client.Get("/api/checks.csv?from=yesterday")->status, 400);
}

}  // namespace
}  // namespace kx71
