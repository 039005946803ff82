// kx71: the grinding cell's vision and coordination server.
//
// With no arguments it starts the server exactly as the cell expects:
// models and matrix from the working directory, port 1000 on all IPv4
// interfaces, a keepalive every 30 seconds. The options below change those
// settings for operators and tests. `kx71 check [IMAGE]` runs one timed check
// without the server; `kx71 replay` many, offline, under other settings
// (app/replay_command.h).
//
// `--config FILE` reads the start options and the cell's settings from a
// TOML file (app/config_file.h): the options on the command line override
// the file, the file the defaults. `--print-config` prints what that merge
// gives, as such a file, and exits.
//
// `--log-file PATH` copies every console line into PATH with its time
// (log_file/log_file.h). SIGTERM and SIGINT stop the server in order: one
// line "[服务器] 收到 SIGTERM，正在关闭服务器...", then the connections
// close, the journal is written and closed, and the status is 0; a second
// one ends it at once.
//
// `kx71 --service` is how the Windows service manager starts it (service
// name KX71; `kx71 service install [--config FILE]` registers it, `kx71
// service remove` removes it): the configuration file defaults to
// %ProgramData%\KX71\kx71.toml, the log file to
// %ProgramData%\KX71\logs\kx71.log unless the file names one, and the
// console lines go to the log only. The service reports RUNNING once the
// server listens; the service manager's stop or shutdown goes through the
// orderly stop above ("[服务器] 收到 SERVICE_CONTROL_STOP，正在关闭服务器...").
// Start, stop and a failed start are written to the Event Log too.
//
// Exit status: 1 after a start-up failure ("服务器启动失败: {e}", followed by
// a hint line where one helps), 2 for a usage error, a configuration file
// that cannot be used (one line "kx71: FILE:LINE:COLUMN: ...") or a log file
// that cannot be opened; `kx71 check` as in app/check_command.h.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cell_recording.h"
#include "app/cell_reload.h"
#include "app/cell_startup.h"
#include "app/check_command.h"
#if KX71_WITH_REPLAY
#include "app/replay_command.h"
#endif
#include "app/cli_support.h"
#include "app/config_file.h"
#include "app/start_options.h"
#include "common/console.h"
#include "common/utf8_path.h"
#include "platform/command_line.h"
#include "platform/console_output.h"
#include "platform/heap.h"
#include "platform/process_signals.h"
#include "platform/service.h"
#include "server/grinding_server.h"
#include "detector/detector.h"
#include "rectangle_cover/two_pass_cover.h"

namespace {

using kx71::ServerOptions;

constexpr char kServiceName[] = "KX71";

// kx71 under the service manager, which gives it no console: every line
// goes to the log file only (its tap still sees them all), and the error
// lines and the start-up failure line are kept for the Event Log's entry of
// a failed start.
class ServiceConsole {
 public:
  explicit ServiceConsole(kx71::platform::ServiceSession& session) : session_(session) {
    kx71::set_console_sink([this](kx71::ConsoleStream stream, std::string_view text) {
      if (stream == kx71::ConsoleStream::err || text.starts_with("服务器启动失败")) {
        std::lock_guard lock(mutex_);
        // The reason and its hints; a flood of thread errors is not an entry.
        if (errors_.size() < 4000) errors_ += text;
      }
      return true;
    });
  }
  ~ServiceConsole() { kx71::set_console_sink({}); }
  ServiceConsole(const ServiceConsole&) = delete;
  ServiceConsole& operator=(const ServiceConsole&) = delete;

  kx71::platform::ServiceSession& session() { return session_; }
  // STOPPED with `status`; a failed start's error lines go with it.
  void stopped(int status) {
    std::string reason;
    {
      std::lock_guard lock(mutex_);
      reason = errors_;
    }
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    session_.report_stopped(status, reason);
  }

