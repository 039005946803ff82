// The kill test's subject, kx71-journal-writer, as a child process: started,
// watched for its "open" line, and killed without warning (SIGKILL on Linux,
// TerminateProcess on Windows), so that no destructor or flush runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace kx71::testing {

class WriterProcess {
 public:
  // Runs `kx71-journal-writer FOLDER KEEP SEED`.
  WriterProcess(const std::filesystem::path& folder, unsigned keep, std::uint32_t seed);
  ~WriterProcess();  // kills it if still running
  WriterProcess(const WriterProcess&) = delete;
  WriterProcess& operator=(const WriterProcess&) = delete;

  // Waits up to `limit` for the line it prints once its journal is open.
  bool wait_until_open(std::chrono::milliseconds limit);
  // Kills it at once and waits for it; true when the kill ended it (not an
  // exit of its own before the kill landed).
  bool kill();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::intptr_t process_ = 0;  // Windows: the child's process HANDLE
  std::intptr_t output_ = -1;  // the read end of its standard output
  bool ended_ = false;
};

}  // namespace kx71::testing
