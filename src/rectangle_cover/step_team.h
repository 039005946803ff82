// Threads that share the steps of a computation made of many short steps
// (the exact sweep's wide layers). A step is two stages of small tasks, the
// second started when every task of the first has finished; any thread
// takes the next task nobody has taken yet, the caller included.
//
// Nothing waits for a thread to arrive. A cell PC is never quiet: when the
// operating system takes a helper off its processor for a time slice (a few
// milliseconds, many steps), the others take its share of the tasks instead
// of waiting for it at a barrier, so a step is never slower for the helpers
// than the caller alone would be, short of the one task a helper was in the
// middle of. Between steps the helpers spin briefly, yielding their
// processor at every turn, then sleep: a step takes a fraction of a
// millisecond, and a sleep and a wake-up at every step cost more than the
// work shared.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kx71 {

// The caller is thread 0, the team starts threads 1 .. threads-1 and joins
// them when it goes. run() returns when every task of both stages has run
// once; the first exception a task throws is rethrown there (the tasks not
// yet begun are skipped). Not for use by two callers at once. Throws
// std::system_error when a thread cannot be started.
class StepTeam {
 public:
  // Runs task number `task` of its stage on thread `thread` (0 .. size()-1),
  // so the task can use that thread's scratch space. Which thread runs which
  // task changes from run to run.
  using Task = std::function<void(std::size_t task, int thread)>;

  // At most this many tasks in both stages of one step together.
  static constexpr std::size_t kMaxTasks = 0xffff;

  explicit StepTeam(int threads);
  ~StepTeam();
  StepTeam(const StepTeam&) = delete;
  StepTeam& operator=(const StepTeam&) = delete;

  // What a step cost: its wall time, and the part of it and of the tasks
  // that fell to the caller. From these the caller can tell whether the
  // step would have been as quick alone: when the helpers were held up
  // (the machine busy with other programs) it waited out the rest.
  struct StepCost {
    double seconds = 0.0;
    double caller_seconds = 0.0;  // inside tasks
    std::size_t tasks = 0;
    std::size_t caller_tasks = 0;
  };

  int size() const { return static_cast<int>(helpers_.size()) + 1; }
  // Throws std::invalid_argument when first_tasks + second_tasks exceeds
  // kMaxTasks.
  StepCost run(const Task& first, std::size_t first_tasks, const Task& second, std::size_t second_tasks);

 private:
  void help(int thread);
  // Takes and runs tasks of step `generation` until none is left to take;
  // with `cost`, counts them and their time there.
  void work_on(std::uint32_t generation, int thread, StepCost* cost = nullptr);
  void run_guarded(std::size_t task, int thread);
  // Spins a little, then sleeps until `ready` holds.
  template <class Ready>
  void wait_until(const Ready& ready);
  // Wakes the threads that sleep in wait_until (after the state they wait
  // on has changed).
  void wake_sleepers();
  void stop();

  // The step being handed out: its generation, how many tasks it has and
  // the number of the next task to take, in one word, so that a helper late
  // for a step can never take a task of the next one.
  std::atomic<std::uint64_t> next_task_ = 0;
  std::atomic<std::size_t> first_done_ = 0;  // tasks of the first stage finished, this step
  std::atomic<std::size_t> all_done_ = 0;    // tasks of both stages finished, this step
  std::atomic<bool> stopping_ = false;

  // Written by the caller before it hands out a step, read by a thread once
  // it has taken one of the step's tasks.
  const Task* first_ = nullptr;
  const Task* second_ = nullptr;
  std::size_t first_tasks_ = 0;

  std::atomic<bool> failed_ = false;
  std::mutex error_lock_;  // guards error_
  std::exception_ptr error_;

  std::atomic<int> sleepers_ = 0;  // threads inside sleep_lock_'s wait
  std::mutex sleep_lock_;          // held from a sleeper's last look at the state to its wait
  std::condition_variable woken_;

  std::vector<std::thread> helpers_;  // last: started when the rest is ready
};

}  // namespace kx71
