// An exclusive lock on a file, so that one process at a time owns what the
// file guards (a journal folder). The operating system holds the lock for the
// open file and drops it when the owner closes it or ends in any way, a crash
// included: a lock never outlives its process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kx71::platform {

class FileLock {
 public:
  // Opens `path` (creating it when missing) and takes its lock without
  // waiting. When it is ours, the file's text is replaced by `owner` (who holds
  // it, for the one refused) and the lock is returned. When another holder has
  // it (another process, or another FileLock of this one), returns nullopt and
  // stores the file's text, as its holder wrote it, in *holder (empty when it
  // has not written it yet). Throws std::system_error with the system's
  // message when the file cannot be created, opened or locked.
  static std::optional<FileLock> try_acquire(const std::filesystem::path& path, std::string_view owner,
                                             std::string* holder);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock; the file stays (removing it would let a third process
  // lock a new file while a second still waits on the old one).
  ~FileLock();

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release() noexcept;
  std::intptr_t handle_;  // a descriptor (POSIX) or a HANDLE (Windows); -1 when moved from
};

// This process's id, as the system's tools show it.
unsigned long current_process_id() noexcept;

}  // namespace kx71::platform
