#include "operator_view/operator_view.h"

#include <microhttpd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/console.h"
#include "common/check_record_json.h"
#include "journal/journal.h"
#include "operator_view/request_text.h"
#include "operator_view/view_routes.h"
#include "platform/file_access.h"
#include "platform/socket_ops.h"
#include "platform/thread_priority.h"

namespace kx71 {
namespace {

using nlohmann::json;
namespace os = platform;
using view_routes::error_reply;
using view_routes::page_policy;
using view_routes::Reply;
using view_routes::sign_in_page;

constexpr std::size_t kLargestBody = 4096;
constexpr std::size_t kLargestHead = 16 * 1024;  // request line and headers, in the connection's memory
constexpr unsigned kMostHeaderLines = 100;
constexpr std::size_t kShortestToken = 16;
constexpr std::size_t kFileBlock = 64 * 1024;
constexpr std::size_t kThreadStack = 1 << 20;
constexpr int kListenBacklog = 128;
constexpr auto kEventWait = std::chrono::seconds(1);
constexpr auto kEventHeartbeat = std::chrono::seconds(15);
// An event stream sends at least a heartbeat per kEventHeartbeat; a stream
// that cannot send for four of them has lost its client.
constexpr unsigned kEventStreamTimeoutSeconds = 60;
constexpr auto kWatchInterval = std::chrono::milliseconds(250);
constexpr std::string_view kSessionCookie = "kx71_view";

void require(bool ok, const std::string& what) {
  if (!ok) throw OperatorViewError(what);
}

std::string read_text_file(const std::filesystem::path& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw OperatorViewError(std::string("cannot read the ") + what + " " + path.string());
  if (!in.is_open()) throw OperatorViewError(std::string("cannot open the ") + what + " " + path.string());
  return text;
}

// 128 random bits as hex: the value of a signed-in browser's cookie, new for
// each start of the view.
std::string new_session_value() {
  std::random_device random;
  std::string out;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    const auto [end, ec] = std::to_chars(part, part + 8, random(), 16);
    out += std::string(static_cast<std::size_t>(8 - (end - part)), '0') + std::string(part, end);
  }
  return out;
}

// An image file streamed in blocks: memory per request is one block,
// whatever the file's size.
struct FileBody {
  std::ifstream in;
  std::uint64_t first = 0;
};

ssize_t read_file_block(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
  auto* body = static_cast<FileBody*>(cls);
  body->in.seekg(static_cast<std::streamoff>(body->first + pos));
  body->in.read(buf, static_cast<std::streamsize>(max));
  const std::streamsize got = body->in.gcount();
  if (got <= 0) return MHD_CONTENT_READER_END_WITH_ERROR;  // shortened meanwhile: end the connection
  body->in.clear();
  return static_cast<ssize_t>(got);
}

void free_file_body(void* cls) { delete static_cast<FileBody*>(cls); }

// One connection's state, from its accept to its close.
struct ConnectionState {
  os::SocketHandle socket = os::kNoSocket;
  std::optional<std::chrono::steady_clock::time_point> head_deadline;  // a request head is being read
  bool shut = false;                                                    // the watchdog ended it
  bool priority_lowered = false;                                        // only its own thread touches this
};

// One request's state, from its request line to its completion.
struct RequestState {
  std::string target;  // as sent: path and query, nothing decoded
  bool head_seen = false;
  std::string body;
  bool body_too_large = false;
};

}  // namespace

bool is_loopback_address(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || view_text::is_loopback_host_header(host);
}

std::string read_token_file(const std::filesystem::path& file) {
  bool exposed = false;
  try {
    exposed = platform::others_may_access(file);
  } catch (const std::filesystem::filesystem_error& e) {
    throw OperatorViewError("cannot use the token file " + file.string() + ": " + e.code().message());
  }
  if (exposed) {
    throw OperatorViewError("the token file " + file.string() +
                            " may be read or changed by other users; make it the owner's alone (chmod 600)");
  }
  std::string text = read_text_file(file, "token file");
  const auto first = text.find_first_not_of(" \t\r\n");
  const auto last = text.find_last_not_of(" \t\r\n");
  text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  if (text.size() < kShortestToken) {
    throw OperatorViewError("the token in " + file.string() + " is shorter than " + std::to_string(kShortestToken) +
                            " characters");
  }
  return text;
}

