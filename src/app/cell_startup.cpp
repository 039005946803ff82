/*
 * Carries out the shared start-up steps and the orderly stop. Each step reports a failure on
 * standard error and returns a failed result instead of throwing. ServerStop's watcher thread
 * waits for one stop request and passes it to request(). request() and attach() share server_ and
 * requested_ under mutex_, so a request that arrives before attach() is applied once the server is
 * attached.
 */
#include "app/cell_startup.h"

#include <string>
#include <system_error>

#include "common/console.h"
#include "server/grinding_server.h"

namespace kx71 {

void pin_engine_library(EngineOptions& options) {
  if (options.onnxruntime) options.onnxruntime = std::filesystem::absolute(*options.onnxruntime);
}

bool enter_working_folder(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return true;
  std::error_code ec;
  std::filesystem::current_path(*folder, ec);
  if (!ec) return true;
  say_error("kx71: cannot change to " + folder->string() + ": " + ec.message());
  return false;
}

std::optional<Engine> choose_detector_engine(const EngineOptions& options) {
  // Without --onnxruntime an empty path is passed, which leaves the library choice to
  // set_detector_engine.
  set_detector_engine(parse_engine(options.engine), options.onnxruntime.value_or(std::filesystem::path{}));
  try {
    return resolve_detector_engine();
  } catch (const EngineUnavailable& e) {
    say_error(std::string("kx71: ") + e.what());
    return std::nullopt;
  }
}

void pin_log_file(LogOptions& options) {
  if (options.file) options.file = std::filesystem::absolute(*options.file);
}

bool open_log_file(const LogOptions& options, std::unique_ptr<LogFile>& log_file) {
  if (!options.file) return true;
  try {
    log_file = std::make_unique<LogFile>(
        LogFileOptions{.path = *options.file, .max_bytes = options.max_bytes, .keep = options.keep});
    return true;
  } catch (const LogFileError& e) {
    say_error(std::string("kx71: ") + e.what());
    return false;
  }
}

ServerStop::ServerStop() {
  watcher_ = std::thread([this] {
    try {
      const std::string by = requests_.wait();
      // An empty name ends the watcher without stopping the server.
      if (by.empty()) return;
      request(by);
      // A second request ends the process while this waits.
      requests_.wait();
    } catch (...) {
      report_thread_error("stop_request_watcher", std::current_exception());
    }
  });
}

ServerStop::~ServerStop() {
  // cancel() comes first so the watcher's pending wait() can return; without it join() could wait
  // forever.
  requests_.cancel();
  watcher_.join();
}

void ServerStop::attach(GrindingServer& server) {
  std::lock_guard lock(mutex_);
  server_ = &server;
  // requested_ covers a request made before any server was attached.
  if (requested_) server.stop();
}

void ServerStop::request(const std::string& by) {
  std::lock_guard lock(mutex_);
  if (requested_) return;
  requested_ = true;
  say("[服务器] 收到 " + by + "，正在关闭服务器...");
  if (server_ != nullptr) server_->stop();
}

}  // namespace kx71
