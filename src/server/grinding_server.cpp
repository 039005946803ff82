#include "server/grinding_server.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/master_commands.h"
#include "common/number_text.h"
#include "common/utf8_text.h"
#include "server/master_message.h"
#include "server/spare_descriptor.h"
#include "vision/cell_files.h"

namespace kx71 {
namespace {

// Largest receive of each worker; a message is whatever one receive returns.
constexpr size_t kMasterRecvBytes = 4096;
constexpr size_t kRobotRecvBytes = 1024;
// The identification receive.
constexpr size_t kIdentRecvBytes = 64;
// Most bytes one master message or identification may reach while receives
// are added to complete a character cut at the receive limit; beyond them the
// message is decoded as it stands (and fails).
constexpr size_t kMasterMessageLimit = 16 * kMasterRecvBytes;
constexpr size_t kIdentMessageLimit = 4 * kIdentRecvBytes;
// Pause of the accept loop after it ran out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Runs `fn` when the scope is left, however it is left.
template <typename Fn>
class ScopeExit {
 public:
  explicit ScopeExit(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Fn fn_;
};

using Clock = std::chrono::steady_clock;

// One message: a receive of at most `max_bytes`, and then, for as long as the
// bytes end inside a multi-byte character, another receive of at most
// `max_bytes` appended to them, up to `limit` bytes in all. "" when the peer
// closed at once; a message still cut when the peer closed, or at `limit`, is
// returned as it stands for the caller's strict decoding to refuse. With a
// deadline, every receive must come before it (SocketError "timed out").
std::string recv_whole_characters_or_throw(Socket& sock, size_t max_bytes, size_t limit,
                                           std::optional<Clock::time_point> deadline) {
  std::string message;
  do {
    if (deadline) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) throw SocketError("timed out");
      sock.set_recv_timeout(left);
    }
    const std::string more = sock.recv_or_throw(std::min(max_bytes, limit - message.size()));
    if (more.empty()) break;
    message += more;
  } while (incomplete_utf8_tail(message) > 0 && message.size() < limit);
  return message;
}

// Bytes that are no text, as "\xe4\xb8": each byte escaped.
std::string escaped_bytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
  }
  return out;
}

bool in_ranges(const std::vector<Ipv4Range>& ranges, const std::string& ip) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const Ipv4Range& r) { return r.contains(ip); });
}

}  // namespace

void RefusalLog::refuse(const PeerAddress& addr, const std::string& reason, Clock::time_point now) {
  record("拒绝", addr, reason, now);
}

void RefusalLog::displace(const PeerAddress& addr, const std::string& reason, Clock::time_point now) {
  record("关闭", addr, reason, now);
}

void RefusalLog::record(const char* verb, const PeerAddress& addr, const std::string& reason,
                        Clock::time_point now) {
  if (!in_burst_) {
    say(std::string("[服务器] ") + verb + " " + addr.str() + " 连接：" + reason);
    in_burst_ = true;
    last_summary_ = now;
  } else {
    ++counts_[{verb, reason}];
  }
  last_refusal_ = now;
}

std::optional<RefusalLog::Clock::duration> RefusalLog::flush(Clock::time_point now) {
  if (!in_burst_) return std::nullopt;
  if (now - last_refusal_ >= kQuiet) {
    print_counts();
    in_burst_ = false;
    return std::nullopt;
  }
  if (now - last_summary_ >= kSummaryEvery) {
    print_counts();
    last_summary_ = now;
  }
  return std::min(last_refusal_ + kQuiet, last_summary_ + kSummaryEvery) - now;
}

void RefusalLog::print_counts() {
  for (const auto& [what, n] : counts_) {
    const auto& [verb, reason] = what;
    say("[服务器] 又" + verb + " " + std::to_string(n) + " 个连接：" + reason);
  }
  counts_.clear();
}

const std::string& slot_name(Slot slot) {
  static const std::array<std::string, 2> kNames{"type1", "type2"};
  return kNames.at(static_cast<std::size_t>(slot));
}

