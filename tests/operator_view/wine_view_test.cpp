// The operator view as the Windows build serves it: kx71.exe under wine,
// with a journal, after one doCheck of the demo cell, opened by the same
// headless Chromium as the Browser tests. Skipped when wine, the Windows
// build (build-windows/, scripts/test-windows) or Chromium is missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "journal/journal_support.h"
#include "operator_view/headless_browser.h"

// `environ` is passed unchanged to posix_spawn, so the WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES
// values the test sets with setenv reach wine and the Windows binary.
extern char** environ;

namespace kx71 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads the file as raw bytes. A log that does not exist yet yields an empty string, so the
// polling loop below simply finds no marker rather than failing.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A port that was free a moment ago on 127.0.0.1.
int free_port() {
  // The zeroed address has port 0, which lets the kernel pick a free port on bind; getsockname
  // then reads the chosen port back before the socket is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// kx71.exe under wine in `cell`, its output in `log`; killed on the way out.
class WineServer {
 public:
  // The child's argv is wine, then the Windows binary, then `args`. Descriptor 1 is opened on the
  // truncated log and then duplicated onto 2, so stdout and stderr land in one file; the file
  // actions run in that order. The child starts in `cell`, so relative arguments such as
  // images/... and journal resolve inside the copied cell. If posix_spawn fails, pid_ stays -1,
  // running() reports false and the destructor does nothing.
  WineServer(const fs::path& cell, const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> argv{KX71_WINE, KX71_WINDOWS_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // The pointers from data() stay valid because `argv` is not touched again and outlives the
    // posix_spawn call.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addchdir_np(&actions, cell.c_str());
    if (posix_spawn(&pid_, KX71_WINE, &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WineServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // With WNOHANG, waitpid returns 0 while the child still runs. Once the child has exited it is
  // reaped and the pid is returned, so from then on this reports false.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Skips unless Chromium, wine, the Windows build and the shared wine prefix all exist. It then
// starts kx71.exe on a copy of the demo cell, waits for it to listen, runs one doCheck through the
// Linux client, and finally checks what the browser shows against that reply.
TEST(WineView, KX71ExeServesThePageTheBrowserReads) {
  const auto chromium = testing::find_chromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
  if (std::string(KX71_WINE).empty()) GTEST_SKIP() << "wine is not installed (scripts/install-deps --windows)";
  if (!fs::exists(KX71_WINDOWS_BIN)) GTEST_SKIP() << "no Windows build: " << KX71_WINDOWS_BIN << " (scripts/test-windows)";
  // The wine prefix scripts/test-windows makes, so that no test makes another.
  const fs::path prefix = fs::path(KX71_SOURCE_DIR) / ".cache" / "wine64";
  if (!fs::exists(prefix / "system.reg")) GTEST_SKIP() << "no wine prefix " << prefix << " (scripts/test-windows)";
  ::setenv("WINEPREFIX", prefix.c_str(), 1);
  ::setenv("WINEDEBUG", "-all", 1);
  ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);

  testing::TempFolder dir;
  const fs::path cell = dir / "cell";
  fs::copy(fs::path(KX71_SOURCE_DIR) / "examples" / "demo", cell, fs::copy_options::recursive);
  // Two ports are used: `port` carries the command connection the client speaks on, and `http`
  // serves the operator view.
  const int port = free_port(), http = free_port();
  const std::string view = "127.0.0.1:" + std::to_string(http);
  WineServer server(cell,
                    {"--host", "127.0.0.1", "--port", std::to_string(port), "--image", "images/20250827_165832.jpg",
                     "--result", "images/checked.jpg", "--journal", "journal", "--http", view},
                    dir / "kx71.log");
  const auto started = std::chrono::steady_clock::now();
  // Polls the log every 200 ms for the listening marker. It fails at once, with the log as the
  // message, if the process has exited, and gives up after 120 s to allow for wine's start-up.
  while (file_text(dir / "kx71.log").find("正在监听") == std::string::npos) {
    ASSERT_TRUE(server.running()) << file_text(dir / "kx71.log");
    ASSERT_LT(std::chrono::steady_clock::now() - started, 120s) << file_text(dir / "kx71.log");
    std::this_thread::sleep_for(200ms);
  }
  const std::string log = file_text(dir / "kx71.log");
  // The announced address must be exactly the --http value, so the browser below opens the address
  // the server itself reports.
  ASSERT_NE(log.find("operator view on http://" + view + "/"), std::string::npos) << log;

  // The master's doCheck through the Linux client; its reply is the line
  // after "<- " that is not a keepalive.
  const std::string command = std::string(KX71_CLIENT_BIN) + " --port " + std::to_string(port) + " --wait 600 doCheck";
  // Keeps the first reply line that is not a keepalive. Later lines are still read, so pclose
  // waits for a client that has finished.
  std::string reply;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char line[65536];
    while (std::fgets(line, sizeof line, pipe)) {
      std::string text(line);
      // The reply is the text after the five characters "] <- ". Trailing CR and LF are then
      // stripped, so a line ending in CRLF compares equal to the page's text.
      const auto at = text.find("] <- ");
      if (at == std::string::npos) continue;
      text = text.substr(at + 5);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (text != "PING" && reply.empty()) reply = text;
    }
    ::pclose(pipe);
  }
  // An empty reply means the client printed no reply line, or popen itself failed.
  ASSERT_FALSE(reply.empty()) << file_text(dir / "kx71.log");

  // The page is loaded in a 1280 x 800 window.
  testing::HeadlessBrowser browser(*chromium, "http://" + view + "/", 1280, 800);
  // Waits up to 60 s for the page to set its body's shown-check data attribute to '1', showing the
  // first check.
  ASSERT_TRUE(browser.wait_for("document.body.dataset.shownCheck === '1'", 60s)) << file_text(dir / "kx71.log");
  ASSERT_TRUE(browser.wait_for("document.getElementById('check-img').dataset.loaded === 'yes' && "
                               "document.getElementById('check-img').naturalWidth > 0",
                               60s))
      << "the result image did not load";
  // The result image must arrive at its full 4000-pixel width.
  EXPECT_EQ(browser.evaluate("document.getElementById('check-img').naturalWidth"), 4000);
  const nlohmann::json rows = browser.evaluate(
      "[...document.querySelectorAll('#boxes tbody tr')].map(tr => [...tr.cells].map(td => td.textContent))");
  // Each table row becomes the list of its cells' texts, in table order. It must equal the boxes
  // boxes_of_reply reads from the same reply.
  EXPECT_EQ(rows, nlohmann::json(testing::boxes_of_reply(reply)));
  EXPECT_EQ(browser.evaluate("document.getElementById('reply').textContent"), reply);
}

}  // namespace
}  // namespace kx71
