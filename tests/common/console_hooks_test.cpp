// The console sink and the thread-error hook: what they receive, and that
// replacing one waits for the calls still inside it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/console.h"

namespace kx71 {
namespace {

using namespace std::chrono_literals;

// Records what the sink receives; uninstalls itself at the end of the test.
struct RecordingSink {
  // Guards `lines`, since the sink may be called from threads other than the test's own.
  std::mutex mu;
  std::vector<std::pair<ConsoleStream, std::string>> lines;
  RecordingSink() {
    // The lambda captures `this`, so the destructor must uninstall it before the object goes away.
    set_console_sink([this](ConsoleStream stream, std::string_view text) {
      std::lock_guard lock(mu);
      lines.emplace_back(stream, std::string(text));
      return true;
    });
  }
  // An empty function removes the sink, so later output never reaches a destroyed recorder.
  ~RecordingSink() { set_console_sink({}); }
};

TEST(ConsoleSink, ReceivesEachWholeLineWithItsStream) {
  RecordingSink sink;
  say("\n--- 步骤 1: 开始推理 ---");
  say_error("to stderr");
  ASSERT_EQ(sink.lines.size(), 2u);
  // `say` adds the trailing newline and keeps the leading one, so one call arrives as one entry.
  EXPECT_EQ(sink.lines[0], std::make_pair(ConsoleStream::out, std::string("\n--- 步骤 1: 开始推理 ---\n")));
  EXPECT_EQ(sink.lines[1], std::make_pair(ConsoleStream::err, std::string("to stderr\n")));
}

TEST(ConsoleSink, CaptureStillTakesPrecedence) {
  RecordingSink sink;
  {
    // While a capture is alive it takes the text, and the sink receives nothing.
    ConsoleCapture capture;
    say("captured");
    EXPECT_EQ(capture.text(), "captured\n");
  }
  EXPECT_TRUE(sink.lines.empty());
}

TEST(ConsoleSink, ReplacingItWaitsForCallsStillInside) {
  std::promise<void> entered, leave;
  std::shared_future<void> may_leave = leave.get_future().share();
  // This sink holds its caller inside until `leave` is set, keeping a call in progress.
  set_console_sink([&](ConsoleStream, std::string_view) {
    entered.set_value();
    may_leave.wait();
    return true;
  });
  std::thread speaker([] { say("slow line"); });
  // Replacement is attempted only once the speaker is known to be inside the sink.
  entered.get_future().wait();

  std::atomic<bool> replaced{false};
  std::thread replacer([&] {
    set_console_sink({});
    replaced = true;
  });
  // If replacing did not wait for the call inside, 100ms is ample for `replaced` to become true.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(replaced) << "the sink was replaced while a call was still inside it";
  // Letting the sink return should let the blocked replacement finish.
  leave.set_value();
  replacer.join();
  speaker.join();
  EXPECT_TRUE(replaced);
}

TEST(ThreadErrorHook, ReceivesTheThreadNameAndTheErrorElseStderrGetsALine) {
  RecordingSink sink;
  // With no hook installed, the error goes to the sink as one stderr line naming the thread and
  // `what()`.
  report_thread_error("_worker_type2", std::make_exception_ptr(std::runtime_error("boom")));
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0],
            std::make_pair(ConsoleStream::err, std::string("Exception in thread _worker_type2: boom\n")));

  std::string name, what;
  set_thread_error_hook([&](std::string_view thread_name, std::exception_ptr error) {
    name = thread_name;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      what = e.what();
    }
  });
  std::thread([] {
    try {
      throw std::invalid_argument("bad count");
    } catch (...) {
      report_thread_error("_worker_type1", std::current_exception());
    }
  }).join();
  // Clears the hook so later reports fall back to stderr.
  set_thread_error_hook({});
  EXPECT_EQ(name, "_worker_type1");
  EXPECT_EQ(what, "bad count");
  EXPECT_EQ(sink.lines.size(), 1u);  // the hook took it, nothing on stderr
}

}  // namespace
}  // namespace kx71
