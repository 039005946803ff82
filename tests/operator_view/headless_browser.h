// A headless Chromium driven over its DevTools pipe, for tests that assert on
// the page as a browser renders it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kx71::testing {

// A reply's boxes as the English page's boxes table shows them, one row per
// box: "#", "col, row", direction, size, fill ratio, defect pixels (in
// groups of three digits: "6,263").
std::vector<std::vector<std::string>> boxes_of_reply(const std::string& reply);

// The Chromium executable, or nullopt when none is installed.
std::optional<std::filesystem::path> find_chromium();

class HeadlessBrowser {
 public:
  // Starts Chromium on `url` with a window of width x height and attaches to
  // its page; with `language` ("zh-CN"), the page sees that as the
  // browser's language and locale. Throws std::runtime_error when it cannot.
  HeadlessBrowser(const std::filesystem::path& chromium, const std::string& url, int width, int height,
                  const std::string& language = "en-US");
  ~HeadlessBrowser();
  HeadlessBrowser(const HeadlessBrowser&) = delete;
  HeadlessBrowser& operator=(const HeadlessBrowser&) = delete;

  // Evaluates `expression` in the page (a promise is awaited) and returns its
  // value. Throws std::runtime_error on a script error.
  nlohmann::json evaluate(const std::string& expression);

  // Waits until `condition` (a JavaScript expression) is true; false when
  // `timeout` passed first.
  bool wait_for(const std::string& condition, std::chrono::milliseconds timeout);

  // Renders the page at width x height and writes a PNG to `file`.
  void screenshot(const std::filesystem::path& file, int width, int height);

  // The page's pixels in the CSS rectangle (x, y, w, h) at the current size,
  // as PNG bytes.
  std::vector<unsigned char> capture(double x, double y, double w, double h);

 private:
  nlohmann::json call(const std::string& method, nlohmann::json params, bool in_page = true);

  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  int next_id_ = 1;
  std::string session_;
  std::string pending_;  // bytes read past the last message
  std::filesystem::path profile_;
};

}  // namespace kx71::testing
