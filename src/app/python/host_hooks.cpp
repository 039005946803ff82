#include "app/python/host_hooks.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/python/os_error_text.h"
#include "common/console.h"
#include "common/errors.h"
#include "common/utf8_text.h"
#include "platform/process_signals.h"
#include "server/grinding_server.h"
#include "server/socket.h"

namespace kx71::python {
namespace {

// "[Errno 98] Address already in use" -> OSError(98, "Address already in
// use"), which Python turns into the matching subclass (ConnectionResetError,
// ...) with the same text. "[WinError 10054] An existing connection ..." ->
// OSError(10054, "An existing connection ...", None, 10054), as Python's own
// socket module raises it on Windows: .winerror is set and .errno is the
// code's errno value, which picks the subclass there.
void set_os_error(const std::string& text) {
  if (text == "timed out") {
    PyErr_SetString(PyExc_TimeoutError, text.c_str());
    return;
  }
  const std::optional<OsErrorText> parsed = parse_os_error_text(text);
  if (!parsed) {
    PyErr_SetString(PyExc_OSError, text.c_str());
    return;
  }
  py::handle os_error(PyExc_OSError);
  py::object error = parsed->windows
      ? os_error(parsed->code, py::str(parsed->message), py::none(), parsed->code)
      : os_error(parsed->code, py::str(parsed->message));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
}

unsigned long g_main_thread = 0;  // Python's main thread, where signals are handled

// Socket interrupt hook: runs the host's signal handlers on its main thread;
// elsewhere the interrupted call is simply retried, as in the launcher.
void check_host_signals() {
  if (PyThread_get_thread_ident() != g_main_thread) return;
  py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) throw HostInterrupt{py::error_already_set()};
}

// Console sink: the line goes through sys.stdout (or sys.stderr) and is
// flushed, under the GIL, so it lands whole and in order with the host's
// own writes. Without a usable stream the line goes to the descriptor.
bool write_to_host(kx71::ConsoleStream stream, std::string_view text) {
  if (!Py_IsInitialized()) return false;
  py::gil_scoped_acquire gil;
  py::error_scope keep_pending_error;
  PyObject* file = PySys_GetObject(stream == kx71::ConsoleStream::out ? "stdout" : "stderr");
  if (file == nullptr || file == Py_None) return false;
  PyObject* line = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (line == nullptr) {
    PyErr_Clear();
    return false;
  }
  py::object owned_line = py::reinterpret_steal<py::object>(line);
  try {
    py::handle host_file(file);
    host_file.attr("write")(owned_line);
    host_file.attr("flush")();
    return true;
  } catch (py::error_already_set&) {
    return false;  // a closed or broken stream: the descriptor still works
  }
}

// Thread error hook: the host's threading.excepthook receives the error as
// an uncaught exception of a thread named after the thread's body.
void report_to_host(std::string_view thread_name, std::exception_ptr error) {
  if (!Py_IsInitialized()) return;
  py::gil_scoped_acquire gil;
  py::error_scope keep_pending_error;
  try {
    set_python_error(error);
    py::error_already_set raised;
    py::module_ threading = py::module_::import("threading");
    py::object thread = threading.attr("Thread")(py::arg("name") = std::string(thread_name),
                                                 py::arg("daemon") = true);
    py::object trace = raised.trace();
    if (!trace) trace = py::none();
    py::object args = threading.attr("ExceptHookArgs")(
        py::make_tuple(py::type::handle_of(raised.value()), raised.value(), trace, thread));
    threading.attr("excepthook")(args);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("KX71: reporting an error that ended a server thread");
  }
}

// Undoes the hooks before the interpreter finalizes, so that daemon threads
// still printing afterwards write to the descriptors instead of waiting for a
// GIL that will never come back. Waits (with the GIL released) for calls
// already inside a hook.
void unhook_from_host() {
  kx71::platform::set_interrupt_hook(nullptr);
  py::gil_scoped_release release;
  kx71::set_console_sink({});
  kx71::set_thread_error_hook({});
}

}  // namespace

void translate_system_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (HostInterrupt& interrupt) {
    interrupt.error.restore();
  } catch (const kx71::FileNotFoundError& e) {
    PyErr_SetString(PyExc_FileNotFoundError, e.what());
  } catch (const kx71::FormatError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const kx71::DecodeError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const kx71::SocketError& e) {
    set_os_error(e.what());
  } catch (const kx71::SystemExit& e) {
    PyErr_SetObject(PyExc_SystemExit, py::int_(e.code).ptr());
  } catch (const py::cast_error& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  }
}

void set_python_error(std::exception_ptr error) {
  try {
    translate_system_exception(error);
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const py::error_already_set& e) {
    py::error_already_set copy = e;
    copy.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown error");
  }
}

void install_host_hooks() {
  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  kx71::set_console_sink(write_to_host);
  kx71::set_thread_error_hook(report_to_host);
  kx71::platform::set_interrupt_hook(check_host_signals);
  py::module_::import("atexit").attr("register")(py::cpp_function(unhook_from_host));
}

}  // namespace kx71::python
