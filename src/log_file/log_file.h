// The log file: a copy of every console line (common/console.h) with the
// local time to the millisecond and the stream it went to, so that what a
// cell's console showed survives the console window.
//
//   2026-12-15 21:40:02.123 out [类型1] 客户端 ('127.0.0.1', 44544) 连接成功
//
// A console message spanning several lines (one said with a leading "\n")
// gives one stamped line each, so every line of the file starts with its
// time. Each line is written and flushed before the console's own write, so
// a crash loses none that the console showed. The file rotates by size: when
// the next line would take it past max_bytes, kx71.log becomes kx71.1.log
// (kx71.1.log becomes kx71.2.log, ...; the number goes before the
// extension), the oldest beyond `keep` is deleted, and a new kx71.log
// begins; a line is never split between two files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace kx71 {

struct LogFileOptions {
  std::filesystem::path path;
  std::uint64_t max_bytes = 10ull << 20;  // one file's most size
  std::size_t keep = 5;                   // rotated files kept beside PATH
};

// Largest `keep`: beyond it rotating renames thousands of files per line.
inline constexpr std::size_t kMaxLogFilesKept = 1000;

class LogFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// While it lives, every console line is also appended to the file. One at a
// time per process; construct and destroy on one thread.
class LogFile {
 public:
  // Opens (appends to) options.path. Throws LogFileError naming the path and
  // the reason when the folder does not exist (it is never created: a typo
  // would otherwise scatter logs) or the file cannot be opened.
  explicit LogFile(const LogFileOptions& options);
  // Stops the copy; the file is flushed and closed.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kx71
