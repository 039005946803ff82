#include "operator_view/headless_browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kx71::testing {

namespace {
std::string grouped(std::string digits) {
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}
}  // namespace

std::vector<std::vector<std::string>> boxes_of_reply(const std::string& reply) {
  const std::string prefix = "已检测";
  std::vector<std::string> values;
  std::stringstream in(reply.substr(reply.starts_with(prefix) ? prefix.size() : 0));
  for (std::string v; std::getline(in, v, ',');) values.push_back(v);
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i + 6 <= values.size(); i += 6) {
    rows.push_back({std::to_string(i / 6 + 1), values[i] + ", " + values[i + 1], values[i + 2], values[i + 3],
                    values[i + 4], grouped(values[i + 5])});
  }
  return rows;
}

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::vector<unsigned char> base64_decode(const std::string& text) {
  std::vector<unsigned char> out;
  unsigned value = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else continue;
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<unsigned char>(value >> bits));
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> find_chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (::access(p, X_OK) == 0) return fs::path(p);
  }
  return std::nullopt;
}

HeadlessBrowser::HeadlessBrowser(const fs::path& chromium, const std::string& url, int width, int height,
                                 const std::string& language) {
  std::random_device rd;
  profile_ = fs::temp_directory_path() / ("kx71-chromium-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(profile_);
  int in[2], out[2];  // in: we write, the browser reads (its fd 3); out: the reverse (its fd 4)
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::vector<std::string> args = {
      chromium.string(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--hide-scrollbars", "--remote-debugging-pipe", "--lang=" + language, "--accept-lang=" + language, "--user-data-dir=" + profile_.string(),
      "--window-size=" + std::to_string(width) + "," + std::to_string(height), "about:blank"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    ::dup2(in[0], 3);
    ::dup2(out[1], 4);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  to_browser_ = in[1];
  from_browser_ = out[0];
  if (pid_ < 0) throw std::runtime_error("fork failed");

  // A page of our own, and a session on it.
  const std::string target = call("Target.createTarget", {{"url", "about:blank"}}, false)["targetId"];
  session_ = call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, false)["sessionId"];
  call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  // Dates and numbers (Intl) follow the locale; navigator.languages the
  // Accept-Language.
  call("Emulation.setLocaleOverride", {{"locale", language}});
  const std::string agent = call("Browser.getVersion", json::object(), false)["userAgent"];
  call("Network.setUserAgentOverride", {{"userAgent", agent}, {"acceptLanguage", language}});
  call("Page.navigate", {{"url", url}});
}

HeadlessBrowser::~HeadlessBrowser() {
  if (to_browser_ >= 0) ::close(to_browser_);
  if (from_browser_ >= 0) ::close(from_browser_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(profile_, ec);
}

json HeadlessBrowser::call(const std::string& method, json params, bool in_page) {
  const int id = next_id_++;
  json message{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (in_page) message["sessionId"] = session_;
  const std::string text = message.dump() + std::string(1, '\0');
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(to_browser_, text.data() + sent, text.size() - sent);
    if (n <= 0) throw std::runtime_error("the browser went away");
    sent += static_cast<std::size_t>(n);
  }
  // Messages end in a NUL; events in between are skipped.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto end = pending_.find('\0');
    if (end != std::string::npos) {
      const json reply = json::parse(pending_.substr(0, end));
      pending_.erase(0, end + 1);
      if (reply.value("id", -1) != id) continue;
      if (reply.contains("error")) throw std::runtime_error(method + ": " + reply["error"].dump());
      return reply["result"];
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(method + ": no answer");
    pollfd p{.fd = from_browser_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(from_browser_, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error(method + ": the browser went away");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

json HeadlessBrowser::evaluate(const std::string& expression) {
  const json result =
      call("Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}});
  if (result.contains("exceptionDetails")) throw std::runtime_error("script error: " + result["exceptionDetails"].dump());
  return result["result"].value("value", json(nullptr));
}

bool HeadlessBrowser::wait_for(const std::string& condition, std::chrono::milliseconds timeout) {
  const std::string poll = "new Promise((done) => { const until = Date.now() + " + std::to_string(timeout.count()) +
                           "; (function check() { let ok = false; try { ok = !!(" + condition +
                           "); } catch (e) {} if (ok || Date.now() > until) done(ok); else setTimeout(check, 50); })(); })";
  return evaluate(poll) == true;
}

void HeadlessBrowser::screenshot(const fs::path& file, int width, int height) {
  call("Emulation.setDeviceMetricsOverride",
       {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  const json shot = call("Page.captureScreenshot", {{"format", "png"}});
  const auto bytes = base64_decode(shot["data"]);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<unsigned char> HeadlessBrowser::capture(double x, double y, double w, double h) {
  const json shot = call("Page.captureScreenshot",
                         {{"format", "png"}, {"clip", {{"x", x}, {"y", y}, {"width", w}, {"height", h}, {"scale", 1}}}});
  return base64_decode(shot["data"]);
}

}  // namespace kx71::testing
