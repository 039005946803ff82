// OperatorView: the cell's live state and its checks, read-only, in a
// browser (`--http ADDR:PORT`).
//
// An HTTP server on its own threads serves one page (built into the binary)
// and the JSON API behind it:
//
//   GET /                          the page
//   GET /api/status                the live cell (CellStatus, journal counters)
//   GET /api/checks?outcome=&from=&to=&page=&limit=
//                                  the journal's checks, newest first
//   GET /api/checks/{id}           one check's whole record
//   GET /api/checks/{id}/photo     its photograph, as stored
//   GET /api/checks/{id}/result    its result image, as stored
//   GET /api/events                Server-Sent Events: a "status" event
//                                  whenever the cell or the newest check changes
//
//   GET /sign-in, POST /sign-in    the token form, when the view asks for a token
//   GET /metrics                   the cell's figures for Prometheus (options.metrics)
//   GET /healthz                   200 or 503 for a probe, no token needed (options.healthy)
//
// Safety. Only GET and HEAD are answered (405 otherwise; POST only at
// /sign-in): the page cannot command the cell or change a setting. Ids are
// decimal integers; anything else is 404, and no part of a request ever
// becomes a file path (images are found by id through the journal). Bodies
// are refused beyond a few kB (413). An image is served whole or as one byte
// range; a request for several ranges is refused (416), so no answer is
// larger than the file, and the file is streamed, never held in memory.
//
// Bounds. A request's line and headers together take at most 16 kB and 100
// header lines (431 beyond) and must arrive within `head_timeout`, however
// slowly they trickle in; a connection that makes no progress for
// `io_timeout` is closed. At most `connections` are open at once (each on its
// own thread; further ones are closed at once), at most
// `connections_per_address` from one address (further ones are closed at
// once), at most `event_clients` of them event streams (503 beyond). A
// request whose handling throws is answered 500 when possible, and its
// connection is closed either way.
//
// Who may read. A view bound to a loopback address answers only requests
// that name a loopback host (127.0.0.1, any numeric 127.x.y.z, localhost or
// [::1], with or without a port), so a web page elsewhere cannot reach it
// through a rebound DNS name. A view bound to any other address needs a
// token (the constructor refuses to start without one): a request carries it
// as "Authorization: Bearer TOKEN", or a browser enters it once at /sign-in
// and then carries an HttpOnly, SameSite=Strict session cookie. Tokens are
// compared in constant time and never printed. With `tls` the view speaks
// HTTPS only.
//
// Isolation. The view runs on its own threads and only reads: the journal's
// read side, and the status provider, which the server implements by copying
// its state under its own locks. notify() never blocks. A slow or hostile
// client therefore only occupies view threads, never the master's worker,
// the robot's worker or a check.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/check_record.h"

namespace kx71 {

class Journal;

class OperatorViewError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One client slot of the cell.
struct SlotStatus {
  bool connected = false;
  std::string address;          // "ip:port" when connected
  std::optional<WallTime> since;
};

// What the server reports of itself; the provider fills it by name.
struct CellStatus {
  SlotStatus master;
  SlotStatus robot;
  std::optional<WallTime> last_ping;
  std::string engine;
  CellSettings settings;  // the page shows the plan's three as "thresholds"
  WallTime started_at{};                     // the server's start; uptime is counted from it
  std::optional<WallTime> check_running_since;  // a check is running now
  CellFingerprints models;                      // the serving processor's files
};

// Called from view threads, any number at once; must be quick and must not
// throw (a throw answers 500 for that request).
using StatusProvider = std::function<CellStatus()>;

struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 8071;
};

// "ADDR:PORT" ("127.0.0.1:8071", "0.0.0.0:8071") or a port alone ("8071",
// ":8071", loopback then). Throws std::invalid_argument naming the text.
ListenAddress parse_listen_address(std::string_view text);

// True for an address that only this machine reaches: 127.x.y.z,
// "localhost" and ::1.
bool is_loopback_address(std::string_view host);

// The token in `file`, its surrounding white space removed. Throws
// OperatorViewError when the file cannot be read, when users other than its
// owner may read or change it, or when the token is shorter than 16
// characters. The message names the file, never the token.
std::string read_token_file(const std::filesystem::path& file);

// The certificate chain and private key (PEM files) of an HTTPS view.
struct ViewTls {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// Whether this build's HTTP library speaks TLS.
bool view_tls_available();

struct OperatorViewOptions {
  ListenAddress listen;                        // port 0: any free port (tests)
  std::optional<std::string> token;            // needed beyond loopback (see read_token_file)
  std::optional<ViewTls> tls;                  // HTTPS instead of HTTP
  std::size_t connections = 64;                // open at once, each on its own thread
  std::size_t connections_per_address = 16;    // open at once from one client address
  std::size_t event_clients = 8;               // open event streams
  std::chrono::seconds status_refresh{5};      // event streams re-read the status at least this often
  std::chrono::seconds head_timeout{10};       // a request's line and headers, from the first byte to the last
  std::chrono::seconds io_timeout{5};          // a connection without progress, between requests included
  // GET /metrics: this text (Prometheus' text format), under the view's
  // access rules. GET /healthz: 200 "ok" while this says true, 503
  // "unavailable" otherwise; answered without the token, since a service
  // manager's or load balancer's probe sends none, and it tells nothing but
  // those two words (the loopback Host rule still applies). Null: 404.
  // Called on view threads; must be quick.
  std::function<std::string()> metrics = nullptr;
  std::function<bool()> healthy = nullptr;
};

class OperatorView {
 public:
  // Binds (exclusively: a second view on the same port fails) and starts
  // serving. `journal` may be null (no history then); it must outlive the
  // view. Throws OperatorViewError when the address cannot be bound, when it
  // is beyond loopback and no token is given, or when the TLS files cannot
  // be used.
  OperatorView(const Journal* journal, StatusProvider status, OperatorViewOptions options = {});
  // Ends the event streams, stops listening, closes every connection and
  // joins every view thread.
  ~OperatorView();
  OperatorView(const OperatorView&) = delete;
  OperatorView& operator=(const OperatorView&) = delete;

  // The bound port (the chosen one when options asked for 0).
  int port() const;

  // The cell changed (a slot, a check's start or end): event streams send
  // the new status now. Never blocks; any thread.
  void notify() noexcept;

  // Event streams open now (tests).
  std::size_t event_clients() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx71