GrindingServer::GrindingServer(std::string host, int port, double keepalive_interval, double identification_timeout,
                               double send_timeout, const CellSettings& settings)
    : HOST(std::move(host)),
      PORT(port),
      KEEPALIVE_INTERVAL(check_keepalive_interval(keepalive_interval)),
      IDENTIFICATION_TIMEOUT(check_timeout("identification_timeout", identification_timeout)),
      SEND_TIMEOUT(check_timeout("send_timeout", send_timeout)) {
  connection_pool.emplace(slot_name(Slot::master), std::nullopt);
  connection_pool.emplace(slot_name(Slot::robot), std::nullopt);
  processor_ = load_processor(settings);
}

std::unique_ptr<VisionProcessor> GrindingServer::load_processor(const CellSettings& settings) {
  auto loaded = std::make_unique<VisionProcessor>(cell_files::kRegionModel, cell_files::kDefectModel,
                                                  cell_files::kAffineMatrix, settings);
  // After the processor's own lines, which hosts of the processor alone
  // expect as they are.
  say(fingerprints_line(loaded->FINGERPRINTS));
  return loaded;
}

std::shared_ptr<VisionProcessor> GrindingServer::processor() {
  std::lock_guard lock(processor_lock_);
  return processor_;
}

void GrindingServer::replace_processor(std::unique_ptr<VisionProcessor> fresh,
                                       const std::vector<std::string>& rows_from_fresh) {
  if (!fresh) throw std::invalid_argument("replace_processor needs a processor");
  const auto from_fresh = [&](std::string_view row) {
    return std::find(rows_from_fresh.begin(), rows_from_fresh.end(), row) != rows_from_fresh.end();
  };
  std::shared_ptr<VisionProcessor> old;
  {
    std::lock_guard lock(processor_lock_);
    old = processor_;
    // The rows the master may change are the atomic ones; the constant
    // ones are the new processor's own.
    const auto carry_over = [&](auto& to, const auto& from, std::string_view name) {
      if constexpr (!std::is_const_v<std::remove_reference_t<decltype(to)>>) {
        if (!from_fresh(name)) to = from.load();
      }
    };
#define KX71_CARRY_OVER(NAME, TYPE, VALUE, BOUND, CHANGE, TEXT) carry_over(fresh->NAME, old->NAME, #NAME);
    KX71_PLAN_SETTINGS(KX71_CARRY_OVER)
#undef KX71_CARRY_OVER
    fresh->RESULT_IMAGE_PATH = old->RESULT_IMAGE_PATH.load();
    fresh->PHOTO_LIMITS = old->PHOTO_LIMITS;
    processor_ = std::move(fresh);
  }
  // The old processor goes when its last check lets it go: here, or at the
  // end of that check, outside the lock either way.
  old.reset();
  _notify_slot_change();
}

bool GrindingServer::reload_processor(const CellSettings& settings, const std::vector<std::string>& rows_from_fresh) {
  say("[服务器] 正在重新加载模型...");
  const auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<VisionProcessor> fresh;
  try {
    fresh = load_processor(settings);
  } catch (const std::exception& e) {
    say(std::string("[服务器] 重新加载失败，继续使用原有模型: ") + e.what());
    return false;
  }
  replace_processor(std::move(fresh), rows_from_fresh);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  char took[32];
  std::snprintf(took, sizeof took, "%.2f", seconds);
  say(std::string("[服务器] 重新加载完成，用时 ") + took + " 秒");
  return true;
}

double GrindingServer::check_keepalive_interval(double seconds) {
  if (seconds > 0 && seconds <= kMaxKeepaliveIntervalS) return seconds;  // false for NaN
  throw std::invalid_argument("keepalive_interval must be above 0 and at most 86400 seconds, got " +
                              format_shortest(seconds));
}

double GrindingServer::check_timeout(const char* name, double seconds) {
  if (seconds > 0 && seconds <= kMaxKeepaliveIntervalS) return seconds;  // false for NaN
  throw std::invalid_argument(std::string(name) + " must be above 0 and at most 86400 seconds, got " +
                              format_shortest(seconds));
}

