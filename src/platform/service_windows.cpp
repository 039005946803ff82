/*
 * Runs the program as a Windows service and installs, reloads or removes it through the service
 * manager. run_service hands a one-entry table to the dispatcher, whose service_main builds a
 * WindowsSession, connects it, runs the body and reports STOPPED with the body's status.
 * WindowsSession keeps the reported SERVICE_STATUS under one mutex, and a progress thread
 * re-reports pending states with a rising check point. Controls from the service manager go
 * through on_control to the stop or reload handler, each guarded by its own call mutex, always
 * taken before the status mutex.
 */
#include "platform/service.h"

#include <windows.h>
#include <shlobj.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/windows_text.h"

namespace kx71::platform {
namespace {

// The one message of the program's message table (service_messages.mc):
// "%1", so that the Event Log shows our text as it is.
constexpr DWORD kTextMessage = 1;
// How long the service manager is told a pending step may take before its
// next sign of progress; a thread of ours gives one every kProgressEvery.
constexpr DWORD kWaitHintMs = 10000;
// At 2 s between re-reports against a 10 s wait hint, about five check points fall within each
// hint.
constexpr auto kProgressEvery = std::chrono::seconds(2);
// The service's name is appended to this to form the registry key of its Event Log source, both
// when installing and when removing.
constexpr wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Never returns: throws ServiceError with the step's description and the system's text for the
// calling thread's last error, so it belongs right after the failing call.
[[noreturn]] void throw_last_error(const std::string& what) {
  throw ServiceError(what + ": " + windows_error_text(::GetLastError()));
}

// A handle of the service manager, closed on scope exit.
class ScHandle {
 public:
  // Takes a handle that may be null; a null one is never closed, so a failed open can still be
  // wrapped and then tested through get().
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// Opens the local service manager with `access`; throws on failure, so callers always get a
// non-null handle to wrap in ScHandle.
SC_HANDLE open_manager(DWORD access) {
  const SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, access);
  if (manager == nullptr) throw_last_error("cannot open the service manager");
  return manager;
}

// Registers the source anew for each entry and writes `text` as the single insertion string of
// kTextMessage; a failure anywhere here is ignored.
void write_event(const std::wstring& source, WORD type, const std::string& text) {
  const HANDLE log = ::RegisterEventSourceW(nullptr, source.c_str());
  if (log == nullptr) return;  // the Event Log is a copy of the log file: its loss is not the service's
  const std::wstring wide = wide_from_utf8(text);
  const wchar_t* strings[] = {wide.c_str()};
  ::ReportEventW(log, type, 0, kTextMessage, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(log);
}

// Holds the reported status and the body's two handlers. Lock order is call_mutex_ or
// reload_call_mutex_ first, then mutex_; handlers run with only their call mutex held, so status
// updates can go on meanwhile.
class WindowsSession final : public ServiceSession {
 public:
  explicit WindowsSession(std::wstring name) : name_(std::move(name)) {}
  // Setting ending_ and notifying makes the progress thread's wait_for return at once instead of
  // after up to 2 s; joinable() covers a connect() that threw before the thread started.
  ~WindowsSession() override {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    wake_.notify_all();
    if (progress_.joinable()) progress_.join();
  }

  // Registers the control handler and reports START_PENDING.
  void connect() {
    // `this` comes back as the context of each on_control call, which is how the static handler
    // reaches this session.
    handle_ = ::RegisterServiceCtrlHandlerExW(name_.c_str(), &WindowsSession::on_control, this);
    if (handle_ == nullptr) throw_last_error("cannot register the service's control handler");
    {
      std::lock_guard lock(mutex_);
      // status_ starts zeroed, so this first report carries check point 1.
      set_state(SERVICE_START_PENDING);
    }
    // Started only once handle_ exists, because give_progress reports through it.
    progress_ = std::thread([this] { give_progress(); });
  }

  void report_running() override {
    {
      std::lock_guard lock(mutex_);
      // Only START_PENDING moves to RUNNING: after a stop made the state STOP_PENDING or STOPPED,
      // a late call changes nothing and logs nothing.
      if (status_.dwCurrentState != SERVICE_START_PENDING) return;  // a stop came first
      set_state(SERVICE_RUNNING);
    }
    write_event(name_, EVENTLOG_INFORMATION_TYPE, utf8_from_wide(name_) + " started: the server listens.");
  }

  // Swapping under call_mutex_ waits for a running call into the old handler to end. A stop that
  // came while no handler was set (stop_by_ filled, stop_handed_ false) goes to a non-empty new
  // handler once; it is called after this guard ends, and call_handler takes call_mutex_ anew.
  void on_stop(std::function<void(const std::string& by)> handler) override {
    std::string pending;
    {
      std::lock_guard call(call_mutex_);
      handler_ = std::move(handler);
      std::lock_guard lock(mutex_);
      if (handler_ && !stop_by_.empty() && !stop_handed_) {
        stop_handed_ = true;
        pending = stop_by_;
      }
    }
    if (!pending.empty()) call_handler(pending);
  }

  // Setting or clearing the handler decides whether PARAMCHANGE is accepted; while RUNNING the
  // status is re-sent so the service manager sees the change at once, and in other states the flag
  // is used at the next RUNNING report.
  void on_reload(std::function<void(const std::string& by)> handler) override {
    std::lock_guard call(reload_call_mutex_);
    reload_handler_ = std::move(handler);
    std::lock_guard lock(mutex_);
    reload_accepted_ = static_cast<bool>(reload_handler_);
    if (status_.dwCurrentState == SERVICE_RUNNING) set_state(SERVICE_RUNNING);  // what it accepts changed
  }

  // Status 0 gives NO_ERROR; any other, e.g. 3, gives ERROR_SERVICE_SPECIFIC_ERROR with
  // service-specific code 3. The lock is dropped while the Event Log is written and retaken for
  // STOPPED; a call once STOPPED is set returns at the first check.
  void report_stopped(int status, const std::string& reason) override {
    {
      std::lock_guard lock(mutex_);
      if (status_.dwCurrentState == SERVICE_STOPPED) return;
      status_.dwWin32ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
      status_.dwServiceSpecificExitCode = static_cast<DWORD>(status);
    }
    const std::string name = utf8_from_wide(name_);
    if (status == 0) {
      write_event(name_, EVENTLOG_INFORMATION_TYPE, name + " stopped.");
    } else {
      write_event(name_, EVENTLOG_ERROR_TYPE, name + " stopped with status " + std::to_string(status) +
                                                  (reason.empty() ? std::string(".") : ": " + reason));
    }
    std::lock_guard lock(mutex_);
    set_state(SERVICE_STOPPED);
  }

 private:
  // With mutex_ held.
  void set_state(DWORD state) {
    // Rebuilds the accepted controls on each call: RUNNING takes stop and shutdown, plus
    // PARAMCHANGE when a reload handler is set; START_PENDING takes stop and shutdown;
    // STOP_PENDING and STOPPED take none. Each pending report raises the check point (1, 2, 3,
    // ...) and carries the 10 s hint; other states zero both.
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status_.dwCurrentState = state;
    status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    if (state == SERVICE_RUNNING && reload_accepted_) status_.dwControlsAccepted |= SERVICE_ACCEPT_PARAMCHANGE;
    // A stop during the start is still taken: the models may take long.
    if (state == SERVICE_START_PENDING) status_.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
    status_.dwWaitHint = pending ? kWaitHintMs : 0;
    ::SetServiceStatus(handle_, &status_);
  }

  // Wakes every kProgressEvery or when notified, and re-sends a pending state unchanged only to
  // raise its check point; RUNNING and STOPPED are left alone. A spurious wake merely adds one
  // check point.
  void give_progress() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
      wake_.wait_for(lock, kProgressEvery);
      const DWORD state = status_.dwCurrentState;
      if (!ending_ && (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)) set_state(state);
    }
  }

