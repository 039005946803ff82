// CellEvents: what the server tells an observer of the cell (the app wires
// the check journal and the operator view to it), and CellSnapshot, the
// cell's live state as the server copies it.
//
// The server knows no observer beyond this interface: it calls the hooks on
// its own threads, outside pool_lock, and an observer must return quickly,
// must not throw and must not call back into the server's slot table while
// inside a hook other than through GrindingServer::cell_snapshot().
//
// A check's images are captured for the observer around the check
// (CheckImageCapture): the photograph as it was read, the result image only
// when this very check wrote it, both as bytes, so a fast next check that
// overwrites either file cannot change what was recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/check_record.h"

namespace kx71 {

// The photograph and the result image of one check; empty when not kept.
struct CheckImages {
  std::vector<unsigned char> photo;
  std::vector<unsigned char> result;
};

class CellEvents {
 public:
  virtual ~CellEvents() = default;
  // A slot was filled or emptied.
  virtual void on_slot_change() noexcept {}
  // A check begins (the master's "doCheck").
  virtual void on_check_started() noexcept {}
  // A check ended, after its reply went out (or failed to): `record` holds
  // what it did (outcome `error` and the message when it raised).
  virtual void on_check_finished(CheckRecord record, CheckImages images) noexcept = 0;
  // Whether on_check_finished wants the images (reading them costs a few
  // milliseconds of the master's worker, after the reply).
  virtual bool keeps_images() const noexcept { return true; }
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
};

// Notes the state of a check's two files before the check; collect() then
// reads what belongs to that check. The photograph is kept only when it did
// not change between the check's start and the read (a camera that rewrote it
// meanwhile would make the copy not the picture checked); the result image
// only when it changed since the start (a check that wrote none must not take
// the previous check's). Files above `max_bytes` are not read.
class CheckImageCapture {
 public:
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{256} << 20;
  CheckImageCapture(std::filesystem::path photo, std::filesystem::path result,
                    std::uint64_t max_bytes = kDefaultMaxBytes);
  // Never throws: a file that cannot be read is simply not kept.
  CheckImages collect() const noexcept;

  struct FileState {
    bool exists = false;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    friend bool operator==(const FileState&, const FileState&) = default;
  };

 private:
  std::filesystem::path photo_path_;
  std::filesystem::path result_path_;
  std::uint64_t max_bytes_;
  FileState photo_before_;
  FileState result_before_;
};

}  // namespace kx71
