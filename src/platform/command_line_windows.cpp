#include "platform/command_line.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <shellapi.h>

#include "platform/windows_text.h"

namespace kx71::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide || count != argc) {  // not the command line main() was given: keep what we have
    if (wide) ::LocalFree(wide);
    return {argv, argv + argc};
  }
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(utf8_from_wide(wide[i]));
  ::LocalFree(wide);
  return out;
}

}  // namespace kx71::platform
