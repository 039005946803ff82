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

std::mutex g_console_mutex;        // guards g_capture, the hooks below and the writes
std::condition_variable g_hook_idle;  // signalled when a hook call returns
std::string* g_capture = nullptr;  // non-null while a ConsoleCapture lives

// An installed hook and the number of calls still running inside it. Calls
// run outside g_console_mutex (a hook may wait for an interpreter lock that
// another thread holds while it waits for the console), so replacing a hook
// waits for its running calls to drain instead.
template <typename Fn>
struct Installed {
  Fn fn;
  int in_flight = 0;  // guarded by g_console_mutex
};
std::shared_ptr<Installed<ConsoleSink>> g_sink;              // guarded by g_console_mutex
std::shared_ptr<Installed<ThreadErrorHook>> g_thread_hook;  // guarded by g_console_mutex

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
      if (--hook->in_flight == 0) g_hook_idle.notify_all();
    }
  } in_flight{lock, slot};
  ++in_flight.hook->in_flight;
  lock.unlock();
  call(in_flight.hook->fn);
  return true;
}

template <typename Fn>
void replace_hook(std::shared_ptr<Installed<Fn>>& slot, Fn fn) {
  std::unique_lock lock(g_console_mutex);
  std::shared_ptr<Installed<Fn>> old = std::move(slot);
  if (fn) slot = std::make_shared<Installed<Fn>>(Installed<Fn>{std::move(fn)});
  if (old) g_hook_idle.wait(lock, [&] { return old->in_flight == 0; });
}

void emit(ConsoleStream stream, std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::unique_lock lock(g_console_mutex);
  if (stream == ConsoleStream::out && g_capture != nullptr) {
    g_capture->append(out);
    return;
  }
  bool taken = false;
  if (call_hook(lock, g_sink, [&](const ConsoleSink& sink) { taken = sink(stream, out); }) && taken) {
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

void set_console_sink(ConsoleSink sink) { replace_hook(g_sink, std::move(sink)); }

void set_thread_error_hook(ThreadErrorHook hook) { replace_hook(g_thread_hook, std::move(hook)); }

void report_thread_error(std::string_view thread_name, std::exception_ptr error) {
  {
    std::unique_lock lock(g_console_mutex);
    if (call_hook(lock, g_thread_hook,
                  [&](const ThreadErrorHook& hook) { hook(thread_name, error); })) {
      return;
    }
  }
  say_error("Exception in thread " + std::string(thread_name) + ": " + describe(error));
}

ConsoleCapture::ConsoleCapture() {
  std::lock_guard lock(g_console_mutex);
  previous_ = g_capture;
  g_capture = &buffer_;
}

ConsoleCapture::~ConsoleCapture() {
  std::lock_guard lock(g_console_mutex);
  g_capture = previous_;
}

std::string ConsoleCapture::text() const {
  std::lock_guard lock(g_console_mutex);
  return buffer_;
}

}  // namespace kx71
