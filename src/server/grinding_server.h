// GrindingServer: the TCP server of the grinding cell.
//
// 打磨服务器类
//
// 负责处理网络连接、客户端管理和多线程。
// 它会持有一个VisionProcessor实例，用于在接收到指令时处理图像。
//
// Clients identify themselves with their first message: text beginning with
// "COORD" is the master controller (slot "type1"), text beginning with
// "hand" the robot arm (slot "type2"). Each slot admits one connection at a
// time, served by a worker thread of its own:
//
//   master  "doCheck"            -> the vision check; reply text or "nodata"
//           "go"                 -> "-100" to the robot
//           "min_defect_area,N"  -> processor threshold (also min_edge_distance)
//           anything else        -> "坐标已确认"; pixel coordinates converted
//                                   and forwarded to the robot
//   robot   anything             -> relayed byte for byte to the master
//   server  "PING"               -> to the master every KEEPALIVE_INTERVAL
//
// There is no framing: each receive is one message.
//
// There is no framing: each receive is one message, except that a master
// message or an identification whose receive ends inside a multi-byte
// character is completed by receiving again (the bytes that complete it, and
// whatever arrives with them, belong to the same message). Robot bytes are
// relayed at once and unchanged; only the console text of a receive that ends
// inside a character carries those bytes over to the next receive's text.
//
// Admission: every accepted connection is identified on a short-lived thread
// of its own, so a silent or slow client never holds up anyone else; at most
// kMaxPendingIdentifications connections wait for identification at once,
// and at most kMaxPendingPerAddress of them from one IPv4 address. A new
// connection from an address at its bound takes the place of that address's
// oldest pending one, which is closed: a controller that reconnects behind
// its own half-open connections is admitted as soon as it identifies, and a
// host flooding the server churns only its own places. With ALLOW_MASTER /
// ALLOW_ROBOT set, a slot admits only peers from its ranges; with both set, a
// peer in neither is refused at accept, before it takes a pending place.
// Refusals and displacements at accept are printed through a RefusalLog, so a
// burst of them costs a few lines.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/shared_setting.h"
#include "server/cell_events.h"
#include "server/socket.h"
#include "vision/vision_processor.h"

namespace kx71 {

// A connection as the slot table holds it: the socket is shared so that one
// thread can shut a connection down while its owner is still using it; the
// pointer's identity is "the same connection".
using Connection = std::shared_ptr<Socket>;

// The two slots of connection_pool: the master controller and the robot arm.
enum class Slot { master, robot };

// A slot's name, the key of connection_pool and the word of the console
// lines: "type1" (master) and "type2" (robot).
const std::string& slot_name(Slot slot);

struct SlotEntry {
  Connection client_sock;
  PeerAddress addr;
  WallTime since{};  // when the slot took it
};

// The console lines of connections closed at accept: refused ones, and
// pending ones displaced by a newer connection from their address. The first
// of them after a quiet spell prints its own line, "[服务器] 拒绝 {addr}
// 连接：{reason}" or "[服务器] 关闭 {addr} 连接：{reason}"; those that follow
// it within a second of each other are counted by kind and reason and summed
// up, one line for each, "[服务器] 又拒绝 {n} 个连接：{reason}" or "[服务器]
// 又关闭 {n} 个连接：{reason}", once kQuiet passes without one, and every
// kSummaryEvery while the burst goes on. Time is passed in, so tests need no
// waiting. Used by the accept loop's thread only.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuiet{1};
  static constexpr std::chrono::seconds kSummaryEvery{10};

  // Records one refusal of `addr` for `reason` at `now`.
  void refuse(const PeerAddress& addr, const std::string& reason, Clock::time_point now);
  // Records that the pending connection `addr` was closed for `reason` at
  // `now`, to make room for a newer one.
  void displace(const PeerAddress& addr, const std::string& reason, Clock::time_point now);
  // Prints the counts that are due at `now`. Returns how long until the next
  // ones may fall due, or nullopt when no burst is running.
  std::optional<Clock::duration> flush(Clock::time_point now);

 private:
  // "拒绝" or "关闭": the verb of a line, and part of what is counted.
  void record(const char* verb, const PeerAddress& addr, const std::string& reason, Clock::time_point now);
  void print_counts();
  bool in_burst_ = false;
  Clock::time_point last_refusal_;
  Clock::time_point last_summary_;
  // Connections closed since the last line, by verb and reason.
  std::map<std::pair<std::string, std::string>, int> counts_;
};

// Raised by start_server() after a start-up failure; the launcher exits with
// `code` (the Python module turns it into SystemExit). `cause` is the error
// that ended the start-up, for a launcher that explains it further.
struct SystemExit {
  int code = 1;
  std::exception_ptr cause;
};

