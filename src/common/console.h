// Console output of the KX71 server.
//
// Every message of the system is one line on standard output. Standard output
// is often a pipe or a service log, so each line is written whole, in one
// write, and flushed at once; lines from different threads never interleave.
//
// A host that embeds the server (the Python module) may install a sink that
// receives every line instead, so that the lines join the host's own output
// stream in order, and a hook that receives the errors that end threads.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace kx71 {

// Writes `line` followed by a line feed to standard output and flushes it.
// A message that starts with "\n" therefore shows an empty line before it.
// Thread-safe.
void say(std::string_view line);

// Same as say(), but to standard error (uncaught errors of worker threads).
void say_error(std::string_view line);

// Seconds in fixed-point notation with exactly four decimals ("0.1235").
std::string fixed4(double seconds);

// The local wall-clock time of day with milliseconds, "21:03:09.877", for
// time-stamped lines.
std::string clock_time_now();

// Where a console line is headed.
enum class ConsoleStream { out, err };

// Receives each whole line, ending in "\n", in place of the write to the
// descriptor, and returns true when it took the line (false: write it to the
// descriptor as usual). It is called without any console lock held (it may
// block, e.g. to take an interpreter lock) and from any thread; it must not
// throw.
using ConsoleSink = std::function<bool(ConsoleStream stream, std::string_view text)>;

// Installs `sink` (an empty function restores the descriptors). Returns once
// no thread is still inside the previous sink, so the caller may then release
// whatever the previous sink used. A ConsoleCapture, while it lives, still
// takes precedence. Must not be called from inside a sink.
void set_console_sink(ConsoleSink sink);

// Sees every line said, stream and text without the line feed, wherever the
// line goes (descriptor, sink or capture), in the order the lines are said:
// a copy of the console such as a log file. Called with the console lock held,
// so the copy keeps the console's order; it must not say anything itself and
// must not throw.
using ConsoleTap = std::function<void(ConsoleStream stream, std::string_view line)>;

// Installs `tap` (an empty function removes it). Once it returns, the previous
// tap is never called again. Any thread.
void set_console_tap(ConsoleTap tap);

// Receives an error that ended a thread the system started, with the name of
// that thread's body ("_worker_type1"). Called on the dying thread; must not
// throw.
using ThreadErrorHook = std::function<void(std::string_view thread_name, std::exception_ptr error)>;

// Installs `hook` (an empty function restores the default). Same waiting
// rule as set_console_sink().
void set_thread_error_hook(ThreadErrorHook hook);

// The last catch point of every thread the system starts: reports `error`
// through the installed hook, by default as the line
// "Exception in thread {thread_name}: {what}" on standard error.
void report_thread_error(std::string_view thread_name, std::exception_ptr error);

// While an instance lives, say() appends to it instead of writing to
// standard output. For tests; instances must not overlap.
class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  // Everything said so far, each line ending in "\n".
  std::string text() const;

 private:
  std::string* previous_;
  std::string buffer_;
};

}  // namespace kx71
