// The start-up steps that kx71 and its subcommands share: the log file, the
// working folder and the detector engine; and the server's orderly stop.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/cli_support.h"
#include "app/start_options.h"
#include "detector/detector.h"
#include "log_file/log_file.h"
#include "platform/process_signals.h"

namespace kx71 {

// Makes a relative --onnxruntime library path absolute, relative to where
// kx71 was started: called before any --workdir applies.
void pin_engine_library(EngineOptions& options);

// Changes to `folder` when one is given. Returns false after the line
// "kx71: cannot change to {folder}: {reason}" on standard error.
bool enter_working_folder(const std::optional<std::filesystem::path>& folder);

// Chooses the engine of the detectors loaded from now on (and loads its
// library): done before any processor is built, since the processor loads
// its models as it is constructed. Returns the engine that runs, or nullopt
// after the line "kx71: {reason}" on standard error.
std::optional<Engine> choose_detector_engine(const EngineOptions& options);

// Makes a relative --log-file path absolute, relative to where kx71 was
// started: called before any --workdir applies.
void pin_log_file(LogOptions& options);

// Opens the log file `options` name, if any. Returns false after the line
// "kx71: cannot open the log file {path}: {reason}" on standard error;
// `log_file` is then empty.
bool open_log_file(const LogOptions& options, std::unique_ptr<LogFile>& log_file);

class GrindingServer;

// The server's orderly stop: one path for every request, whether a signal
// (SIGTERM, SIGINT), the Windows console's Ctrl-C or close, or a caller.
// While it lives, those requests no longer end the process at once (see
// platform::StopRequests); a thread of its own hands each to request().
class ServerStop {
 public:
  ServerStop();
  // Stops watching; the previous signal handling comes back.
  ~ServerStop();
  ServerStop(const ServerStop&) = delete;
  ServerStop& operator=(const ServerStop&) = delete;

  // The server the stop is for; it must live as long as the process
  // (start_server keeps it). A request that came before is applied now.
  void attach(GrindingServer& server);
  // The first call prints "[服务器] 收到 {by}，正在关闭服务器..." and makes
  // the server's start() return (see GrindingServer::stop); later ones do
  // nothing. Any thread.
  void request(const std::string& by);

 private:
  std::mutex mutex_;  // guards the two below
  GrindingServer* server_ = nullptr;
  bool requested_ = false;
  platform::StopRequests requests_;
  std::thread watcher_;  // hands requests_.wait() to request()
};

}  // namespace kx71
