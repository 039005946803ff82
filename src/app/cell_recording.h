// Cell recording: the check journal and the operator view, as a cell turns
// them on (both off by default), wired to the server's CellEvents.
//
//   --journal DIR             keep every check (record, photograph, result image) in DIR
//   --journal-keep N          the newest N checks (default 1000)
//   --journal-max-size SIZE   at most SIZE of database and images ("500M", "4G"; default 4G)
//   --http ADDR:PORT          serve the read-only operator page there ("8071": loopback)
//   --http-token-file FILE    the view's access token (needed beyond loopback)
//   --http-cert FILE, --http-key FILE   serve the view over HTTPS
//   --mqtt URL                publish every check and the cell's state on an MQTT
//                             broker (mqtt/mqtt_publisher.h), with --mqtt-* beside it
//
// The view also serves GET /metrics (metrics/cell_metrics.h, counted here
// from the cell's events) and GET /healthz (the cell's port listens; the
// processor is loaded before any server exists).
//
// Neither ever fails or slows a check: a journal folder that cannot be used,
// or an address the view cannot bind, costs one line on the error stream at
// start-up and the cell runs on without it; records are queued for the
// journal's own writer after the reply went out. The view is built after the
// journal and destroyed before it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/cell_events.h"
#include "detector/detector.h"

namespace CLI {
class App;
}

namespace kx71 {

struct RecordingOptions {
  std::optional<std::filesystem::path> journal;      // --journal
  std::size_t journal_keep = 1000;                   // --journal-keep
  std::uint64_t journal_max_bytes = 4ull << 30;      // --journal-max-size
  std::optional<std::string> http;                   // --http, as given
  std::optional<std::filesystem::path> http_token_file = std::nullopt;  // --http-token-file
  std::optional<std::filesystem::path> http_cert = std::nullopt;        // --http-cert
  std::optional<std::filesystem::path> http_key = std::nullopt;         // --http-key
  std::optional<std::string> mqtt = std::nullopt;                        // --mqtt URL
  std::optional<std::filesystem::path> mqtt_ca_file = std::nullopt;      // --mqtt-ca-file
  std::optional<std::string> mqtt_client_id = std::nullopt;              // --mqtt-client-id; default kx71-CELL
  std::optional<std::string> mqtt_user = std::nullopt;                   // --mqtt-user
  std::optional<std::filesystem::path> mqtt_password_file = std::nullopt;  // --mqtt-password-file
  std::optional<std::string> mqtt_topic_prefix = std::nullopt;           // --mqtt-topic-prefix; default kx71/CELL
  std::optional<std::string> mqtt_cell = std::nullopt;                   // --mqtt-cell; default the host name
  std::size_t mqtt_queue = 1000;                                         // --mqtt-queue
};

// Adds --journal, --journal-keep and --journal-max-size to `app`.
void add_journal_options(CLI::App& app, RecordingOptions& options);
// Adds --http, --http-token-file, --http-cert and --http-key to `app`. Usage
// errors: an address parse_listen_address refuses, a token file that
// read_token_file refuses, a certificate without its key (or the reverse),
// and a view beyond loopback without a token file.
void add_view_option(CLI::App& app, RecordingOptions& options);

// Adds --mqtt, --mqtt-ca-file, --mqtt-client-id, --mqtt-user,
// --mqtt-password-file, --mqtt-topic-prefix, --mqtt-cell and --mqtt-queue.
// Usage errors: a URL check_mqtt_url refuses (every --mqtt in a build
// without MQTT), a password file check_mqtt_password_file refuses, and,
// checked by add_view_option's callback (an App keeps one), mqtts:// without
// a CA file. Add both to the same App.
void add_mqtt_options(CLI::App& app, RecordingOptions& options);

// Throws std::invalid_argument naming `url` unless it is a broker URL
// (mqtt://HOST:PORT, mqtts://HOST:PORT), or when this build has no MQTT.
void check_mqtt_url(const std::string& url);
// Throws (naming the file, never the password) unless `file` is a password
// file the MQTT publisher accepts, or when this build has no MQTT.
void check_mqtt_password_file(const std::filesystem::path& file);
// The cell's name on the broker: --mqtt-cell, else this machine's host name,
// else "cell".
std::string mqtt_cell_name(const RecordingOptions& options);

// Throws std::invalid_argument naming `text` unless it is an address the
// operator view can listen on ("ADDR:PORT", "PORT"), or when this build has
// no operator view.
void check_listen_address(const std::string& text);

// Throws (naming the file, never the token) unless `file` holds a token the
// operator view accepts (see read_token_file), or when this build has no
// operator view.
void check_token_file(const std::filesystem::path& file);

// Whether the view on `text` (an address check_listen_address accepts) is
// reachable from this machine only.
bool view_address_is_loopback(const std::string& text);

// "500M", "4G", "1.5G", "200000" (bytes); K, M, G, T are powers of 1024.
// Throws std::invalid_argument naming the text for anything else, zero
// included.
std::uint64_t parse_byte_size(const std::string& text);

// The engine's name as records carry it: "onnxruntime", "opencv" ("" for kAuto).
std::string record_engine_name(Engine engine);

class CellRecording final : public CellEvents {
 public:
  using SnapshotSource = std::function<CellSnapshot()>;

  // Opens what `options` ask for. `snapshot` feeds the view's live status
  // (null: the view shows no cell, as for `kx71 check`); `engine` is written
  // into records that do not name theirs. `tag` starts the start-up lines
  // ("kx71", "kx71 check", "KX71").
  CellRecording(const RecordingOptions& options, SnapshotSource snapshot, std::string engine,
                std::string tag);
  // The view first, then the journal (which writes what is still queued).
  ~CellRecording() override;
  CellRecording(const CellRecording&) = delete;
  CellRecording& operator=(const CellRecording&) = delete;

  bool journal_open() const;
  // The view's bound port, nullopt without a view.
  std::optional<int> view_port() const;
  // Waits until every record handed over so far is written (tests, shut-down).
  void flush();

  void on_slot_change() noexcept override;
  void on_check_started() noexcept override;
  void on_check_finished(CheckOutput check) noexcept override;
  void on_ping_sent() noexcept override;
  void on_connection_refused(const char* reason) noexcept override;

  // The /metrics text as the view serves it (tests).
  std::string metrics_text() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class VisionProcessor;

// The check of `image` through processor.run_check, its reply returned and
// its error rethrown as run_full_pipeline would; when `recording` keeps a
// journal, the check's value (origin `origin`) is handed to it first.
std::string run_recorded_check(VisionProcessor& processor, const std::string& image, CheckOrigin origin,
                               CellRecording* recording);

}  // namespace kx71
