#include "rectangle_cover/step_team.h"

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

namespace kx71 {
namespace {

// How long a thread waits with its processor offered to others before it
// sleeps: about the gap between two steps. Each turn yields, so on a busy
// machine the wait costs the other program nothing, and a helper that is
// ready when the next step comes needs no wake-up.
constexpr auto kSpinTime = std::chrono::microseconds(100);

// next_task_: generation << 32 | tasks << 16 | number of the next task.
constexpr std::uint64_t pack(std::uint32_t generation, std::size_t tasks, std::size_t next) {
  return std::uint64_t{generation} << 32 | std::uint64_t{tasks} << 16 | std::uint64_t{next};
}
constexpr std::uint32_t generation_of(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
constexpr std::size_t tasks_of(std::uint64_t word) { return static_cast<std::size_t>((word >> 16) & 0xffff); }
constexpr std::size_t next_of(std::uint64_t word) { return static_cast<std::size_t>(word & 0xffff); }

}  // namespace

StepTeam::StepTeam(int threads) {
  try {
    for (int thread = 1; thread < threads; ++thread) helpers_.emplace_back([this, thread] { help(thread); });
  } catch (...) {
    stop();  // lets the started ones go
    throw;
  }
}

StepTeam::~StepTeam() { stop(); }

StepTeam::StepCost StepTeam::run(const Task& first, std::size_t first_tasks, const Task& second,
                                 std::size_t second_tasks) {
  const auto started = std::chrono::steady_clock::now();
  const std::size_t tasks = first_tasks + second_tasks;
  if (tasks > kMaxTasks) {
    throw std::invalid_argument("step team: " + std::to_string(tasks) + " tasks in one step, at most " +
                                std::to_string(kMaxTasks));
  }
  // Every task of the last step has finished, so no thread reads these now.
  first_ = &first;
  second_ = &second;
  first_tasks_ = first_tasks;
  first_done_ = 0;
  all_done_ = 0;
  const std::uint32_t generation = generation_of(next_task_.load()) + 1;
  next_task_.store(pack(generation, tasks, 0));
  wake_sleepers();
  StepCost cost{.tasks = tasks};
  work_on(generation, 0, &cost);
  wait_until([&] { return all_done_.load() == tasks; });
  if (failed_) {
    failed_ = false;
    std::rethrow_exception(std::exchange(error_, nullptr));
  }
  cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return cost;
}

void StepTeam::help(int thread) {
  std::uint32_t seen = 0;
  for (;;) {
    wait_until([&] { return stopping_.load() || generation_of(next_task_.load()) != seen; });
    if (stopping_) return;
    seen = generation_of(next_task_.load());
    work_on(seen, thread);
  }
}

void StepTeam::work_on(std::uint32_t generation, int thread, StepCost* cost) {
  for (;;) {
    std::uint64_t word = next_task_.load();
    do {
      // A later step, or none left: a thread late for a step takes nothing.
      if (generation_of(word) != generation || next_of(word) >= tasks_of(word)) return;
    } while (!next_task_.compare_exchange_weak(word, word + 1));
    const std::size_t task = next_of(word), tasks = tasks_of(word);
    const bool second_stage = task >= first_tasks_;
    if (second_stage) wait_until([&] { return first_done_.load() == first_tasks_; });
    if (cost != nullptr) {
      const auto started = std::chrono::steady_clock::now();
      run_guarded(task, thread);
      cost->caller_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      ++cost->caller_tasks;
    } else {
      run_guarded(task, thread);
    }
    if (!second_stage && first_done_.fetch_add(1) + 1 == first_tasks_) wake_sleepers();
    if (all_done_.fetch_add(1) + 1 == tasks) wake_sleepers();
  }
}

void StepTeam::run_guarded(std::size_t task, int thread) {
  if (failed_) return;
  try {
    if (task < first_tasks_)
      (*first_)(task, thread);
    else
      (*second_)(task - first_tasks_, thread);
  } catch (...) {
    std::lock_guard lock(error_lock_);
    if (!failed_) error_ = std::current_exception();
    failed_ = true;
  }
}

template <class Ready>
void StepTeam::wait_until(const Ready& ready) {
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (unsigned turn = 1;; ++turn) {
    if (ready()) return;
    std::this_thread::yield();
    if (turn % 8 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  // A condition variable, not atomic wait: the latter lost wake-ups in the
  // Windows build's C++ library (a hang under wine). The count is raised
  // before the last look at the state, and the waker reads it after it has
  // changed the state (both sequentially consistent): either the sleeper
  // sees the change or the waker sees the sleeper.
  std::unique_lock lock(sleep_lock_);
  sleepers_.fetch_add(1);
  woken_.wait(lock, ready);
  sleepers_.fetch_sub(1);
}

void StepTeam::wake_sleepers() {
  if (sleepers_.load() == 0) return;
  // Taken and let go so that no sleeper is between its last look and its
  // wait when the notification comes.
  { std::lock_guard lock(sleep_lock_); }
  woken_.notify_all();
}

void StepTeam::stop() {
  stopping_ = true;
  wake_sleepers();
  for (std::thread& helper : helpers_) helper.join();
  helpers_.clear();
}

}  // namespace kx71
