#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <string>
#include <string_view>
#include <variant>

#include "app/python/bindings.h"
#include "rectangle_cover/two_pass_cover.h"

namespace kx71::python {
namespace {

// Settings: values are ints or floats as the setting's type says.
py::object setting_value(std::string_view name) {
  const kx71::CoverSettingValue value = kx71::get_cover_setting(name);
  if (const int* i = std::get_if<int>(&value)) return py::int_(*i);
  return py::float_(std::get<double>(value));
}

void set_setting_value(const std::string& name, py::handle value) {
  if (PyBool_Check(value.ptr()) || !(PyNumber_Check(value.ptr()))) {
    throw py::type_error(name + " takes a number, got " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  const bool integer_setting = std::holds_alternative<int>(kx71::get_cover_setting(name));
  kx71::CoverSettingValue v;
  if (integer_setting && PyIndex_Check(value.ptr())) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow != 0 || i < INT32_MIN || i > INT32_MAX) {
      throw py::value_error(name + " is out of range: " + std::string(py::str(index)));
    }
    v = static_cast<int>(i);
  } else {
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Float(value.ptr()));
    if (!number) throw py::error_already_set();
    v = PyFloat_AsDouble(number.ptr());
  }
  kx71::set_cover_setting(name, v);
}

}  // namespace

void bind_settings(py::module_& m) {
  m.def("_setting_names", [] { return kx71::cover_setting_names(); });
  m.def("_get_setting", [](const std::string& name) { return setting_value(name); });
  m.def("_set_setting", [](const std::string& name, py::handle value) { set_setting_value(name, value); });
}

}  // namespace kx71::python
