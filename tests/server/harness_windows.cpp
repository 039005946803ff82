// The harness's processes and sockets on Windows: CreateProcess with pipes,
// Winsock clients.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/socket_ops.h"
#include "server_process.h"

namespace kx71::testing {
namespace {

std::wstring wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(std::max(n, 0)), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One argument quoted for CommandLineToArgvW, the way the C runtime splits
// a command line.
std::wstring quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

// A pipe whose child end (`child_reads` picks which) is inheritable.
std::pair<HANDLE, HANDLE> make_pipe(bool child_reads) {
  SECURITY_ATTRIBUTES sa{.nLength = sizeof sa, .lpSecurityDescriptor = nullptr, .bInheritHandle = TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &sa, 0)) std::abort();
  ::SetHandleInformation(child_reads ? write : read, HANDLE_FLAG_INHERIT, 0);
  return {read, write};
}

struct ChildPipes {
  HANDLE in_read = nullptr;
  HANDLE out_write = nullptr;
  HANDLE err_write = nullptr;
};

// Starts `argv[0]` with the given pipe ends as its standard streams (the
// parent's own where null); closes those ends in the parent. Returns the
// process handle.
HANDLE spawn(const std::vector<std::string>& argv, const ChildPipes& pipes) {
  std::wstring line;
  for (const auto& a : argv) line += (line.empty() ? L"" : L" ") + quoted(wide(a));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = pipes.in_read ? pipes.in_read : ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = pipes.out_write ? pipes.out_write : ::GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = pipes.err_write ? pipes.err_write : ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  const std::wstring exe = wide(argv[0]);
  if (!::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": error " << ::GetLastError();
  }
  for (HANDLE h : {pipes.in_read, pipes.out_write, pipes.err_write}) {
    if (h) ::CloseHandle(h);
  }
  if (pi.hThread) ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Winsock for the test program, started once.
void start_winsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) std::abort();
}

// Another handle to the same process, or null.
HANDLE duplicate(HANDLE process) {
  HANDLE copy = nullptr;
  if (!process || !::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &copy, 0, FALSE,
                                     DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// The process the calling reader thread watches (see ServerProcess::pump).
thread_local HANDLE watched_process = nullptr;

SOCKET sock_of(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

}  // namespace

int free_port() {
  start_winsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::closesocket(s);
  return ntohs(addr.sin_port);
}

ServerProcess::ServerProcess(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                             std::chrono::milliseconds reader_delay)
    : reader_delay_(reader_delay) {
  const auto [out_read, out_write] = make_pipe(false);
  const auto [err_read, err_write] = make_pipe(false);
  std::vector<std::string> argv = {KX71_BIN, "--workdir", workdir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  HANDLE process = spawn(argv, ChildPipes{.out_write = out_write, .err_write = err_write});
  process_ = reinterpret_cast<std::intptr_t>(process);
  pid_ = process ? static_cast<int>(::GetProcessId(process)) : -1;
  // Each reader also watches the process (a handle of its own, so that
  // wait_exit may close ours): see pump().
  out_thread_ = std::thread([this, h = out_read, p = duplicate(process)] {
    watched_process = p;
    pump(reinterpret_cast<std::intptr_t>(h), &out_);
  });
  err_thread_ = std::thread([this, h = err_read, p = duplicate(process)] {
    watched_process = p;
    pump(reinterpret_cast<std::intptr_t>(h), &err_);
  });
}

// Reads until the pipe ends or, once the process is gone, until it is empty.
// The end of the pipe alone is not enough under wine: a program the child
// starts for itself (the desktop process that a first window or graphics
// call brings up) can inherit the child's standard handles and outlive it,
// so a read waiting for the end would wait as long as that program lives.
void ServerProcess::pump(std::intptr_t pipe, std::string* sink) {
  HANDLE h = reinterpret_cast<HANDLE>(pipe);
  const HANDLE process = watched_process;
  char buf[4096];
  for (;;) {
    DWORD available = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) break;  // ended
    if (available == 0) {
      const bool gone = !process || ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
      if (gone) {
        // Whatever the process wrote before it ended is in the pipe now.
        if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr) || available == 0) break;
      } else {
        ::Sleep(2);
        continue;
      }
    }
    DWORD n = 0;
    if (!::ReadFile(h, buf, std::min<DWORD>(available, sizeof buf), &n, nullptr) || n == 0) break;
    if (reader_delay_.count() > 0) std::this_thread::sleep_for(reader_delay_);
    // kx71 writes its lines as raw bytes (no text-mode "\r\n").
    std::lock_guard lock(mu_);
    sink->append(buf, n);
  }
  ::CloseHandle(h);
  if (process) ::CloseHandle(process);
}

ServerProcess::~ServerProcess() {
  if (process_) {
    HANDLE h = reinterpret_cast<HANDLE>(process_);
    ::TerminateProcess(h, 137);
    ::WaitForSingleObject(h, INFINITE);
    ::CloseHandle(h);
  }
  join_readers();
}

int ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  HANDLE h = reinterpret_cast<HANDLE>(process_);
  if (!h || ::WaitForSingleObject(h, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(h, &code);
  ::CloseHandle(h);
  process_ = 0;
  pid_ = -1;
  join_readers();
  return static_cast<int>(code);
}

Client::Client(int port, int recv_buffer, const std::string& source_ip) {
  start_winsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
  fd_ = static_cast<std::intptr_t>(s);
  if (recv_buffer > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&recv_buffer), sizeof recv_buffer);
  }
  if (!source_ip.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip.c_str(), &local.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ADD_FAILURE() << "bind to " << source_ip << " failed";
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect to port " << port << " failed: error " << ::WSAGetLastError();
  }
}

void Client::reset() {
  if (fd_ == -1) return;
  linger l{1, 0};
  ::setsockopt(sock_of(fd_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
  close();
}

void Client::send(const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const int n = ::send(sock_of(fd_), data.data() + sent, static_cast<int>(data.size() - sent), 0);
    ASSERT_GT(n, 0) << "send failed: error " << ::WSAGetLastError();
    sent += static_cast<size_t>(n);
  }
}

std::string run_client(const std::vector<std::string>& args, const std::string& input, int* status) {
  const auto [in_read, in_write] = make_pipe(true);
  const auto [out_read, out_write] = make_pipe(false);
  std::vector<std::string> argv = {KX71_CLIENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  HANDLE process = spawn(argv, ChildPipes{.in_read = in_read, .out_write = out_write});
  DWORD written = 0;
  ::WriteFile(in_write, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  EXPECT_EQ(written, input.size());
  ::CloseHandle(in_write);
  std::string out;
  char buf[4096];
  for (DWORD n = 0; ::ReadFile(out_read, buf, sizeof buf, &n, nullptr) && n > 0;) out.append(buf, n);
  ::CloseHandle(out_read);
  DWORD code = 1;
  ::WaitForSingleObject(process, INFINITE);
  ::GetExitCodeProcess(process, &code);
  ::CloseHandle(process);
  *status = static_cast<int>(code);
  return out;
}

std::string address_in_use_text() { return platform::socket_error_text(WSAEADDRINUSE); }

}  // namespace kx71::testing
