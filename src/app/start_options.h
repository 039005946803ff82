// Everything a start of kx71 (the server) begins with, as the command line
// and a configuration file (app/config_file.h) give it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/cell_recording.h"
#include "app/cli_support.h"
#include "common/cell_settings.h"
#include "log_file/log_file.h"

namespace kx71 {

// The server's settings; unset ones keep the server's defaults (0.0.0.0,
// 1000, 30 s, 5 s, 5 s, the cell's e:/images paths, the folder kx71 was
// started in, anyone admitted).
struct ServerOptions {
  std::optional<std::string> host;  // dotted IPv4, already resolved
  std::optional<int> port;
  std::optional<double> keepalive;
  std::optional<double> identification_timeout;
  std::optional<double> send_timeout;
  std::optional<std::string> image;
  std::optional<std::string> result;
  std::optional<std::filesystem::path> workdir;
  std::vector<std::string> allow_master, allow_robot;  // ADDR[/PREFIX] each
};

// The log file (log_file/log_file.h): none unless `file` is set.
struct LogOptions {
  std::optional<std::filesystem::path> file;  // absolute once the options are read
  std::uint64_t max_bytes = LogFileOptions{}.max_bytes;
  std::size_t keep = LogFileOptions{}.keep;
};

struct StartOptions {
  ServerOptions server;
  EngineOptions engine;
  RecordingOptions recording;
  LogOptions log;
  // The processor's thresholds and the module's cover settings at the start;
  // the master's commands change the thresholds from there.
  CellSettings settings;
};

}  // namespace kx71
