#include "rectangle_cover/step_team.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kx71 {
namespace {

// Every task of a step runs once, the second stage only after the whole
// first, over many steps of one team (helpers late for a step take nothing
// of the next), with stages of no tasks and of more tasks than threads.
TEST(StepTeam, RunsEachTaskOnceAndTheSecondStageAfterTheFirst) {
  struct Case {
    int threads;
    std::size_t first, second;
  };
  const Case kCases[] = {{1, 5, 3}, {2, 1, 32}, {4, 64, 32}, {3, 0, 5}, {3, 7, 0}, {8, 2, 2}};
  for (const Case& c : kCases) {
    const std::string name = std::to_string(c.threads) + " threads, " + std::to_string(c.first) + " + " +
                             std::to_string(c.second) + " tasks";
    StepTeam team(c.threads);
    ASSERT_EQ(team.size(), c.threads) << name;
    for (int step = 0; step < 200; ++step) {
      std::vector<std::atomic<int>> first_runs(c.first), second_runs(c.second);
      std::atomic<std::size_t> first_finished = 0;
      std::atomic<int> early = 0, bad_thread = 0;
      const StepTeam::Task first = [&](std::size_t task, int thread) {
        if (thread < 0 || thread >= c.threads) ++bad_thread;
        ++first_runs[task];
        ++first_finished;
      };
      const StepTeam::Task second = [&](std::size_t task, int thread) {
        if (thread < 0 || thread >= c.threads) ++bad_thread;
        if (first_finished.load() != c.first) ++early;
        ++second_runs[task];
      };
      team.run(first, c.first, second, c.second);
      for (std::size_t task = 0; task < c.first; ++task)
        ASSERT_EQ(first_runs[task].load(), 1) << name << ", step " << step << ", first-stage task " << task;
      for (std::size_t task = 0; task < c.second; ++task)
        ASSERT_EQ(second_runs[task].load(), 1) << name << ", step " << step << ", second-stage task " << task;
      ASSERT_EQ(early.load(), 0) << name << ", step " << step;
      ASSERT_EQ(bad_thread.load(), 0) << name << ", step " << step;
    }
  }
}

// A thread held inside a task (as when the system takes it off its
// processor) holds up none of the other tasks: they are taken by the other
// threads. The held task waits for all the others; were tasks dealt out to
// threads in advance, some of them would be waiting behind it.
TEST(StepTeam, AThreadHeldInATaskHoldsUpNoOtherTask) {
  constexpr std::size_t kTasks = 40;
  for (const int threads : {2, 3}) {
    StepTeam team(threads);
    for (std::size_t held = 0; held < kTasks; held += 13) {
      const std::string name = std::to_string(threads) + " threads, task " + std::to_string(held) + " held";
      std::atomic<std::size_t> others_done = 0;
      std::atomic<bool> gave_up = false;
      std::atomic<std::size_t> done_when_given_up = 0;
      const StepTeam::Task first = [&](std::size_t task, int) {
        if (task != held) {
          ++others_done;
          return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (others_done.load() < kTasks - 1) {
          if (std::chrono::steady_clock::now() > until) {
            done_when_given_up = others_done.load();
            gave_up = true;
            return;
          }
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      };
      const StepTeam::Task none = [](std::size_t, int) {};
      team.run(first, kTasks, none, 0);
      EXPECT_FALSE(gave_up.load()) << name << ": " << done_when_given_up.load() << " other tasks ran in 10 s";
    }
  }
}

// A task's exception reaches the caller after the step, and the team runs
// the next step whole.
TEST(StepTeam, ATasksExceptionReachesTheCallerAndTheTeamGoesOn) {
  StepTeam team(3);
  const StepTeam::Task throwing = [](std::size_t task, int) {
    if (task == 3) throw std::runtime_error("task 3 failed");
  };
  const StepTeam::Task none = [](std::size_t, int) {};
  EXPECT_THROW(
      {
        try {
          team.run(throwing, 10, none, 4);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "task 3 failed");
          throw;
        }
      },
      std::runtime_error);
  std::atomic<int> ran = 0;
  const StepTeam::Task count = [&](std::size_t, int) { ++ran; };
  team.run(count, 10, count, 4);
  EXPECT_EQ(ran.load(), 14);
  EXPECT_THROW(team.run(none, StepTeam::kMaxTasks, none, 1), std::invalid_argument);
}

}  // namespace
}  // namespace kx71
