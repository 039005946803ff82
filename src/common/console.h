// Console output of the KX71 server.
//
// Every message of the system is one line on standard output. Standard output
// is often a pipe or a service log, so each line is written whole, in one
// write, and flushed at once; lines from different threads never interleave.
#pragma once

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
