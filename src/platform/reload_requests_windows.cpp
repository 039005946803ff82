// Windows has no SIGHUP: a reload comes from the service code (its
// PARAMCHANGE control, `kx71.exe service reload`), which calls request().
// A condition variable is enough; no handler runs in a signal context here.
#include "platform/reload_requests.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace kx71::platform {

struct ReloadRequests::Channel {
  std::mutex lock;  // guards the two below
  std::condition_variable wake;
  std::string requested_by;
  bool cancelled = false;
};

ReloadRequests::ReloadRequests() : channel_(std::make_unique<Channel>()) {}

ReloadRequests::~ReloadRequests() = default;

std::string ReloadRequests::wait() {
  std::unique_lock lock(channel_->lock);
  channel_->wake.wait(lock, [&] { return channel_->cancelled || !channel_->requested_by.empty(); });
  if (channel_->cancelled) return "";
  return std::exchange(channel_->requested_by, std::string());
}

void ReloadRequests::request(const std::string& by) {
  {
    std::lock_guard lock(channel_->lock);
    channel_->requested_by = by.empty() ? "request" : by;
  }
  channel_->wake.notify_all();
}

void ReloadRequests::cancel() {
  {
    std::lock_guard lock(channel_->lock);
    channel_->cancelled = true;
  }
  channel_->wake.notify_all();
}

bool reload_signal_supported() noexcept { return false; }

}  // namespace kx71::platform
