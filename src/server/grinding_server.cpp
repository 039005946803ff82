#include "server/grinding_server.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "common/console.h"

namespace kx71 {
namespace {

// Largest receive of a worker; a message is whatever one receive returns.
constexpr size_t kWorkerRecvBytes = 4096;
// The identification receive.
constexpr size_t kIdentRecvBytes = 64;
// Pause of the accept loop after it ran out of descriptors or memory.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// Runs `body` on a detached thread. The thread entry is the last catch point:
// an error that ends a worker is reported on standard error as an uncaught
// error of that thread, and the rest of the server goes on.
template <typename Body>
void start_daemon_thread(std::string name, Body body) {
  std::thread([name = std::move(name), body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      say_error("Exception in thread " + name + ": " + e.what());
    } catch (...) {
      say_error("Exception in thread " + name + ": unknown error");
    }
  }).detach();
}

}  // namespace

GrindingServer::GrindingServer(std::string host, int port, double keepalive_interval)
    : HOST(std::move(host)), PORT(port), KEEPALIVE_INTERVAL(keepalive_interval) {
  connection_pool.emplace("type1", std::nullopt);
  connection_pool.emplace("type2", std::nullopt);
  vision_processor = std::make_unique<VisionProcessor>("bestlo.pt", "best.pt", "affine_matrix.npy");
}

void GrindingServer::start() {
  start_daemon_thread("_keepalive_broadcaster_thread", [this] { _keepalive_broadcaster_thread(); });
  say("[服务器] 广播线程已启动。");

  Socket listener = Socket::listen_or_throw(HOST, PORT, 5);
  say("服务器已启动，正在监听 " + HOST + ":" + std::to_string(PORT) + "...");
  announce_allowed_peers();

  // A burst of connections can exhaust the descriptors; the spare lets the
  // loop close what waits in the backlog instead of leaving it hanging.
  SpareDescriptor spare;
  bool accept_failing = false;  // one console line per run of failures
  for (;;) {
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
    }
    accept_failing = false;
    auto& [sock, addr] = *accepted;
    start_identification(std::make_shared<Socket>(std::move(sock)), std::move(addr));
  }
}

void GrindingServer::announce_allowed_peers() const {
  std::vector<std::string> open_slots;
  for (const auto& [slot, ranges] : {std::pair{"type1", &ALLOW_MASTER}, std::pair{"type2", &ALLOW_ROBOT}}) {
    if (ranges->empty()) {
      open_slots.emplace_back(slot);
      continue;
    }
    std::string list;
    for (const Ipv4Range& r : *ranges) list += (list.empty() ? "" : ", ") + r.str();
    say(std::string("[服务器] ") + slot + " 槽位只接受来自 " + list + " 的连接");
  }
  if (open_slots.size() == 2) {
    say("[服务器] 警告：未设置允许地址，type1 和 type2 槽位对任何地址开放");
  } else if (open_slots.size() == 1) {
    say("[服务器] 警告：未设置允许地址，" + open_slots[0] + " 槽位对任何地址开放");
  }
}

void GrindingServer::start_identification(Connection client_sock, PeerAddress addr) {
  if (pending_identifications_.fetch_add(1) >= kMaxPendingIdentifications) {
    pending_identifications_.fetch_sub(1);
    say("[服务器] 拒绝 " + addr.str() + " 连接：等待识别的连接已达 " + std::to_string(kMaxPendingIdentifications) +
        " 个");
    client_sock->close();
    return;
  }
  try {
    start_daemon_thread("identify_and_admit", [this, client_sock, addr] {
      struct Done {
        std::atomic<int>& pending;
        ~Done() { pending.fetch_sub(1); }
      } done{pending_identifications_};
      identify_and_admit(client_sock, addr);
    });
  } catch (const std::exception& e) {  // std::system_error, or bad_alloc
    pending_identifications_.fetch_sub(1);
    say("[服务器] 无法启动识别线程，关闭 " + addr.str() + " 的连接: " + e.what());
    client_sock->close();
  }
}

