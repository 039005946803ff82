#include "app/cell_recording.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <utility>

#include <CLI/CLI.hpp>

#include "common/console.h"
#include "common/utf8_path.h"
#include "vision/vision_processor.h"
#if KX71_HAVE_JOURNAL
#include "journal/journal.h"
#endif
#if KX71_HAVE_OPERATOR_VIEW
#include "operator_view/operator_view.h"
#endif

namespace kx71 {

std::uint64_t parse_byte_size(const std::string& text) {
  const auto refuse = [&] { return std::invalid_argument("not a size: \"" + text + "\" (e.g. 500M, 4G)"); };
  if (text.empty()) throw refuse();
  char* end = nullptr;
  const double number = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !(number > 0)) throw refuse();
  std::string unit(end);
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
  const double bytes = std::floor(number * scale);
  if (!(bytes >= 1) || bytes > 1e18) throw refuse();
  return static_cast<std::uint64_t>(bytes);
}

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
  app.add_option("--journal-keep", options.journal_keep, "checks the journal keeps, newest first (default 1000)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{100'000'000}));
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
  cert->needs(key);
  key->needs(cert);
  app.parse_complete_callback([&options] {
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

bool view_address_is_loopback([[maybe_unused]] const std::string& text) {
#if KX71_HAVE_OPERATOR_VIEW
  return is_loopback_address(parse_listen_address(text).host);
#else
  return true;
#endif
}

struct CellRecording::Impl {
#if KX71_HAVE_JOURNAL
  std::unique_ptr<Journal> journal;
#endif
#if KX71_HAVE_OPERATOR_VIEW
  std::unique_ptr<OperatorView> view;  // after the journal: destroyed first
#endif
  std::string engine;
};

#if KX71_HAVE_OPERATOR_VIEW
namespace {

SlotStatus slot_status(const std::optional<SlotSnapshot>& slot) {
  if (!slot) return {};
  return SlotStatus{.connected = true, .address = slot->address, .since = slot->since};
}

}  // namespace
#endif

CellRecording::CellRecording(const RecordingOptions& options, SnapshotSource snapshot, std::string engine,
                             std::string tag)
    : impl_(std::make_unique<Impl>()) {
  impl_->engine = std::move(engine);
  if (options.journal) {
#if KX71_HAVE_JOURNAL
    try {
      impl_->journal = std::make_unique<Journal>(
          *options.journal, JournalOptions{.keep = options.journal_keep, .max_bytes = options.journal_max_bytes});
      say(tag + ": journal in " + options.journal->string());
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
      const Journal* journal = impl_->journal.get();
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
                              .check_running_since = cell.check_running_since};
          },
          std::move(view_options));
      const bool tls = options.http_cert.has_value();
      // An IPv6 address goes in brackets in a URL, or its colons read as the port's.
      const std::string url_host = listen.host.find(':') == std::string::npos ? listen.host : "[" + listen.host + "]";
      say(tag + ": operator view on " + (tls ? "https://" : "http://") + url_host + ":" +
          std::to_string(impl_->view->port()) + "/");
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
}

CellRecording::~CellRecording() {
#if KX71_HAVE_OPERATOR_VIEW
  impl_->view.reset();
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

void CellRecording::on_slot_change() noexcept {
#if KX71_HAVE_OPERATOR_VIEW
  if (impl_->view) impl_->view->notify();
#endif
}

void CellRecording::on_check_started() noexcept { on_slot_change(); }

void CellRecording::on_check_finished([[maybe_unused]] CheckOutput check) noexcept {
#if KX71_HAVE_JOURNAL
  if (impl_->journal) {
    try {
      CheckRecord& record = check.record;
      if (record.engine.empty()) record.engine = impl_->engine;
      JournalImage photo, result;
      if (!check.photo.empty()) photo = std::move(check.photo);
      if (!check.result_image.empty()) result = std::move(check.result_image);
      impl_->journal->submit(std::move(record), std::move(photo), std::move(result));
    } catch (const std::exception& e) {  // bad_alloc while moving: the check is not recorded
      say_error(std::string("journal: check not recorded: ") + e.what());
    }
  }
#endif
  on_slot_change();
}

std::string run_recorded_check(VisionProcessor& processor, const std::string& image, CheckOrigin origin,
                               CellRecording* recording) {
  CheckOutput check = processor.run_check(image);
  check.record.origin = origin;
  const std::exception_ptr error = check.error;
  std::string reply = check.record.reply;
  if (recording != nullptr && recording->journal_open()) recording->on_check_finished(std::move(check));
  if (error) std::rethrow_exception(error);
  return reply;
}

}  // namespace kx71
