/*
 * Exposes the cover settings to Python by name and loads configuration files. Getters return an
 * int or a float depending on each setting's type, and setters check and convert the Python value
 * first. load_config starts from the current cover settings plus the stored plan settings, then
 * reads the file over them. Only after the whole file reads cleanly does it apply the cover
 * settings and store the plan that new_processor_settings hands to new processors.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <string>
#include <string_view>
#include <variant>

#include "app/config_file.h"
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
  // bool is rejected explicitly because Python's True and False would otherwise pass the number
  // check.
  if (PyBool_Check(value.ptr()) || !(PyNumber_Check(value.ptr()))) {
    throw py::type_error(name + " takes a number, got " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))));
  }
  const bool integer_setting = std::holds_alternative<int>(kx71::get_cover_setting(name));
  kx71::CoverSettingValue v;
  // An integer setting given a float (for example 2.5) does not take this branch. It falls through
  // to the float conversion below.
  if (integer_setting && PyIndex_Check(value.ptr())) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // Both overflow past long long and values outside 32 bits are rejected. For example, 2**31
    // raises ValueError instead of wrapping.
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

// Guarded by the GIL: only Python calls read and write it.
CellSettings g_new_processor_settings;

void load_config(const std::string& path) {
  StartOptions options;
  // The options start from the live cover values, so the file is read over what is currently in
  // force.
  static_cast<CoverSettings&>(options.settings) = kx71::cover_settings();
  const CellSettings& plan = g_new_processor_settings;
// Expands once per plan setting, copying each one from the stored plan into the options.
#define KX71_COPY_PLAN_ROW(NAME, TYPE, VALUE, BOUND, CHANGE, TEXT) options.settings.NAME = plan.NAME;
  KX71_PLAN_SETTINGS(KX71_COPY_PLAN_ROW)
#undef KX71_COPY_PLAN_ROW
  try {
    py::gil_scoped_release release;  // the file's checks may touch the disk and the resolver
    kx71::read_config_file_or_throw(path, options);
  } catch (const kx71::ConfigError& e) {
    throw py::value_error(e.what());
  }
  // Nothing is applied before the whole file was read.
  kx71::set_cover_settings(options.settings);
  // New processors created after this call start from the file's plan values.
  g_new_processor_settings = options.settings;
}

}  // namespace

const CellSettings& new_processor_settings() { return g_new_processor_settings; }

void bind_settings(py::module_& m) {
  m.def("_load_config", &load_config);
  m.def("_setting_names", [] { return kx71::cover_setting_names(); });
  m.def("_get_setting", [](const std::string& name) { return setting_value(name); });
  m.def("_set_setting", [](const std::string& name, py::handle value) { set_setting_value(name, value); });
}

}  // namespace kx71::python
