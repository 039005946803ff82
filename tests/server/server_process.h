// Test harness: runs the kx71 executable in a child process with its standard
// output and error on pipes, and plain blocking TCP clients on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/demo_cell.h"

namespace kx71::testing {

using namespace std::chrono_literals;

// A port that was free a moment ago on 127.0.0.1.
int free_port();

// Entries of /proc/PID/fd (open descriptors) and /proc/PID/task (threads).
// Linux only.
int count_fds(int pid);
int count_threads(int pid);
// The descriptor limit under which PID has exactly `free` unused numbers.
int fd_limit_leaving(int pid, int free);

class ServerProcess {
 public:
  // Starts `kx71 --workdir DIR ARGS...`. `reader_delay` pauses the pipe
  // readers before they store each chunk (for tests of the harness: readers
  // that lag behind the child, as on a loaded machine).
  ServerProcess(const std::filesystem::path& workdir, const std::vector<std::string>& args,
                std::chrono::milliseconds reader_delay = 0ms);
  ~ServerProcess();  // kills the child if still running

  // Waits until standard output holds a line containing `needle`; returns it.
  // Fails the test (and returns "") after `timeout`.
  std::string wait_for_line(const std::string& needle, std::chrono::milliseconds timeout = 10s);
  // Waits until standard output holds `needle` at least `count` times;
  // false (without failing the test) after `timeout`.
  bool wait_for_count(const std::string& needle, size_t count, std::chrono::milliseconds timeout = 10s);
  // Waits until standard error holds `needle`; false after `timeout`.
  bool wait_for_err(const std::string& needle, std::chrono::milliseconds timeout);
  // How often `needle` occurs in standard output so far.
  size_t count(const std::string& needle) const;
  // All standard output so far.
  std::string out() const;
  std::string err() const;
  // Waits for the child to exit and for its output to be read to the end, so
  // out() and err() then hold everything it wrote; returns its exit status,
  // or -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout = 20s);
  int pid() const { return pid_; }

 private:
  // Reads `pipe` (a descriptor, or a HANDLE on Windows) into `sink` until
  // end of file, then closes it.
  void pump(std::intptr_t pipe, std::string* sink);
  void join_readers();
  int pid_ = -1;
  std::intptr_t process_ = 0;  // Windows: the child's process HANDLE
  std::chrono::milliseconds reader_delay_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
};

// A blocking IPv4 TCP client to 127.0.0.1:port, from `source_ip` (another
// loopback address such as "127.0.0.2") when given.
class Client {
 public:
  // `recv_buffer` > 0 shrinks the receive buffer before connecting, so that a
  // client that stops reading fills the server's send path quickly.
  explicit Client(int port, int recv_buffer = 0) : Client(port, recv_buffer, "") {}
  Client(int port, const std::string& source_ip) : Client(port, 0, source_ip) {}
  Client(int port, int recv_buffer, const std::string& source_ip);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void send(const std::string& data);
  // One receive with a time-out; "" on end of stream; "<timeout>" on time-out.
  std::string recv(std::chrono::milliseconds timeout = 3s);
  // Receives until `n` bytes arrived (several receives); returns what came
  // before `timeout`, end of stream or an error.
  std::string recv_bytes(size_t n, std::chrono::milliseconds timeout = 5s);
  int local_port() const;
  void close();
  // Closes with a reset (SO_LINGER 0) instead of an orderly shutdown.
  void reset();
  std::intptr_t fd() const { return fd_; }

 private:
  std::intptr_t fd_ = -1;  // a descriptor, or a SOCKET on Windows
};

// The console form of the client's address: ('127.0.0.1', 54321).
std::string peer(const Client& c);

// How this platform words a bind to a port that is in use, as kx71 prints it:
// "[Errno 98] Address already in use" on Linux, "[WinError 10048] ..." on
// Windows.
std::string address_in_use_text();

// Runs kx71-client with `args`, feeding it `input` on standard input; returns
// its standard output and sets `*status` to its exit status.
std::string run_client(const std::vector<std::string>& args, const std::string& input, int* status);

// Starts kx71 in `workdir` on 127.0.0.1:`port` with the given keepalive
// interval (and `more_options`) and waits for its listening line.
std::unique_ptr<ServerProcess> start_loopback_server(const std::filesystem::path& workdir, int port,
                                                     double keepalive_interval,
                                                     const std::vector<std::string>& more_options = {});

}  // namespace kx71::testing
