/*
 * Does on Windows what the POSIX version does: it starts kx71-journal-writer through
 * CreateProcessW with standard output sent to an anonymous pipe. It keeps the process handle for
 * kill and the pipe's read end for wait_until_open. kill uses TerminateProcess with a chosen exit
 * code, waits for the process, and then checks that code. The destructor kills the child if it has
 * not already ended, then closes both handles.
 */
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "journal/writer_process.h"

namespace kx71::testing {
namespace {

// What TerminateProcess leaves as the exit code: no exit of the writer's own
// uses it.
constexpr UINT kKilled = 0xDEAD;

// The first call only measures how many wide characters the UTF-8 text needs. The second call
// fills a string of exactly that size.
std::wstring wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

HANDLE handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

WriterProcess::WriterProcess(const std::filesystem::path& folder, unsigned keep, std::uint32_t seed) {
  SECURITY_ATTRIBUTES inherit{.nLength = sizeof(SECURITY_ATTRIBUTES), .lpSecurityDescriptor = nullptr,
                              .bInheritHandle = TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) throw std::runtime_error("CreatePipe failed");
  ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // The program path and the folder are quoted so that paths containing spaces stay one argument
  // each.
  std::wstring command = L"\"" + wide(KX71_JOURNAL_WRITER_BIN) + L"\" \"" + folder.wstring() + L"\" " +
                         std::to_wstring(keep) + L" " + std::to_wstring(seed);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = write_end;
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  // Handle inheritance is set to TRUE so the child receives write_end as its standard output.
  const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &info);
  ::CloseHandle(write_end);
  if (!started) {
    ::CloseHandle(read_end);
    throw std::runtime_error("cannot start " + std::string(KX71_JOURNAL_WRITER_BIN));
  }
  ::CloseHandle(info.hThread);
  pid_ = static_cast<int>(info.dwProcessId);
  process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
  output_ = reinterpret_cast<std::intptr_t>(read_end);
}

WriterProcess::~WriterProcess() {
  if (!ended_) kill();
  ::CloseHandle(handle(process_));
  ::CloseHandle(handle(output_));
}

// An anonymous pipe cannot be waited on: peek until a byte is there.
bool WriterProcess::wait_until_open(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    DWORD available = 0;
    // PeekNamedPipe reports the bytes waiting without blocking, and the loop polls it every
    // millisecond until `limit` runs out.
    if (!::PeekNamedPipe(handle(output_), nullptr, 0, nullptr, &available, nullptr)) return false;  // it ended
    if (available > 0) {
      char line[8];
      DWORD got = 0;
      return ::ReadFile(handle(output_), line, sizeof line, &got, nullptr) && got > 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool WriterProcess::kill() {
  ::TerminateProcess(handle(process_), kKilled);
  ::WaitForSingleObject(handle(process_), INFINITE);
  ended_ = true;
  DWORD code = 0;
  // The result is true only when the exit code is kKilled, meaning the termination ended the
  // process rather than an exit of its own.
  return ::GetExitCodeProcess(handle(process_), &code) && code == kKilled;
}

}  // namespace kx71::testing
