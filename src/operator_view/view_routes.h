// The operator view's answers, apart from the HTTP daemon that carries them
// (operator_view.cpp): the routes of a signed-in request, the pages and the
// JSON the page reads. Internal to the view; nothing here knows the HTTP
// library, so images and event streams are only named here and the daemon
// streams them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal/journal.h"
#include "operator_view/operator_view.h"

namespace kx71::view_routes {

// A stored image to stream, found by id through the journal.
struct ImageAnswer {
  std::int64_t id = 0;
  ImageKind kind = ImageKind::photo;
};

// What one request gets back, before it becomes the library's response: a
// body, or an image or an event stream that send() streams.
struct Reply {
  int status = 200;
  std::string body;
  std::string type = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<ImageAnswer> image;
  bool event_stream = false;
};

Reply json_reply(const nlohmann::json& body, int status = 200);
Reply error_reply(int status, const std::string& message);

// The sign-in form; `refused` adds the line that the token sent was wrong.
std::string sign_in_page(bool refused);
// The Content-Security-Policy header of the view's HTML pages.
std::pair<std::string, std::string> page_policy();

// What the routes read: the journal (null when the cell keeps none) and the
// cell's status. Constant after construction; any thread.
struct Routes {
  const Journal* journal = nullptr;
  StatusProvider status;

  // The answer to GET `path` with the query's `params`.
  Reply route(std::string_view path, const std::map<std::string, std::string>& params) const;
  // /api/status, also the body of each status event.
  nlohmann::json status_json() const;

 private:
  Reply check_detail(std::optional<std::int64_t> id) const;
  Reply list_checks(const std::map<std::string, std::string>& params) const;
  // The history under the same filter as /api/checks, every page, as CSV.
  Reply checks_csv(const std::map<std::string, std::string>& params) const;
  // The shift's figures over the last `hours` (1 to 168).
  Reply shift(const std::map<std::string, std::string>& params) const;
};

// GET /metrics: `text` as Prometheus' text format.
Reply metrics_reply(std::string text);
// GET /healthz: 200 "ok" or 503 "unavailable", plain text.
Reply health_reply(bool healthy);

}  // namespace kx71::view_routes
