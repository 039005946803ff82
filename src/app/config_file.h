// kx71's configuration file (`kx71 --config FILE`, `kx71 --print-config`):
// TOML holding every start option and every row of the settings table.
//
//   [server]    host, port, keepalive_interval, identification_timeout,
//               send_timeout, allow_master, allow_robot
//   [cell]      workdir, image, result, engine, onnxruntime
//   [journal]   folder, keep, max_size
//   [view]      http, token_file, cert, key
//   [log]       file, max_size, keep
//   [settings]  the table's rows under their system names (MIN_DEFECT_AREA, ...)
//   [mqtt]      url, ca_file, client_id, user, password_file, topic_prefix, cell, queue
//
// Every key is optional; a missing key keeps the default, the command line
// overrides what the file gives. Relative paths of files kx71 reads at the
// start (workdir, onnxruntime, token_file, cert, key) and of the log file are
// relative to the file's folder, so a cell's file names its own folder with workdir = ".";
// image, result and the journal's folder resolve in the workdir, as the
// options' do.
//
// Nothing is ever taken silently: an unknown table or key, a value of the
// wrong type or out of bounds, and a TOML syntax error all throw ConfigError,
// whose message is one line "FILE:LINE:COLUMN: what, and what is valid".
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/start_options.h"

namespace kx71 {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads `file` over `options`: what the file gives replaces the value in
// `options`, the rest stays. Paths come out absolute. Throws ConfigError.
void read_config_file_or_throw(const std::filesystem::path& file, StartOptions& options);

// `options` as a file read_config_file_or_throw reads back to the same
// values, every key written (unset optional ones as comments), with a
// comment per table on what it holds.
std::string config_file_text(const StartOptions& options);

}  // namespace kx71
