#include "platform/durable_file.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/windows_text.h"

namespace kx71::platform {
namespace {

[[noreturn]] void throw_error(DWORD code, const std::string& what, const std::filesystem::path& path) {
  throw std::system_error(static_cast<int>(code), std::system_category(),
                          what + " " + path.string() + ": " + windows_error_text(code));
}

[[noreturn]] void throw_last_error(const std::string& what, const std::filesystem::path& path) {
  throw_error(::GetLastError(), what, path);
}

// Closes the handle on every way out.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) ::CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  // Closes now and reports the result.
  bool close_now() {
    const bool ok = ::CloseHandle(h_) != 0;
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

void write_all(HANDLE file, std::span<const unsigned char> bytes, const std::filesystem::path& path) {
  const unsigned char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, p, chunk, &written, nullptr)) throw_last_error("cannot write", path);
    p += written;
    left -= written;
  }
}

}  // namespace

void write_file_durably(const std::filesystem::path& temporary, const std::filesystem::path& final_path,
                        std::span<const unsigned char> bytes) {
  Handle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
  if (!file.valid()) throw_last_error("cannot create", temporary);
  try {
    write_all(file.get(), bytes, temporary);
    if (!::FlushFileBuffers(file.get())) throw_last_error("cannot flush", temporary);
    if (!file.close_now()) throw_last_error("cannot close", temporary);
    // Write-through: the call returns once the new name is on the disk, which
    // is what flushing the folder does on POSIX.
    if (!::MoveFileExW(temporary.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      throw_last_error("cannot rename to", final_path);
    }
  } catch (...) {
    if (file.valid()) file.close_now();  // a handle open without sharing would keep the file
    ::DeleteFileW(temporary.c_str());
    throw;
  }
}

void sync_directory(const std::filesystem::path& folder) {
  // A bare file name's folder is the empty path: the current folder.
  const std::filesystem::path path = folder.empty() ? std::filesystem::path(".") : folder;
  // A folder opens only with backup semantics; writing is what flushing asks for.
  Handle dir(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) throw_last_error("cannot open folder", path);
  if (!::FlushFileBuffers(dir.get())) {
    // File systems that log their own entries (NTFS) refuse to flush a
    // folder; like EINVAL on POSIX, that means nothing is left to flush.
    const DWORD code = ::GetLastError();
    if (code != ERROR_INVALID_FUNCTION && code != ERROR_ACCESS_DENIED && code != ERROR_INVALID_PARAMETER) {
      throw_error(code, "cannot flush folder", path);
    }
  }
}

std::vector<unsigned char> read_whole_file(const std::filesystem::path& path, std::uint64_t limit) {
  // Sharing everything: the journal's writer may rename or delete the file meanwhile.
  Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD code = ::GetLastError();
    // A folder cannot be opened this way at all; say what POSIX says of it.
    std::error_code ec;
    if (code == ERROR_ACCESS_DENIED && std::filesystem::is_directory(path, ec)) {
      throw std::system_error(EINVAL, std::generic_category(), "not a file " + path.string());
    }
    throw_error(code, "cannot open", path);
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    throw std::system_error(EINVAL, std::generic_category(), "not a file " + path.string());
  }
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file.get(), &size)) throw_last_error("cannot examine", path);
  if (static_cast<std::uint64_t>(size.QuadPart) > limit) {
    throw std::length_error(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  }
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size.QuadPart));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, 1u << 30));
    DWORD n = 0;
    if (!::ReadFile(file.get(), bytes.data() + got, chunk, &n, nullptr)) throw_last_error("cannot read", path);
    if (n == 0) break;  // the file shrank meanwhile
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace kx71::platform
