// kx71-client: the operator's client of the grinding cell server.
//
// Connects as the master controller (identification "COORD") or, with
// --robot, as the robot arm ("hand"), sends each message given on the command
// line (or, without any, each line typed on standard input, without its line
// break) and prints every arrival with a time stamp, "PING" included:
//
//   [21:03:05.120] -> doCheck
//   [21:03:09.877] <- 已检测1520,1105,X,30,0.8,6120
//
// The protocol has no framing: every receive is one message. So that two
// messages never merge into one receive, the client waits after each message
// for the reply (up to --wait seconds; not for "go", the two thresholds or
// anything the robot sends, which get none) and then for a short gap.
//
// The server closes a connection without a word when the slot is taken or
// the address is not allowed; the client says so when that happens before
// anything arrived.
//
// Exit status: 0 when every message was sent; 1 when the connection failed
// or the server closed it before the client was done; 2 for a usage error.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cli_support.h"
#include "common/console.h"
#include "common/master_commands.h"
#include "platform/console_output.h"
#include "platform/process_signals.h"
#include "server/socket.h"

namespace {

using Seconds = std::chrono::duration<double>;

struct Options {
  std::string host = "127.0.0.1";
  int port = 1000;
  bool robot = false;
  std::string id;         // identification; "COORD" or "hand" when empty
  double wait = 2;        // seconds to wait for a reply after each message
  double gap = 0.2;       // pause after the identification and each message
  bool listen = false;    // after the messages, print arrivals until closed
  std::vector<std::string> messages;
};

void stamped(const std::string& arrow, const std::string& text) {
  kx71::say("[" + kx71::clock_time_now() + "] " + arrow + " " + text);
}

// True when the server answers `message` (the master's "doCheck" and
// coordinate messages); "go", the thresholds and the robot's data get none.
bool expects_reply(const Options& opt, const std::string& message) {
  if (opt.robot) return false;
  return kx71::master_message_answered(message);
}

// Prints what arrives on the connection, on a thread of its own, and counts
// replies (arrivals other than a lone "PING") for the sending thread.
class Receiver {
 public:
  // `refusal` says what a close before any arrival and any message means.
  Receiver(kx71::Socket& sock, std::string refusal)
      : sock_(sock), refusal_(std::move(refusal)), thread_([this] { run(); }) {}
  ~Receiver() { stop(); }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  int replies() {
    std::lock_guard lock(mu_);
    return replies_;
  }
  bool closed_by_server() {
    std::lock_guard lock(mu_);
    return closed_ && !stopping_;
  }
  // Called once a message went out; `awaits_reply` when the server answers it.
  void note_sent(bool awaits_reply) {
    std::lock_guard lock(mu_);
    ++sent_;
    if (awaits_reply) ++awaited_;
  }

  // Waits until more than `seen` replies arrived, the connection ended or
  // `timeout` passed.
  void wait_for_reply(int seen, Seconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return replies_ > seen || closed_; });
  }

  // Waits until every message that gets a reply got one (a late reply
  // still counts), the connection ended or `timeout` passed.
  void wait_for_awaited_replies(Seconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return replies_ >= awaited_ || closed_; });
  }

  // Waits until the server closes the connection, at most `timeout`.
  void wait_until_closed(Seconds timeout = Seconds::max()) {
    std::unique_lock lock(mu_);
    if (timeout == Seconds::max()) {
      cv_.wait(lock, [&] { return closed_; });
    } else {
      cv_.wait_for(lock, timeout, [&] { return closed_; });
    }
  }

  // Ends the connection from this side and joins the thread.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = !closed_;
    }
    sock_.close();  // wakes the pending receive
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    for (;;) {
      std::string data;
      try {
        data = sock_.recv_or_throw(65536);
      } catch (const std::exception& e) {
        stamped("!!", std::string("receive failed: ") + e.what());
        break;
      }
      if (data.empty()) break;
      stamped("<-", data);
      std::lock_guard lock(mu_);
      ++arrivals_;
      if (data != "PING") {
        ++replies_;
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    if (!stopping_) {
      stamped("!!", "connection closed by the server");
      if (arrivals_ == 0 && sent_ == 0) stamped("!!", "closed right after the identification: " + refusal_);
    }
    closed_ = true;
    cv_.notify_all();
  }

  kx71::Socket& sock_;
  const std::string refusal_;
  std::mutex mu_;  // guards the six fields below
  std::condition_variable cv_;
  int arrivals_ = 0;
  int sent_ = 0;
  int awaited_ = 0;  // messages sent that get a reply
  int replies_ = 0;
  bool closed_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts after the fields above exist
};