bool view_tls_available() { return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES; }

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
  view_routes::Routes routes;
  OperatorViewOptions options;
  bool loopback_only;                 // bound to a loopback address: loopback Host names only
  std::string session;                // a signed-in browser's cookie value (with a token)
  std::string tls_certificate, tls_key;  // PEM text, alive as long as the daemon
  int port = 0;
  MHD_Daemon* daemon = nullptr;

  // ---- Guarded by event_mutex ----
  mutable std::mutex event_mutex;  // guards event_seq and stopping
  std::condition_variable event_cv;  // notify() or stopping
  std::uint64_t event_seq = 0;       // notify() calls so far
  bool stopping = false;

  // ---- Guarded by connections_mutex ----
  std::mutex connections_mutex;  // guards `connections` and what they point to (but priority_lowered)
  std::condition_variable watch_cv;  // stopping
  std::map<MHD_Connection*, ConnectionState*> connections;

  std::atomic<std::size_t> event_streams{0};
  os::SocketHandle listener = os::kNoSocket;  // bound here, then the library's
  std::thread head_watch;

  Impl(const Journal* j, StatusProvider s, OperatorViewOptions o)
      : routes{.journal = j, .status = std::move(s)}, options(std::move(o)), loopback_only(is_loopback_address(options.listen.host)) {
    if (!routes.status) throw std::invalid_argument("operator view needs a status provider");
    const std::string where = options.listen.host + ":" + std::to_string(options.listen.port);
    require(loopback_only || options.token.has_value(),
            "the view on " + where + " is reachable beyond this machine and needs an access token (--http-token-file)");
    if (options.token) {
      require(options.token->size() >= kShortestToken, "the access token is shorter than " + std::to_string(kShortestToken) + " characters");
      session = new_session_value();
    }
    if (options.tls) {
      require(view_tls_available(), "this build's HTTP library has no TLS");
      tls_certificate = read_text_file(options.tls->certificate, "certificate");
      tls_key = read_text_file(options.tls->key, "key");
    }
    listener = listen_or_throw(where);
    try {
      start_daemon(where);
    } catch (...) {
      os::close_socket(listener);
      throw;
    }
    head_watch = std::thread([this] { watch_request_heads(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(event_mutex);
      stopping = true;
    }
    event_cv.notify_all();
    {
      std::lock_guard lock(connections_mutex);
    }
    watch_cv.notify_all();
    if (head_watch.joinable()) head_watch.join();
    MHD_stop_daemon(daemon);  // closes the listening socket too
  }

  // The listening socket, bound by us rather than the library: the platform
  // layer binds without sharing the port (a second view on it fails with
  // "address in use" instead of taking turns with the first) and words a
  // failure as the platform does.
  os::SocketHandle listen_or_throw(const std::string& where) const {
    std::string why;
    uint16_t bound = 0;
    const os::SocketHandle h = os::open_listener(options.listen.host, static_cast<uint16_t>(options.listen.port),
                                                 kListenBacklog, &bound, &why);
    if (h == os::kNoSocket) throw OperatorViewError("cannot listen on " + where + ": " + why);
    const_cast<Impl*>(this)->port = bound;
    return h;
  }

  void start_daemon(const std::string& where) {
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL;
    if (options.tls) flags |= MHD_USE_TLS;
    std::vector<MHD_OptionItem> items{
        {MHD_OPTION_LISTEN_SOCKET, static_cast<intptr_t>(listener), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(std::max<std::size_t>(options.connections, 2)), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(std::max<std::size_t>(options.connections_per_address, 1)), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(kLargestHead), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(std::max<long>(options.io_timeout.count(), 1)), nullptr},
        {MHD_OPTION_THREAD_STACK_SIZE, static_cast<intptr_t>(kThreadStack), nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::on_request_line), this},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::on_request_completed), this},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::on_connection), this},
    };
    if (options.tls) {
      items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls_certificate.c_str())});
      items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls_key.c_str())});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::on_request, this, MHD_OPTION_ARRAY, items.data(),
                              MHD_OPTION_END);
    if (!daemon) {
      throw OperatorViewError("cannot serve on " + where +
                              (options.tls ? ": the certificate or key is not usable PEM, or they do not match"
                                           : ": the HTTP library did not start"));
    }
  }

  // ---- Connections and request heads ----------------------------------------

  static void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                            MHD_ConnectionNotificationCode code) {
    auto* self = static_cast<Impl*>(cls);
    std::lock_guard lock(self->connections_mutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      auto* state = new ConnectionState{
          .socket = info ? static_cast<os::SocketHandle>(info->connect_fd) : os::kNoSocket,
          .head_deadline = std::chrono::steady_clock::now() + self->options.head_timeout,
      };
      *socket_context = state;
      self->connections[connection] = state;
    } else {
      // Called before the library closes the socket: from here on the
      // watchdog can no longer shut it down, so it never touches a
      // descriptor that has been reused.
      self->connections.erase(connection);
      delete static_cast<ConnectionState*>(*socket_context);
      *socket_context = nullptr;
    }
  }

  // The library times out a connection only when it makes no progress; a
  // client that sends a byte now and then would hold its connection (and
  // thread) for ever. This ends any whose request head is not complete by
  // its deadline.
  void watch_request_heads() {
    std::unique_lock lock(connections_mutex);
    while (true) {
      watch_cv.wait_for(lock, kWatchInterval);
      {
        std::lock_guard events(event_mutex);
        if (stopping) return;
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto& [connection, state] : connections) {
        if (state->head_deadline && *state->head_deadline <= now && !state->shut && state->socket != os::kNoSocket) {
          os::shut_down_both_ways(state->socket);
          state->shut = true;
        }
      }
    }
  }

  void set_head_deadline(MHD_Connection* connection, bool reading) {
    std::lock_guard lock(connections_mutex);
    if (const auto it = connections.find(connection); it != connections.end()) {
      it->second->head_deadline =
          reading ? std::optional(std::chrono::steady_clock::now() + options.head_timeout) : std::nullopt;
    }
  }

  static void* on_request_line(void*, const char* uri, MHD_Connection*) {
    try {
      return new RequestState{.target = uri ? uri : ""};
    } catch (...) {
      return nullptr;
    }
  }

  static void on_request_completed(void* cls, MHD_Connection* connection, void** request_context,
                                   MHD_RequestTerminationCode) {
    delete static_cast<RequestState*>(*request_context);
    *request_context = nullptr;
    // A kept-alive connection waits for its next request head from now on.
    static_cast<Impl*>(cls)->set_head_deadline(connection, true);
  }

  // ---- Requests ---------------------------------------------------------------

  static MHD_Result on_request(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                               const char* upload_data, std::size_t* upload_data_size, void** request_context) {
    auto* self = static_cast<Impl*>(cls);
    // The library's own catch point is none: whatever escapes is caught here.
    // A request that could not be answered closes its connection (MHD_NO).
    try {
      if (!*request_context) *request_context = new RequestState{};
      auto* request = static_cast<RequestState*>(*request_context);
      if (!request->head_seen) {
        request->head_seen = true;
        self->set_head_deadline(connection, false);
        self->lower_priority_once(connection);
        if (std::string_view(method) == "POST" && request->target == "/sign-in" && self->options.token) {
          return MHD_YES;  // the form's body follows
        }
        return self->send(connection, self->answer(connection, method, *request));
      }
      if (*upload_data_size > 0) {
        if (request->body.size() + *upload_data_size > kLargestBody) {
          request->body_too_large = true;
        } else {
          request->body.append(upload_data, *upload_data_size);
        }
        *upload_data_size = 0;
        return MHD_YES;
      }
      if (request->body_too_large) return self->send(connection, error_reply(413, "the form is too large"));
      return self->send(connection, self->sign_in(request->body));
    } catch (const std::bad_alloc&) {
      return MHD_NO;
    } catch (const std::exception& e) {
      try {
        return self->send(connection, error_reply(500, e.what()));
      } catch (...) {
        return MHD_NO;
      }
    } catch (...) {
      return MHD_NO;
    }
  }

  // View threads yield the processors to the check: a crowd of clients then
  // costs a check what is left over, not an equal share.
  void lower_priority_once(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* state = info ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    if (state && !state->priority_lowered) {
      platform::lower_this_thread_priority();
      state->priority_lowered = true;
    }
  }

  static std::optional<std::string_view> header(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
  }

  bool signed_in(MHD_Connection* connection) const {
    if (!options.token) return true;
    if (const auto auth = header(connection, MHD_HTTP_HEADER_AUTHORIZATION); auth && auth->starts_with("Bearer ")) {
      if (view_text::same_secret(auth->substr(7), *options.token)) return true;
    }
    if (const auto cookies = header(connection, MHD_HTTP_HEADER_COOKIE)) {
      if (const auto value = view_text::cookie_value(*cookies, kSessionCookie)) {
        return view_text::same_secret(*value, session);
      }
    }
    return false;
  }

  // What a request gets, from its head alone.
  Reply answer(MHD_Connection* connection, std::string_view method, const RequestState& request) {
    if (MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr) > static_cast<int>(kMostHeaderLines)) {
      return error_reply(431, "more than " + std::to_string(kMostHeaderLines) + " header lines");
    }
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    const std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view();
    const bool sign_in_form = options.token && path == "/sign-in";
    if (method != "GET" && method != "HEAD") {
      Reply r = error_reply(405, "the operator view is read-only");
      r.headers.emplace_back("Allow", sign_in_form ? "GET, HEAD, POST" : "GET, HEAD");
      return r;
    }
    // The routes need neither escapes nor dot segments in a path; refusing
    // them outright keeps encoded slashes and the like from ever being
    // interpreted.
    if (path.find('%') != std::string_view::npos || path.find("..") != std::string_view::npos ||
        path.find('\\') != std::string_view::npos || path.find("//") != std::string_view::npos) {
      return error_reply(400, "unexpected characters in the path");
    }
    // A read carries no body.
    if (header(connection, MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
        std::strtoull(std::string(header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH).value_or("0")).c_str(), nullptr, 10) > 0) {
      return error_reply(413, "requests to this view carry no body");
    }
    if (loopback_only && !view_text::is_loopback_host_header(header(connection, MHD_HTTP_HEADER_HOST).value_or(""))) {
      return error_reply(403, "this view answers loopback host names only");
    }
    if (path == "/healthz" && options.healthy) return view_routes::health_reply(options.healthy());
    if (sign_in_form) return Reply{.body = sign_in_page(false), .type = "text/html; charset=utf-8", .headers = {page_policy()}};
    if (!signed_in(connection)) {
      if (path == "/") return Reply{.status = 303, .body = "", .type = "text/plain", .headers = {{"Location", "/sign-in"}}};
      Reply r = error_reply(401, "this view needs its access token: sign in at /sign-in or send Authorization: Bearer");
      r.headers.emplace_back("WWW-Authenticate", "Bearer realm=\"kx71 operator view\"");
      return r;
    }
    if (path == "/metrics" && options.metrics) return view_routes::metrics_reply(options.metrics());
    const auto params = view_text::parse_form(query);
    if (!params) return error_reply(400, "bad query");
    return routes.route(path, *params);
  }

  Reply sign_in(const std::string& body) const {
    const auto form = view_text::parse_form(body);
    const auto token = form ? form->find("token") : std::map<std::string, std::string>::const_iterator();
    if (!form || token == form->end() || !view_text::same_secret(token->second, *options.token)) {
      return Reply{.status = 401, .body = sign_in_page(true), .type = "text/html; charset=utf-8", .headers = {page_policy()}};
    }
    std::string cookie = std::string(kSessionCookie) + "=" + session + "; Path=/; HttpOnly; SameSite=Strict";
    if (options.tls) cookie += "; Secure";
    return Reply{.status = 303, .body = "", .type = "text/plain", .headers = {{"Set-Cookie", cookie}, {"Location", "/"}}};
  }

  // ---- Responses ----------------------------------------------------------------

  static void add_common_headers(MHD_Response* response) {
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "X-Frame-Options", "DENY");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  }

  // Queues `reply` on `connection`.
  MHD_Result send(MHD_Connection* connection, const Reply& reply) {
    if (reply.event_stream) return send_event_stream(connection);
    if (reply.image) return send_image(connection, reply.image->id, reply.image->kind);
    MHD_Response* response =
        MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response) throw std::bad_alloc();
    add_common_headers(response);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.type.c_str());
    bool cache_set = false;
    for (const auto& [name, value] : reply.headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
      cache_set = cache_set || name == MHD_HTTP_HEADER_CACHE_CONTROL;
    }
    if (!cache_set) MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result queued = MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  MHD_Result send_image(MHD_Connection* connection, std::int64_t id, ImageKind kind) {
    const auto path = routes.journal ? routes.journal->image_file(id, kind) : std::nullopt;
    auto body = std::make_unique<FileBody>();
    std::uint64_t size = 0;
    if (path) {
      body->in.open(*path, std::ios::binary);
      std::error_code ec;
      size = std::filesystem::file_size(*path, ec);
      if (ec) body->in.close();
    }
    if (!body->in.is_open()) return send(connection, error_reply(404, "no such image"));  // or removed by retention meanwhile
    unsigned char head[16] = {};
    body->in.read(reinterpret_cast<char*>(head), sizeof head);
    const char* type = image_media_type(std::span<const unsigned char>(head, static_cast<std::size_t>(body->in.gcount())));
    body->in.clear();

    const view_text::RangeChoice range = view_text::choose_range(header(connection, MHD_HTTP_HEADER_RANGE), size);
    if (range.kind == view_text::RangeChoice::Kind::kUnsatisfiable) {
      Reply r = error_reply(416, "one byte range within the image, or none");
      r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      return send(connection, r);
    }
    const bool part = range.kind == view_text::RangeChoice::Kind::kPart;
    body->first = part ? range.first : 0;
    const std::uint64_t length = part ? range.length : size;
    MHD_Response* response = MHD_create_response_from_callback(length, kFileBlock, &read_file_block, body.get(), &free_file_body);
    if (!response) throw std::bad_alloc();
    body.release();  // the response owns it now
    add_common_headers(response);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
    // A stored image never changes and ids are never reused.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "private, max-age=86400, immutable");
    if (part) {
      const std::string content_range = "bytes " + std::to_string(range.first) + "-" +
                                        std::to_string(range.first + range.length - 1) + "/" + std::to_string(size);
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, content_range.c_str());
    }
    const MHD_Result queued = MHD_queue_response(connection, part ? MHD_HTTP_PARTIAL_CONTENT : MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  }

  // An event stream holds its connection's thread for as long as the client
  // stays; each wakes once a second (or at once on notify()), re-reads the
  // status when told or when it is old, and sends it when it differs from
  // the last one sent; a comment line every 15 s finds clients that went
  // away.
  struct Stream {
    Impl* view = nullptr;
    std::uint64_t seen_seq = 0;
    std::string last_sent;
    std::string pending;  // composed, not yet handed to the library
    std::chrono::steady_clock::time_point status_read{};
    std::chrono::steady_clock::time_point written = std::chrono::steady_clock::now();
    json status;
    bool first = true;
  };

  MHD_Result send_event_stream(MHD_Connection* connection) {
    if (event_streams.fetch_add(1) >= options.event_clients) {
      event_streams.fetch_sub(1);
      Reply r = error_reply(503, "too many event streams");
      r.headers.emplace_back("Retry-After", "10");
      return send(connection, r);
    }
    auto stream = std::make_unique<Stream>();
    stream->view = this;
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 4096, &Impl::next_event, stream.get(),
                                                               &Impl::end_event_stream);
    if (!response) {
      event_streams.fetch_sub(1);
      throw std::bad_alloc();
    }
    stream.release();  // end_event_stream frees it and gives the place back
    add_common_headers(response);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(response, "X-Accel-Buffering", "no");
    // Quiet stretches are normal here; the heartbeat keeps the stream moving.
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT, kEventStreamTimeoutSeconds);
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
  }

  static void end_event_stream(void* cls) {
    auto* stream = static_cast<Stream*>(cls);
    stream->view->event_streams.fetch_sub(1);
    delete stream;
  }

  // Called by the connection's own thread whenever it can send: blocks up to
  // kEventWait for something to say (0 bytes: nothing yet, ask again).
  static ssize_t next_event(void* cls, std::uint64_t, char* buf, std::size_t max) {
    auto* stream = static_cast<Stream*>(cls);
    try {
      if (stream->pending.empty() && !stream->view->compose_event(*stream)) return MHD_CONTENT_READER_END_OF_STREAM;
      const std::size_t n = std::min(max, stream->pending.size());
      std::copy_n(stream->pending.data(), n, buf);
      stream->pending.erase(0, n);
      return static_cast<ssize_t>(n);
    } catch (...) {
      return MHD_CONTENT_READER_END_WITH_ERROR;
    }
  }

  // Fills stream.pending when there is something to send; false when the
  // view is stopping.
  bool compose_event(Stream& stream) {
    bool told = stream.first;
    {
      std::unique_lock lock(event_mutex);
      if (!stream.first) {
        event_cv.wait_for(lock, kEventWait, [&] { return stopping || event_seq != stream.seen_seq; });
      }
      if (stopping) return false;
      told = told || event_seq != stream.seen_seq;
      stream.seen_seq = event_seq;
    }
    stream.first = false;
    const auto now = std::chrono::steady_clock::now();
    if (told || now - stream.status_read >= options.status_refresh) {
      stream.status = routes.status_json();
      stream.status_read = now;
    }
    // The journal's newest id moves on by itself (its writer finishes
    // after the check ended): compare it on every wake-up.
    json event = stream.status;
    event["journal"]["last_check_id"] = routes.journal ? routes.journal->last_id() : 0;
    event.erase("server_time");
    event.erase("uptime_seconds");
    std::string text = event.dump();
    if (text != stream.last_sent) {
      stream.pending = "event: status\ndata: " + text + "\n\n";
      stream.last_sent = std::move(text);
      stream.written = now;
    } else if (now - stream.written >= kEventHeartbeat) {
      stream.pending = ": still here\n\n";
      stream.written = now;
    }
    return true;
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
