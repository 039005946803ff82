#include "rectangle_cover/step_team.h"

#include <chrono>
#include <utility>

namespace kx71 {
namespace {

// How long a thread spins at a barrier before it sleeps: about a step's time.
constexpr auto kSpinTime = std::chrono::microseconds(200);

void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void StepBarrier::arrive() {
  const unsigned phase = phase_.load(std::memory_order_acquire);
  if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == threads_) {
    arrived_.store(0, std::memory_order_relaxed);
    {
      std::lock_guard lock(sleep_lock_);
      phase_.store(phase + 1, std::memory_order_release);
    }
    woken_.notify_all();
  }
}

void StepBarrier::arrive_and_wait() {
  const unsigned phase = phase_.load(std::memory_order_acquire);
  arrive();
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (unsigned spin = 1;; ++spin) {
    if (phase_.load(std::memory_order_acquire) != phase) return;
    pause();
    if (spin % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  // A condition variable, not atomic wait: the latter lost wake-ups in the
  // Windows build's C++ library (a hang under wine).
  std::unique_lock lock(sleep_lock_);
  woken_.wait(lock, [&] { return phase_.load(std::memory_order_acquire) != phase; });
}

StepTeam::StepTeam(int threads) : barrier_(threads) {
  try {
    for (int thread = 1; thread < threads; ++thread) helpers_.emplace_back([this, thread] { work(thread); });
  } catch (...) {
    // The missing helpers are counted in, the started ones let go.
    stopping_ = true;
    for (auto missing = helpers_.size() + 1; missing < static_cast<std::size_t>(threads); ++missing) barrier_.arrive();
    stop();
    throw;
  }
}

StepTeam::~StepTeam() { stop(); }

void StepTeam::run(const Phase& first, const Phase& second) {
  phases_ = {&first, &second};
  barrier_.arrive_and_wait();
  run_guarded(first, 0);
  barrier_.arrive_and_wait();
  run_guarded(second, 0);
  barrier_.arrive_and_wait();
  if (failed_) {
    failed_ = false;
    std::rethrow_exception(std::exchange(error_, nullptr));
  }
}

void StepTeam::work(int thread) {
  for (;;) {
    barrier_.arrive_and_wait();
    if (stopping_) return;
    run_guarded(*phases_[0], thread);
    barrier_.arrive_and_wait();
    run_guarded(*phases_[1], thread);
    barrier_.arrive_and_wait();
  }
}

void StepTeam::run_guarded(const Phase& phase, int thread) {
  if (failed_) return;
  try {
    phase(thread);
  } catch (...) {
    std::lock_guard lock(error_lock_);
    if (!failed_) error_ = std::current_exception();
    failed_ = true;
  }
}

void StepTeam::stop() {
  stopping_ = true;
  barrier_.arrive_and_wait();
  for (std::thread& helper : helpers_) helper.join();
  helpers_.clear();
}

}  // namespace kx71
