// kx71 --mqtt against a real broker the test starts: a check's message as the
// master's reply, the retained state and its last will, a broker away
// during checks, TLS with a CA made here, and a refused password.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include <nlohmann/json.hpp>

#include "mqtt/broker.h"
#include "server/server_process.h"

namespace kx71::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The demo photograph that each Cell copies into place, so that the first doCheck reads a real
// image and replies with boxes or "nodata".
constexpr const char* kPhoto = "examples/demo/images/20250827_165832.jpg";
// A photograph that is not there: a check that ends at once (read_failure,
// "nodata") but is published like any other, for tests that run many.
const std::vector<std::string> kQuickChecks{"--image", "e:/images/missing.jpg"};

// Returns a copy of a with b appended, so that an argument list can be built from a literal and
// kQuickChecks in one expression: {"--mqtt", url} + kQuickChecks gives four strings.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both arguments must be string literals, because they are pasted next to the message's own
// literals; it expands to an unbraced if statement, so it has to stand as a statement of its own.
#define SKIP_WITHOUT(program, package)    \
  if (!find_program(program)) GTEST_SKIP() << "no " program " installed (Debian package " package ")"

// A payload that is not JSON throws nlohmann's parse_error, and that fails the test.
json body(const Message& m) { return json::parse(m.payload); }

// A matcher for Subscriber::wait_for that accepts messages on exactly one topic; the lambda holds
// its own copy of the topic, so it outlives the argument.
std::function<bool(const Message&)> on(const std::string& topic) {
  return [topic](const Message& m) { return m.topic == topic; };
}

// One anonymous listener on loopback; per_listener_settings lets the TLS test add a second
// listener with its own authentication rules while this one stays open.
std::string plain_listener(int port) {
  return "per_listener_settings true\nlistener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\n";
}

// A cell with the demo photograph in place and its master connected.
struct Cell {
  // Scratch folder with the demo cell's files; the photograph and the server's working paths are
  // placed under it.
  DemoCell files;
  // Each Cell takes its own free port, so two cells can run side by side, as in the TLS test.
  int port = free_port();
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<Client> master;

  // The order matters: the photograph is copied to the path a check reads, the server starts, the
  // master connects only after the server logs that it is listening, and the constructor returns
  // only after the server logs the connection, so a check sent at once has a master to reply to.
  explicit Cell(std::vector<std::string> args) {
    fs::copy_file(fs::path(KX71_SOURCE_DIR) / kPhoto, files / "e:/images/waitCheck.jpg");
    // "cell-7" is the name that every topic kx71/cell-7/... and every message's "cell" field in
    // these tests expect.
    args.insert(args.begin(), {"--host", "127.0.0.1", "--port", std::to_string(port), "--mqtt-cell", "cell-7"});
    server = std::make_unique<ServerProcess>(files.path(), args);
    server->wait_for_line("正在监听");
    master = std::make_unique<Client>(port);
    master->send("COORD");
    server->wait_for_line("连接成功");
  }

  // One doCheck: the reply and how long the master waited for it.
  std::pair<std::string, double> check() {
    const auto t0 = std::chrono::steady_clock::now();
    master->send("doCheck");
    // recv waits up to 120 s; the tests treat a reply of "<timeout>" as no reply.
    std::string reply = master->recv(120s);
    // The master's waiting time in seconds as a double, for example 0.35 for 350 ms.
    return {reply, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()};
  }
};

