#include "operator_view/operator_view.h"

#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/console.h"
#include "journal/check_record_json.h"
#include "journal/durable_file.h"
#include "journal/journal.h"
#include "operator_view/page_html.h"

namespace kx71 {
namespace {

using nlohmann::json;

constexpr std::size_t kLargestBody = 4096;
constexpr std::uint64_t kLargestImage = 256ull << 20;
constexpr std::size_t kLargestLimit = 200;
constexpr std::size_t kLargestPage = 1000000;
constexpr auto kEventWait = std::chrono::seconds(1);
constexpr auto kEventHeartbeat = std::chrono::seconds(15);

// View threads yield the processors to the check: a crowd of clients then
// costs a check what is left over, not an equal share.
void lower_this_thread_priority() {
#if defined(__linux__)
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
}

// The library listens with a backlog of 5, so a burst of clients loses SYNs
// and waits for the kernel's retries (1 s, 3 s, 7 s...). Listening again on
// the bound socket widens the backlog.
class ViewServer : public httplib::Server {
 public:
  void widen_backlog(int backlog) { ::listen(svr_sock_, backlog); }
};

// httplib's own pool queues without limit; this one makes the accepting
// thread wait while `limit` connections are already waiting, so the number
// of open connections stays bounded (later clients wait in the backlog).
class BoundedPool : public httplib::TaskQueue {
 public:
  BoundedPool(std::size_t threads, std::size_t limit) : limit_(limit) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(mutex_);
      space_.wait(lock, [&] { return jobs_.size() < limit_ || stopping_; });
      jobs_.push_back(std::move(fn));
    }
    ready_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
    space_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void work() {
    lower_this_thread_priority();
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;  // stopping, nothing left (queued sockets are served first)
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      space_.notify_one();
      try {
        fn();
      } catch (...) {
        report_thread_error("operator view", std::current_exception());
      }
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;  // guards jobs_ and stopping_
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::optional<std::string> time_text(const std::optional<WallTime>& t) {
  return t ? std::optional(utc_text(*t)) : std::nullopt;
}

json optional_json(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

json slot_json(const SlotStatus& s) {
  return json{{"connected", s.connected}, {"address", s.address}, {"since", optional_json(time_text(s.since))}};
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

// The host part of a Host header: "127.0.0.1:8071" -> "127.0.0.1",
// "[::1]:8071" -> "[::1]".
std::string_view host_part(std::string_view header) {
  if (header.starts_with("[")) {
    const auto end = header.find(']');
    return end == std::string_view::npos ? header : header.substr(0, end + 1);
  }
  return header.substr(0, header.find(':'));
}

void send_json(httplib::Response& res, const json& body, int status = 200) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
  send_json(res, json{{"error", message}}, status);
}

// A decimal id of 1 to 18 digits (the routes' patterns ensure the digits).
std::optional<std::int64_t> parse_id(const std::string& text) {
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size() || id <= 0) return std::nullopt;
  return id;
}

std::optional<std::size_t> parse_count(const std::string& text, std::size_t largest) {
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > largest) return std::nullopt;
  return n;
}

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
  };
}

}  // namespace

ListenAddress parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  std::string host = "127.0.0.1";
  std::string_view port_text = text;
  if (colon != std::string_view::npos) {
    if (colon > 0) host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 ||
      port > 65535 || host.empty()) {
    throw std::invalid_argument("not an address and port: \"" + std::string(text) + "\" (expected e.g. 127.0.0.1:8071)");
  }
  return ListenAddress{.host = std::move(host), .port = port};
}

struct OperatorView::Impl {
  // ---- Constant after construction ----
  const Journal* journal;
  StatusProvider status;
  OperatorViewOptions options;
  bool loopback_only;
  ViewServer server;
  int port = 0;

  // ---- Guarded by event_mutex ----
  mutable std::mutex event_mutex;  // guards event_seq and stopping
  std::condition_variable event_cv;  // notify() or stopping
  std::uint64_t event_seq = 0;       // notify() calls so far
  bool stopping = false;

  std::atomic<std::size_t> event_streams{0};
  std::thread listener;

  Impl(const Journal* j, StatusProvider s, OperatorViewOptions o)
      : journal(j), status(std::move(s)), options(std::move(o)), loopback_only(is_loopback_host(options.listen.host)) {
    if (!status) throw std::invalid_argument("operator view needs a status provider");
    configure();
    route();
    port = options.listen.port == 0 ? server.bind_to_any_port(options.listen.host)
                                    : (server.bind_to_port(options.listen.host, options.listen.port) ? options.listen.port : -1);
    if (port <= 0) {
      throw OperatorViewError("cannot listen on " + options.listen.host + ":" + std::to_string(options.listen.port));
    }
    server.widen_backlog(128);
    listener = std::thread([this] {
      try {
        server.listen_after_bind();
      } catch (...) {
        report_thread_error("operator view", std::current_exception());
      }
    });
  }

