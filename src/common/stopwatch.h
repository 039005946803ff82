// Wall-clock timing of the steps the console and the benchmarks report.
//
// Header only; steady_clock, so a change of the system time never shows up
// in a duration. Thread-safe (no shared state).
#pragma once

#include <chrono>

namespace kx71 {

using SteadyClock = std::chrono::steady_clock;

// Seconds elapsed since `start`.
inline double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Measures from its construction or the last restart().
class Stopwatch {
 public:
  Stopwatch() = default;
  double seconds() const { return seconds_since(start_); }
  SteadyClock::time_point started() const { return start_; }
  void restart() { start_ = SteadyClock::now(); }

 private:
  SteadyClock::time_point start_ = SteadyClock::now();
};

}  // namespace kx71