TEST(MqttEvents, ACheckArrivesAsTheMasterGotItAndTheStateOutlivesAKill) {
  SKIP_WITHOUT("mosquitto", "mosquitto");
  DemoCell scratch(std::vector<std::string>{});
  const int bport = free_port();
  Broker broker(scratch / "broker", bport, plain_listener(bport));
  // Stops here if starting the broker recorded a fatal failure, since a failed assertion inside a
  // constructor only leaves that constructor.
  ASSERT_FALSE(HasFatalFailure());
  // Subscribed before the cell starts, so no event is missed; '#' covers both the check and the
  // state topics.
  Subscriber all(bport, "kx71/cell-7/#");
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(bport);
  Cell cell({"--mqtt", url});
  // Waiting for both lines means the check below runs with the broker already connected.
  cell.server->wait_for_line("kx71: MQTT events on " + url + " under kx71/cell-7/ (check, state)");
  cell.server->wait_for_line("kx71: MQTT broker " + url + " connected");

  const auto [reply, seconds] = cell.check();
  ASSERT_NE(reply, "<timeout>");
  const auto checks = all.wait_for(on("kx71/cell-7/check"), 1, 20s);
  ASSERT_EQ(checks.size(), 1u);
  const json m = body(checks[0]);
  // Where the master got "nodata", the event carries an empty reply, so that case is mapped first.
  EXPECT_EQ(m.at("reply"), reply == "nodata" ? "" : reply) << m.dump();
  // The first check of a fresh server has id 1.
  EXPECT_EQ(m.at("id"), 1);
  EXPECT_EQ(m.at("cell"), "cell-7");
  EXPECT_EQ(m.at("origin"), "master");
  EXPECT_FALSE(m.at("stages").empty());
  EXPECT_TRUE(m.at("settings").contains("MIN_DEFECT_AREA"));
  // The box list is empty exactly when the reply was "nodata".
  EXPECT_EQ(m.at("boxes").empty(), reply == "nodata") << reply;
  for (const json& box : m.at("boxes")) {
    for (const char* field : {"center_x", "center_y", "direction", "size", "ratio", "defect_pixels"}) {
      EXPECT_TRUE(box.contains(field)) << field;
    }
  }

  // A subscriber that comes later gets the retained state.
  Subscriber late(bport, "kx71/cell-7/state");
  // This subscriber arrives after the state was published, so only a retained copy can reach it;
  // requiring master_connected skips any retained state from before the master joined.
  const auto states = late.wait_for(
      [](const Message& s) { return s.retained && body(s).value("master_connected", false); }, 1, 10s);
  // On failure, reports how many messages the first subscriber had received.
  ASSERT_EQ(states.size(), 1u) << all.messages().size();
  const json state = body(states[0]);
  EXPECT_EQ(state.at("online"), true);
  // No robot connects in this test.
  EXPECT_EQ(state.at("robot_connected"), false);
  EXPECT_FALSE(state.at("engine").get<std::string>().empty());
  EXPECT_TRUE(state.at("thresholds").contains("MIN_DEFECT_AREA"));

  // Killed without a word: the broker publishes the last will, retained.
  run_shell("kill -KILL " + std::to_string(cell.server->pid()));
  cell.server->wait_exit();
  // A fresh subscriber again, so a match can only be the retained will; the default of true makes
  // a state without an "online" field fail to match.
  Subscriber after(bport, "kx71/cell-7/state");
  const auto gone =
      after.wait_for([](const Message& s) { return s.retained && !body(s).value("online", true); }, 1, 10s);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(body(gone[0]).at("cell"), "cell-7");
}

