#include "platform/environment.h"

#include <windows.h>

#include "platform/windows_text.h"

namespace kx71::platform {

std::optional<std::string> environment_variable(const char* name) {
  const std::wstring wide_name = wide_from_utf8(name);
  std::wstring value(64, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, but empty
    }
    if (n < value.size()) {
      value.resize(n);
      return utf8_from_wide(value);
    }
    value.resize(n);  // too small: n is the size needed, with the terminator
  }
}

}  // namespace kx71::platform
