// A running server's reload between checks: on each request (SIGHUP; on
// Windows the service code's request), the models and the matrix are loaded
// again beside the serving processor and the configuration file is read
// again; the new processor takes over between two checks. Connections stay.
//
// What the file changes: a value counts as set by the file when it differs
// from the file's value at the last load (the start, or the last reload that
// succeeded). Such a value replaces the running one; every other value keeps
// what runs now -- a threshold the master changed, an option given on the
// command line. Server time-outs, image and result, and every settings row
// take effect; port, host, workdir, the engine, the admission lists, the
// journal, the view and the log need a restart: when the file changes any of
// them, one line names them and they keep their old value.
//
// A reload that fails (a file that does not read, a model that does not
// load) changes nothing: the old processor and settings keep serving and the
// console line says why.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/start_options.h"

namespace kx71 {

class GrindingServer;

// What the configuration file asks of a reload, beside the models.
struct ReloadPlan {
  StartOptions file;                     // the file as read now
  CellSettings settings;                 // for the new processor
  std::vector<std::string> rows_from_file;  // master rows the file set
  std::vector<std::string> need_restart;    // changed, kept until a restart
};

// The plan for reloading `file_now` over a server that runs with `running`
// (its processor's settings and the module's cover settings) after the last
// load read `file_before`. Pure: for tests.
ReloadPlan plan_reload(const StartOptions& file_before, const StartOptions& file_now, const CellSettings& running);

// Runs reloads on a thread of its own while it lives, one at a time; the
// requests come from platform::ReloadRequests.
class CellReload {
 public:
  // `config_file`: the file to read again (absolute), or none; `file_before`
  // what it held at the start. `server` must outlive this object. Throws
  // std::system_error when the request channel cannot be had.
  CellReload(GrindingServer& server, std::optional<std::filesystem::path> config_file, StartOptions file_before);
  // Stops taking requests; a reload in progress finishes first.
  ~CellReload();
  CellReload(const CellReload&) = delete;
  CellReload& operator=(const CellReload&) = delete;

  // One reload now, on the calling thread, as a request does ("[服务器] 收到
  // {by}，正在重新加载..."). Returns whether the new processor serves.
  bool reload(const std::string& by);
  // Asks for a reload on this object's thread, as a signal does, naming
  // `by`; returns at once. Any thread.
  void request(const std::string& by);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx71