class GrindingServer {
 public:
  // Builds the VisionProcessor from "bestlo.pt", "best.pt" and
  // "affine_matrix.npy" in the working directory (loads both models and the
  // matrix; throws what that throws). Opens no socket, starts no thread.
  // Throws std::invalid_argument for a keepalive_interval that
  // check_keepalive_interval() refuses, or a time-out that check_timeout()
  // refuses, before anything is loaded. The processor starts from the plan
  // rows of `settings` (a configuration file's; the cover rows are the
  // module's, set apart).
  explicit GrindingServer(std::string host = "0.0.0.0", int port = 1000,
                          double keepalive_interval = 30,
                          double identification_timeout = kIdentificationTimeoutS,
                          double send_timeout = kSendTimeoutS,
                          const CellSettings& settings = kDefaultSettings);
  GrindingServer(const GrindingServer&) = delete;
  GrindingServer& operator=(const GrindingServer&) = delete;

  // 启动服务器。
  // Starts the keepalive thread, listens on HOST:PORT and runs the accept
  // loop on the calling thread until stop(); throws when the listener cannot
  // be set up or accept fails for a reason other than a lack of descriptors
  // or memory (that is reported, backed off and retried). After stop() it
  // closes the listener, every client connection and every connection still
  // identifying, waits until every thread the server started has ended (a
  // check in progress finishes first; its reply then fails, quietly) and
  // returns; the object may then be destroyed. Without stop() it never
  // returns: its threads use this object, so it must live as long as the
  // process. Once only.
  void start();

  // Makes start() return as described there; from any thread, before or
  // while start() runs, any number of times. Returns at once.
  void stop();

  // ---- Settings: any thread may replace them at any time ---------------------
  // A host (the Python module) assigns them while the server's threads read
  // them; each use reads one whole value: start() reads HOST and PORT once
  // when it binds, the keepalive thread KEEPALIVE_INTERVAL before each pause,
  // the master worker IMAGE_PATH_TO_CHECK once per "doCheck".
  SharedSetting<std::string> HOST;
  std::atomic<int> PORT;
  // Seconds; only values check_keepalive_interval() accepts may be stored.
  std::atomic<double> KEEPALIVE_INTERVAL;
  // Seconds (kIdentificationTimeoutS, kSendTimeoutS); only values
  // check_timeout() accepts may be stored. Read when a connection is
  // accepted: a change applies to later connections.
  std::atomic<double> IDENTIFICATION_TIMEOUT;
  std::atomic<double> SEND_TIMEOUT;
  SharedSetting<std::string> IMAGE_PATH_TO_CHECK{"e:/images/waitCheck.jpg"};
  // Peers allowed into slot "type1" / "type2"; empty admits any peer (and
  // start() warns that the slot is open). Read by the identification threads.
  std::vector<Ipv4Range> ALLOW_MASTER;
  std::vector<Ipv4Range> ALLOW_ROBOT;

  // ---- Guarded by pool_lock ------------------------------------------------
  // Exactly the keys "type1" (master controller) and "type2" (robot arm).
  std::map<std::string, std::optional<SlotEntry>> connection_pool;
  std::mutex pool_lock;  // guards connection_pool

  // ---- The processor ----------------------------------------------------------
  // The processor that serves checks now; any thread. A check takes it once,
  // at its start, and keeps it to its end, so a replacement never changes a
  // check half-way. A caller that sets its attributes (RESULT_IMAGE_PATH,
  // the master's thresholds) sets them on this one and they carry over to
  // the next, see replace_processor.
  std::shared_ptr<VisionProcessor> processor();
  // Builds a processor from the cell's files in the working directory, as
  // the constructor does (prints its set-up lines, throws what loading
  // throws), starting from the plan rows of `settings`. Serves nothing until
  // replace_processor takes it.
  static std::unique_ptr<VisionProcessor> load_processor(const CellSettings& settings);
  // Puts `fresh`, loaded completely, in place of the serving processor,
  // between two checks: checks that start later run on it, a check in
  // progress finishes on the old one (which lives until that check lets it
  // go). From the old one it takes RESULT_IMAGE_PATH and PHOTO_LIMITS and
  // every row the master may change (MIN_DEFECT_AREA, MIN_EDGE_DISTANCE) --
  // those the master set stay set -- except the rows named in
  // `rows_from_fresh`, which keep `fresh`'s value. Any thread; connections
  // are not touched.
  void replace_processor(std::unique_ptr<VisionProcessor> fresh, const std::vector<std::string>& rows_from_fresh);
  // A reload between checks: load_processor(settings) beside the serving
  // processor, then replace_processor. Prints "[服务器] 正在重新加载模型..."
  // first, then either "[服务器] 重新加载完成，用时 {s} 秒" or, when the load
  // failed, "[服务器] 重新加载失败，继续使用原有模型: {reason}" -- the
  // serving processor then stays. Returns whether it replaced. Any thread
  // but the master worker's (it blocks for the load); never throws for a
  // failed load.
  bool reload_processor(const CellSettings& settings, const std::vector<std::string>& rows_from_fresh);