// Runs `body` on a detached thread, counted until the body has ended and let
// go of what it captured. The thread entry is the last catch point: an error
// that ends a thread is reported as an uncaught error of that thread
// (standard error, or the host's hook), and the rest of the server goes on;
// a connection the stop closed under a thread (its reply, a relay) is no
// error to report.
template <typename Body>
void GrindingServer::start_server_thread(std::string name, Body body) {
  {
    std::lock_guard lock(stop_lock_);
    ++threads_running_;
  }
  const auto ended = [this] {
    std::lock_guard lock(stop_lock_);
    if (--threads_running_ == 0) stop_wake_.notify_all();
  };
  try {
    std::thread([this, ended, name = std::move(name), body = std::move(body)]() mutable {
      {
        Body run = std::move(body);
        try {
          run();
#if defined(__GLIBCXX__)
        } catch (abi::__forced_unwind&) {
          throw;  // thread cancellation at process end must unwind, not be reported
#endif
        } catch (const ConnectionClosed&) {
          if (!stopping_.load()) report_thread_error(name, std::current_exception());
        } catch (...) {
          report_thread_error(name, std::current_exception());
        }
      }
      ended();
    }).detach();
  } catch (...) {
    ended();
    throw;
  }
}

void GrindingServer::stop() {
  stopping_.store(true);
  std::lock_guard lock(stop_lock_);
  if (listener_ != nullptr) listener_->close();  // wakes the accept loop
  stop_wake_.notify_all();
}

void GrindingServer::start() {
  {
    std::lock_guard status(status_lock_);
    started_at_ = std::chrono::system_clock::now();
  }
  start_server_thread("_keepalive_broadcaster_thread", [this] { _keepalive_broadcaster_thread(); });
  say("[服务器] 广播线程已启动。");

  const std::string host = HOST.load();
  const int port = PORT.load();
  Socket listener;
  try {
    listener = Socket::listen_or_throw(host, port, 5);
  } catch (...) {
    stop();
    close_everything_and_wait();
    throw;
  }
  say("服务器已启动，正在监听 " + host + ":" + std::to_string(port) + "...");
  announce_allowed_peers();
  {
    std::lock_guard lock(stop_lock_);
    listener_ = &listener;
    if (stopping_.load()) listener.close();  // stop() came before there was a listener to close
  }
  // Whatever ends the loop, nothing of this server outlives start().
  const ScopeExit finish([&] {
    stop();
    close_everything_and_wait();
  });
  if (on_listening_) on_listening_();

  // A burst of connections can exhaust the descriptors; the spare lets the
  // loop close what waits in the backlog instead of leaving it hanging.
  SpareDescriptor spare;
  bool accept_failing = false;  // one console line per run of failures
  RefusalLog refusals;
  while (!stopping_.load()) {
    // While a burst of refusals runs, wake up in time to print its counts.
    if (const auto due = refusals.flush(Clock::now())) {
      if (!listener.wait_readable(std::chrono::ceil<std::chrono::milliseconds>(*due))) continue;
    }
    std::optional<std::pair<Socket, PeerAddress>> accepted;
    try {
      accepted = listener.accept_or_throw();
    } catch (const ResourceExhausted& e) {
      if (!accept_failing) say(std::string("[服务器] 接受连接失败: ") + e.what() + "，关闭多余的连接并稍后重试");
      accept_failing = true;
      listener.shed_pending_connection(spare);
      // On Linux EMFILE returns at once even with nothing pending: without
      // the pause the loop would spin.
      std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    } catch (const SocketError&) {
      if (stopping_.load()) break;  // stop() closed the listener
      throw;
    }
    accept_failing = false;
    auto& [sock, addr] = *accepted;
    start_identification(std::make_shared<Socket>(std::move(sock)), addr, refusals);
  }
}

void GrindingServer::close_everything_and_wait() {
  {
    std::lock_guard lock(stop_lock_);
    listener_ = nullptr;  // closed by stop(); start() destroys it
  }
  {
    // Taken out of the table, so that their identification threads, woken
    // to end of stream, leave without a line (as a displaced one does).
    std::lock_guard lock(pending_lock_);
    for (auto& [ip, from_ip] : pending_by_address_) {
      for (PendingIdentification& pending : from_ip) pending.client_sock->close();
    }
    pending_by_address_.clear();
    pending_identifications_ = 0;
  }
  {
    // Admission checks stopping_ under this lock: no slot fills after this.
    std::lock_guard lock(pool_lock);
    for (auto& [slot, entry] : connection_pool) {
      if (entry) entry->client_sock->close();  // the worker's clean-up empties the slot
    }
  }
  std::unique_lock lock(stop_lock_);
  stop_wake_.wait(lock, [this] { return threads_running_ == 0; });
}

