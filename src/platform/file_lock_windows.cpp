#include "platform/file_lock.h"

#include <windows.h>

#include <cstdint>
#include <system_error>

#include "platform/windows_text.h"

namespace kx71::platform {
namespace {

// The lock covers one byte far beyond any text the file holds: a Windows lock
// is mandatory, and the refused process must still read the holder's text.
constexpr DWORD kLockOffsetHigh = 0x40000000;

[[noreturn]] void throw_last_error(const std::string& what, const std::filesystem::path& path) {
  const DWORD code = ::GetLastError();
  throw std::system_error(static_cast<int>(code), std::system_category(),
                          what + " " + path.string() + ": " + windows_error_text(code));
}

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

std::string read_all(HANDLE file) {
  std::string text;
  char buffer[256];
  OVERLAPPED at{};
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &n, &at) || n == 0 || text.size() > 4096) return text;
    text.append(buffer, n);
    at.Offset += n;
  }
}

}  // namespace

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path, std::string_view owner,
                                              std::string* holder) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw_last_error("cannot open lock file", path);
  FileLock lock(reinterpret_cast<std::intptr_t>(file));
  OVERLAPPED range{};
  range.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range)) {
    if (::GetLastError() != ERROR_LOCK_VIOLATION) throw_last_error("cannot lock", path);
    if (holder) *holder = read_all(file);
    return std::nullopt;
  }
  // Only a note for whoever is refused: a failure to write it leaves the lock as good.
  OVERLAPPED start{};
  DWORD written = 0;
  if (::SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_BEGIN) && ::SetEndOfFile(file)) {
    ::WriteFile(file, owner.data(), static_cast<DWORD>(owner.size()), &written, &start);
  }
  return lock;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

// Closing the handle drops the lock (Windows also drops it when the process ends).
void FileLock::release() noexcept {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
  handle_ = -1;
}

unsigned long current_process_id() noexcept { return ::GetCurrentProcessId(); }

}  // namespace kx71::platform