  // ---- Observers -------------------------------------------------------------
  // The observer of slot changes and checks (none by default: nothing is
  // captured then). Set before start(); it must outlive the server's threads.
  void set_cell_events(CellEvents* events) { cell_events_ = events; }
  // Called once by start(), on its thread, after the listening line, when
  // the listener takes connections (a service manager's RUNNING waits for
  // it); never when the listener cannot be set up. Set before start().
  void set_on_listening(std::function<void()> hook) { on_listening_ = std::move(hook); }
  // The live state, copied under pool_lock and the server's status lock; any
  // thread, never blocks on I/O.
  CellSnapshot cell_snapshot();

  // Largest keepalive interval: above a day it is surely a typo, and far
  // above it the pause's duration overflows.
  static constexpr double kMaxKeepaliveIntervalS = 86400;
  // Returns `seconds` when it is a usable keepalive interval: a number above
  // 0 and at most kMaxKeepaliveIntervalS (so not NaN or infinite). Otherwise
  // throws std::invalid_argument naming the value: a zero, negative or NaN
  // interval would send PINGs without pause at full CPU.
  static double check_keepalive_interval(double seconds);
  // Returns `seconds` when it is a usable time-out: above 0 and at most
  // kMaxKeepaliveIntervalS (a day), so not NaN or infinite. Otherwise throws
  // std::invalid_argument naming `name` and the value.
  static double check_timeout(const char* name, double seconds);

  // How long a new client may take to send its identification (the
  // default of IDENTIFICATION_TIMEOUT).
  static constexpr double kIdentificationTimeoutS = 5.0;
  // Connections waiting for identification at once, in all and from one IPv4
  // address. Beyond the total a new connection is closed at once; from an
  // address at its own bound it takes the place of that address's oldest
  // pending connection, which is closed (both through the RefusalLog). The
  // per-address bound keeps one host from filling the table: it takes at
  // least eight addresses to lock out a master that way, and none can push
  // out another address's connections.
  static constexpr int kMaxPendingIdentifications = 128;
  static constexpr int kMaxPendingPerAddress = 16;
  // Limit of every send to an admitted client (a reply, a relayed chunk, a
  // "PING", a forward to the robot), including the wait for the socket's send
  // lock. A peer that stops reading thus holds a thread at most this long;
  // the send then fails with "timed out" (and shuts the connection down when
  // part of the message had left, see Socket::send_all_or_throw). The
  // default of SEND_TIMEOUT.
  static constexpr double kSendTimeoutS = 5.0;

 private:
  // ---- Admission (the accept loop's side) --------------------------------
  // A connection waiting for its identification.
  struct PendingIdentification {
    Connection client_sock;
    PeerAddress addr;
  };
  // What take_pending_place() did: nothing set when the connection got a
  // free place.
  struct PendingPlace {
    std::optional<std::string> refused;  // no place: why
    // Its address was at its bound: the oldest pending connection of that
    // address, whose place it took (still to be closed), and why.
    std::optional<PendingIdentification> displaced;
    std::string displaced_reason;
  };

  // Runs the identification of one accepted connection on a thread of its
  // own. A connection refused at once (outside both allowlists, or too many
  // pending in all) is closed, and so is the pending connection it displaces;
  // both are reported to `refusals`. A thread that cannot be had is reported
  // here, and the connection closed.
  void start_identification(Connection client_sock, PeerAddress addr, RefusalLog& refusals);
  // Gives `pending` a pending-identification place, see PendingPlace.
  PendingPlace take_pending_place(const PendingIdentification& pending);
  // Gives up the place of `client_sock` from `ip`. False when it held none
  // any more: it was displaced (and closed) by a newer connection.
  bool leave_pending_place(const std::string& ip, const Connection& client_sock);
  // Identification, allowlist check, admission under pool_lock and the start
  // of the worker; every failure closes the connection with a console line,
  // except for a connection displaced while it waited, whose line the accept
  // loop printed.
  void identify_and_admit(const Connection& client_sock, const PeerAddress& addr);
  // The start-up lines about ALLOW_MASTER / ALLOW_ROBOT.
  void announce_allowed_peers() const;

