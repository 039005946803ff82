/*
 * Sends UTF-8 text to standard output or error as raw bytes, retrying interrupted and partial
 * writes, and reports whether a stream is a terminal.
 */
#include "platform/console_output.h"

#include <unistd.h>

#include <cerrno>

namespace kx71::platform {

void write_std_stream(StdStream stream, std::string_view utf8) noexcept {
  const int fd = stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO;
  const char* p = utf8.data();
  std::size_t left = utf8.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nothing sensible to do when the console itself is gone
    }
    // A short write moves past the bytes taken and loops for the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool is_terminal(StdStream stream) noexcept {
  return ::isatty(stream == StdStream::out ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

void use_utf8_console() noexcept {}

}  // namespace kx71::platform
