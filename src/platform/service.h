// Running under the operating system's service manager: Windows services.
//
// On Windows the service manager starts the program and expects it to
// connect within 30 seconds, to say how the start goes (START_PENDING with a
// wait hint, then RUNNING) and to answer its controls; a program that does
// not is ended after the wait with error 1077/1053. Services are Windows-only:
// on POSIX (where systemd or a shell script runs kx71 as an ordinary process)
// run_service() and the registration throw ServiceError.
#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace kx71::platform {

// A service call that failed, with the system's reason.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The running service as its body sees it. Every method may be called from
// any thread.
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  // The start is complete (the server listens): RUNNING, and the stop and
  // shutdown controls are accepted from now on. Also an Event Log entry.
  virtual void report_running() = 0;
  // Called once, on the service manager's thread, for the first
  // SERVICE_CONTROL_STOP or SERVICE_CONTROL_SHUTDOWN, with that name; the
  // state is STOP_PENDING by then. A request that came before the handler was
  // set is handed to it at once. An empty function removes the handler (it
  // returns once no call into the previous one runs).
  virtual void on_stop(std::function<void(const std::string& by)> handler) = 0;
  // Called on the service manager's thread for each
  // SERVICE_CONTROL_PARAMCHANGE ("reload the configuration"), with that name,
  // while the service runs; it must return quickly (hand the reload to a
  // thread of its own). Accepted only while a handler is set; an empty
  // function removes it (it returns once no call into the previous one runs).
  virtual void on_reload(std::function<void(const std::string& by)> handler) = 0;
  // The body is ending with `status`: STOPPED, with exit code 0 for 0 and
  // else ERROR_SERVICE_SPECIFIC_ERROR carrying `status`; `reason` (the error
  // lines of a failed start) goes to the Event Log. For a body that ends the
  // process itself; later calls do nothing.
  virtual void report_stopped(int status, const std::string& reason) = 0;
};

// Connects to the service manager as the service `name` and runs `body` as
// the service's main function; returns what the body returned, after
// STOPPED (a body that throws counts as status 1, its message the reason).
// Throws ServiceError when the process was not started by the service
// manager (or on POSIX).
int run_service(const std::string& name, const std::function<int(ServiceSession&)>& body);

// What `kx71 service install` registers.
struct ServiceRegistration {
  std::string name;          // the service's key, e.g. "KX71"
  std::string display_name;  // shown in services.msc
  std::string description;
  std::filesystem::path program;  // absolute path of the executable
  std::string arguments;          // after the program, already quoted
};

// Registers the service (automatic start, LocalSystem; on failure restart
// after 5 s, three times, the count reset after a day) and the Event Log
// source of the same name, whose messages are the program's message table.
// Throws ServiceError, e.g. when it exists or access is denied.
void install_service(const ServiceRegistration& registration);
// Removes the service (stopping it first when it runs) and its Event Log
// source. Throws ServiceError, e.g. when there is none.
void remove_service(const std::string& name);

// Asks the running service to reload its models and configuration
// (SERVICE_CONTROL_PARAMCHANGE). Throws ServiceError, e.g. when it does not
// run or access is denied.
void reload_service(const std::string& name);

// The absolute path of the running program.
std::filesystem::path running_program();
// The folder for the data of programs run for all users (Windows:
// %ProgramData%, usually C:\ProgramData).
std::filesystem::path program_data_folder();

}  // namespace kx71::platform