TEST(MqttEvents, ABrokerAwayDelaysNoReplyAndTheNewestChecksFollow) {
  SKIP_WITHOUT("mosquitto", "mosquitto");
  DemoCell scratch(std::vector<std::string>{});
  const int bport = free_port();
  Broker broker(scratch / "broker", bport, plain_listener(bport));
  ASSERT_FALSE(HasFatalFailure());
  // Its session (and what is published for it) survives the broker's restart.
  Subscriber keeper(bport, "kx71/cell-7/check", "keeper", false);
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(bport);
  // A queue of five means that while the broker is away, only the newest five check events are
  // kept; kQuickChecks makes each check end at once, so twenty run quickly.
  Cell cell(std::vector<std::string>{"--mqtt", url, "--mqtt-queue", "5"} + kQuickChecks);
  double slowest_with_broker = 0;
  // Two checks with the broker up set the baseline reply time.
  for (int i = 0; i < 2; ++i) slowest_with_broker = std::max(slowest_with_broker, cell.check().second);
  // Events 1 and 2 arrive before the outage.
  ASSERT_EQ(keeper.wait_for(on("kx71/cell-7/check"), 2, 20s).size(), 2u);

  broker.stop();
  // The server must have noticed the loss before the checks run, so that all twenty happen while
  // the broker is away.
  ASSERT_TRUE(cell.server->wait_for_err("kx71: MQTT broker " + url + " lost (", 10s)) << cell.server->err();
  std::vector<double> away;
  // Twenty checks while the broker is away, ids 3 to 22.
  for (int i = 0; i < 20; ++i) {
    const auto [reply, seconds] = cell.check();
    ASSERT_NE(reply, "<timeout>") << i;
    away.push_back(seconds);
  }
  broker.start();
  ASSERT_FALSE(HasFatalFailure());
  // With a queue of 5 and 20 checks while away, ids 18 to 22 are sent and 3 to 17 (15 events) are
  // dropped.
  cell.server->wait_for_line(
      "kx71: MQTT broker " + url + " back: 5 check events sent from the queue, 15 older ones dropped while it was away",
      30s);
  const auto kept = keeper.wait_for(on("kx71/cell-7/check"), 7, 20s);
  std::vector<int> ids;
  for (const Message& m : kept) ids.push_back(body(m).at("id").get<int>());
  // 2 before the outage plus 5 from the queue make 7; the order also shows that the newest are
  // kept and sent oldest first.
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 18, 19, 20, 21, 22}));
  const double slowest_away = *std::max_element(away.begin(), away.end());
  std::string times;
  for (double t : away) times += std::to_string(t) + " ";
  std::cout << "reply seconds with the broker: at most " << slowest_with_broker << "; away: " << times << "\n";
  // Replies while the broker is away may take at most twice the slowest connected reply plus one
  // second: a baseline of 0.4 s allows 1.8 s.
  EXPECT_LT(slowest_away, 2 * slowest_with_broker + 1.0) << times;
  // find equals rfind only when "lost (" occurs once, since the line was already seen.
  EXPECT_EQ(cell.server->err().find("lost ("), cell.server->err().rfind("lost (")) << "one line per outage";
}

