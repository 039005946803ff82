// kx71: the grinding cell's vision and coordination server.
//
// With no arguments it starts the server exactly as the cell expects:
// models and matrix from the working directory, port 1000 on all IPv4
// interfaces, a keepalive every 30 seconds. The options below change those
// settings for operators and tests.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "common/console.h"
#include "server/grinding_server.h"

int main(int argc, char** argv) {
  // A peer that vanishes must never kill the process through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  CLI::App app{"KX71 grinding cell server: identifies the master controller (\"COORD...\") and the\n"
               "robot arm (\"hand...\"), checks workpiece photographs on \"doCheck\" and relays\n"
               "between the two. Without options it listens on 0.0.0.0:1000 and loads\n"
               "bestlo.pt, best.pt and affine_matrix.npy from the working directory."};
  std::optional<std::string> host;
  std::optional<int> port;
  std::optional<double> keepalive;
  std::optional<std::string> image;
  std::optional<std::string> result;
  std::optional<std::filesystem::path> workdir;
  app.add_option("--host", host, "IPv4 address to listen on (default 0.0.0.0)");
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
  CLI11_PARSE(app, argc, argv);

  if (workdir) {
    std::error_code ec;
    std::filesystem::current_path(*workdir, ec);
    if (ec) {
      kx71::say_error("kx71: cannot change to " + workdir->string() + ": " + ec.message());
      return 1;
    }
  }

  try {
    kx71::start_server([&](kx71::GrindingServer& server) {
      if (host) server.HOST = *host;
      if (port) server.PORT = *port;
      if (keepalive) server.KEEPALIVE_INTERVAL = *keepalive;
      if (image) server.IMAGE_PATH_TO_CHECK = *image;
      if (result) server.vision_processor->RESULT_IMAGE_PATH = *result;
    });
  } catch (const kx71::SystemExit& e) {
    // Worker threads may still be running: end without running destructors.
    std::_Exit(e.code);
  }
  return 0;
}