  // INTERROGATE re-sends the current status. PARAMCHANGE runs the reload handler on this thread
  // under reload_call_mutex_, or is refused when none is set. Any control other than these, STOP
  // and SHUTDOWN is refused.
  static DWORD WINAPI on_control(DWORD control, DWORD, void*, void* context) {
    auto* self = static_cast<WindowsSession*>(context);
    if (control == SERVICE_CONTROL_INTERROGATE) {
      std::lock_guard lock(self->mutex_);
      ::SetServiceStatus(self->handle_, &self->status_);
      return NO_ERROR;
    }
    if (control == SERVICE_CONTROL_PARAMCHANGE) {
      std::lock_guard call(self->reload_call_mutex_);
      if (!self->reload_handler_) return ERROR_CALL_NOT_IMPLEMENTED;
      self->reload_handler_("SERVICE_CONTROL_PARAMCHANGE");
      return NO_ERROR;
    }
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN) return ERROR_CALL_NOT_IMPLEMENTED;
    const std::string by = control == SERVICE_CONTROL_STOP ? "SERVICE_CONTROL_STOP" : "SERVICE_CONTROL_SHUTDOWN";
    bool hand = false;
    {
      std::lock_guard call(self->call_mutex_);
      std::lock_guard lock(self->mutex_);
      // Only the first STOP or SHUTDOWN is recorded; later ones return NO_ERROR with no effect.
      // stop_handed_ says whether a handler took it, so on_stop can hand it over later when none
      // was set.
      if (self->stop_by_.empty()) {
        self->stop_by_ = by;
        // Once report_stopped has set STOPPED the state stays so; only the name is kept.
        if (self->status_.dwCurrentState != SERVICE_STOPPED) self->set_state(SERVICE_STOP_PENDING);
        hand = static_cast<bool>(self->handler_);
        self->stop_handed_ = hand;
      }
    }
    // Called after both guards end, so the handler runs without mutex_ held.
    if (hand) self->call_handler(by);
    return NO_ERROR;
  }

