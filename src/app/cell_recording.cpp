/*
 * Keeps a cell's optional recording side: the check journal, the operator web view with its
 * metrics, and MQTT events. It registers their command-line options and checks them.
 * CellRecording's constructor opens the journal first, then the view, which reads the journal, and
 * then the MQTT publisher, which reports the view's URL. Any of the three that fails to open costs
 * one error line, and the cell runs on without it. Server events (slot changes, pings, refusals,
 * checks) come in through the CellEvents overrides. Each feeds the metrics counters and is passed
 * on to whichever of the journal, view and publisher exist.
 */
#include "app/cell_recording.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <tuple>
#include <stdexcept>
#include <utility>

#include <CLI/CLI.hpp>

#include "common/console.h"
#include "common/utf8_path.h"
#include "metrics/cell_metrics.h"
#include "platform/host_name.h"
#include "vision/vision_processor.h"
#if KX71_HAVE_JOURNAL
#include "journal/journal.h"
#endif
#if KX71_HAVE_OPERATOR_VIEW
#include "operator_view/operator_view.h"
#endif
#if KX71_HAVE_MQTT
#include "common/check_record_json.h"
#include "mqtt/mqtt_publisher.h"
#endif

namespace kx71 {

// Reads a number with an optional binary unit. For example "1.5G" gives number 1.5, unit "G",
// scale 1073741824 and 1610612736 bytes. "2KiB" loses its B, then its i, and gives 2048.
std::uint64_t parse_byte_size(const std::string& text) {
  const auto refuse = [&] { return std::invalid_argument("not a size: \"" + text + "\" (e.g. 500M, 4G)"); };
  if (text.empty()) throw refuse();
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  // No digits parsed, zero, negatives and NaN all fail here, since !(number > 0) is true for NaN.
  if (end == text.c_str() || !(number > 0)) throw refuse();
  std::string unit(end);
  // The B is stripped before the i, so "MiB", "MB", "Mi" and "M" all reach the switch as "M".
  if (unit.ends_with('B') || unit.ends_with('b')) unit.pop_back();
  if (unit.ends_with('i')) unit.pop_back();
  double scale = 1;
  if (unit.size() == 1) {
    switch (unit[0]) {
      case 'k': case 'K': scale = 1024.0; break;
      case 'm': case 'M': scale = 1024.0 * 1024; break;
      case 'g': case 'G': scale = 1024.0 * 1024 * 1024; break;
      case 't': case 'T': scale = 1024.0 * 1024 * 1024 * 1024; break;
      default: throw refuse();
    }
  } else if (!unit.empty()) {
    throw refuse();
  }
  // Whole bytes only, so "0.5" with no unit floors to 0 and is refused below.
  const double bytes = std::floor(number * scale);
  // The 1e18 cap keeps the value well inside the uint64_t range before the cast.
  if (!(bytes >= 1) || bytes > 1e18) throw refuse();
  return static_cast<std::uint64_t>(bytes);
}

// kAuto, and any value not listed, give "": the record then names no engine.
std::string record_engine_name(Engine engine) {
  switch (engine) {
    case Engine::kOnnxRuntime: return "onnxruntime";
    case Engine::kOpenCv: return "opencv";
    case Engine::kDirectMl: return "directml";
    case Engine::kAuto: break;
  }
  return "";
}

void add_journal_options(CLI::App& app, RecordingOptions& options) {
  // Taken as UTF-8 (utf8_path): a folder the ANSI code page cannot spell
  // stays that folder on Windows.
  app.add_option_function<std::string>(
      "--journal", [&options](const std::string& text) { options.journal = utf8_path(text); },
      "keep every check (its record, photograph and result image) in this folder, written after "
      "the reply (default: no journal)");
  // Accepts 1 to 100,000,000 checks.
  app.add_option("--journal-keep", options.journal_keep, "checks the journal keeps, newest first (default 1000)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100'000'000}));
  // The option function stores the parsed size. The validator below runs parse_byte_size once more
  // only to turn its exception into CLI11's error text, where an empty string means accepted.
  app.add_option_function<std::string>(
         "--journal-max-size", [&options](const std::string& text) { options.journal_max_bytes = parse_byte_size(text); },
         "most the journal's folder holds, database and images (e.g. 500M, 4G; default 4G)")
      ->check(CLI::Validator(
          [](std::string& text) {
            try {
              parse_byte_size(text);
              return std::string();
            } catch (const std::invalid_argument& e) {
              return std::string(e.what());
            }
          },
          "SIZE"));
}

void add_view_option(CLI::App& app, RecordingOptions& options) {
  app.add_option("--http", options.http,
                 "serve the read-only operator page on ADDR:PORT (\"8071\" alone: loopback; default: none); "
                 "beyond loopback it needs --http-token-file")
      ->check(CLI::Validator(
          [](std::string& text) {
            try {
              check_listen_address(text);
              return std::string();
            } catch (const std::invalid_argument& e) {
              return std::string(e.what());
            }
          },
          "ADDR:PORT"));
  // Catches any std::exception, not only invalid_argument, so that a file that cannot be read also
  // becomes a usage message.
  app.add_option("--http-token-file", options.http_token_file,
                 "the operator view asks for the token in this file (the owner's alone, at least 16 characters): "
                 "as \"Authorization: Bearer TOKEN\", or once in a browser's sign-in form")
      ->check(CLI::Validator(
          [](std::string& text) {
            try {
              check_token_file(text);
              return std::string();
            } catch (const std::exception& e) {
              return std::string(e.what());
            }
          },
          "FILE"));
  CLI::Option* cert = app.add_option("--http-cert", options.http_cert,
                                     "serve the operator view over HTTPS with this certificate (PEM)")
                          ->check(CLI::ExistingFile);
  CLI::Option* key = app.add_option("--http-key", options.http_key, "the private key (PEM) of --http-cert")
                         ->check(CLI::ExistingFile);
  // Each of the pair needs the other, so giving only a certificate or only a key is a usage error.
  cert->needs(key);
  key->needs(cert);
  // CLI11 keeps one such callback per App: the MQTT options' pair is
  // checked here as well (add_mqtt_options adds none of its own).
  app.parse_complete_callback([&options] {
    if (options.mqtt && options.mqtt->starts_with("mqtts://") && !options.mqtt_ca_file) {
      throw CLI::ValidationError("--mqtt", "the broker " + *options.mqtt +
                                               " speaks TLS: give the CA that signed its certificate with --mqtt-ca-file FILE");
    }
    // Without the view in this build view_address_is_loopback answers true. In that case --http's
    // own validator has already refused the address.
    if (options.http && !options.http_token_file && !view_address_is_loopback(*options.http)) {
      throw CLI::ValidationError("--http", "the operator view on " + *options.http +
                                               " is reachable beyond this machine: give its access token with "
                                               "--http-token-file FILE, or serve it on loopback (--http 127.0.0.1:PORT)");
    }
  });
}

void check_listen_address(const std::string& text) {
#if KX71_HAVE_OPERATOR_VIEW
  parse_listen_address(text);
#else
  throw std::invalid_argument("this build has no operator view (address " + text + ")");
#endif
}

void check_token_file([[maybe_unused]] const std::filesystem::path& file) {
#if KX71_HAVE_OPERATOR_VIEW
  read_token_file(file);
#else
  throw std::invalid_argument("this build has no operator view (token file " + file.string() + ")");
#endif
}

// True means the address is reachable from this machine only, so no token is demanded.
bool view_address_is_loopback([[maybe_unused]] const std::string& text) {
#if KX71_HAVE_OPERATOR_VIEW
  return is_loopback_address(parse_listen_address(text).host);
#else
  return true;
#endif
}

void add_mqtt_options(CLI::App& app, RecordingOptions& options) {
  // Wraps any throwing check in a CLI11 Validator: the exception's text becomes the usage error,
  // and `name` is the placeholder shown in the help.
  const auto validator = [](auto check, const char* name) {
    return CLI::Validator(
        [check](std::string& text) {
          try {
            check(text);
            return std::string();
          } catch (const std::exception& e) {
            return std::string(e.what());
          }
        },
        name);
  };
  app.add_option("--mqtt", options.mqtt,
                 "publish every check and the cell's state on this MQTT broker (mqtt://HOST:PORT, or "
                 "mqtts://HOST:PORT with --mqtt-ca-file; default: none)")
      ->check(validator([](const std::string& text) { check_mqtt_url(text); }, "URL"));
  app.add_option("--mqtt-ca-file", options.mqtt_ca_file, "the CA certificate (PEM) that signed an mqtts:// broker's")
      ->check(CLI::ExistingFile);
  app.add_option("--mqtt-client-id", options.mqtt_client_id, "the client id on the broker (default kx71-CELL)");
  app.add_option("--mqtt-user", options.mqtt_user, "the user name on the broker (default: none)");
  app.add_option("--mqtt-password-file", options.mqtt_password_file,
                 "the broker password is in this file (the owner's alone), never on the command line")
      ->check(validator([](const std::string& text) { check_mqtt_password_file(text); }, "FILE"));
  app.add_option("--mqtt-topic-prefix", options.mqtt_topic_prefix,
                 "topics are PREFIX/check and PREFIX/state (default kx71/CELL)");
  app.add_option("--mqtt-cell", options.mqtt_cell, "the cell's name in topics and messages (default: the host name)");
  // Accepts 1 to 1,000,000 queued events.
  app.add_option("--mqtt-queue", options.mqtt_queue,
                 "check events kept while the broker is away, newest first (default 1000)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1'000'000}));
}

void check_mqtt_url(const std::string& url) {
#if KX71_HAVE_MQTT
  parse_mqtt_url(url);
#else
  throw std::invalid_argument("this build has no MQTT (broker " + url + ")");
#endif
}

void check_mqtt_password_file([[maybe_unused]] const std::filesystem::path& file) {
#if KX71_HAVE_MQTT
  read_password_file(file);
#else
  throw std::invalid_argument("this build has no MQTT (password file " + file.string() + ")");
#endif
}

std::string mqtt_cell_name(const RecordingOptions& options) {
  // An empty --mqtt-cell counts as not given. An empty host name falls back to "cell".
  if (options.mqtt_cell && !options.mqtt_cell->empty()) return *options.mqtt_cell;
  std::string host = platform::host_name();
  return host.empty() ? "cell" : host;
}

// Holds the parts the constructor managed to open, with null pointers for the rest, and the state
// their callbacks read. The view and the publisher call back into this struct from their own
// threads.
struct CellRecording::Impl {
  // Members are destroyed in reverse order, so the metrics go last.
  CellMetrics metrics;  // first: the view reads it until it is gone
#if KX71_HAVE_JOURNAL
  std::unique_ptr<Journal> journal;
#endif
#if KX71_HAVE_MQTT
  std::unique_ptr<MqttPublisher> mqtt;  // after the journal, before the view
#endif
#if KX71_HAVE_OPERATOR_VIEW
  std::unique_ptr<OperatorView> view;  // after the journal: destroyed first
#endif
  std::string engine;
  // The cell's slots, asked again at each change to find which one changed
  // (the server's hook names none). Guarded by slot_mutex: hooks come from
  // the server's connection threads.
  SnapshotSource snapshot;
  std::mutex slot_mutex;
  // The last address journaled for each slot. Both start as nullopt, matching the "not connected"
  // rows the constructor writes, so the first connection is always recorded.
  std::optional<std::string> master_address, robot_address;  // nullopt: empty
  // Set before start_mqtt runs, because the constructor builds the view first. That lets the MQTT
  // state carry the view's URL.
  std::string view_url;     // "" without a view

  // Collects the live figures for the metrics text. Connection flags are filled only with a
  // snapshot source, journal counts only with a journal, and queue counts only with a publisher.
  // Other fields keep their defaults.
  MetricsFigures figures() const {
    MetricsFigures now;
    if (snapshot) {
      const CellSnapshot cell = snapshot();
      now.master_connected = cell.master.has_value();
      now.robot_connected = cell.robot.has_value();
    }
#if KX71_HAVE_JOURNAL
    if (journal) {
      const JournalStats st = journal->stats();
      now.journal = JournalFigures{.rows_written = st.written,
                                   .rows_dropped = st.dropped,
                                   .rows_failed = st.failed,
                                   .last_record_bytes = st.last_record_bytes};
    }
#endif
#if KX71_HAVE_MQTT
    if (mqtt) {
      const MqttQueueFigures q = mqtt->figures();
      now.mqtt = MqttFigures{
          .connected = q.connected, .queued = q.queued, .queue_limit = q.queue_limit, .sent = q.sent, .dropped = q.dropped};
    }
#endif
    return now;
  }

  // Throws if the publisher cannot be set up, for example when the password file is unreadable.
  // The constructor catches it and runs without MQTT.
  void start_mqtt([[maybe_unused]] const RecordingOptions& options, [[maybe_unused]] const std::string& tag);
};

#if KX71_HAVE_MQTT
void CellRecording::Impl::start_mqtt(const RecordingOptions& options, const std::string& tag) {
  // With cell name C, the defaults below become client id "kx71-C" and prefix "kx71/C".
  const std::string cell = mqtt_cell_name(options);
  MqttOptions mqtt_options{
      .url = *options.mqtt,
      .ca_file = options.mqtt_ca_file,
      .client_id = options.mqtt_client_id.value_or("kx71-" + cell),
      .user = options.mqtt_user,
      .password = options.mqtt_password_file ? std::optional(read_password_file(*options.mqtt_password_file)) : std::nullopt,
      .topic_prefix = options.mqtt_topic_prefix.value_or("kx71/" + cell),
      .cell = cell,
      .queue_limit = options.mqtt_queue,
      .tag = tag};
  while (mqtt_options.topic_prefix.ends_with('/')) mqtt_options.topic_prefix.pop_back();
  // Read on the publisher's thread whenever the cell changed.
  auto state = [this]() {
    nlohmann::json body = nlohmann::json::object();
    const CellSnapshot cell_now = snapshot ? snapshot() : CellSnapshot{};
    body["master_connected"] = cell_now.master.has_value();
    body["robot_connected"] = cell_now.robot.has_value();
    body["engine"] = engine;
    // The thresholds are serialised through check_record_to_json with a record that carries only
    // the settings. The state message therefore uses the same JSON form as a check record's
    // "settings".
    CheckRecord settings_only;
    settings_only.settings = cell_now.settings;
    body["thresholds"] = check_record_to_json(settings_only)["settings"];
    if (!view_url.empty()) body["view"] = view_url;
    return body;
  };
  mqtt = std::make_unique<MqttPublisher>(std::move(mqtt_options), std::move(state));
  // Drops the last six characters of the check topic. With the topic PREFIX/check, as the
  // --mqtt-topic-prefix help gives it, this leaves PREFIX.
  say(tag + ": MQTT events on " + *options.mqtt + " under " + mqtt->check_topic().substr(0, mqtt->check_topic().size() - 6) +
      "/ (check, state)");
}
#else
void CellRecording::Impl::start_mqtt(const RecordingOptions&, const std::string& tag) {
  say_error(tag + ": MQTT events not published, running without them: this build has no MQTT");
}
#endif

#if KX71_HAVE_OPERATOR_VIEW
namespace {

// An empty slot gives a default SlotStatus. A present one is connected, with its address and time.
SlotStatus slot_status(const std::optional<SlotSnapshot>& slot) {
  if (!slot) return {};
  return SlotStatus{.connected = true, .address = slot->address, .since = slot->since};
}

}  // namespace
#endif

// Opens the parts in a set order. The journal comes first because the view is handed its pointer,
// which may be null if the journal failed. The view comes next because the MQTT state reports
// view_url. Each part's failure is caught on its own, so the cell runs on without that part.
CellRecording::CellRecording(const RecordingOptions& options, SnapshotSource snapshot, std::string engine,
                             std::string tag)
    : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::move(engine);
  // Copied rather than moved: the view's status callback below takes the parameter itself.
  impl_->snapshot = snapshot;
  if (options.journal) {
#if KX71_HAVE_JOURNAL
    try {
      impl_->journal = std::make_unique<Journal>(
          *options.journal, JournalOptions{.keep = options.journal_keep, .max_bytes = options.journal_max_bytes});
      say(tag + ": journal in " + options.journal->string());
      // A cell that starts has neither peer: the shift's connection plot
      // must not carry the last run's state over the time the cell was down.
      if (impl_->snapshot) {
        for (const char* slot : {"master", "robot"}) {
          impl_->journal->record_slot_change(
              SlotChange{.at = std::chrono::system_clock::now(), .slot = slot, .connected = false, .address = ""});
        }
      }
    } catch (const std::exception& e) {
      say_error(tag + ": journal not kept, running without it: " + e.what());
    }
#else
    say_error(tag + ": journal not kept, running without it: this build has no journal");
#endif
  }
  if (options.http) {
#if KX71_HAVE_OPERATOR_VIEW
    try {
      const ListenAddress listen = parse_listen_address(*options.http);
      std::optional<ViewTls> tls_files;
      if (options.http_cert && options.http_key) {
        tls_files = ViewTls{.certificate = *options.http_cert, .key = *options.http_key};
      }
      OperatorViewOptions view_options{
          .listen = listen,
          .token = options.http_token_file ? std::optional(read_token_file(*options.http_token_file)) : std::nullopt,
          .tls = std::move(tls_files)};
      // The view's callbacks hold a raw Impl pointer. This holds because the destructor stops the
      // view before Impl's members go.
      view_options.metrics = [impl = impl_.get()] { return impl->metrics.text(impl->figures()); };
      // Reports healthy only when there is a snapshot source and it reports listening.
      view_options.healthy = [impl = impl_.get()] { return impl->snapshot && impl->snapshot().listening; };
      const Journal* journal = impl_->journal.get();
      // Copied into the status callback so that it does not read impl_->engine.
      std::string engine_name = impl_->engine;
      impl_->view = std::make_unique<OperatorView>(
          journal,
          [snapshot = std::move(snapshot), engine_name]() {
            const CellSnapshot cell = snapshot ? snapshot() : CellSnapshot{};
            return CellStatus{.master = slot_status(cell.master),
                              .robot = slot_status(cell.robot),
                              .last_ping = cell.last_ping,
                              .engine = engine_name,
                              .settings = cell.settings,
                              .started_at = cell.started_at,
                              .check_running_since = cell.check_running_since,
                              .models = cell.models};
          },
          std::move(view_options));
      const bool tls = options.http_cert.has_value();
      // An IPv6 address goes in brackets in a URL, or its colons read as the port's.
      const std::string url_host = listen.host.find(':') == std::string::npos ? listen.host : "[" + listen.host + "]";
      // Uses the port the view reports, not the one given in the address.
      impl_->view_url = std::string(tls ? "https://" : "http://") + url_host + ":" + std::to_string(impl_->view->port()) + "/";
      say(tag + ": operator view on " + impl_->view_url);
      // Warns only when the view has no certificate and listens beyond loopback.
      if (!tls && !is_loopback_address(listen.host)) {
        say_error(tag + ": warning: the operator view on " + listen.host + ":" + std::to_string(impl_->view->port()) +
                  " is plain HTTP: its token and pages cross the network readable; serve it over HTTPS with "
                  "--http-cert FILE --http-key FILE");
      }
    } catch (const std::exception& e) {
      say_error(tag + ": operator view not served, running without it: " + e.what());
    }
#else
    say_error(tag + ": operator view not served, running without it: this build has no operator view");
#endif
  }
  if (options.mqtt) {
    try {
      // Not under a build guard: without MQTT, start_mqtt only prints its error line.
      impl_->start_mqtt(options, tag);
    } catch (const std::exception& e) {
      say_error(tag + ": MQTT events not published, running without them: " + e.what());
    }
  }
}

// The view and the publisher are reset by hand because their callbacks read snapshot, engine and
// view_url. Those members are declared after them, so they would otherwise be destroyed first
// while those threads could still run. The journal is then destroyed with the remaining members,
// after both.
CellRecording::~CellRecording() {
#if KX71_HAVE_OPERATOR_VIEW
  impl_->view.reset();
#endif
#if KX71_HAVE_MQTT
  impl_->mqtt.reset();
#endif
}

bool CellRecording::journal_open() const {
#if KX71_HAVE_JOURNAL
  return impl_->journal != nullptr;
#else
  return false;
#endif
}

std::optional<int> CellRecording::view_port() const {
#if KX71_HAVE_OPERATOR_VIEW
  if (impl_->view) return impl_->view->port();
#endif
  return std::nullopt;
}

void CellRecording::flush() {
#if KX71_HAVE_JOURNAL
  if (impl_->journal) impl_->journal->flush();
#endif
}

// Journals only the slots whose address changed since the last call. A peer that goes, comes back,
// or reconnects from another address each makes one row. Then it wakes the view and the publisher
// whatever happened. Errors are printed, never thrown, since the method is noexcept.
void CellRecording::on_slot_change() noexcept {
#if KX71_HAVE_JOURNAL
  if (impl_->journal && impl_->snapshot) {
    try {
      // The snapshot is taken before the lock. The lock only keeps concurrent hooks from
      // interleaving the compare-and-update of the known addresses.
      const CellSnapshot cell = impl_->snapshot();
      const WallTime now = std::chrono::system_clock::now();
      std::lock_guard lock(impl_->slot_mutex);
      for (auto [name, slot, known] : {std::tuple{"master", &cell.master, &impl_->master_address},
                                       std::tuple{"robot", &cell.robot, &impl_->robot_address}}) {
        const std::optional<std::string> address = *slot ? std::optional((*slot)->address) : std::nullopt;
        // For example, if the master was at A and the snapshot still shows A, nothing is written.
        // If it shows B, or no master, the change is written and becomes the new known address.
        if (address == *known) continue;
        *known = address;
        impl_->journal->record_slot_change(
            SlotChange{.at = now, .slot = name, .connected = address.has_value(), .address = address.value_or("")});
      }
    } catch (const std::exception& e) {
      say_error(std::string("journal: connection change not recorded: ") + e.what());
    }
  }
#endif
#if KX71_HAVE_OPERATOR_VIEW
  if (impl_->view) impl_->view->notify();
#endif
#if KX71_HAVE_MQTT
  if (impl_->mqtt) impl_->mqtt->state_changed();
#endif
}

void CellRecording::on_ping_sent() noexcept { impl_->metrics.record_ping(); }

void CellRecording::on_connection_refused(const char* reason) noexcept { impl_->metrics.record_refusal(reason); }

std::string CellRecording::metrics_text() const { return impl_->metrics.text(impl_->figures()); }

// Passes through on_slot_change so that the view and the MQTT state pick up a check that has just
// started.
void CellRecording::on_check_started() noexcept { on_slot_change(); }

// The check comes by value so its record and images can be moved into the journal. The order
// matters: metrics and MQTT read the record before the journal takes it.
void CellRecording::on_check_finished([[maybe_unused]] CheckOutput check) noexcept {
  // Fills in the engine before anything reads the record, so metrics and MQTT see the same engine
  // the journal stores.
  if (check.record.engine.empty()) check.record.engine = impl_->engine;
  impl_->metrics.record_check(check.record);
#if KX71_HAVE_MQTT
  if (impl_->mqtt) {
    try {
      // Publishes before the journal block below moves the record away.
      impl_->mqtt->publish_check(check.record);
    } catch (...) {  // bad_alloc while copying: counted nowhere, the check goes on
    }
  }
#endif
#if KX71_HAVE_JOURNAL
  if (impl_->journal) {
    try {
      CheckRecord& record = check.record;
      if (record.engine.empty()) record.engine = impl_->engine;
      JournalImage photo, result;
      // Empty images are left as default JournalImage values rather than moved.
      if (!check.photo.empty()) photo = std::move(check.photo);
      if (!check.result_image.empty()) result = std::move(check.result_image);
      impl_->journal->submit(std::move(record), std::move(photo), std::move(result));
    } catch (const std::exception& e) {  // bad_alloc while moving: the check is not recorded
      say_error(std::string("journal: check not recorded: ") + e.what());
    }
  }
#endif
  // Refreshes the view and the MQTT state once the check is over.
  on_slot_change();
}

// The journal receives failed checks too: the error is kept aside, the check is handed over, and
// only then is the error rethrown.
std::string run_recorded_check(VisionProcessor& processor, const std::string& image, CheckOrigin origin,
                               CellRecording* recording) {
  CheckOutput check = processor.run_check(image);
  check.record.origin = origin;
  // The error and the reply are copied out before `check` is moved into the recording.
  const std::exception_ptr error = check.error;
  std::string reply = check.record.reply;
  // Only when a journal is open. Without one, on_check_finished is not called from here.
  if (recording != nullptr && recording->journal_open()) recording->on_check_finished(std::move(check));
  if (error) std::rethrow_exception(error);
  return reply;
}

}  // namespace kx71
