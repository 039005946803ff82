// CellEvents: what the server tells an observer of the cell (the app wires
// the check journal and the operator view to it), and CellSnapshot, the
// cell's live state as the server copies it.
//
// The server knows no observer beyond this interface: it calls the hooks on
// its own threads, outside pool_lock, and an observer must return quickly,
// must not throw and must not call back into the server's slot table while
// inside a hook other than through GrindingServer::cell_snapshot().
//
// A check reaches the observer as the value the check returned
// (common/check_output.h): its record, the photograph bytes it decoded and
// the result image bytes it wrote. An observer keeps what it wants of that
// value and reads no file of the check, so a fast next check that overwrites
// either file cannot change what was recorded.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "common/check_output.h"
#include "common/check_record.h"

namespace kx71 {

class CellEvents {
 public:
  virtual ~CellEvents() = default;
  // A slot was filled or emptied.
  virtual void on_slot_change() noexcept {}
  // A check begins (the master's "doCheck").
  virtual void on_check_started() noexcept {}
  // A check ended, after its reply went out (or failed to): `check` is what
  // it made (outcome `error` and the message when it raised).
  virtual void on_check_finished(CheckOutput check) noexcept = 0;
  // A PING went out whole to the master.
  virtual void on_ping_sent() noexcept {}
  // A connection was refused before it held a slot. `reason` is one of a few
  // stable names: "not_allowed" (its address is in no allowed list),
  // "too_many_pending" (identifications waiting), "identification_failed"
  // (nothing whole in time, or not UTF-8), "unknown_type" (neither COORD nor
  // hand), "slot_full".
  virtual void on_connection_refused(const char* reason) noexcept { (void)reason; }
};

// One slot as the snapshot shows it.
struct SlotSnapshot {
  std::string address;  // "ip:port"
  WallTime since{};     // when it was admitted
};

struct CellSnapshot {
  std::optional<SlotSnapshot> master;
  std::optional<SlotSnapshot> robot;
  std::optional<WallTime> last_ping;  // the last PING that went out whole
  CellSettings settings;               // what a check started now would use
  WallTime started_at{};                        // when the server started
  std::optional<WallTime> check_running_since;  // a check runs now
  CellFingerprints models;                      // the serving processor's files
  bool listening = false;                       // the cell's port accepts connections
};

}  // namespace kx71
