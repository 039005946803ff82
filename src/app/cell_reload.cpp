/*
 * Rereads the cell's configuration file when a reload is requested and applies the part of it that
 * can change while the cell runs. A watcher thread waits on the reload requests and calls reload.
 * Calls are serialised by a mutex, which also guards the file as last loaded. plan_reload compares
 * the file before and now: only setting rows the file changed override the running settings, and
 * options that need a restart are only named. After the processor reloads, cover settings and some
 * server timings follow, and the new file becomes the baseline.
 */
#include "app/cell_reload.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "app/config_file.h"
#include "common/console.h"
#include "platform/reload_requests.h"
#include "rectangle_cover/two_pass_cover.h"
#include "server/grinding_server.h"

namespace kx71 {
namespace {

// The options only a restart applies, by the name the line gives them, and
// whether the file changed them.
std::vector<std::string> changed_restart_options(const StartOptions& a, const StartOptions& b) {
  const ServerOptions& s = a.server;
  const ServerOptions& t = b.server;
  const RecordingOptions& r = a.recording;
  const RecordingOptions& q = b.recording;
  // Each entry pairs an option group's name with whether any of its fields differ. The names come
  // out in this order, for example "port, view".
  const std::pair<const char*, bool> kOptions[] = {
      {"port", s.port != t.port},
      {"host", s.host != t.host},
      {"workdir", s.workdir != t.workdir},
      {"engine", a.engine.engine != b.engine.engine || a.engine.onnxruntime != b.engine.onnxruntime},
      {"allow_master", s.allow_master != t.allow_master},
      {"allow_robot", s.allow_robot != t.allow_robot},
      {"journal", r.journal != q.journal || r.journal_keep != q.journal_keep ||
                      r.journal_max_bytes != q.journal_max_bytes},
      {"view", r.http != q.http || r.http_token_file != q.http_token_file || r.http_cert != q.http_cert ||
                   r.http_key != q.http_key},
      {"log", a.log.file != b.log.file || a.log.max_bytes != b.log.max_bytes || a.log.keep != b.log.keep},
  };
  std::vector<std::string> changed;
  for (const auto& [name, differs] : kOptions) {
    if (differs) changed.emplace_back(name);
  }
  return changed;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  // Puts ", " between names. An empty list gives "".
  for (const std::string& n : names) text += (text.empty() ? "" : ", ") + n;
  return text;
}

}  // namespace

ReloadPlan plan_reload(const StartOptions& file_before, const StartOptions& file_now, const CellSettings& running) {
  // Starts from the running settings, so values changed at run time survive unless the file itself
  // changed that row.
  ReloadPlan plan{.file = file_now, .settings = running, .rows_from_file = {}, .need_restart = {}};
  for (const SettingRow& row : setting_rows()) {
    const SettingValue before = setting_value(file_before.settings, row);
    const SettingValue now = setting_value(file_now.settings, row);
    if (before == now) continue;
    set_setting_value(plan.settings, row, now);
    // Rows whose change kind is master are named in rows_from_file, which reload passes on to
    // reload_processor.
    if (row.change == SettingChange::master) plan.rows_from_file.emplace_back(row.name);
  }
  plan.need_restart = changed_restart_options(file_before, file_now);
  return plan;
}

struct CellReload::Impl {
  GrindingServer& server;
  const std::optional<std::filesystem::path> config_file;
  std::mutex reload_lock;    // one reload at a time; guards file_before
  StartOptions file_before;  // the file at the last load that succeeded
  platform::ReloadRequests requests;
  std::thread watcher;  // hands requests.wait() to reload()

  // The server options a reload applies, where the file changed them.
  void apply_server_options(const ServerOptions& before, const ServerOptions& now) {
    // Each value is applied only when the file changed it and still sets it. A value removed from
    // the file leaves the server's current one.
    if (now.keepalive != before.keepalive && now.keepalive) server.KEEPALIVE_INTERVAL = *now.keepalive;
    if (now.identification_timeout != before.identification_timeout && now.identification_timeout) {
      server.IDENTIFICATION_TIMEOUT = *now.identification_timeout;
    }
    if (now.send_timeout != before.send_timeout && now.send_timeout) server.SEND_TIMEOUT = *now.send_timeout;
    if (now.image != before.image && now.image) server.IMAGE_PATH_TO_CHECK = *now.image;
    if (now.result != before.result && now.result) server.processor()->RESULT_IMAGE_PATH = *now.result;
  }
};

CellReload::CellReload(GrindingServer& server, std::optional<std::filesystem::path> config_file,
                       StartOptions file_before)
    : impl_(new Impl{.server = server,
                     .config_file = std::move(config_file),
                     .reload_lock = {},
                     .file_before = std::move(file_before),
                     .requests = {},
                     .watcher = {}}) {
  // An empty requester name ends the loop. The destructor relies on this after cancelling.
  impl_->watcher = std::thread([this] {
    for (;;) {
      const std::string by = impl_->requests.wait();
      if (by.empty()) return;
      try {
        reload(by);
      } catch (const std::exception& e) {  // the watcher's catch point: the next request still counts
        say(std::string("[服务器] 重新加载失败，继续使用原有模型: ") + e.what());
      }
    }
  });
}

CellReload::~CellReload() {
  // Cancels before joining, because the watcher only leaves its loop once wait returns.
  impl_->requests.cancel();
  impl_->watcher.join();
}

void CellReload::request(const std::string& by) { impl_->requests.request(by); }

// Returns false, and changes nothing else, when the file cannot be read or the processor does not
// reload. file_before then stays as it was, so the next reload compares against the same baseline.
bool CellReload::reload(const std::string& by) {
  std::lock_guard lock(impl_->reload_lock);
  say("[服务器] 收到 " + by + "，正在重新加载...");
  GrindingServer& server = impl_->server;
  CellSettings running = server.processor()->settings();
  // Overlays the current cover settings onto the CoverSettings base of the processor's settings,
  // so the plan starts from everything now in force.
  static_cast<CoverSettings&>(running) = cover_settings();
  // Without a configuration file this plan stands, and the reload redoes the processor with the
  // running settings.
  ReloadPlan plan{.file = impl_->file_before, .settings = running, .rows_from_file = {}, .need_restart = {}};
  if (impl_->config_file) {
    StartOptions file_now;
    try {
      read_config_file_or_throw(*impl_->config_file, file_now);
    } catch (const ConfigError& e) {
      say(std::string("[服务器] 重新加载失败，继续使用原有模型: ") + e.what());
      return false;
    }
    plan = plan_reload(impl_->file_before, file_now, running);
  }
  if (!server.reload_processor(plan.settings, plan.rows_from_file)) return false;
  // The models serve: the rest of the file follows.
  set_cover_settings(plan.settings);
  impl_->apply_server_options(impl_->file_before.server, plan.file.server);
  if (!plan.need_restart.empty()) {
    say("[服务器] 以下设置需重启后生效，保持原值: " + joined(plan.need_restart));
  }
  impl_->file_before = std::move(plan.file);
  return true;
}

}  // namespace kx71
