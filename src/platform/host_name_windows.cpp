/*
 * Returns the computer's DNS host name converted to UTF-8, or empty when the call fails.
 */
#include "platform/host_name.h"

#include <windows.h>

#include "platform/windows_text.h"

namespace kx71::platform {

std::string host_name() {
  wchar_t name[256] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  // On success, size holds the length without the terminator.
  return utf8_from_wide(std::wstring(name, size));
}

}  // namespace kx71::platform