// A CA made here signs the broker's certificate; the broker takes kx71's
// user and password over TLS and refuses a wrong password, which leaves the
// cell checking as before.
TEST(MqttEvents, TlsWithTheUsersPasswordAndAWrongPasswordRefused) {
  SKIP_WITHOUT("mosquitto", "mosquitto");
  SKIP_WITHOUT("openssl", "openssl");
  SKIP_WITHOUT("mosquitto_passwd", "mosquitto");
  DemoCell scratch(std::vector<std::string>{});
  const fs::path d = scratch.path();
  std::ofstream(d / "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  // Hides the output of openssl and mosquitto_passwd.
  const std::string q = " >/dev/null 2>&1";
  // The && chain stops at the first failing command, so a single zero status shows that the CA,
  // the signed broker certificate and the password file for user kx71 were all made.
  ASSERT_EQ(run_shell("cd " + d.string() +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
                      "-subj /CN=kx71-test-ca" + q +
                      " && openssl req -newkey rsa:2048 -nodes -keyout broker.key -out broker.csr -subj /CN=localhost" + q +
                      " && openssl x509 -req -in broker.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out broker.pem "
                      "-days 2 -extfile san.ext" + q +
                      " && mosquitto_passwd -c -b passwd kx71 right-password-5e1" + q + " && chmod 644 broker.key passwd"),
            0);
  // Writes a one-line password file readable and writable by its owner only; the options test
  // shows that kx71 rejects a file that others may read.
  const auto secret = [&](const char* name, const char* text) {
    const fs::path p = d / name;
    std::ofstream(p) << text << "\n";
    fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
    return p.string();
  };
  // A plain anonymous listener for the test's subscriber, and a TLS listener that requires the
  // password.
  const int plain = free_port();
  const int tls = free_port();
  Broker broker(d / "broker", plain,
                plain_listener(plain) + "listener " + std::to_string(tls) + " 127.0.0.1\nallow_anonymous false\n" +
                    "password_file " + (d / "passwd").string() + "\ncafile " + (d / "ca.pem").string() +
                    "\ncertfile " + (d / "broker.pem").string() + "\nkeyfile " + (d / "broker.key").string() + "\n");
  ASSERT_FALSE(HasFatalFailure());
  // '+' matches one topic level, so this sees both kx71/cell-7/check and kx71/refused/check.
  Subscriber all(plain, "kx71/+/check");
  const std::string url = "mqtts://localhost:" + std::to_string(tls);
  const std::vector<std::string> tls_args =
      std::vector<std::string>{"--mqtt", url, "--mqtt-ca-file", (d / "ca.pem").string(), "--mqtt-user", "kx71"} +
      kQuickChecks;

  std::vector<std::string> right = tls_args;
  right.insert(right.end(), {"--mqtt-password-file", secret("right", "right-password-5e1")});
  Cell good(right);
  good.server->wait_for_line("kx71: MQTT broker " + url + " connected", 20s);
  ASSERT_NE(good.check().first, "<timeout>");
  EXPECT_EQ(all.wait_for(on("kx71/cell-7/check"), 1, 20s).size(), 1u) << broker.log();

  std::vector<std::string> wrong = tls_args;
  // The refused cell publishes under its own prefix, so its events could be told apart from the
  // good cell's.
  wrong.insert(wrong.end(), {"--mqtt-password-file", secret("wrong", "wrong-password-9c2"), "--mqtt-topic-prefix",
                             "kx71/refused"});
  Cell refused(wrong);
  EXPECT_TRUE(refused.server->wait_for_err(
      "kx71: MQTT broker " + url + " refused the connection: not authorised (check the user and the password file)", 20s))
      << refused.server->err();
  // Checks still get replies although the broker refused the cell.
  for (int i = 0; i < 2; ++i) EXPECT_NE(refused.check().first, "<timeout>");
  // Leaves the server time to retry; the refusal must still be reported only once.
  std::this_thread::sleep_for(3s);  // retries meanwhile: still one line
  const std::string err = refused.server->err();
  EXPECT_EQ(err.find("refused the connection"), err.rfind("refused the connection")) << err;
  // The password's text must appear in neither stderr nor stdout.
  EXPECT_EQ(err.find("wrong-password"), std::string::npos);
  EXPECT_EQ(refused.server->out().find("wrong-password"), std::string::npos);
  // A short wait is enough: the good cell's event on the same broker arrived well within its own
  // wait.
  EXPECT_TRUE(all.wait_for(on("kx71/refused/check"), 1, 1s).empty());
}

// Each case must make the server exit with status 2, name the problem on stderr, and never print
// the shared file's password.
TEST(MqttOptions, UnusableOptionsAreUsageErrors) {
  DemoCell cell;
  const fs::path shared = cell / "shared-password";
  std::ofstream(shared) << "shared-password-3a7\n";
  // group_read makes the file readable by someone other than its owner, which is the case that
  // "chmod 600" answers.
  fs::permissions(shared, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* says;
  };
  const Case kCases[] = {
      {"not a broker URL", {"--mqtt", "http://127.0.0.1:1883"}, "not an MQTT broker URL"},
      {"port out of range", {"--mqtt", "mqtt://127.0.0.1:70000"}, "not an MQTT broker URL"},
      {"TLS without a CA", {"--mqtt", "mqtts://localhost:8883"}, "--mqtt-ca-file"},
      {"password others may read", {"--mqtt", "mqtt://127.0.0.1:1883", "--mqtt-password-file", shared.string()},
       "chmod 600"},
  };
  for (const Case& c : kCases) {
    ServerProcess server(cell.path(), c.args);
    EXPECT_EQ(server.wait_exit(), 2) << c.name;
    EXPECT_NE(server.err().find(c.says), std::string::npos) << c.name << ": " << server.err();
    EXPECT_EQ(server.err().find("shared-password-3a7"), std::string::npos) << c.name << ": the password was printed";
  }
}

}  // namespace
}  // namespace kx71::testing
