/*
 * Converts between UTF-8 and UTF-16 by first asking Windows for the output length, then filling a
 * string of that size, and builds UTF-8 error text from the system's message table.
 */
#include "platform/windows_text.h"

#include <windows.h>

namespace kx71::platform {

std::string utf8_from_wide(std::wstring_view wide) {
  if (wide.empty()) return {};
  // A call without a buffer returns the needed length; zero means failure, which yields an empty
  // string.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, nullptr);
  return out;
}

std::wstring wide_from_utf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string windows_message_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its pointer in buffer, which
  // LocalFree must release.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n > 0 && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) ::LocalFree(buffer);
  // Trailing line breaks, spaces and full stops are dropped so that windows_error_text can append
  // its own ". (code)".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  // A code with no system message gets a generic label.
  if (text.empty()) text = L"Windows error";
  return utf8_from_wide(text);
}

std::string windows_error_text(unsigned long code) {
  return windows_message_text(code) + ". (" + std::to_string(code) + ")";
}

}  // namespace kx71::platform
