#include "common/console.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "common/number_text.h"
#include "platform/console_output.h"
#include "platform/local_time.h"

namespace kx71 {
namespace {

// An installed hook and the number of calls still running inside it. Calls
// run outside the console mutex (a hook may wait for an interpreter lock that
// another thread holds while it waits for the console), so replacing a hook
// waits for its running calls to drain instead.
template <typename Fn>
struct Installed {
  Fn fn;
  int in_flight = 0;  // guarded by ConsoleState::mutex
};

// The process's console: where lines go and who is told.
struct ConsoleState {
  // Guards every member below and the writes themselves, so lines never mix.
  std::mutex mutex;
  std::condition_variable hook_idle;  // signalled when a hook call returns
  std::string* capture = nullptr;     // non-null while a ConsoleCapture lives
  std::shared_ptr<Installed<ConsoleSink>> sink;
  std::shared_ptr<Installed<ThreadErrorHook>> thread_hook;
  ConsoleTap tap;  // called under the mutex, so replacing it needs no draining
};
// Made on first use and never destroyed: a thread may still say a line while
// the process exits.
ConsoleState& console_state() {
  static ConsoleState* const s = new ConsoleState;
  return *s;
}

// Runs `call` on the installed hook, if any, with the console lock released.
// Returns false when no hook is installed (the lock is then still held). The
// lock is taken back and the call counted out however the call ends.
template <typename Fn, typename Call>
bool call_hook(std::unique_lock<std::mutex>& lock, std::shared_ptr<Installed<Fn>>& slot, Call&& call) {
  if (!slot) return false;
  struct InFlight {
    std::unique_lock<std::mutex>& lock;
    std::shared_ptr<Installed<Fn>> hook;
    ~InFlight() {
      lock.lock();
      if (--hook->in_flight == 0) console_state().hook_idle.notify_all();
    }
  } in_flight{lock, slot};
  ++in_flight.hook->in_flight;
  lock.unlock();
  call(in_flight.hook->fn);
  return true;
}

template <typename Fn>
void replace_hook(std::shared_ptr<Installed<Fn>>& slot, Fn fn) {
  ConsoleState& state = console_state();
  std::unique_lock lock(state.mutex);
  std::shared_ptr<Installed<Fn>> old = std::move(slot);
  if (fn) slot = std::make_shared<Installed<Fn>>(Installed<Fn>{std::move(fn)});
  if (old) state.hook_idle.wait(lock, [&] { return old->in_flight == 0; });
}

void emit(ConsoleStream stream, std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  ConsoleState& state = console_state();
  std::unique_lock lock(state.mutex);
  if (state.tap) state.tap(stream, line);
  if (stream == ConsoleStream::out && state.capture != nullptr) {
    state.capture->append(out);
    return;
  }
  bool taken = false;
  if (call_hook(lock, state.sink, [&](const ConsoleSink& sink) { taken = sink(stream, out); }) && taken) {
    return;
  }
  FILE* file = stream == ConsoleStream::out ? stdout : stderr;
  std::fflush(file);  // keep order with anything a library wrote via stdio
  // One write per line, so a line reaches a pipe or log whole even when the
  // process is killed right after.
  platform::write_std_stream(
      stream == ConsoleStream::out ? platform::StdStream::out : platform::StdStream::err, out);
}

std::string describe(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace

void say(std::string_view line) { emit(ConsoleStream::out, line); }

void say_error(std::string_view line) { emit(ConsoleStream::err, line); }

std::string fixed4(double seconds) { return format_fixed(seconds, 4); }

std::string clock_time_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm local = platform::local_time(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buf;
}

void set_console_sink(ConsoleSink sink) { replace_hook(console_state().sink, std::move(sink)); }

void set_console_tap(ConsoleTap tap) {
  ConsoleState& state = console_state();
  std::lock_guard lock(state.mutex);
  state.tap = std::move(tap);
}

void set_thread_error_hook(ThreadErrorHook hook) { replace_hook(console_state().thread_hook, std::move(hook)); }

void report_thread_error(std::string_view thread_name, std::exception_ptr error) {
  {
    std::unique_lock lock(console_state().mutex);
    if (call_hook(lock, console_state().thread_hook,
                  [&](const ThreadErrorHook& hook) { hook(thread_name, error); })) {
      return;
    }
  }
  say_error("Exception in thread " + std::string(thread_name) + ": " + describe(error));
}

ConsoleCapture::ConsoleCapture() {
  ConsoleState& state = console_state();
  std::lock_guard lock(state.mutex);
  previous_ = state.capture;
  state.capture = &buffer_;
}

ConsoleCapture::~ConsoleCapture() {
  ConsoleState& state = console_state();
  std::lock_guard lock(state.mutex);
  state.capture = previous_;
}

std::string ConsoleCapture::text() const {
  std::lock_guard lock(console_state().mutex);
  return buffer_;
}

}  // namespace kx71