 private:
  kx71::platform::ServiceSession& session_;
  std::mutex mutex_;
  std::string errors_;  // the error lines said so far
};

// A number of seconds above 0 and at most one day (`what` names it in the
// refusal): above a day it is surely a typo, and far above it a pause's
// duration overflows.
CLI::Validator at_most_one_day(const std::string& what) {
  return CLI::Validator(
      [what](std::string& text) -> std::string {
        if (std::strtod(text.c_str(), nullptr) <= 86400) return {};
        return what + " " + text + " is above one day (86400 seconds)";
      },
      "<= 86400", "at most one day");
}

// --host, --port, --keepalive-interval, --identification-timeout, --send-timeout.
void add_listen_options(CLI::App& app, ServerOptions& options) {
  app.add_option("--host", options.host,
                 "IPv4 address or host name to listen on (default 0.0.0.0: all interfaces); a name is "
                 "resolved to its first IPv4 address")
      ->transform(kx71::ipv4_host());
  app.add_option("--port", options.port, "TCP port to listen on (default 1000; ports below 1024 need root)")
      ->check(CLI::Range(0, 65535));
  app.add_option("--keepalive-interval", options.keepalive,
                 "seconds between keepalive passes, fractions allowed, at most 86400 (default 30)")
      ->check(CLI::PositiveNumber)
      ->check(at_most_one_day("keepalive interval"));
  app.add_option("--identification-timeout", options.identification_timeout,
                 "seconds a new client may take to identify itself, fractions allowed, at most 86400 (default 5)")
      ->check(CLI::PositiveNumber)
      ->check(at_most_one_day("identification time-out"));
  app.add_option("--send-timeout", options.send_timeout,
                 "seconds any one send to a client may take before it fails, fractions allowed, at most 86400 "
                 "(default 5)")
      ->check(CLI::PositiveNumber)
      ->check(at_most_one_day("send time-out"));
}

// --image, --result, --workdir.
void add_cell_file_options(CLI::App& app, ServerOptions& options) {
  app.add_option("--image", options.image, "photograph checked on \"doCheck\" (default e:/images/waitCheck.jpg)");
  app.add_option("--result", options.result,
                 "where the annotated result image is written (default e:/images/checked.jpg)");
  app.add_option("--workdir", options.workdir,
                 "change to this directory first; models, matrix and relative photo and result paths resolve there")
      ->check(CLI::ExistingDirectory);
}

// --allow-master, --allow-robot.
void add_admission_options(CLI::App& app, ServerOptions& options) {
  const auto address_range = CLI::Validator(
      [](std::string& text) {
        try {
          kx71::Ipv4Range::parse_or_throw(text);
          return std::string();
        } catch (const std::invalid_argument& e) {
          return std::string(e.what());
        }
      },
      "ADDR[/PREFIX]");
  app.add_option("--allow-master", options.allow_master,
                 "admit a master controller only from this IPv4 address or range (repeatable; default: any)")
      ->type_size(1)->allow_extra_args(false)->check(address_range);
  app.add_option("--allow-robot", options.allow_robot,
                 "admit a robot arm only from this IPv4 address or range (repeatable; default: any)")
      ->type_size(1)->allow_extra_args(false)->check(address_range);
}

// --log-file, --log-max-size, --log-keep.
void add_log_options(CLI::App& app, kx71::LogOptions& options) {
  app.add_option_function<std::string>(
      "--log-file", [&options](const std::string& text) { options.file = kx71::utf8_path(text); },
      "also write every console line to this file, with its time and stream; relative to where kx71 "
      "starts (its folder must exist)");
  app.add_option_function<std::string>(
         "--log-max-size", [&options](const std::string& text) { options.max_bytes = kx71::parse_byte_size(text); },
         "size at which the log file rotates (e.g. 10M, 1G; default 10M)")
      ->check(CLI::Validator(
          [](std::string& text) {
            try {
              kx71::parse_byte_size(text);
              return std::string();
            } catch (const std::invalid_argument& e) {
              return std::string(e.what());
            }
          },
          "SIZE"));
  app.add_option("--log-keep", options.keep, "rotated log files kept beside it, newest first (default 5)")
      ->check(CLI::Range(std::size_t{0}, kx71::kMaxLogFilesKept));
}

void apply_server_options(const ServerOptions& options, kx71::GrindingServer& server) {
  if (options.host) server.HOST = *options.host;
  if (options.port) server.PORT = *options.port;
  if (options.keepalive) server.KEEPALIVE_INTERVAL = *options.keepalive;
  if (options.identification_timeout) server.IDENTIFICATION_TIMEOUT = *options.identification_timeout;
  if (options.send_timeout) server.SEND_TIMEOUT = *options.send_timeout;
  if (options.image) server.IMAGE_PATH_TO_CHECK = *options.image;
  if (options.result) server.processor()->RESULT_IMAGE_PATH = *options.result;
  for (const auto& a : options.allow_master) server.ALLOW_MASTER.push_back(kx71::Ipv4Range::parse_or_throw(a));
  for (const auto& a : options.allow_robot) server.ALLOW_ROBOT.push_back(kx71::Ipv4Range::parse_or_throw(a));
}

// Runs the server until a stop request (SIGTERM, SIGINT; Windows: the
// console's Ctrl-C or close): then the server closes its listener and
// connections and waits for its threads, the journal writes what it holds
// and closes, and this returns 0. A start-up failure ends the process here
// (the failure line, then the hints).
// A reload request (SIGHUP) reloads the models, the matrix and `config_file`
// between two checks (app/cell_reload.h); `file_options` is what the file
// held at the start.
int serve(const ServerOptions& options, const kx71::RecordingOptions& recording, const kx71::CellSettings& settings,
          kx71::Engine engine, const std::optional<std::filesystem::path>& config_file,
          const kx71::StartOptions& file_options, ServiceConsole* service) {
  // Before the models load, so that a stop while they do is one too.
  kx71::ServerStop stop;
  if (service) service->session().on_stop([&stop](const std::string& by) { stop.request(by); });
  std::unique_ptr<kx71::CellRecording> events;
  std::unique_ptr<kx71::CellReload> reload;
  try {
    kx71::start_server(
        [&](kx71::GrindingServer& server) {
          apply_server_options(options, server);
          if (recording.journal || recording.http || recording.mqtt) {
            events = std::make_unique<kx71::CellRecording>(
                recording, [&server] { return server.cell_snapshot(); }, kx71::record_engine_name(engine), "kx71");
            server.set_cell_events(events.get());
          }
          stop.attach(server);
          reload = std::make_unique<kx71::CellReload>(server, config_file, file_options);
          if (service) {
            service->session().on_reload([&reload](const std::string& by) { reload->request(by); });
          }
          // RUNNING once masters can connect, not when the process is up.
          if (service) server.set_on_listening([service] { service->session().report_running(); });
        },
        settings);
  } catch (const kx71::SystemExit& e) {
    // The failure line is out; what it means for the operator follows.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::current_path(ec);
    for (const std::string& hint : kx71::start_failure_hints(e.cause, options.host.value_or("0.0.0.0"),
                                                             options.port.value_or(1000), folder)) {
      kx71::say_error(hint);
    }
    if (service) service->stopped(e.code);
    // Threads of the journal or the view may still be running: end without
    // running destructors.
    std::_Exit(e.code);
  }
  // No reload may start on a server that stopped.
  if (service) service->session().on_reload({});
  reload.reset();
  if (service) service->session().on_stop({});
  // Every server thread has ended: nothing calls into the recording any more.
  events.reset();
  return 0;
}

// The file `--config FILE` (or `--config=FILE`) names, looked for before
// the parse: the file's values must be in place for the options to
// override them. The parser sees the option again and only checks it.
std::optional<std::string> config_file_argument(int argc, char** argv) {
  std::optional<std::string> file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--config" && i + 1 < argc) file = argv[++i];
    if (arg.starts_with("--config=")) file = std::string(arg.substr(9));
  }
  return file;
}

