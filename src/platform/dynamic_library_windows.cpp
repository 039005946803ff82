#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/windows_text.h"

namespace kx71::platform {

DynamicLibrary DynamicLibrary::open_or_throw(const std::filesystem::path& path) {
  // The path is wide on Windows, so folder names in any script work. The
  // altered search path finds the DLLs it needs beside it (onnxruntime.dll's
  // own dependencies). No error dialog box: a cell PC runs unattended.
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  const UINT old_mode = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE handle = ::LoadLibraryExW(absolute.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  const DWORD error = ::GetLastError();
  ::SetErrorMode(old_mode);
  if (!handle) throw LibraryLoadError(windows_error_text(error));
  return DynamicLibrary(reinterpret_cast<void*>(handle));
}

void* DynamicLibrary::find_symbol(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void DynamicLibrary::release(void* handle) noexcept { ::FreeLibrary(static_cast<HMODULE>(handle)); }

std::filesystem::path directory_of_this_module() {
  HMODULE self = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&directory_of_this_module), &self))
    return {};
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(self, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return {};
    if (n < name.size()) {
      name.resize(n);
      return std::filesystem::path(name).parent_path();
    }
    name.resize(name.size() * 2);  // truncated: a longer path
  }
}

}  // namespace kx71::platform