void GrindingServer::announce_allowed_peers() const {
  std::vector<std::string> open_slots;
  for (const auto& [slot, ranges] : {std::pair{Slot::master, &ALLOW_MASTER}, std::pair{Slot::robot, &ALLOW_ROBOT}}) {
    if (ranges->empty()) {
      open_slots.emplace_back(slot_name(slot));
      continue;
    }
    std::string list;
    for (const Ipv4Range& r : *ranges) list += (list.empty() ? "" : ", ") + r.str();
    say("[服务器] " + slot_name(slot) + " 槽位只接受来自 " + list + " 的连接");
  }
  if (open_slots.size() == 2) {
    say("[服务器] 警告：未设置允许地址，type1 和 type2 槽位对任何地址开放");
  } else if (open_slots.size() == 1) {
    say("[服务器] 警告：未设置允许地址，" + open_slots[0] + " 槽位对任何地址开放");
  }
}

void GrindingServer::start_identification(Connection client_sock, PeerAddress addr, RefusalLog& refusals) {
  // A peer that may claim neither slot needs no identification.
  if (!ALLOW_MASTER.empty() && !ALLOW_ROBOT.empty() && !in_ranges(ALLOW_MASTER, addr.ip) &&
      !in_ranges(ALLOW_ROBOT, addr.ip)) {
    client_sock->close();
    refusals.refuse(addr, "地址不在 type1 和 type2 的允许列表中", Clock::now());
    _notify_refusal("not_allowed");
    return;
  }
  const PendingPlace place = take_pending_place({.client_sock = client_sock, .addr = addr});
  if (place.refused) {
    client_sock->close();
    refusals.refuse(addr, *place.refused, Clock::now());
    _notify_refusal("too_many_pending");
    return;
  }
  if (place.displaced) {
    // Its identification thread wakes up to end of stream and, finding its
    // place gone, leaves without a line of its own.
    place.displaced->client_sock->close();
    refusals.displace(place.displaced->addr, place.displaced_reason, Clock::now());
  }
  try {
    start_server_thread("identify_and_admit", [this, client_sock, addr] {
      struct Done {
        GrindingServer& server;
        const std::string& ip;
        const Connection& sock;
        ~Done() { server.leave_pending_place(ip, sock); }  // when an error cut the identification short
      } done{*this, addr.ip, client_sock};
      identify_and_admit(client_sock, addr);
    });
  } catch (const std::exception& e) {  // std::system_error, or bad_alloc
    leave_pending_place(addr.ip, client_sock);
    say("[服务器] 无法启动识别线程，关闭 " + addr.str() + " 的连接: " + e.what());
    client_sock->close();
  }
}

GrindingServer::PendingPlace GrindingServer::take_pending_place(const PendingIdentification& pending) {
  const std::string& ip = pending.addr.ip;
  std::lock_guard lock(pending_lock_);
  if (const auto it = pending_by_address_.find(ip);
      it != pending_by_address_.end() && it->second.size() >= static_cast<size_t>(kMaxPendingPerAddress)) {
    // The oldest of a host's waiting connections is the likeliest to be dead
    // (left half-open by a reconnecting controller); the newest is the one a
    // live client is about to identify on. The total stays as it was.
    std::deque<PendingIdentification>& from_ip = it->second;
    PendingPlace place{.refused = std::nullopt,
                       .displaced = std::move(from_ip.front()),
                       .displaced_reason = "来自 " + ip + " 的等待识别的连接已达 " +
                                           std::to_string(kMaxPendingPerAddress) + " 个，最早的让位于新连接"};
    from_ip.pop_front();
    from_ip.push_back(pending);
    return place;
  }
  if (pending_identifications_ >= kMaxPendingIdentifications) {
    return {.refused = "等待识别的连接已达 " + std::to_string(kMaxPendingIdentifications) + " 个",
            .displaced = std::nullopt,
            .displaced_reason = {}};
  }
  pending_by_address_[ip].push_back(pending);
  ++pending_identifications_;
  return {};
}