  // ---- Thread bodies (each runs on a detached thread of its own) ----------
  // Master worker: receive up to 4096 bytes, decode strictly, print, dispatch;
  // an error ends the connection after the clean-up and reaches the thread's
  // entry, which reports it.
  void _worker_type1(Connection client_sock, PeerAddress addr);
  // Robot worker: receive up to 1024 bytes, print, relay to the master.
  void _worker_type2(Connection client_sock, PeerAddress addr);
  // Sleeps KEEPALIVE_INTERVAL, then one pass; for ever.
  void _keepalive_broadcaster_thread();

  // ---- Master worker steps ---------------------------------------------------
  // Runs the first command that matches `sourceStr` (doCheck, go,
  // min_defect_area, min_edge_distance), else the coordinate message.
  void _handle_master_message(const Connection& master, std::string_view sourceStr);
  // Each command: `master` is the master's connection, `sourceStr` the whole
  // message. Unguarded errors (a failed reply, a bad threshold value, the
  // check's errors) propagate and end the master connection.
  void _do_check(const Connection& master, std::string_view sourceStr);
  void _send_go(const Connection& master, std::string_view sourceStr);
  void _set_min_defect_area(const Connection& master, std::string_view sourceStr);
  void _set_min_edge_distance(const Connection& master, std::string_view sourceStr);
  void _forward_coordinates(const Connection& master, std::string_view sourceStr);

  // ---- Robot worker step -------------------------------------------------------
  // Sends `data` to the master if one is admitted; a failed send is reported
  // and ignored. A master connection this server has shut down (a send cut
  // part-way) fails every relay alike until its worker frees the slot: that
  // failure is reported once per connection, the connection then kept in
  // `shut_master` (the robot worker's own).
  void _relay_to_master(std::string_view data, Connection& shut_master);

  // ---- Keepalive step ----------------------------------------------------------
  // One pass: the slots copied under pool_lock, then "PING" to the master's
  // connection, if any, sent after the lock is released (the socket's own
  // send lock keeps the PING whole), so a master that stopped reading never
  // holds up admission.
  void _keepalive_pass();

  // ---- Slot table (each takes pool_lock briefly) ------------------------------
  std::optional<SlotEntry> _copy_slot(Slot slot);
  // Empties `slot` only if it still holds this very connection (same socket
  // object, equal address): a slot since taken by a newer client is kept.
  void _release_slot_if_held(Slot slot, const Connection& sock, const PeerAddress& addr);
  // A worker's clean-up: release its slot, close its socket, print
  // "{tag} 客户端 {addr} 已断开".
  void _end_connection(const std::string& tag, Slot slot, const Connection& sock,
                       const PeerAddress& addr);

  // A check's start and end for the observer: marks the check running and
  // tells the observer. Used by _do_check only.
  void _note_check_running(std::optional<WallTime> since);
  void _notify_slot_change();
  void _notify_refusal(const char* reason);

  // Makes a thread of this server's, counted in threads_; see start().
  template <typename Body>
  void start_server_thread(std::string name, Body body);
  // The stop: the listener, the connections waiting for identification and
  // the slots' connections closed, then every server thread waited for.
  void close_everything_and_wait();

  CellEvents* cell_events_ = nullptr;
  std::function<void()> on_listening_;

  // Guards processor_ (the pointer, not the processor) and orders a
  // replacement's carry-over with the master's threshold commands, so a
  // threshold set while a new processor loads is never lost.
  std::mutex processor_lock_;
  std::shared_ptr<VisionProcessor> processor_;

  // ---- The stop ----------------------------------------------------------
  std::atomic<bool> stopping_{false};
  std::mutex stop_lock_;               // guards the three below
  std::condition_variable stop_wake_;  // stop(), and a server thread's end
  Socket* listener_ = nullptr;         // while start() listens
  int threads_running_ = 0;            // server threads whose body has not ended

  std::mutex status_lock_;  // guards the three below
  WallTime started_at_ = std::chrono::system_clock::now();
  std::optional<WallTime> last_ping_;
  std::optional<WallTime> check_running_since_;

  // Connections waiting for identification, in all and by peer address, each
  // address's oldest first. A connection leaves when its receive ends (or it
  // is displaced), before the admission that follows.
  std::mutex pending_lock_;  // guards the two below
  int pending_identifications_ = 0;
  std::map<std::string, std::deque<PendingIdentification>> pending_by_address_;
};

// Builds a GrindingServer with the defaults (its processor starting from the
// plan rows of `settings`) and runs it. On a start-up failure prints
// "服务器启动失败: {e}" and throws SystemExit{1}. `configure` may change the
// server's settings before start() (the launcher's options), and may keep
// the reference to stop() it from any thread: then this returns once start()
// did. The server is never destroyed, so the reference stays good.
void start_server(const std::function<void(GrindingServer&)>& configure = {},
                  const CellSettings& settings = kDefaultSettings);

}  // namespace kx71
