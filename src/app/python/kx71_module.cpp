// KX71._kx71: the native half of the Python module KX71.
//
// The package's __init__.py re-exports what is defined here (the settings
// accessors, VisionProcessor, GrindingServer) and adds start_server; this file
// only binds the C++ classes and connects the system to its Python host:
//
//   - console lines go through the host's sys.stdout / sys.stderr, so they
//     keep their order with the host's own prints;
//   - an error that ends a server thread goes to threading.excepthook;
//   - a signal that interrupts a socket call on the host's main thread runs
//     the host's signal handlers, and an exception they raise (Ctrl-C's
//     KeyboardInterrupt) leaves GrindingServer.start() on that thread;
//   - the GIL is released around every long call (model loading, checks,
//     covers, serving); threads of the system take it only to print or
//     report.
//
// Python argument errors raise TypeError (wrong type or dtype) or ValueError
// (wrong shape, channel count, value); a missing model or matrix file raises
// FileNotFoundError; socket failures raise OSError; anything else RuntimeError.
//
// Each part has a file of its own: host_hooks.h (errors, console sink,
// thread hook, signals), conversions.h (arrays and records), bindings.h
// (settings, VisionProcessor, GrindingServer).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <utility>
#include <vector>

#include "app/python/bindings.h"
#include "app/python/host_hooks.h"
#if KX71_WITH_REPLAY
#include "common/check_record_json.h"
#include "replay/replay_runner.h"
#include "vision/cell_files.h"
#include "vision/vision_processor.h"
#endif

namespace py = pybind11;

PYBIND11_MODULE(_kx71, m) {
  // Doc texts stay exactly as written; pybind11 would prefix signatures.
  py::options options;
  options.disable_function_signatures();

  py::register_exception_translator(kx71::python::translate_system_exception);
  kx71::python::install_host_hooks();

  kx71::python::bind_settings(m);

#if KX71_WITH_REPLAY
  // ---- Replay ----------------------------------------------------------------
  // _replay(inputs, assignments, compare, jobs, result_dir): the records of
  // `kx71 replay` as JSON texts (KX71.replay turns them into dicts). The
  // cell's files are loaded from the working directory for the call.
  m.def("_replay", [](const std::vector<std::string>& inputs, const std::vector<std::string>& assignments,
                      const std::string& compare, int jobs, const std::string& result_dir) {
    std::vector<std::pair<std::string, std::string>> out;
    {
      py::gil_scoped_release release;
      const std::vector<kx71::ReplayPhoto> photos = kx71::photos_of_inputs(inputs);
      kx71::CellSettings base;
      for (const std::string& a : assignments) kx71::apply_setting(base, a);
      const std::vector<kx71::ReplayVariant> variants =
          compare.empty() ? std::vector<kx71::ReplayVariant>{{.label = "", .settings = base}}
                          : kx71::expand_compare(base, compare);
      kx71::VisionProcessor processor(kx71::cell_files::kRegionModel, kx71::cell_files::kDefectModel,
                                      kx71::cell_files::kAffineMatrix);
      const std::vector<kx71::ReplayRow> rows = kx71::run_replay(
          processor, photos, variants,
          kx71::ReplayOptions{.jobs = jobs, .result_dir = result_dir, .console = kx71::ReplayConsole::pass});
      for (const kx71::ReplayRow& row : rows) {
        nlohmann::json j = kx71::check_record_to_json(row.record);
        j["variant"] = row.variant;
        j["result_image"] = row.result_image.string();
        out.emplace_back(row.variant, j.dump());
      }
    }
    py::list records;
    for (const auto& [variant, text] : out) records.append(py::str(text));
    return records;
  });
#endif

  kx71::python::bind_vision_processor(m);
  kx71::python::bind_grinding_server(m);

  for (const char* name : {"VisionProcessor", "GrindingServer"}) m.attr(name).attr("__module__") = "KX71";
}