bool GrindingServer::leave_pending_place(const std::string& ip, const Connection& client_sock) {
  std::lock_guard lock(pending_lock_);
  const auto it = pending_by_address_.find(ip);
  if (it == pending_by_address_.end()) return false;
  std::deque<PendingIdentification>& from_ip = it->second;
  const auto mine = std::find_if(from_ip.begin(), from_ip.end(),
                                 [&](const PendingIdentification& p) { return p.client_sock == client_sock; });
  if (mine == from_ip.end()) return false;
  from_ip.erase(mine);
  if (from_ip.empty()) pending_by_address_.erase(it);
  --pending_identifications_;
  return true;
}

void GrindingServer::identify_and_admit(const Connection& client_sock, const PeerAddress& addr) {
  // Identification: one receive of at most 64 bytes (completed when it cuts a
  // character), strict UTF-8, bounded in time so that a silent client does
  // not hold a thread and a descriptor.
  std::string received;
  std::optional<std::string> failure;
  try {
    // Every later send to this client is bounded (see kSendTimeoutS).
    client_sock->set_send_timeout(std::chrono::duration<double>(SEND_TIMEOUT.load()));
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(IDENTIFICATION_TIMEOUT.load()));
    received = recv_whole_characters_or_throw(*client_sock, kIdentRecvBytes, kIdentMessageLimit, deadline);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Whatever the receive gave, a connection displaced meanwhile is closed
  // already and was reported by the accept loop.
  if (!leave_pending_place(addr.ip, client_sock)) return;
  const auto identification_failed = [&](const std::string& why) {
    say("接收客户端标识出错: " + why);
    client_sock->close();
    _notify_refusal("identification_failed");
  };
  if (failure) return identification_failed(*failure);
  std::string first_data;
  try {
    first_data = decode_utf8_strict(received);
    client_sock->set_recv_timeout(std::chrono::duration<double>(0));
  } catch (const std::exception& e) {
    return identification_failed(e.what());
  }
  Slot client_type;
  if (first_data.starts_with("COORD")) {
    client_type = Slot::master;
  } else if (first_data.starts_with("hand")) {
    client_type = Slot::robot;
  } else {
    say("未知客户端类型: " + first_data);
    client_sock->close();
    _notify_refusal("unknown_type");
    return;
  }

  const std::vector<Ipv4Range>& allowed = client_type == Slot::master ? ALLOW_MASTER : ALLOW_ROBOT;
  if (!allowed.empty() && !in_ranges(allowed, addr.ip)) {
    say("拒绝 " + addr.str() + " 连接：地址不在 " + slot_name(client_type) + " 的允许列表中");
    client_sock->close();
    _notify_refusal("not_allowed");
    return;
  }

  {
    std::lock_guard lock(pool_lock);
    auto& slot = connection_pool.at(slot_name(client_type));
    if (stopping_.load()) {  // the stop closes what the table holds, and this is not in it yet
      client_sock->close();
      return;
    }
    if (slot.has_value()) {
      say("拒绝 " + addr.str() + " 连接：" + slot_name(client_type) + " 槽位已满");
      client_sock->close();
      _notify_refusal("slot_full");
      return;
    }
    slot = SlotEntry{.client_sock = client_sock, .addr = addr, .since = std::chrono::system_clock::now()};
  }
  _notify_slot_change();

  try {
    if (client_type == Slot::master) {
      start_server_thread("_worker_type1", [this, client_sock, addr] { _worker_type1(client_sock, addr); });
    } else {
      start_server_thread("_worker_type2", [this, client_sock, addr] { _worker_type2(client_sock, addr); });
    }
  } catch (const std::exception& e) {  // std::system_error, or bad_alloc
    // No worker will ever free the slot: give it back now.
    _release_slot_if_held(client_type, client_sock, addr);
    client_sock->close();
    say("[服务器] 无法为 " + addr.str() + " 启动 " + slot_name(client_type) + " 工作线程，已释放槽位并关闭连接: " + e.what());
  }
}