  // Re-checks handler_ under call_mutex_, since on_stop may have cleared it between the decision
  // to call and this lock.
  void call_handler(const std::string& by) {
    std::lock_guard call(call_mutex_);
    if (handler_) handler_(by);
  }

  const std::wstring name_;
  // Null until connect(); every SetServiceStatus goes through it.
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  std::mutex call_mutex_;  // held while handler_ runs or changes; taken before mutex_
  std::function<void(const std::string&)> handler_;
  std::mutex reload_call_mutex_;  // held while reload_handler_ runs or changes; taken before mutex_
  std::function<void(const std::string&)> reload_handler_;
  std::mutex mutex_;  // guards the members below
  std::condition_variable wake_;
  // The last status sent; set_state and INTERROGATE report it.
  SERVICE_STATUS status_{};
  bool reload_accepted_ = false;  // a reload handler is set
  std::string stop_by_;  // the first stop control's name
  // The stop in stop_by_ went to a handler; keeps it from being handed out twice.
  bool stop_handed_ = false;
  bool ending_ = false;
  std::thread progress_;  // re-reports a pending state with the next check point
};

// What the dispatcher's ServiceMain needs: it takes no context.
struct ServiceRun {
  std::wstring name;
  const std::function<int(ServiceSession&)>* body = nullptr;
  // Stays 1 when connect() fails and the body never runs, so run_service then returns 1.
  int status = 1;
};
// Points at run_service's local ServiceRun only while the dispatcher runs; cleared once it
// returns.
ServiceRun* g_run = nullptr;

// A failed connect goes to the Event Log, and no STOPPED is reported since no status handle
// exists. A body throwing a std::exception counts as status 1 with its message as reason;
// report_stopped does nothing if the body already reported STOPPED. The session's destructor then
// joins the progress thread.
void WINAPI service_main(DWORD, wchar_t**) {
  ServiceRun& run = *g_run;
  WindowsSession session(run.name);
  try {
    session.connect();
  } catch (const ServiceError& e) {
    write_event(run.name, EVENTLOG_ERROR_TYPE, e.what());
    return;
  }
  std::string reason;
  try {
    run.status = (*run.body)(session);
  } catch (const std::exception& e) {
    run.status = 1;
    reason = e.what();
  }
  session.report_stopped(run.status, reason);
}

}  // namespace

// StartServiceCtrlDispatcherW blocks until the service has stopped, so `run` on this stack
// outlives every use through g_run. The last error is read right after that call, before anything
// else can change it.
int run_service(const std::string& name, const std::function<int(ServiceSession&)>& body) {
  ServiceRun run{.name = wide_from_utf8(name), .body = &body};
  g_run = &run;
  // The table ends with a null entry.
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), service_main}, {nullptr, nullptr}};
  const bool connected = ::StartServiceCtrlDispatcherW(table) != FALSE;
  const DWORD error = ::GetLastError();
  g_run = nullptr;
  if (!connected) {
    // This error means the process was started from a console or a script, not by the service
    // manager.
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      throw ServiceError("--service is for the service manager, which did not start this process (use "
                         "`kx71 service install`, then `sc start " + name + "`)");
    }
    throw ServiceError("cannot connect to the service manager: " + windows_error_text(error));
  }
  return run.status;
}

