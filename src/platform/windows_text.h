// Text conversions for the Windows implementation of the platform layer
// (internal: only *_windows.cpp files include this). Our strings are UTF-8;
// the wide Windows API is UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace kx71::platform {

// UTF-16 to UTF-8 and back; invalid sequences become U+FFFD.
std::string utf8_from_wide(std::wstring_view wide);
std::wstring wide_from_utf8(std::string_view utf8);

// The system's message for a Windows or Winsock error code, in UTF-8,
// followed by the code: "The specified module could not be found. (126)".
std::string windows_error_text(unsigned long code);
// The same message alone, without the code or the closing full stop.
std::string windows_message_text(unsigned long code);

}  // namespace kx71::platform
