/*
 * Turns a signed-in GET path and its query parameters into a Reply: JSON for the status, the check
 * history, one check and the shift figures; CSV for the history export; HTML for the page and the
 * sign-in form. Routes::route picks the handler by exact path, or by parsing an id under
 * /api/checks/. Every handler reads only the Routes' journal pointer and status provider, and
 * falls back to empty or "journal: false" answers when the journal is null. list_checks and
 * checks_csv share read_filter, so both refuse the same bad parameters with the same 400 texts.
 */
#include "operator_view/view_routes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "common/check_record_json.h"
#include "operator_view/page_html.h"

namespace kx71::view_routes {
namespace {

using nlohmann::json;

// The most rows one /api/checks page may ask for; parse_count refuses larger limits with 400 "bad
// limit".
constexpr std::size_t kLargestLimit = 200;
// The largest page number accepted, so a page times a limit stays within a modest range.
constexpr std::size_t kLargestPage = 1000000;
constexpr std::size_t kCsvPageRows = 500;      // rows read from the journal at a time
constexpr std::size_t kCsvMostRows = 200000;   // a bound on one export's memory (some tens of MB)

// One CSV line (RFC 4180): a field holding a comma, quote or line break is
// quoted, its quotes doubled. Lines end in CRLF.
void csv_row(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view f : fields) {
    if (!first) out += ',';
    first = false;
    // A field with none of the four special characters goes out bare; for example, say "hi"
    // becomes "say ""hi""" with its outer quotes added.
    if (f.find_first_of(",\"\r\n") == std::string_view::npos) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += "\r\n";
}

// A missing time stays missing, so optional_json can turn it into JSON null rather than an empty
// string.
std::optional<std::string> time_text(const std::optional<WallTime>& t) {
  return t ? std::optional(utc_text(*t)) : std::nullopt;
}

json optional_json(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json slot_json(const SlotStatus& s) {
  return json{{"connected", s.connected}, {"address", s.address}, {"since", optional_json(time_text(s.since))}};
}

// A decimal id of 1 to 18 digits (the routes' patterns ensure the digits).
std::optional<std::int64_t> parse_id(const std::string& text) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Trailing characters, zero and anything negative all give nullopt, so "0" and "12a" are not
  // ids.
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

std::optional<std::size_t> parse_count(const std::string& text, std::size_t largest) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The empty text is refused here because from_chars on it would fail anyway, but the check keeps
  // the intent plain. Zero passes, and callers that need at least 1 refuse it themselves. For
  // example, "201" with largest 200 gives nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > largest) return std::nullopt;
  return n;
}

// "seconds" is the check's duration as a double, so sub-second parts survive; a check lasting 1500
// ms gives 1.5.
json summary_json(const CheckSummary& c) {
  return json{
      {"id", c.id},
      {"started_at", utc_text(c.started_at)},
      {"ended_at", utc_text(c.ended_at)},
      {"seconds", std::chrono::duration<double>(c.ended_at - c.started_at).count()},
      {"origin", to_string(c.origin)},
      {"origin_address", c.origin_address},
      {"outcome", to_string(c.outcome)},
      {"outcome_detail", c.outcome_detail},
      {"box_count", c.box_count},
      {"has_photo", c.has_photo},
      {"has_result", c.has_result},
      {"defect_model_sha256", c.defect_model_sha256},
  };
}

// The sign-in form; sign_in_page replaces the @MESSAGE@ marker with either an error line or
// nothing.
constexpr std::string_view kSignInPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>KX71 operator view: sign in</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font:16px system-ui,sans-serif;margin:4em auto;max-width:24em;padding:0 1em}
input{font:inherit;width:100%;box-sizing:border-box;margin:.5em 0;padding:.4em}
button{font:inherit;padding:.4em 1.2em}.bad{color:#b00020}</style></head>
<body><h1>KX71 operator view</h1>
<p>This view asks for the access token its operator set up (the file named by --http-token-file).</p>
<form method="post" action="/sign-in"><label>Token <input name="token" type="password" autocomplete="current-password" autofocus required></label>
<button type="submit">Sign in</button></form>@MESSAGE@
</body></html>
)";

}  // namespace

Reply json_reply(const json& body, int status) { return Reply{.status = status, .body = body.dump()}; }
Reply error_reply(int status, const std::string& message) { return json_reply(json{{"error", message}}, status); }

std::string sign_in_page(bool refused) {
  std::string page(kSignInPage);
  // The 9 is the length of "@MESSAGE@", so exactly the marker is replaced.
  page.replace(page.find("@MESSAGE@"), 9, refused ? "<p class=\"bad\">That token is not the view's token.</p>" : "");
  return page;
}