// 处理类型1客户端（总控）的线程。
void GrindingServer::_worker_type1(Connection client_sock, PeerAddress addr) {
  say("[类型1] 客户端 " + addr.str() + " 连接成功");
  const ScopeExit clean_up([&] { _end_connection("[类型1]", Slot::master, client_sock, addr); });
  for (;;) {
    const std::string data =
        recv_whole_characters_or_throw(*client_sock, kMasterRecvBytes, kMasterMessageLimit, std::nullopt);
    if (data.empty()) break;  // the master closed the connection
    const std::string sourceStr = decode_utf8_strict(data);
    say("[类型1] 收到 " + addr.str() + " 数据: " + sourceStr);
    _handle_master_message(client_sock, sourceStr);
  }
}

void GrindingServer::_handle_master_message(const Connection& master, std::string_view sourceStr) {
  const MasterCommandWord* command = master_command_of(sourceStr);
  if (command == nullptr) {
    _forward_coordinates(master, sourceStr);
    return;
  }
  switch (command->command) {
    case MasterCommand::do_check:
      _do_check(master, sourceStr);
      return;
    case MasterCommand::go:
      _send_go(master, sourceStr);
      return;
    case MasterCommand::min_defect_area:
      _set_min_defect_area(master, sourceStr);
      return;
    case MasterCommand::min_edge_distance:
      _set_min_edge_distance(master, sourceStr);
      return;
  }
}

void GrindingServer::_do_check(const Connection& master, std::string_view /*sourceStr*/) {
  const std::string image_path = IMAGE_PATH_TO_CHECK.load();
  CellEvents* const events = cell_events_;
  std::string address;
  if (events != nullptr) {
    if (const std::optional<SlotEntry> slot = _copy_slot(Slot::master); slot && slot->client_sock == master) {
      address = slot->addr.ip + ":" + std::to_string(slot->addr.port);
    }
  }
  const WallTime started_at = std::chrono::system_clock::now();
  if (events != nullptr) _note_check_running(started_at);
  CheckOutput check;
  // Handed over once the reply went out, or the check or the reply failed.
  const ScopeExit hand_over([&] {
    if (events == nullptr) return;
    try {
      _note_check_running(std::nullopt);
      events->on_check_finished(std::move(check));
    } catch (...) {  // the status lock failed: the check goes unrecorded
    }
  });
  // Taken once: a replacement from now on serves the next check.
  const std::shared_ptr<VisionProcessor> checking = processor();
  check = checking->run_check(image_path);
  // The server's part of the record.
  check.record.started_at = started_at;
  check.record.origin = CheckOrigin::master;
  check.record.origin_address = std::move(address);
  if (check.error) std::rethrow_exception(check.error);
  const std::string& centerStr = check.record.reply;
  master->send_all_or_throw(centerStr.empty() ? std::string_view("nodata") : std::string_view(centerStr));
  say("检测流程完成，结果已发送。");
}

void GrindingServer::_send_go(const Connection& /*master*/, std::string_view /*sourceStr*/) {
  const std::optional<SlotEntry> type2_conn = _copy_slot(Slot::robot);
  if (!type2_conn) return;
  try {
    type2_conn->client_sock->send_all_or_throw("-100");
    say("[类型1] 已向机器人 " + type2_conn->addr.str() + " 发送 'go' 信号");
  } catch (const std::exception& e) {
    say(std::string("[类型1] 发送到type2失败: ") + e.what() + "。断开机器人连接。");
    _release_slot_if_held(Slot::robot, type2_conn->client_sock, type2_conn->addr);
    // Shutting the connection down ends the robot worker's pending receive,
    // so it runs its own clean-up; the descriptor is released only when that
    // worker lets go of the socket too.
    type2_conn->client_sock->close();
  }
}

void GrindingServer::_set_min_defect_area(const Connection& /*master*/, std::string_view sourceStr) {
  if (const auto value = threshold_value(sourceStr)) {
    std::lock_guard lock(processor_lock_);
    processor_->MIN_DEFECT_AREA = *value;
  }
}