// The program's path is quoted so that a path with spaces stays one word on the command line; the
// arguments follow as given. Setting the description is best effort, while failing to set the
// recovery actions throws.
void install_service(const ServiceRegistration& registration) {
  const std::wstring name = wide_from_utf8(registration.name);
  const std::wstring display = wide_from_utf8(registration.display_name);
  const std::wstring program = registration.program.wstring();
  const std::wstring command = L"\"" + program + L"\" " + wide_from_utf8(registration.arguments);
  const ScHandle manager(open_manager(SC_MANAGER_CREATE_SERVICE));
  const ScHandle service(::CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                          command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) throw_last_error("cannot create the service " + registration.name);

  std::wstring description = wide_from_utf8(registration.description);
  SERVICE_DESCRIPTIONW text{.lpDescription = description.data()};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &text);
  // A crash, or a stop with a non-zero status (the port taken, a model
  // missing for a moment), is retried: the cell cannot run without us.
  SC_ACTION restart[3] = {{.Type = SC_ACTION_RESTART, .Delay = 5000},
                          {.Type = SC_ACTION_RESTART, .Delay = 5000},
                          {.Type = SC_ACTION_RESTART, .Delay = 5000}};
  // dwResetPeriod is in seconds: 86400 is one day, after which the failure count starts over; each
  // of the three restarts comes 5000 ms after the failure.
  SERVICE_FAILURE_ACTIONSW actions{
      .dwResetPeriod = 86400, .lpRebootMsg = nullptr, .lpCommand = nullptr, .cActions = 3, .lpsaActions = restart};
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &actions)) {
    throw_last_error("cannot set the recovery actions of " + registration.name);
  }
  // Also counts a stop with a non-zero exit code as a failure, which is what report_stopped gives
  // for any non-zero status.
  SERVICE_FAILURE_ACTIONS_FLAG on_status{.fFailureActionsOnNonCrashFailures = TRUE};
  ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &on_status);

  HKEY key = nullptr;
  // The source takes the service's name, and EventMessageFile points at this executable, whose
  // message table holds kTextMessage.
  const std::wstring key_path = kEventLogKey + name;
  LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    throw ServiceError("cannot register the Event Log source " + registration.name + ": " +
                       windows_error_text(static_cast<DWORD>(status)));
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and counts the terminating null: a 20-character path takes (20 + 1) * 2 =
  // 42 bytes.
  status = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(program.c_str()),
                            static_cast<DWORD>((program.size() + 1) * sizeof(wchar_t)));
  // TypesSupported is written only when the message file was; status keeps the first failure of
  // the two.
  if (status == ERROR_SUCCESS) {
    status = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                              sizeof types);
  }
  ::RegCloseKey(key);
  // The key is closed before this check, whichever write failed.
  if (status != ERROR_SUCCESS) {
    throw ServiceError("cannot register the Event Log source " + registration.name + ": " +
                       windows_error_text(static_cast<DWORD>(status)));
  }
}

// ControlService fails when the service does not run or does not accept PARAMCHANGE now, i.e. its
// body set no reload handler; that error is what is thrown.
void reload_service(const std::string& name) {
  const std::wstring wide = wide_from_utf8(name);
  const ScHandle manager(open_manager(SC_MANAGER_CONNECT));
  // PARAMCHANGE is sent with the right to pause and continue.
  const ScHandle service(::OpenServiceW(manager.get(), wide.c_str(), SERVICE_PAUSE_CONTINUE));
  if (service.get() == nullptr) throw_last_error("cannot open the service " + name);
  SERVICE_STATUS status{};
  if (!::ControlService(service.get(), SERVICE_CONTROL_PARAMCHANGE, &status)) {
    throw_last_error("cannot ask the service " + name + " to reload");
  }
}

void remove_service(const std::string& name) {
  const std::wstring wide = wide_from_utf8(name);
  const ScHandle manager(open_manager(SC_MANAGER_CONNECT));
  const ScHandle service(::OpenServiceW(manager.get(), wide.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (service.get() == nullptr) throw_last_error("cannot open the service " + name);
  SERVICE_STATUS status{};
  // A failed stop control, e.g. for a service that is already stopped, goes straight to deletion.
  // Otherwise the state is polled every 100 ms, at most 300 times or 30 s in all, until STOPPED or
  // a query fails.
  if (::ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    // Its orderly stop closes the connections and the journal: give it time.
    for (int i = 0; i < 300 && status.dwCurrentState != SERVICE_STOPPED; ++i) {
      ::Sleep(100);
      if (!::QueryServiceStatus(service.get(), &status)) break;
    }
  }
  // Deleting the Event Log key afterwards is best effort: its result is not checked.
  if (!::DeleteService(service.get())) throw_last_error("cannot remove the service " + name);
  const std::wstring key_path = kEventLogKey + wide;
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, key_path.c_str());
}

std::filesystem::path running_program() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // A truncated path returns the full buffer size, so n below the size means the whole path fit;
    // otherwise the buffer doubles, 260, 520, 1040, ... until it does.
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw_last_error("cannot find the program's path");
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path program_data_folder() {
  // The shell's answer, not %ProgramData%: a service's environment is the
  // service manager's, which need not hold it (wine's says C:\users\Public).
  wchar_t buffer[MAX_PATH];
  // When the shell gives no answer, the usual default path is returned rather than an error.
  if (::SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer) != S_OK) {
    return std::filesystem::path(L"C:\\ProgramData");
  }
  return std::filesystem::path(buffer);
}

}  // namespace kx71::platform
