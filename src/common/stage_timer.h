// StageTimer: appends the timed stages of one check to its CheckRecord.
//
//   StageTimer timer(record);
//   ... decode ...
//   timer.lap("decode");          // time since construction
//   ... region model ...
//   timer.lap("region model");    // time since the previous lap
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/check_record.h"

namespace kx71 {

class StageTimer {
 public:
  explicit StageTimer(CheckRecord& record) : record_(record), last_(Clock::now()) {}

  // Ends the stage running since the previous lap (or construction) and
  // appends it under `name`. Returns the appended stage (to add a status);
  // valid until the record's next stage is appended.
  StageTiming& lap(std::string name) {
    const Clock::time_point now = Clock::now();
    record_.stages.push_back(
        StageTiming{.name = std::move(name),
                    .seconds = std::chrono::duration<double>(now - last_).count(),
                    .status = std::nullopt,
                    .objective = std::nullopt});
    last_ = now;
    return record_.stages.back();
  }

  // Starts the next stage now, leaving the time since the last lap out.
  void restart() { last_ = Clock::now(); }

 private:
  using Clock = std::chrono::steady_clock;
  CheckRecord& record_;
  Clock::time_point last_;
};

}  // namespace kx71
