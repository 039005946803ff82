#include "common/console.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace kx71 {
namespace {

std::mutex g_console_mutex;        // guards g_capture and the writes below
std::string* g_capture = nullptr;  // non-null while a ConsoleCapture lives

// One write(2) per line, so a line reaches a pipe or log whole even when the
// process is killed right after; retried on EINTR and short writes.
void write_all(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing sensible to do when the console itself is gone
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void say(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::lock_guard lock(g_console_mutex);
  if (g_capture != nullptr) {
    g_capture->append(out);
    return;
  }
  std::fflush(stdout);  // keep order with anything a library wrote via stdio
  write_all(STDOUT_FILENO, out);
}

void say_error(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::lock_guard lock(g_console_mutex);
  std::fflush(stderr);
  write_all(STDERR_FILENO, out);
}

std::string fixed4(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", seconds);
  return buf;
}

std::string clock_time_now() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t t = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buf;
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