// Sends one message and waits for its reply and the gap; false once the
// server has closed the connection.
bool send_message(kx71::Socket& sock, Receiver& receiver, const Options& opt, const std::string& message) {
  if (receiver.closed_by_server()) return false;
  const int seen = receiver.replies();
  try {
    sock.send_all_or_throw(message);
  } catch (const std::exception& e) {
    stamped("!!", std::string("send failed: ") + e.what());
    return false;
  }
  const bool awaits_reply = expects_reply(opt, message);
  receiver.note_sent(awaits_reply);
  stamped("->", message);
  if (opt.wait > 0 && awaits_reply) receiver.wait_for_reply(seen, Seconds(opt.wait));
  std::this_thread::sleep_for(Seconds(opt.gap));
  return !receiver.closed_by_server();
}

// Each typed line without its line break ("\n" or "\r\n"); empty lines are
// skipped. False once the server has closed the connection.
bool send_typed_lines(kx71::Socket& sock, Receiver& receiver, const Options& opt) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!send_message(sock, receiver, opt, line)) return false;
  }
  return true;
}

int run(const Options& opt) {
  kx71::Socket sock;
  try {
    sock = kx71::Socket::connect_or_throw(opt.host, opt.port);
  } catch (const std::exception& e) {
    kx71::say_error("kx71-client: cannot connect to " + opt.host + ":" + std::to_string(opt.port) + ": " + e.what());
    return 1;
  }
  const std::string id = !opt.id.empty() ? opt.id : opt.robot ? "hand" : "COORD";
  stamped("--", "connected to " + opt.host + ":" + std::to_string(opt.port) + " as " +
                    (opt.robot ? "robot" : "master"));
  try {
    sock.send_all_or_throw(id);
  } catch (const std::exception& e) {
    kx71::say_error(std::string("kx71-client: cannot send the identification: ") + e.what());
    return 1;
  }
  stamped("->", id);
  // Listening from here on, so that a refusal (the server closes during the
  // gap below) is told apart from a close after a message.
  const std::string slot = opt.robot ? "robot arm (type2)" : "master (type1)";
  Receiver receiver(sock, "the " + slot + " slot is taken, or this address is not allowed" +
                              (opt.id.empty() ? "" : ", or the server did not recognise \"" + opt.id + "\"") +
                              "; the server's console says which");
  // The identification must be a receive of its own: whatever follows it in
  // the same receive is dropped by the server.
  std::this_thread::sleep_for(Seconds(opt.gap));

  bool open = true;
  if (opt.messages.empty()) {
    open = send_typed_lines(sock, receiver, opt);
  } else {
    for (const std::string& message : opt.messages) {
      open = send_message(sock, receiver, opt, message);
      if (!open) break;
    }
  }
  if (open && opt.listen) {
    receiver.wait_until_closed();
    return 0;
  }
  // A reply that came later than its --wait is still waited for (once more
  // at most --wait) before leaving; then arrivals already on their way (or
  // the server's close) still get printed.
  if (opt.wait > 0) receiver.wait_for_awaited_replies(Seconds(opt.wait));
  receiver.wait_until_closed(Seconds(opt.gap));
  const bool closed_early = receiver.closed_by_server();
  receiver.stop();
  return closed_early ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  kx71::platform::ignore_broken_pipe_signal();
  kx71::platform::use_utf8_console();
  CLI::App app{
      "kx71-client: talk to the KX71 server as the master controller (default) or the robot arm.\n"
      "Sends each MESSAGE (or, without any, each line typed on standard input) and prints\n"
      "everything that arrives with a time stamp.\n"
      "  kx71-client --port 10000 --wait 120 doCheck\n"
      "  kx71-client --port 10000 go\n"
      "  kx71-client --port 10000 '2,1520,1105,a,b,c,d,e,980,640,f,g,h,i,j'\n"
      "  kx71-client --port 10000 min_defect_area,6000\n"
      "  kx71-client --port 10000 --robot --listen"};
  app.footer(
      "It waits for a reply only after messages that get one (doCheck and coordinate messages).\n"
      "Exit status: 0 when every message was sent, 1 when the connection failed or the server\n"
      "closed it before the client was done (also a refusal: slot taken or address not allowed),\n"
      "2 for a usage error.");
  app.set_version_flag("--version", kx71::version_line("kx71-client"));
  Options opt;
  app.add_option("--host", opt.host, "server IPv4 address or host name")
      ->capture_default_str()
      ->transform(kx71::ipv4_host());
  app.add_option("--port", opt.port, "server TCP port")->capture_default_str()->check(CLI::Range(1, 65535));
  app.add_flag("--robot", opt.robot, "connect as the robot arm (\"hand\") instead of the master (\"COORD\")");
  app.add_option("--id", opt.id, "identification text to send instead of COORD / hand");
  app.add_option("--wait", opt.wait, "seconds to wait for the reply after a message that gets one")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--gap", opt.gap, "seconds to pause after the identification and each message")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--listen", opt.listen, "after the messages, keep printing arrivals until the server closes");
  app.add_option("MESSAGE", opt.messages, "messages to send, each as one write");
  if (const std::optional<int> status = kx71::parse_command_line(app, argc, argv)) return *status;
  return run(opt);
}
