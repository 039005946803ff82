// Reading the system's error texts back into the parts Python's OSError is
// made of. The platform layer words a failed system call as the host's own
// Python would print the OSError: "[Errno 98] Address already in use" on
// POSIX, "[WinError 10054] An existing connection was forcibly closed by the
// remote host" on Windows. Plain C++ (no Python), so that the parsing is
// tested on every platform the module is built for.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kx71::python {

struct OsErrorText {
  // An errno value for "[Errno N]", a Windows error code for "[WinError N]".
  int code = 0;
  // true for "[WinError N]": Python on Windows raises such an error as
  // OSError(N, message, None, N), whose .winerror is N and whose .errno is
  // N mapped to an errno value.
  bool windows = false;
  // The text after "] ", possibly empty.
  std::string message;
};

// The parts of "[Errno N] message" or "[WinError N] message": N a decimal
// int (Windows codes may be negative), then exactly "] ". Anything else (a
// text without the prefix, no digits, digits followed by something other
// than "] ", a number too large for an int) is not such a text:
// std::nullopt, and the caller raises the text as it is.
std::optional<OsErrorText> parse_os_error_text(std::string_view text);

}  // namespace kx71::python