void GrindingServer::_set_min_edge_distance(const Connection& /*master*/, std::string_view sourceStr) {
  if (const auto value = threshold_value(sourceStr)) {
    std::lock_guard lock(processor_lock_);
    processor_->MIN_EDGE_DISTANCE = *value;
  }
}

void GrindingServer::_forward_coordinates(const Connection& master, std::string_view sourceStr) {
  // Acknowledged whatever the content, and whether or not a robot listens.
  master->send_all_or_throw("坐标已确认");
  const std::optional<SlotEntry> type2_conn = _copy_slot(Slot::robot);
  if (!type2_conn) return;
  try {
    const auto to_robot = [converting = processor()](double img_x, double img_y) {
      return converting->_pixel_to_robot({img_x, img_y});
    };
    const std::optional<std::string> output_data = robot_message_from_coordinates(sourceStr, to_robot);
    if (!output_data) return;
    say("機械臂座標: " + *output_data);
    type2_conn->client_sock->send_all_or_throw(*output_data);
  } catch (const std::exception& e) {
    say(std::string("[类型1] 转发到type2失败: ") + e.what());
  }
}

// 处理类型2客户端（机械臂）的线程。
void GrindingServer::_worker_type2(Connection client_sock, PeerAddress addr) {
  say("[类型2] 客户端 " + addr.str() + " 连接成功");
  const ScopeExit clean_up([&] { _end_connection("[类型2]", Slot::robot, client_sock, addr); });
  // The beginning of a character that a receive cut: its bytes are relayed
  // with that receive, but shown in the next receive's text.
  std::string cut_character;
  // A character still cut when the connection ends is never completed: its
  // bytes went to the master, so a line shows them, escaped.
  const ScopeExit show_cut_end([&] {
    if (!cut_character.empty()) say("[类型2] 收到 " + addr.str() + " 数据: " + escaped_bytes(cut_character));
  });
  Connection shut_master;  // see _relay_to_master
  for (;;) {
    const std::string data = client_sock->recv_or_throw(kRobotRecvBytes);
    if (data.empty()) break;  // the robot closed the connection
    std::string text = cut_character + data;
    const size_t cut = incomplete_utf8_tail(text);
    std::string cut_now = text.substr(text.size() - cut);
    text.resize(text.size() - cut);
    say("[类型2] 收到 " + addr.str() + " 数据: " + decode_utf8_strict(text));
    cut_character = std::move(cut_now);
    _relay_to_master(data, shut_master);
  }
}

void GrindingServer::_relay_to_master(std::string_view data, Connection& shut_master) {
  const std::optional<SlotEntry> type1_conn = _copy_slot(Slot::master);
  if (!type1_conn) return;  // no master: the chunk is dropped
  try {
    // The received bytes themselves, not the decoded text.
    type1_conn->client_sock->send_all_or_throw(data);
    say("[类型2] 已向 " + type1_conn->addr.str() + " 转发数据");
  } catch (const ConnectionClosed& e) {
    // A robot sending fast would otherwise print this for every chunk until
    // the master's worker wakes up and empties the slot.
    if (type1_conn->client_sock == shut_master) return;
    shut_master = type1_conn->client_sock;
    say(std::string("[类型2] 转发到type1失败: ") + e.what());
  } catch (const std::exception& e) {
    // The master's connection is its own worker's business.
    say(std::string("[类型2] 转发到type1失败: ") + e.what());
  }
}

// 保活线程，定期向客户端发送心跳包。
// The first pass comes one full interval after start-up; the interval is read
// anew before every pause.
void GrindingServer::_keepalive_broadcaster_thread() {
  for (;;) {
    {
      std::unique_lock lock(stop_lock_);
      const auto pause = std::chrono::duration<double>(KEEPALIVE_INTERVAL.load());
      if (stop_wake_.wait_for(lock, pause, [this] { return stopping_.load(); })) return;
    }
    _keepalive_pass();
  }
}

