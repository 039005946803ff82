// kx71 with --journal and --http in a copy of the demo cell: a master's
// "doCheck" over loopback is recorded as it was answered, the view's API
// gives the record back, and the page in a real browser shows it and follows
// the next check by itself. A journal or view that cannot be had costs one
// line and never the check.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "journal/journal.h"
#include "operator_view/headless_browser.h"
#include "server_process.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPhoto = "images/20250827_165832.jpg";

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A demo cell whose "doCheck" photograph is the demo photograph.
struct CheckingCell : DemoCell {
  CheckingCell() { fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo" / kPhoto, photo()); }
  fs::path photo() const { return *this / "e:/images/waitCheck.jpg"; }
  fs::path result() const { return *this / "e:/images/checked.jpg"; }
};

// The master: identifies, then one doCheck at a time.
class Master {
 public:
  Master(ServerProcess& server, int port) : server_(server), client_(port) {
    client_.send("COORD");
    server_.wait_for_line(peer(client_) + " 连接成功");
  }
  std::string check() {
    client_.send("doCheck");
    for (;;) {
      const std::string reply = client_.recv(120s);
      if (reply != "PING") return reply;
    }
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(client_.local_port()); }

 private:
  ServerProcess& server_;
  Client client_;
};


// The port the view's start-up line names.
int view_port_of(ServerProcess& server) {
  const std::string line = server.wait_for_line("operator view on http://127.0.0.1:");
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(127\.0\.0\.1:(\d+)/)"))) return 0;
  return std::stoi(m[1]);
}

// GET `path` as JSON; null on any failure.
json get_json(httplib::Client& http, const std::string& path) {
  const auto res = http.Get(path);
  if (!res || res->status != 200) return nullptr;
  return json::parse(res->body, nullptr, false);
}

// Waits until the journal behind the view holds `count` checks (it writes
// after the reply); returns the newest one's whole record.
json wait_for_check(httplib::Client& http, int count) {
  for (int i = 0; i < 200; ++i) {
    const json page = get_json(http, "/api/checks");
    if (page.is_object() && page["total"] == count) {
      return get_json(http, "/api/checks/" + std::to_string(page["checks"][0]["id"].get<int>()));
    }
    std::this_thread::sleep_for(100ms);
  }
  ADD_FAILURE() << "the journal never held " << count << " checks";
  return nullptr;
}

TEST(Wiring, MasterChecksAreJournaledAndTheLivePageFollowsThem) {
  CheckingCell cell;
  const int port = free_port();
  ServerProcess server(cell.path(), {"--host", "127.0.0.1", "--port", std::to_string(port), "--journal",
                                     (cell / "journal").string(), "--http", "127.0.0.1:0"});
  const int view_port = view_port_of(server);
  ASSERT_GT(view_port, 0);
  server.wait_for_line("正在监听", 60s);
  httplib::Client http("127.0.0.1", view_port);
  http.set_read_timeout(10, 0);

  Master master(server, port);
  const std::string reply = master.check();
  ASSERT_TRUE(reply.starts_with("已检测")) << reply;

  const json stored = wait_for_check(http, 1);
  ASSERT_TRUE(stored.is_object());
  const json& record = stored["record"];
  EXPECT_EQ(record["origin"], "master");
  EXPECT_EQ(record["origin_address"], master.address());
  EXPECT_EQ(record["outcome"], "boxes");
  EXPECT_EQ(record["reply"], reply);
  EXPECT_EQ(record["boxes"].size(), boxes_of_reply(reply).size());
  EXPECT_EQ(record["photo_path"], "e:/images/waitCheck.jpg");
  EXPECT_FALSE(record["stages"].empty());
  // The images as the check saw and wrote them.
  const int id = stored["id"];
  const auto photo = http.Get("/api/checks/" + std::to_string(id) + "/photo");
  ASSERT_TRUE(photo && photo->status == 200);
  EXPECT_EQ(photo->body, file_bytes(cell.photo()));
  const auto result = http.Get("/api/checks/" + std::to_string(id) + "/result");
  ASSERT_TRUE(result && result->status == 200);
  EXPECT_EQ(result->body, file_bytes(cell.result()));
  const json status = get_json(http, "/api/status");
  EXPECT_EQ(status["master"]["connected"], true);
  EXPECT_EQ(status["master"]["address"], master.address());

  const auto chromium = find_chromium();
  std::optional<HeadlessBrowser> browser;
  if (chromium) {
    browser.emplace(*chromium, "http://127.0.0.1:" + std::to_string(view_port) + "/", 1280, 800);
    ASSERT_TRUE(browser->wait_for(
        "document.body.dataset.shownCheck === '" + std::to_string(id) +
            "' && document.querySelectorAll('#boxes tbody tr').length > 0 && "
            "document.getElementById('check-img').dataset.loaded === 'yes' && "
            "document.getElementById('check-img').naturalWidth > 0",
        20s))
        << "the page did not show the check with its image";
    EXPECT_EQ(browser->evaluate(
                  "[...document.querySelectorAll('#boxes tbody tr')].map(tr => [...tr.cells].map(td => td.textContent))"),
              json(boxes_of_reply(reply)));
    EXPECT_EQ(browser->evaluate("document.getElementById('master-state').textContent"), "Connected");
    browser->screenshot(fs::path(KX71_TEST_OUTPUT_DIR) / "kx71-live-check-1280x800.png", 1280, 800);
    browser->evaluate("window.notReloaded = true");
  }

  // The camera's next photograph is unreadable: recorded as such, with no
  // result image (the previous check's file is not taken for this one's).
  { std::ofstream(cell.photo(), std::ios::binary | std::ios::trunc) << "not a photograph"; }
  EXPECT_EQ(master.check(), "nodata");
  const json unreadable = wait_for_check(http, 2);
  ASSERT_TRUE(unreadable.is_object());
  EXPECT_EQ(unreadable["record"]["outcome"], "read_failure");
  EXPECT_NE(unreadable["record"]["outcome_detail"], "");
  EXPECT_EQ(unreadable["has_result"], false);

  if (browser) {
    const int second = unreadable["id"];
    ASSERT_TRUE(browser->wait_for("document.body.dataset.shownCheck === '" + std::to_string(second) + "'", 20s))
        << "the page did not follow the second check";
    EXPECT_EQ(browser->evaluate("window.notReloaded === true"), true);
    EXPECT_EQ(browser->evaluate("document.getElementById('outcome').dataset.outcome"), "read_failure");
    // Its kept photograph is no picture: the last check's picture must not stay up in its place.
    EXPECT_TRUE(browser->wait_for("document.getElementById('check-img').hidden && "
                                  "!document.getElementById('no-image').hidden",
                                  10s))
        << browser->evaluate("document.getElementById('check-img').src");
    browser->screenshot(fs::path(KX71_TEST_OUTPUT_DIR) / "kx71-live-unreadable-1280x800.png", 1280, 800);
    browser->evaluate("location.hash = '#/history'");
    ASSERT_TRUE(browser->wait_for("document.querySelectorAll('#history tbody tr').length === 2", 20s));
    browser->screenshot(fs::path(KX71_TEST_OUTPUT_DIR) / "kx71-live-history-1280x800.png", 1280, 800);
  } else {
    GTEST_SKIP() << "chromium is not installed (Debian package chromium): the page was not looked at";
  }
}

// A journal folder that cannot be made and a view port already taken: one
// line each at start-up, and the checks go on.
TEST(Wiring, UnusableJournalAndViewCostOneLineEachAndTheCheckAnswers) {
  CheckingCell cell;
  { std::ofstream(cell / "plain-file") << "x"; }
  // Root ignores permission bits, so the unusable folder is one below a file.
  const fs::path unusable = cell / "plain-file" / "journal";
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const int taken_port = ntohs(address.sin_port);

  const int port = free_port();
  ServerProcess server(cell.path(), {"--host", "127.0.0.1", "--port", std::to_string(port), "--journal",
                                     unusable.string(), "--http", "127.0.0.1:" + std::to_string(taken_port)});
  server.wait_for_line("正在监听", 60s);
  Master master(server, port);
  EXPECT_TRUE(master.check().starts_with("已检测"));
  ::close(taken);
  const std::string err = server.err();
  const auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = err.find(needle); at != std::string::npos; at = err.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("journal not kept, running without it"), 1u) << err;
  EXPECT_EQ(count("operator view not served, running without it"), 1u) << err;
  std::size_t journal_lines = 0;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) journal_lines += line.find("journal") != std::string::npos;
  EXPECT_EQ(journal_lines, 1u) << "nothing more about the journal after start-up: " << err;
}

// `kx71 check --journal DIR`: the check is recorded (origin command_line)
// before the command exits.
TEST(Wiring, CheckCommandRecordsItsCheck) {
  CheckingCell cell;
  fs::create_directories(cell / "images");
  fs::copy_file(fs::path(KX71_SOURCE_DIR) / "examples/demo" / kPhoto, cell / kPhoto);
  ServerProcess check(cell.path(), {"check", "--reply", "--journal", "j", "--result", "out.jpg", kPhoto});
  ASSERT_EQ(check.wait_exit(120s), 0) << check.err();
  std::string reply;
  std::istringstream lines(check.out());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("已检测")) reply = line;
  }
  ASSERT_FALSE(reply.empty()) << check.out();

  Journal journal(cell / "j");
  const CheckPage page = journal.list({});
  ASSERT_EQ(page.total, 1);
  const std::optional<StoredCheck> stored = journal.get(page.checks[0].id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->record.origin, CheckOrigin::command_line);
  EXPECT_EQ(stored->record.reply, reply);
  EXPECT_TRUE(stored->has_photo);
  EXPECT_TRUE(stored->has_result);
}

}  // namespace
}  // namespace kx71::testing
