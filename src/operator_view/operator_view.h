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
// Safety. Only GET and HEAD are answered (405 otherwise): the page cannot
// command the cell or change a setting. Ids are decimal integers; anything
// else is 404, and no part of a request ever becomes a file path (images are
// found by id through the journal). Bodies are refused beyond a few kB (413).
// When bound to a loopback address, requests must name a loopback host (a web
// page elsewhere cannot reach the view through a rebound DNS name). At most
// `threads` requests are served at once, at most `queued_connections` wait,
// further clients wait in the kernel's backlog; event streams take at most
// `event_clients` of the threads (503 beyond).
//
// Isolation. The view runs on its own threads and only reads: the journal's
// read side, and the status provider, which the server implements by copying
// its state under its own locks. notify() never blocks. A slow or hostile
// client therefore only occupies view threads (each read and write times
// out), never the master's worker, the robot's worker or a check.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "journal/check_record.h"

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
  int MIN_DEFECT_AREA = 5000;
  int MIN_EDGE_DISTANCE = 0;
  double OVERLAP_THRESHOLD = 0.4;
  WallTime started_at{};                     // the server's start; uptime is counted from it
  std::optional<WallTime> check_running_since;  // a check is running now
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

struct OperatorViewOptions {
  ListenAddress listen;                 // port 0: any free port (tests)
  std::size_t threads = 16;             // requests served at once
  std::size_t queued_connections = 64;  // accepted, waiting for a thread
  std::size_t event_clients = 8;        // open event streams
  std::chrono::seconds status_refresh{5};     // event streams re-read the status at least this often
  std::chrono::seconds io_timeout{5};         // each read and write of a connection
};

class OperatorView {
 public:
  // Binds and starts serving. `journal` may be null (no history then); it
  // must outlive the view. Throws OperatorViewError when the address cannot
  // be bound.
  OperatorView(const Journal* journal, StatusProvider status, OperatorViewOptions options = {});
  // Ends the event streams, stops listening and joins every view thread
  // (a request still being read may take up to io_timeout).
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
