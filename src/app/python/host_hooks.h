// How the module meets its Python host: the system's errors as Python
// exceptions, console lines through the host's sys.stdout / sys.stderr, an
// error that ends a server thread to threading.excepthook, and the host's
// signal handlers run when a socket call on its main thread is interrupted.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>

namespace kx71::python {

namespace py = pybind11;

// Carries the Python exception raised by a signal handler out through the
// C++ socket and server code. Deliberately not a std::exception, so the
// server's catch points (which report std::exception) let it pass.
struct HostInterrupt {
  py::error_already_set error;
};

// Sets the Python error for the system's own exception types (FileNotFoundError,
// ValueError, OSError with its errno, SystemExit, TypeError); rethrows anything
// else so that pybind11's standard translation takes it. Registered as the
// module's exception translator.
void translate_system_exception(std::exception_ptr error);

// The same translation for an error caught outside a bound call (a server
// thread's), covering every type.
void set_python_error(std::exception_ptr error);

// Installs the console sink, the thread error hook and the interrupt hook,
// and registers their removal at the interpreter's exit (atexit), so that
// daemon threads still printing afterwards write to the descriptors. Called
// once, from the module's initialisation, with the GIL held.
void install_host_hooks();

}  // namespace kx71::python
