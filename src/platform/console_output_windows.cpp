#include "platform/console_output.h"

#include <windows.h>

#include <algorithm>
#include <string>

#include "platform/windows_text.h"

namespace kx71::platform {

void write_std_stream(StdStream stream, std::string_view utf8) noexcept {
  HANDLE handle = ::GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    // A console shows UTF-16 right whatever its code page.
    try {
      const std::wstring wide = wide_from_utf8(utf8);
      const wchar_t* p = wide.data();
      std::size_t left = wide.size();
      while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 20));
        if (!::WriteConsoleW(handle, p, chunk, &written, nullptr) || written == 0) return;
        p += written;
        left -= written;
      }
    } catch (...) {
      // out of memory for the conversion: the line is lost, the process goes on
    }
    return;
  }
  // A file or pipe gets the UTF-8 bytes as they are.
  const char* p = utf8.data();
  std::size_t left = utf8.size();
  while (left > 0) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    if (!::WriteFile(handle, p, chunk, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

bool is_terminal(StdStream stream) noexcept {
  HANDLE handle = ::GetStdHandle(stream == StdStream::out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode = 0;
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
}

void use_utf8_console() noexcept {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

}  // namespace kx71::platform