// Whether the service manager started us (`--service` before any "--").
bool service_argument(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--service") return true;
  }
  return false;
}

// `kx71 service install [--config FILE]` and `kx71 service remove`.
struct ServiceCommand {
  CLI::App* install = nullptr;
  CLI::App* remove = nullptr;
  CLI::App* reload = nullptr;
  std::string config;  // install's --config
};

CLI::App* add_service_subcommand(CLI::App& app, ServiceCommand& command) {
  CLI::App* service = app.add_subcommand(
      "service", "register kx71 as the Windows service KX71 (automatic start), remove it, or ask it to reload");
  service->require_subcommand(1);
  command.install = service->add_subcommand(
      "install", "register the service and its Event Log source; it reads FILE (default "
                 "%ProgramData%\\KX71\\kx71.toml) when it starts");
  command.install->add_option("--config", command.config, "the configuration file the service reads")
      ->check(CLI::ExistingFile);
  command.remove = service->add_subcommand("remove", "stop the service if it runs, and remove it");
  command.reload = service->add_subcommand(
      "reload", "ask the running service to reload its models, matrix and configuration file between two checks");
  return service;
}

int run_service_command(const ServiceCommand& command) {
  namespace platform = kx71::platform;
  try {
    if (*command.remove) {
      platform::remove_service(kServiceName);
      kx71::say("kx71: removed the service " + std::string(kServiceName));
      return 0;
    }
    if (*command.reload) {
      platform::reload_service(kServiceName);
      kx71::say("kx71: asked the service " + std::string(kServiceName) + " to reload");
      return 0;
    }
    std::string arguments = "--service";
    if (!command.config.empty()) {
      arguments += " --config \"" + std::filesystem::absolute(command.config).string() + "\"";
    }
    platform::install_service(platform::ServiceRegistration{
        .name = kServiceName,
        .display_name = "KX71 grinding cell server",
        .description = "Vision and coordination server of the grinding cell: checks workpiece photographs for the "
                       "master controller and relays to the robot arm.",
        .program = platform::running_program(),
        .arguments = arguments});
    kx71::say("kx71: installed the service " + std::string(kServiceName) + " (" + arguments + ")");
    return 0;
  } catch (const platform::ServiceError& e) {
    kx71::say_error(std::string("kx71: ") + e.what());
    return 1;
  }
}