// Nothing loads by default. Inline script and style are allowed because the page carries its own.
// Images and fetches may reach only this origin, and the form may post only back to it.
std::pair<std::string, std::string> page_policy() {
  return {"Content-Security-Policy",
          "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
          "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'self'"};
}

// Exact paths are tried first. Under /api/checks/, "42" gives check_detail(42) and "42/photo"
// gives an image reply. "0" passes the digit test but parse_id refuses it, so it gives 404 "no
// such check". "42/" and "42/photo/x" fall through to 404 "not found".
Reply Routes::route(std::string_view path, const std::map<std::string, std::string>& params) const {
  if (path == "/") return Reply{.body = std::string(kPageHtml), .type = "text/html; charset=utf-8", .headers = {page_policy()}};
  if (path == "/api/status") return json_reply(status_json());
  if (path == "/api/checks") return list_checks(params);
  if (path == "/api/checks.csv") return checks_csv(params);
  // The body stays empty; the daemon sees event_stream and streams the status events itself.
  if (path == "/api/events") return Reply{.event_stream = true};
  if (path == "/api/shift") return shift(params);
  constexpr std::string_view kChecks = "/api/checks/";
  if (path.starts_with(kChecks)) {
    const std::string_view rest = path.substr(kChecks.size());
    const std::string_view id_text = rest.substr(0, rest.find('/'));
    const std::string_view kind = id_text.size() < rest.size() ? rest.substr(id_text.size() + 1) : std::string_view();
    // At most 18 digits keeps every such id below the int64 maximum, which has 19 digits, so
    // parse_id cannot overflow.
    const bool digits = !id_text.empty() && id_text.size() <= 18 &&
                        std::all_of(id_text.begin(), id_text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const auto id = digits ? parse_id(std::string(id_text)) : std::nullopt;
    if (digits && id_text.size() == rest.size()) return check_detail(id);
    if (id && (kind == "photo" || kind == "result")) {
      return Reply{.image = ImageAnswer{.id = *id, .kind = kind == "photo" ? ImageKind::photo : ImageKind::result}};
    }
  }
  return error_reply(404, "not found");
}

// A null id, a missing journal and an unknown id all give the same 404. The image URLs are set
// only when the stored check has that image.
Reply Routes::check_detail(std::optional<std::int64_t> id) const {
  const auto stored = id && journal ? journal->get(*id) : std::nullopt;
  if (!stored) return error_reply(404, "no such check");
  const std::string base = "/api/checks/" + std::to_string(stored->id);
  return json_reply(json{
      {"id", stored->id},
      {"has_photo", stored->has_photo},
      {"has_result", stored->has_result},
      {"photo_url", stored->has_photo ? json(base + "/photo") : json(nullptr)},
      {"result_url", stored->has_result ? json(base + "/result") : json(nullptr)},
      {"record", check_record_to_json(stored->record)},
  });
}

// Uptime is measured against the same "now" that is reported as server_time, so the two fields
// agree.
json Routes::status_json() const {
  const CellStatus s = status();
  const WallTime now = std::chrono::system_clock::now();
  json j{
      {"server_time", utc_text(now)},
      {"started_at", utc_text(s.started_at)},
      {"uptime_seconds", std::chrono::duration<double>(now - s.started_at).count()},
      {"master", slot_json(s.master)},
      {"robot", slot_json(s.robot)},
      {"last_ping", optional_json(time_text(s.last_ping))},
      {"engine", s.engine},
      {"thresholds",
       {{"MIN_DEFECT_AREA", s.settings.MIN_DEFECT_AREA},
        {"MIN_EDGE_DISTANCE", s.settings.MIN_EDGE_DISTANCE},
        {"OVERLAP_THRESHOLD", s.settings.OVERLAP_THRESHOLD}}},
      {"check_running_since", optional_json(time_text(s.check_running_since))},
      {"models", check_record_to_json(CheckRecord{.models = s.models})["models"]},
  };
  // Without a journal, last_check_id is 0 and the write counters are left out.
  if (journal) {
    const JournalStats st = journal->stats();
    j["journal"] = {{"enabled", true},       {"last_check_id", journal->last_id()}, {"written", st.written},
                    {"dropped", st.dropped}, {"failed", st.failed}};
  } else {
    j["journal"] = {{"enabled", false}, {"last_check_id", 0}};
  }
  return j;
}

namespace {

// The filter shared by the history and its CSV; a reply when it is refused.
std::optional<Reply> read_filter(const std::map<std::string, std::string>& params, CheckFilter& filter) {
  auto param = [&](const char* name) {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  if (const std::string o = param("outcome"); !o.empty()) {
    filter.outcome = check_outcome_from_string(o);
    if (!filter.outcome) return error_reply(400, "unknown outcome");
  }
  for (auto [name, field] : {std::pair{"from", &filter.from}, std::pair{"to", &filter.to}}) {
    if (const std::string t = param(name); !t.empty()) {
      *field = parse_utc_text(t);
      // The message names the parameter, for example "bad time in from".
      if (!*field) return error_reply(400, std::string("bad time in ") + name);
    }
  }
  // A prefix of the defect model's hash, as the page and the console show it.
  if (const std::string m = param("model"); !m.empty()) {
    // Up to 64 characters, the length of a SHA-256 hex digest, so any prefix of it matches.
    // Upper-case digits are refused.
    const bool hex = m.size() <= 64 && std::all_of(m.begin(), m.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!hex) return error_reply(400, "model: lower-case hex digits of the defect model's SHA-256");
    filter.defect_model = m;
  }
  // A date alone as "to" means the whole of that day.
  if (const std::string t = param("to"); t.size() == 10 && filter.to) *filter.to += std::chrono::days(1);
  return std::nullopt;
}

}  // namespace

Reply Routes::list_checks(const std::map<std::string, std::string>& params) const {
  // The default page size is 25 unless "limit" gives 1 to 200.
  CheckFilter filter{.limit = 25};
  auto param = [&](const char* name) {
    const auto it = params.find(name);
    return it == params.end() ? std::string() : it->second;
  };
  // Filter errors are reported before page or limit errors.
  if (std::optional<Reply> refused = read_filter(params, filter)) return std::move(*refused);
  if (const std::string p = param("page"); !p.empty()) {
    const auto page = parse_count(p, kLargestPage);
    if (!page) return error_reply(400, "bad page");
    filter.page = *page;
  }
  if (const std::string l = param("limit"); !l.empty()) {
    const auto limit = parse_count(l, kLargestLimit);
    if (!limit || *limit == 0) return error_reply(400, "bad limit");
    filter.limit = *limit;
  }
  json checks = json::array();
  std::int64_t total = 0;
  // Without a journal the answer is an empty list with total 0, still echoing page and limit.
  if (journal) {
    const CheckPage page = journal->list(filter);
    for (const CheckSummary& c : page.checks) checks.push_back(summary_json(c));
    total = page.total;
  }
  return json_reply(json{{"total", total}, {"page", filter.page}, {"limit", filter.limit}, {"checks", std::move(checks)}});
}

// Reads the journal 500 rows a page, newest first, until a short page or 200000 rows.
Reply Routes::checks_csv(const std::map<std::string, std::string>& params) const {
  CheckFilter filter{.limit = kCsvPageRows};
  if (std::optional<Reply> refused = read_filter(params, filter)) return std::move(*refused);
  // A byte-order mark: a spreadsheet then reads the Chinese reasons as UTF-8.
  std::string csv = "\xEF\xBB\xBF";
  csv_row(csv, {"id", "started_at", "ended_at", "seconds", "origin", "origin_address", "outcome", "outcome_detail",
                "box_count", "has_photo", "has_result", "defect_model_sha256"});
  // Newest first, page by page. A check written meanwhile pushes the rows
  // down a place, so a row already written may come again: ids only fall.
  std::int64_t below = INT64_MAX;
  std::size_t rows = 0;
  for (; journal && rows < kCsvMostRows; ++filter.page) {
    const CheckPage page = journal->list(filter);
    for (const CheckSummary& c : page.checks) {
      // Once the row cap is reached, the rest of the page is skipped and the loop condition then
      // stops. Example: page 0 ends at id 501; a new check shifts id 501 onto page 1, where 501 >=
      // below skips it.
      if (c.id >= below || rows == kCsvMostRows) continue;
      below = c.id;
      ++rows;
      char took[32];
      // Three decimals, so 1.2345 s is written as "1.235".
      std::snprintf(took, sizeof took, "%.3f", std::chrono::duration<double>(c.ended_at - c.started_at).count());
      csv_row(csv, {std::to_string(c.id), utc_text(c.started_at), utc_text(c.ended_at), took, to_string(c.origin),
                    c.origin_address, to_string(c.outcome), c.outcome_detail, std::to_string(c.box_count),
                    c.has_photo ? "true" : "false", c.has_result ? "true" : "false", c.defect_model_sha256});
    }
    // A page shorter than the limit is the journal's last. Skipped duplicates do not count here,
    // because the test uses the page's own size.
    if (page.checks.size() < filter.limit) break;
  }
  return Reply{.body = std::move(csv),
               .type = "text/csv; charset=utf-8",
               .headers = {{"Content-Disposition", "attachment; filename=\"kx71-checks.csv\""}}};
}

// ---- The shift ----

namespace {

// One week: "hours" above 168 is refused.
constexpr std::size_t kLongestShiftHours = 24 * 7;

// Intervals that give a plot some tens of bars: five minutes in the last
// hour, half hours in a shift, hours in a day, six hours in a week.
std::chrono::seconds shift_interval(std::size_t hours) {
  using namespace std::chrono_literals;
  // For example, 8 hours gives 30-minute intervals (16 bars), 24 gives 1 h (24 bars) and 168 gives
  // 6 h (28 bars).
  if (hours <= 1) return 5min;
  if (hours <= 12) return 30min;
  if (hours <= 48) return 1h;
  return 6h;
}

// The seven counts are indexed by the numeric value of CheckOutcome, and each is keyed by that
// outcome's to_string.
json outcome_counts(const std::int64_t (&counts)[7]) {
  json j = json::object();
  for (int i = 0; i < 7; ++i) j[to_string(static_cast<CheckOutcome>(i))] = counts[i];
  return j;
}

json slot_change_json(const SlotChange& c) {
  return json{{"at", utc_text(c.at)}, {"connected", c.connected}, {"address", c.address}};
}

}  // namespace

Reply Routes::shift(const std::map<std::string, std::string>& params) const {
  std::size_t hours = 8;
  if (const auto it = params.find("hours"); it != params.end()) {
    const auto asked = parse_count(it->second, kLongestShiftHours);
    if (!asked || *asked == 0) return error_reply(400, "bad hours (1 to 168)");
    hours = *asked;
  }
  const std::chrono::seconds interval = shift_interval(hours);
  // Intervals start on the clock's own marks (:00, :30), the last one holding now.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // With 30-minute intervals and now at 10:17:05 UTC, the division floors to the 10:00 mark, so
  // "to" is 10:30 and an 8-hour "from" is 02:30.
  const WallTime to{(now / interval + 1) * interval};
  const WallTime from = to - std::chrono::hours(hours);
  json body{{"hours", hours}, {"interval_seconds", interval.count()}, {"from", utc_text(from)}, {"to", utc_text(to)}};
  // Without a journal only the window is returned, with "journal": false.
  if (!journal) {
    body["journal"] = false;
    return json_reply(body);
  }
  const ShiftFigures f = journal->shift(from, to, interval);
  json intervals = json::array();
  for (const ShiftInterval& i : f.intervals) {
    intervals.push_back(json{{"start", utc_text(i.start)},
                             {"checks", i.checks},
                             {"outcomes", outcome_counts(i.outcomes)},
                             {"boxes", i.boxes},
                             {"defect_pixels", i.defect_pixels},
                             {"median_seconds", i.median_seconds},
                             {"slowest_seconds", i.slowest_seconds}});
  }
  json connections = json::object();
  for (const char* slot : {"master", "robot"}) {
    json at_from = nullptr;
    for (const SlotChange& c : f.slot_state_at_from) {
      // When several entries match the slot, the last one found is kept.
      if (c.slot == slot) at_from = slot_change_json(c);
    }
    json changes = json::array();
    for (const SlotChange& c : f.slot_changes) {
      if (c.slot == slot) changes.push_back(slot_change_json(c));
    }
    connections[slot] = json{{"at_from", at_from}, {"changes", changes}};
  }
  body["journal"] = true;
  body["checks"] = f.checks;
  body["outcomes"] = outcome_counts(f.outcomes);
  body["boxes"] = f.boxes;
  body["checks_with_boxes"] = f.checks_with_boxes;
  body["defect_pixels"] = f.defect_pixels;
  body["median_seconds"] = f.median_seconds;
  body["slowest_seconds"] = f.slowest_seconds;
  body["slowest_id"] = f.slowest_id;
  body["intervals"] = std::move(intervals);
  body["connections"] = std::move(connections);
  return json_reply(body);
}

// The 0.0.4 in the type is the version of Prometheus' text exposition format.
Reply metrics_reply(std::string text) {
  return Reply{.status = 200, .body = std::move(text), .type = "text/plain; version=0.0.4; charset=utf-8"};
}

// A 503 lets a health checker tell "unavailable" apart without reading the body.
Reply health_reply(bool healthy) {
  return Reply{.status = healthy ? 200 : 503, .body = healthy ? "ok\n" : "unavailable\n", .type = "text/plain; charset=utf-8"};
}

}  // namespace kx71::view_routes