  ~Impl() {
    {
      std::lock_guard lock(event_mutex);
      stopping = true;
    }
    event_cv.notify_all();
    server.stop();
    if (listener.joinable()) listener.join();
  }

  void configure() {
    const std::size_t threads = std::max<std::size_t>(options.threads, 2);
    const std::size_t queued = std::max<std::size_t>(options.queued_connections, 1);
    server.new_task_queue = [threads, queued] { return new BoundedPool(threads, queued); };
    const auto io = options.io_timeout.count();
    server.set_read_timeout(io, 0);
    server.set_write_timeout(io, 0);
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(100);
    server.set_payload_max_length(kLargestBody);
    server.set_default_headers({
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method != "GET" && req.method != "HEAD") {
        res.set_header("Allow", "GET, HEAD");
        send_error(res, 405, "the operator view is read-only");
        return httplib::Server::HandlerResponse::Handled;
      }
      // The routes need neither escapes nor dot segments in a path; refusing
      // them outright keeps encoded slashes and the like from ever being
      // interpreted.
      const std::string_view raw_path = std::string_view(req.target).substr(0, req.target.find('?'));
      if (raw_path.find('%') != std::string_view::npos || raw_path.find("..") != std::string_view::npos ||
          raw_path.find('\\') != std::string_view::npos || raw_path.find("//") != std::string_view::npos) {
        send_error(res, 400, "unexpected characters in the path");
        return httplib::Server::HandlerResponse::Handled;
      }
      // A read carries no body.
      if (req.has_header("Transfer-Encoding") || std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > 0) {
        send_error(res, 413, "requests to this view carry no body");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (loopback_only && !is_loopback_host(host_part(req.get_header_value("Host")))) {
        send_error(res, 403, "this view answers loopback host names only");
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.body.empty()) send_error(res, res.status, res.status == 404 ? "not found" : "request refused");
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
      std::string message = "internal error";
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        message = e.what();
      } catch (...) {
      }
      send_error(res, 500, message);
    });
  }

  void route() {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                     "img-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'");
      res.set_content(std::string(kPageHtml), "text/html; charset=utf-8");
    });
    server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) { send_json(res, status_json()); });
    server.Get("/api/checks", [this](const httplib::Request& req, httplib::Response& res) { list_checks(req, res); });
    server.Get(R"(/api/checks/(\d{1,18}))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto id = parse_id(req.matches[1]);
      const auto stored = id && journal ? journal->get(*id) : std::nullopt;
      if (!stored) return send_error(res, 404, "no such check");
      const std::string base = "/api/checks/" + std::to_string(stored->id);
      send_json(res, json{
                         {"id", stored->id},
                         {"has_photo", stored->has_photo},
                         {"has_result", stored->has_result},
                         {"photo_url", stored->has_photo ? json(base + "/photo") : json(nullptr)},
                         {"result_url", stored->has_result ? json(base + "/result") : json(nullptr)},
                         {"record", check_record_to_json(stored->record)},
                     });
    });
    server.Get(R"(/api/checks/(\d{1,18})/(photo|result))", [this](const httplib::Request& req, httplib::Response& res) {
      const auto id = parse_id(req.matches[1]);
      const ImageKind kind = req.matches[2] == "photo" ? ImageKind::photo : ImageKind::result;
      const auto path = id && journal ? journal->image_file(*id, kind) : std::nullopt;
      if (!path) return send_error(res, 404, "no such image");
      std::vector<unsigned char> bytes;
      try {
        bytes = read_whole_file(*path, kLargestImage);
      } catch (const std::exception&) {
        return send_error(res, 404, "no such image");  // removed by retention meanwhile
      }
      // A stored image never changes and ids are never reused.
      res.set_header("Cache-Control", "private, max-age=86400, immutable");
      const char* type = image_media_type(bytes);
      res.set_content(reinterpret_cast<const char*>(bytes.data()), bytes.size(), type);
    });
    server.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) { open_event_stream(res); });
  }

  json status_json() const {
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
         {{"MIN_DEFECT_AREA", s.MIN_DEFECT_AREA},
          {"MIN_EDGE_DISTANCE", s.MIN_EDGE_DISTANCE},
          {"OVERLAP_THRESHOLD", s.OVERLAP_THRESHOLD}}},
        {"check_running_since", optional_json(time_text(s.check_running_since))},
    };
    if (journal) {
      const JournalStats st = journal->stats();
      j["journal"] = {{"enabled", true},       {"last_check_id", journal->last_id()}, {"written", st.written},
                      {"dropped", st.dropped}, {"failed", st.failed}};
    } else {
      j["journal"] = {{"enabled", false}, {"last_check_id", 0}};
    }
    return j;
  }

  void list_checks(const httplib::Request& req, httplib::Response& res) const {
    CheckFilter filter{.limit = 25};
    auto param = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
    if (const std::string o = param("outcome"); !o.empty()) {
      filter.outcome = check_outcome_from_string(o);
      if (!filter.outcome) return send_error(res, 400, "unknown outcome");
    }
    for (auto [name, field] : {std::pair{"from", &filter.from}, std::pair{"to", &filter.to}}) {
      if (const std::string t = param(name); !t.empty()) {
        *field = parse_utc_text(t);
        if (!*field) return send_error(res, 400, std::string("bad time in ") + name);
      }
    }
    // A date alone as "to" means the whole of that day.
    if (const std::string t = param("to"); t.size() == 10 && filter.to) *filter.to += std::chrono::days(1);
    if (const std::string p = param("page"); !p.empty()) {
      const auto page = parse_count(p, kLargestPage);
      if (!page) return send_error(res, 400, "bad page");
      filter.page = *page;
    }
    if (const std::string l = param("limit"); !l.empty()) {
      const auto limit = parse_count(l, kLargestLimit);
      if (!limit || *limit == 0) return send_error(res, 400, "bad limit");
      filter.limit = *limit;
    }
    json checks = json::array();
    std::int64_t total = 0;
    if (journal) {
      const CheckPage page = journal->list(filter);
      for (const CheckSummary& c : page.checks) checks.push_back(summary_json(c));
      total = page.total;
    }
    send_json(res, json{{"total", total}, {"page", filter.page}, {"limit", filter.limit}, {"checks", std::move(checks)}});
  }

  // An event stream holds a view thread for as long as the client stays;
  // each wakes once a second (or at once on notify()), re-reads the status
  // when told or when it is old, and sends it when it differs from the last
  // one sent; a comment line every 15 s finds clients that went away.
  void open_event_stream(httplib::Response& res) {
    if (event_streams.fetch_add(1) >= options.event_clients) {
      event_streams.fetch_sub(1);
      res.set_header("Retry-After", "10");
      return send_error(res, 503, "too many event streams");
    }
    struct Stream {
      std::uint64_t seen_seq = 0;
      std::string last_sent;
      std::chrono::steady_clock::time_point status_read{};
      std::chrono::steady_clock::time_point written = std::chrono::steady_clock::now();
      json status;
      bool first = true;
    };
    auto stream = std::make_shared<Stream>();
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t, httplib::DataSink& sink) {
          bool told = stream->first;
          {
            std::unique_lock lock(event_mutex);
            if (!stream->first) {
              event_cv.wait_for(lock, kEventWait, [&] { return stopping || event_seq != stream->seen_seq; });
            }
            if (stopping) return false;
            told = told || event_seq != stream->seen_seq;
            stream->seen_seq = event_seq;
          }
          stream->first = false;
          const auto now = std::chrono::steady_clock::now();
          if (told || now - stream->status_read >= options.status_refresh) {
            stream->status = status_json();
            stream->status_read = now;
          }
          // The journal's newest id moves on by itself (its writer finishes
          // after the check ended): compare it on every wake-up.
          json event = stream->status;
          event["journal"]["last_check_id"] = journal ? journal->last_id() : 0;
          event.erase("server_time");
          event.erase("uptime_seconds");
          std::string text = event.dump();
          if (text != stream->last_sent) {
            stream->last_sent = text;
            const std::string message = "event: status\ndata: " + text + "\n\n";
            if (!sink.write(message.data(), message.size())) return false;
            stream->written = now;
          } else if (now - stream->written >= kEventHeartbeat) {
            static constexpr std::string_view kBeat = ": still here\n\n";
            if (!sink.write(kBeat.data(), kBeat.size())) return false;
            stream->written = now;
          }
          return true;
        },
        [this](bool) { event_streams.fetch_sub(1); });
  }
};

OperatorView::OperatorView(const Journal* journal, StatusProvider status, OperatorViewOptions options)
    : impl_(std::make_unique<Impl>(journal, std::move(status), std::move(options))) {}

OperatorView::~OperatorView() = default;

int OperatorView::port() const { return impl_->port; }

void OperatorView::notify() noexcept {
  {
    std::lock_guard lock(impl_->event_mutex);
    ++impl_->event_seq;
  }
  impl_->event_cv.notify_all();
}

std::size_t OperatorView::event_clients() const { return impl_->event_streams.load(); }

}  // namespace kx71