void GrindingServer::_keepalive_pass() {
  std::vector<SlotEntry> active_connections;
  Connection master;  // the type1 entry's socket at the time of the copy
  {
    std::lock_guard lock(pool_lock);
    for (const auto& [slot, entry] : connection_pool) {
      if (entry) active_connections.push_back(*entry);
    }
    if (const std::optional<SlotEntry>& type1 = connection_pool.at(slot_name(Slot::master))) master = type1->client_sock;
  }
  // Sent outside pool_lock: a master that stopped reading holds only this
  // thread, for at most the send time-out.
  for (const auto& [sock, addr, since] : active_connections) {
    if (sock != master) continue;
    try {
      sock->send_all_or_throw("PING");
      {
        std::lock_guard status(status_lock_);
        last_ping_ = std::chrono::system_clock::now();
      }
      if (cell_events_ != nullptr) cell_events_->on_ping_sent();
    } catch (const ConnectionClosed&) {
      // Its worker shut it down after the copy: the slot is being emptied.
    } catch (const std::exception& e) {
      say("[广播线程] 向 " + addr.str() + " 发送信号失败: " + e.what() + " (已忽略)");
    }
  }
}

std::optional<SlotEntry> GrindingServer::_copy_slot(Slot slot) {
  std::lock_guard lock(pool_lock);
  return connection_pool.at(slot_name(slot));
}

void GrindingServer::_release_slot_if_held(Slot slot, const Connection& sock, const PeerAddress& addr) {
  {
    std::lock_guard lock(pool_lock);
    std::optional<SlotEntry>& entry = connection_pool.at(slot_name(slot));
    if (!entry || entry->client_sock != sock || !(entry->addr == addr)) return;
    entry.reset();
  }
  _notify_slot_change();
}

void GrindingServer::_notify_slot_change() {
  if (cell_events_ != nullptr) cell_events_->on_slot_change();
}

void GrindingServer::_notify_refusal(const char* reason) {
  if (cell_events_ != nullptr) cell_events_->on_connection_refused(reason);
}

void GrindingServer::_note_check_running(std::optional<WallTime> since) {
  {
    std::lock_guard status(status_lock_);
    check_running_since_ = since;
  }
  if (since) cell_events_->on_check_started();
}

CellSnapshot GrindingServer::cell_snapshot() {
  const auto slot_of = [](const std::optional<SlotEntry>& entry) -> std::optional<SlotSnapshot> {
    if (!entry) return std::nullopt;
    return SlotSnapshot{.address = entry->addr.ip + ":" + std::to_string(entry->addr.port), .since = entry->since};
  };
  std::optional<SlotSnapshot> master, robot;
  {
    std::lock_guard lock(pool_lock);
    master = slot_of(connection_pool.at(slot_name(Slot::master)));
    robot = slot_of(connection_pool.at(slot_name(Slot::robot)));
  }
  const std::shared_ptr<VisionProcessor> serving = processor();
  bool listening = false;
  {
    std::lock_guard lock(stop_lock_);
    listening = listener_ != nullptr && !stopping_.load();
  }
  std::lock_guard status(status_lock_);
  return CellSnapshot{.master = std::move(master),
                      .robot = std::move(robot),
                      .last_ping = last_ping_,
                      .settings = serving->settings(),
                      .started_at = started_at_,
                      .check_running_since = check_running_since_,
                      .models = serving->FINGERPRINTS,
                      .listening = listening};
}

void GrindingServer::_end_connection(const std::string& tag, Slot slot, const Connection& sock,
                                     const PeerAddress& addr) {
  _release_slot_if_held(slot, sock, addr);
  sock->close();
  say(tag + " 客户端 " + addr.str() + " 已断开");
}

void start_server(const std::function<void(GrindingServer&)>& configure, const CellSettings& settings) {
  try {
    // Never destroyed: a launcher may ask it to stop() from any thread at any
    // time, also after start() returned (a stop request racing a start-up
    // failure), and until a stop its detached threads use it.
    auto* server = new GrindingServer("0.0.0.0", 1000, 30, GrindingServer::kIdentificationTimeoutS,
                                      GrindingServer::kSendTimeoutS, settings);
    if (configure) configure(*server);
    server->start();
  } catch (const std::exception& e) {
    say(std::string("服务器启动失败: ") + e.what());
    throw SystemExit{.code = 1, .cause = std::current_exception()};
  }
}

}  // namespace kx71
