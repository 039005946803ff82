// The module's classes and settings, each bound by a function of its own;
// the module's initialisation (kx71_module.cpp) calls them in this order.
#pragma once

#include <pybind11/pybind11.h>

#include "common/cell_settings.h"

namespace kx71::python {

namespace py = pybind11;

// _setting_names, _get_setting, _set_setting: the twelve cover settings,
// ints or floats as each setting's type says (KX71/__init__.py makes them
// module attributes). _load_config(path): a configuration file's
// [settings] (the file read and checked whole, as kx71 --config reads it;
// a fault raises ValueError with its "FILE:LINE:COLUMN: ..." line and
// changes nothing): the cover rows become the module's settings, the plan
// rows those new processors start from.
void bind_settings(py::module_& m);

// The plan rows (MIN_DEFECT_AREA, MIN_EDGE_DISTANCE, OVERLAP_THRESHOLD) a
// processor made now starts from: the defaults until a host loads a
// configuration file. Call with the GIL held (it guards the value).
const CellSettings& new_processor_settings();

// VisionProcessor: construction, attributes, the pipeline, the cover and
// mask methods, and the check journal a host may enable on a processor
// (enable_journal, flush_journal, disable_journal). Registers the closing of
// enabled journals at the interpreter's exit.
void bind_vision_processor(py::module_& m);

// GrindingServer with its Connection and PoolLock; start() runs with the GIL
// released and leaves on the host's own exception from a signal handler.
void bind_grinding_server(py::module_& m);

}  // namespace kx71::python
