// kx71: the grinding cell's vision and coordination server.
//
// With no arguments it starts the server exactly as the cell expects:
// models and matrix from the working directory, port 1000 on all IPv4
// interfaces, a keepalive every 30 seconds. The options below change those
// settings for operators and tests. `kx71 check [IMAGE]` runs one timed check
// without the server.
//
// Exit status: 1 after a start-up failure ("服务器启动失败: {e}", followed by
// a hint line where one helps), 2 for a usage error; `kx71 check` as in
// app/check_command.h.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/check_command.h"
#include "app/cli_support.h"
#include "common/console.h"
#include "platform/console_output.h"
#include "platform/process_signals.h"
#include "server/grinding_server.h"
#include "vision/detector.h"

int main(int argc, char** argv) {
  // A peer that vanishes must never kill the process.
  kx71::platform::ignore_broken_pipe_signal();
  kx71::platform::use_utf8_console();

  CLI::App app{"KX71 grinding cell server: identifies the master controller (\"COORD...\") and the\n"
               "robot arm (\"hand...\"), checks workpiece photographs on \"doCheck\" and relays\n"
               "between the two. Without options it listens on 0.0.0.0:1000 and loads\n"
               "bestlo.pt, best.pt and affine_matrix.npy from the working directory.\n"
               "Exit status: 1 when the server cannot start, 2 for a usage error."};
  app.set_version_flag("--version", kx71::version_line("kx71"));
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<double> keepalive;
  std::optional<std::string> image;
  std::optional<std::string> result;
  std::optional<std::filesystem::path> workdir;
  std::vector<std::string> allow_master, allow_robot;
  app.add_option("--host", host,
                 "IPv4 address or host name to listen on (default 0.0.0.0: all interfaces); a name is "
                 "resolved to its first IPv4 address")
      ->transform(kx71::ipv4_host());
  app.add_option("--port", port, "TCP port to listen on (default 1000; ports below 1024 need root)")
      ->check(CLI::Range(0, 65535));
  // Above a day the interval is surely a typo, and far above it the sleep's
  // duration overflows.
  constexpr double kMaxKeepaliveSeconds = 86400;
  app.add_option("--keepalive-interval", keepalive,
                 "seconds between keepalive passes, fractions allowed, at most 86400 (default 30)")
      ->check(CLI::PositiveNumber)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (std::strtod(text.c_str(), nullptr) <= kMaxKeepaliveSeconds) return {};
            return "keepalive interval " + text + " is above one day (86400 seconds)";
          },
          "<= 86400", "at most one day"));
  app.add_option("--image", image, "photograph checked on \"doCheck\" (default e:/images/waitCheck.jpg)");
  app.add_option("--result", result, "where the annotated result image is written (default e:/images/checked.jpg)");
  app.add_option("--workdir", workdir,
                 "change to this directory first; models, matrix and relative photo and result paths resolve there")
      ->check(CLI::ExistingDirectory);
  kx71::EngineOptions engine;
  kx71::add_engine_options(app, engine);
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
  app.add_option("--allow-master", allow_master,
                 "admit a master controller only from this IPv4 address or range (repeatable; default: any)")
      ->type_size(1)->allow_extra_args(false)->check(address_range);
  app.add_option("--allow-robot", allow_robot,
                 "admit a robot arm only from this IPv4 address or range (repeatable; default: any)")
      ->type_size(1)->allow_extra_args(false)->check(address_range);
  kx71::CheckCommand check;
  CLI::App* check_subcommand = kx71::add_check_subcommand(app, check, engine);
  if (const std::optional<int> status = kx71::parse_command_line(app, argc, argv)) return *status;
  // Relative to where kx71 was started, before --workdir applies.
  if (engine.onnxruntime) engine.onnxruntime = std::filesystem::absolute(*engine.onnxruntime);

  if (workdir) {
    std::error_code ec;
    std::filesystem::current_path(*workdir, ec);
    if (ec) {
      kx71::say_error("kx71: cannot change to " + workdir->string() + ": " + ec.message());
      return 1;
    }
  }
  // The processor loads its models while the server is constructed, so the
  // engine is chosen (and its library loaded) before that.
  kx71::set_detector_engine(kx71::parse_engine(engine.engine),
                            engine.onnxruntime.value_or(std::filesystem::path{}));
  try {
    kx71::resolve_detector_engine();
  } catch (const kx71::EngineUnavailable& e) {
    kx71::say_error(std::string("kx71: ") + e.what());
    return 1;
  }
  if (*check_subcommand) return kx71::run_check_command(check);

  try {
    kx71::start_server([&](kx71::GrindingServer& server) {
      if (host) server.HOST = *host;
      if (port) server.PORT = *port;
      if (keepalive) server.KEEPALIVE_INTERVAL = *keepalive;
      if (image) server.IMAGE_PATH_TO_CHECK = *image;
      if (result) server.vision_processor->RESULT_IMAGE_PATH = *result;
      for (const auto& a : allow_master) server.ALLOW_MASTER.push_back(kx71::Ipv4Range::parse_or_throw(a));
      for (const auto& a : allow_robot) server.ALLOW_ROBOT.push_back(kx71::Ipv4Range::parse_or_throw(a));
    });
  } catch (const kx71::SystemExit& e) {
    // The failure line is out; what it means for the operator follows.
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::current_path(ec);
    for (const std::string& hint :
         kx71::start_failure_hints(e.cause, host.value_or("0.0.0.0"), port.value_or(1000), folder)) {
      kx71::say_error(hint);
    }
    // Worker threads may still be running: end without running destructors.
    std::_Exit(e.code);
  }
  return 0;
}
