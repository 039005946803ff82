// Threads that share the steps of a computation made of many short steps
// (the exact sweep's wide layers): each step runs two phases on every
// thread, the second after all have finished the first. Between steps the
// threads spin a while before they sleep, since a step takes a fraction of
// a millisecond and being put to sleep and woken at every barrier cost more
// than the work shared.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kx71 {

// A reusable barrier for a fixed number of threads that spins for up to
// 200 microseconds before it sleeps.
class StepBarrier {
 public:
  explicit StepBarrier(int threads) : threads_(threads) {}

  // Counts the caller in without waiting.
  void arrive();
  // Counts the caller in and returns when every thread has arrived.
  void arrive_and_wait();

 private:
  const int threads_;
  std::atomic<int> arrived_ = 0;
  std::atomic<unsigned> phase_ = 0;  // changed under sleep_lock_, read anywhere
  std::mutex sleep_lock_;
  std::condition_variable woken_;
};

// The caller is thread 0, the team starts threads 1 .. threads-1 and joins
// them when it goes. run() returns when every thread has run both phases;
// the first exception a phase throws is rethrown there (the other threads
// skip their work for the rest of the step). Not for use by two callers at
// once. Throws std::system_error when a thread cannot be started.
class StepTeam {
 public:
  using Phase = std::function<void(int thread)>;

  explicit StepTeam(int threads);
  ~StepTeam();
  StepTeam(const StepTeam&) = delete;
  StepTeam& operator=(const StepTeam&) = delete;

  int size() const { return static_cast<int>(helpers_.size()) + 1; }
  void run(const Phase& first, const Phase& second);

 private:
  void work(int thread);
  void run_guarded(const Phase& phase, int thread);
  void stop();

  StepBarrier barrier_;
  std::vector<std::thread> helpers_;
  std::array<const Phase*, 2> phases_{};  // written by the caller before the barrier that starts a step
  bool stopping_ = false;                 // likewise
  std::atomic<bool> failed_ = false;
  std::mutex error_lock_;  // guards error_
  std::exception_ptr error_;
};

}  // namespace kx71