// Everything main() does, with `service` when the service manager started
// us.
int run(int argc, char** argv, ServiceConsole* service) {
  CLI::App app{"KX71 grinding cell server: identifies the master controller (\"COORD...\") and the\n"
               "robot arm (\"hand...\"), checks workpiece photographs on \"doCheck\" and relays\n"
               "between the two. Without options it listens on 0.0.0.0:1000 and loads\n"
               "bestlo.pt, best.pt and affine_matrix.npy from the working directory.\n"
               "Exit status: 1 when the server cannot start, 2 for a usage error."};
  app.set_version_flag("--version", kx71::version_line("kx71"));
  kx71::StartOptions start;
  std::optional<std::string> config_file = config_file_argument(argc, argv);
  const std::filesystem::path service_folder = kx71::platform::program_data_folder() / "KX71";
  if (service && !config_file) config_file = (service_folder / "kx71.toml").string();
  if (config_file) {
    try {
      kx71::read_config_file_or_throw(kx71::utf8_path(*config_file), start);
    } catch (const kx71::ConfigError& e) {
      kx71::say_error(std::string("kx71: ") + e.what());
      return kx71::kUsageExitStatus;
    }
  }
  const kx71::StartOptions file_options = start;  // the file alone, for kx71 replay
  std::string config_option;
  app.add_option("--config", config_option,
                 "read the start options and the cell's settings from this TOML file; options given here "
                 "override it (--print-config shows the form)");
  bool print_config = false;
  app.add_flag("--print-config", print_config,
               "print the start options and settings in force (defaults, --config file, options) as a file "
               "--config reads, and exit");
  ServerOptions& server = start.server;
  add_listen_options(app, server);
  add_cell_file_options(app, server);
  kx71::EngineOptions& engine = start.engine;
  kx71::add_engine_options(app, engine);
  add_admission_options(app, server);
  kx71::RecordingOptions& recording = start.recording;
  kx71::add_journal_options(app, recording);
  kx71::add_view_option(app, recording);
  kx71::add_mqtt_options(app, recording);
  add_log_options(app, start.log);
  bool service_flag = false;  // seen before the parse (service_argument)
  app.add_flag("--service", service_flag, "run as the Windows service (how the service manager starts it; see kx71 service)");
  ServiceCommand service_command;
  CLI::App* service_subcommand = add_service_subcommand(app, service_command);
  kx71::CheckCommand check;
  CLI::App* check_subcommand = kx71::add_check_subcommand(app, check, engine);
#if KX71_WITH_REPLAY
  kx71::ReplayCommand replay;
  CLI::App* replay_subcommand = kx71::add_replay_subcommand(app, replay, engine);
  for (int i = 0; i < argc; ++i) replay.command_line += (i == 0 ? "" : " ") + std::string(argv[i]);
#endif
  if (const std::optional<int> status = kx71::parse_command_line(app, argc, argv)) return *status;
  if (*service_subcommand) return run_service_command(service_command);
  bool subcommand_given = bool(*check_subcommand);
#if KX71_WITH_REPLAY
  subcommand_given = subcommand_given || bool(*replay_subcommand);
#endif
  if ((config_file && *check_subcommand) || (print_config && subcommand_given)) {
    // The file holds the server's start; a check taking only part of it
    // would start from settings nobody asked for. Replay takes the file to
    // predict the cell (app/replay_command.h).
    kx71::say_error("kx71: --config is the server's and kx71 replay's, --print-config the server's; kx71 check takes "
                    "its own options");
    return kx71::kUsageExitStatus;
  }
  if (service && !start.log.file) {
    start.log.file = service_folder / "logs" / "kx71.log";
    std::error_code ec;
    std::filesystem::create_directories(start.log.file->parent_path(), ec);  // open_log_file says why it fails
  }
  kx71::pin_log_file(start.log);
  // A reload reads the file again after --workdir applied.
  std::optional<std::filesystem::path> config_path;
  if (config_file) config_path = std::filesystem::absolute(kx71::utf8_path(*config_file));
  if (print_config) {
    std::string text = kx71::config_file_text(start);
    text.pop_back();  // say() ends the line
    kx71::say(text);
    return 0;
  }
  // The module's cover settings hold for the whole process: set before the
  // server's processor runs a check.
  kx71::set_cover_settings(start.settings);

  std::unique_ptr<kx71::LogFile> log_file;
  if (!kx71::open_log_file(start.log, log_file)) return kx71::kUsageExitStatus;
  kx71::pin_engine_library(engine);
  std::optional<std::filesystem::path> workdir = server.workdir;
#if KX71_WITH_REPLAY
  // A file's workdir is the server's folder; replay's folder is its own.
  if (*replay_subcommand && app.get_option("--workdir")->count() == 0) workdir.reset();
  if (config_file) replay.file_options = file_options;
#endif
  if (!kx71::enter_working_folder(workdir)) return 1;
  const std::optional<kx71::Engine> engine_in_use = kx71::choose_detector_engine(engine);
  if (!engine_in_use) return 1;
  if (*check_subcommand) return kx71::run_check_command(check, kx71::record_engine_name(*engine_in_use));
#if KX71_WITH_REPLAY
  if (*replay_subcommand) return kx71::run_replay_command(replay);
#endif
  const int status = serve(server, recording, start.settings, *engine_in_use, config_path, file_options, service);
  log_file.reset();  // the last line is in the file
  if (service) service->stopped(status);
  // Libraries' own threads (the inference engine's pools) may still run:
  // their static objects are not torn down under them.
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** raw_argv) {
  // UTF-8 arguments (on Windows from the wide command line), so that paths
  // the ANSI code page cannot spell reach the options whole.
  std::vector<std::string> arguments = kx71::platform::utf8_arguments(argc, raw_argv);
  std::vector<char*> argument_pointers;
  for (std::string& a : arguments) argument_pointers.push_back(a.data());
  argument_pointers.push_back(nullptr);
  char** argv = argument_pointers.data();
  // A peer that vanishes must never kill the process.
  kx71::platform::ignore_broken_pipe_signal();
  kx71::platform::use_utf8_console();
  // Each check reuses the image buffers the last one freed.
  kx71::platform::keep_freed_memory();

  if (!service_argument(argc, argv)) return run(argc, argv, nullptr);
  try {
    return kx71::platform::run_service(kServiceName, [&](kx71::platform::ServiceSession& session) {
      ServiceConsole console(session);
      const int status = run(argc, argv, &console);
      console.stopped(status);
      return status;
    });
  } catch (const kx71::platform::ServiceError& e) {
    kx71::say_error(std::string("kx71: ") + e.what());
    return kx71::kUsageExitStatus;
  }
}