void GrindingServer::identify_and_admit(const Connection& client_sock, const PeerAddress& addr) {
  // Identification: one receive of at most 64 bytes, strict UTF-8, bounded
  // in time so that a silent client does not hold a thread and a descriptor.
  std::string first_data;
  try {
    client_sock->set_recv_timeout(std::chrono::duration<double>(kIdentificationTimeoutS));
    first_data = decode_utf8_strict(client_sock->recv_or_throw(kIdentRecvBytes));
    client_sock->set_recv_timeout(std::chrono::duration<double>(0));
  } catch (const std::exception& e) {
    say(std::string("接收客户端标识出错: ") + e.what());
    client_sock->close();
    return;
  }
  std::string client_type;
  if (first_data.starts_with("COORD")) {
    client_type = "type1";
  } else if (first_data.starts_with("hand")) {
    client_type = "type2";
  } else {
    say("未知客户端类型: " + first_data);
    client_sock->close();
    return;
  }

  const std::vector<Ipv4Range>& allowed = client_type == "type1" ? ALLOW_MASTER : ALLOW_ROBOT;
  if (!allowed.empty() &&
      std::none_of(allowed.begin(), allowed.end(), [&](const Ipv4Range& r) { return r.contains(addr.ip); })) {
    say("拒绝 " + addr.str() + " 连接：地址不在 " + client_type + " 的允许列表中");
    client_sock->close();
    return;
  }

  {
    std::lock_guard lock(pool_lock);
    auto& slot = connection_pool.at(client_type);
    if (slot.has_value()) {
      say("拒绝 " + addr.str() + " 连接：" + client_type + " 槽位已满");
      client_sock->close();
      return;
    }
    slot = SlotEntry{client_sock, addr};
  }

  try {
    if (client_type == "type1") {
      start_daemon_thread("_worker_type1", [this, client_sock, addr] { _worker_type1(client_sock, addr); });
    } else {
      start_daemon_thread("_worker_type2", [this, client_sock, addr] { _worker_type2(client_sock, addr); });
    }
  } catch (const std::exception& e) {  // std::system_error, or bad_alloc
    // No worker will ever free the slot: give it back now.
    {
      std::lock_guard lock(pool_lock);
      auto& slot = connection_pool.at(client_type);
      if (slot.has_value() && slot->client_sock == client_sock) slot.reset();
    }
    client_sock->close();
    say("[服务器] 无法为 " + addr.str() + " 启动 " + client_type + " 工作线程，已释放槽位并关闭连接: " + e.what());
  }
}

// 处理类型1客户端（总控）的线程。
void GrindingServer::_worker_type1(Connection client_sock, PeerAddress addr) {
  serve_until_closed("[类型1]", "type1", client_sock, addr);
}

// 处理类型2客户端（机械臂）的线程。
void GrindingServer::_worker_type2(Connection client_sock, PeerAddress addr) {
  serve_until_closed("[类型2]", "type2", client_sock, addr);
}

void GrindingServer::serve_until_closed(const std::string& tag, const std::string& slot,
                                        const Connection& sock, const PeerAddress& addr) {
  say(tag + " 客户端 " + addr.str() + " 连接成功");
  // The clean-up runs however the loop ends; an error then goes on to the
  // thread's entry, which reports it.
  struct CleanUp {
    GrindingServer& server;
    const std::string& tag;
    const std::string& slot;
    const Connection& sock;
    const PeerAddress& addr;
    ~CleanUp() {
      {
        std::lock_guard lock(server.pool_lock);
        auto& entry = server.connection_pool.at(slot);
        if (entry.has_value() && entry->client_sock == sock && entry->addr == addr) entry.reset();
      }
      sock->close();
      say(tag + " 客户端 " + addr.str() + " 已断开");
    }
  } clean_up{*this, tag, slot, sock, addr};

  for (;;) {
    std::string data = sock->recv_or_throw(kWorkerRecvBytes);
    if (data.empty()) break;  // the peer closed the connection
  }
}

// 保活线程，定期向客户端发送心跳包。
// For now the thread only keeps its rhythm from start-up; the pass that sends
// "PING" to the master is the next step of the keepalive.
void GrindingServer::_keepalive_broadcaster_thread() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::duration<double>(KEEPALIVE_INTERVAL));
  }
}

void start_server(const std::function<void(GrindingServer&)>& configure) {
  try {
    // The server lives until the process ends: its detached daemon threads
    // use it to the last moment, so it is deliberately never destroyed.
    auto* server = new GrindingServer();
    if (configure) configure(*server);
    server->start();
  } catch (const std::exception& e) {
    say(std::string("服务器启动失败: ") + e.what());
    throw SystemExit{1};
  }
}

}  // namespace kx71
