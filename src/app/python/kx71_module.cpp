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
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "app/cell_recording.h"
#include "common/console.h"
#include "common/errors.h"
#include "planning/two_pass_cover.h"
#include "server/grinding_server.h"
#include "server/socket.h"
#include "vision/vision_processor.h"
#if KX71_WITH_REPLAY
#include "journal/check_record_json.h"
#include "replay/replay_runner.h"
#endif

namespace py = pybind11;

namespace {

// ---------------------------------------------------------------------------
// Errors

// Carries the Python exception raised by a signal handler out through the
// C++ socket and server code. Deliberately not a std::exception, so the
// server's catch points (which report std::exception) let it pass.
struct HostInterrupt {
  py::error_already_set error;
};

// "[Errno 98] Address already in use" -> OSError(98, "Address already in
// use"), which Python turns into the matching subclass (ConnectionResetError,
// ...) with the same text.
void set_os_error(const std::string& text) {
  constexpr std::string_view kPrefix = "[Errno ";
  if (text == "timed out") {
    PyErr_SetString(PyExc_TimeoutError, text.c_str());
    return;
  }
  if (text.starts_with(kPrefix)) {
    char* end = nullptr;
    const long code = std::strtol(text.c_str() + kPrefix.size(), &end, 10);
    if (end != nullptr && end[0] == ']' && end[1] == ' ') {
      py::object error = py::handle(PyExc_OSError)(code, py::str(end + 2));
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
      return;
    }
  }
  PyErr_SetString(PyExc_OSError, text.c_str());
}

// Sets the Python error for the system's own exception types; rethrows
// anything else so that pybind11's standard translation takes it.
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

// The same translation for an error caught outside a bound call (a server
// thread's), covering every type.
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

// ---------------------------------------------------------------------------
// Host hooks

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
void close_all_journals();

void unhook_from_host() {
  close_all_journals();  // their last lines still go through the host
  kx71::set_interrupt_hook(nullptr);
  py::gil_scoped_release release;
  kx71::set_console_sink({});
  kx71::set_thread_error_hook({});
}

// ---------------------------------------------------------------------------
// Arrays

std::string shape_text(const py::array& a) {
  std::string out = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(a.shape(i));
  }
  if (a.ndim() == 1) out += ",";
  return out + ")";
}

// A cv::Mat over the memory of a uint8 NumPy array: rows x cols for
// channels == 1 (a trailing axis of 1 is accepted), rows x cols x 3 for
// channels == 3. The array is shared when its rows are packed; otherwise a
// packed copy is made and kept in `keep`. Raises TypeError for anything but
// a uint8 array, ValueError for a wrong shape.
cv::Mat mat_view(py::handle object, const char* what, int channels, py::object& keep) {
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(std::string(what) + " must be a NumPy array, got " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
  }
  py::array array = py::reinterpret_borrow<py::array>(object);
  if (!array.dtype().is(py::dtype::of<std::uint8_t>())) {
    throw py::type_error(std::string(what) + " must be an array of uint8, got " +
                         std::string(py::str(array.dtype())));
  }
  const bool shape_ok =
      channels == 1 ? (array.ndim() == 2 || (array.ndim() == 3 && array.shape(2) == 1))
                    : (array.ndim() == 3 && array.shape(2) == channels);
  if (!shape_ok) {
    throw py::value_error(std::string(what) +
                          (channels == 1 ? " must be 2-D (rows, cols), got shape "
                                         : " must be 3-channel (rows, cols, 3), got shape ") +
                          shape_text(array));
  }
  if (array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX) {
    throw py::value_error(std::string(what) + " is too large: shape " + shape_text(array));
  }
  const bool packed_pixels =
      array.strides(1) == channels && (array.ndim() == 2 || array.strides(2) == 1);
  const bool forward_rows = array.shape(0) <= 1 || array.strides(0) >= array.shape(1) * channels;
  if (!packed_pixels || !forward_rows) {
    array = py::array_t<std::uint8_t, py::array::c_style>::ensure(array);
    if (!array) throw py::error_already_set();
  }
  keep = array;
  const int rows = static_cast<int>(array.shape(0));
  const int cols = static_cast<int>(array.shape(1));
  const auto step = rows <= 1 ? static_cast<std::size_t>(cols) * channels
                              : static_cast<std::size_t>(array.strides(0));
  return cv::Mat(rows, cols, CV_8UC(channels), const_cast<void*>(array.data()), step);
}

// A NumPy array over the memory of `mat` (no copy): the array holds a
// reference to the pixels, which live as long as either side uses them.
py::array to_array(const cv::Mat& mat) {
  py::dtype dtype;
  switch (mat.depth()) {
    case CV_8U: dtype = py::dtype::of<std::uint8_t>(); break;
    case CV_32F: dtype = py::dtype::of<float>(); break;
    case CV_64F: dtype = py::dtype::of<double>(); break;
    default: throw std::runtime_error("unexpected matrix depth " + std::to_string(mat.depth()));
  }
  auto* owner = new cv::Mat(mat);
  py::capsule base(owner, [](void* p) { delete static_cast<cv::Mat*>(p); });
  const auto elem = static_cast<py::ssize_t>(mat.elemSize1());
  const auto channels = static_cast<py::ssize_t>(mat.channels());
  const auto step = static_cast<py::ssize_t>(mat.step[0]);
  if (channels == 1) {
    return py::array(dtype, {static_cast<py::ssize_t>(mat.rows), static_cast<py::ssize_t>(mat.cols)},
                     {step, elem}, mat.data, base);
  }
  return py::array(dtype,
                   {static_cast<py::ssize_t>(mat.rows), static_cast<py::ssize_t>(mat.cols), channels},
                   {step, elem * channels, elem}, mat.data, base);
}

// ---------------------------------------------------------------------------
// Records

// `value` as T, or TypeError naming what it was meant to be.
template <typename T>
T cast_or_type_error(py::handle value, const std::string& what) {
  try {
    return value.cast<T>();
  } catch (const py::cast_error&) {
    throw py::type_error(what + ", got " + std::string(py::repr(value)));
  }
}

int int_field(py::handle record, const char* key) {
  py::object value = record[py::str(key)];  // KeyError when missing, as a dict says
  return cast_or_type_error<int>(value, std::string("rectangle field \"") + key + "\" must be an integer");
}

// A CoverRect from a mapping with "x", "y", "w", "h" and optionally "area"
// and "defect_area".
kx71::CoverRect cover_rect_from(py::handle record) {
  kx71::CoverRect r{.x = int_field(record, "x"),
                    .y = int_field(record, "y"),
                    .w = int_field(record, "w"),
                    .h = int_field(record, "h"),
                    .area = std::nullopt,
                    .defect_area = std::nullopt};
  if (PyMapping_Check(record.ptr()) && PyMapping_HasKeyString(record.ptr(), "area")) {
    r.area = cast_or_type_error<std::int64_t>(record[py::str("area")], "rectangle field \"area\" must be an integer");
  }
  if (PyMapping_Check(record.ptr()) && PyMapping_HasKeyString(record.ptr(), "defect_area")) {
    r.defect_area = cast_or_type_error<std::int64_t>(record[py::str("defect_area")],
                                                     "rectangle field \"defect_area\" must be an integer");
  }
  return r;
}

// A box (x, y, w, h) of four numbers: exact integers when all four are
// integers that fit, else reals (a float anywhere, or a huge integer).
using NumberBox = std::variant<cv::Rect, std::array<double, 4>>;

NumberBox box_from(py::handle value, const char* what) {
  const std::string expected = std::string(what) + " must be four numbers (x, y, w, h)";
  std::variant<std::vector<int>, std::vector<double>> numbers;
  try {
    numbers = value.cast<std::vector<int>>();  // refuses floats
  } catch (const py::cast_error&) {
    numbers = cast_or_type_error<std::vector<double>>(value, expected);
  }
  return std::visit(
      [&](const auto& xywh) -> NumberBox {
        if (xywh.size() != 4) throw py::value_error(expected + ", got " + std::string(py::repr(value)));
        if constexpr (std::is_same_v<typename std::decay_t<decltype(xywh)>::value_type, int>) {
          return cv::Rect(xywh[0], xywh[1], xywh[2], xywh[3]);
        } else {
          return std::array<double, 4>{xywh[0], xywh[1], xywh[2], xywh[3]};
        }
      },
      numbers);
}

std::array<double, 4> real_box(const NumberBox& box) {
  if (const auto* r = std::get_if<cv::Rect>(&box)) {
    return {double(r->x), double(r->y), double(r->width), double(r->height)};
  }
  return std::get<std::array<double, 4>>(box);
}

// The overlap ratio of the plan for boxes of numbers: integer boxes go to the
// plan's own (exact) computation; with a real among them the same steps run
// in floating point, as they would for the host's own floats.
double overlap_ratio_of(const NumberBox& box1, const NumberBox& box2) {
  if (std::holds_alternative<cv::Rect>(box1) && std::holds_alternative<cv::Rect>(box2)) {
    return kx71::VisionProcessor::_overlap_ratio(std::get<cv::Rect>(box1), std::get<cv::Rect>(box2));
  }
  const auto [x1, y1, w1, h1] = real_box(box1);
  const auto [x2, y2, w2, h2] = real_box(box2);
  const double inter_w = std::max(0.0, std::min(x1 + w1, x2 + w2) - std::max(x1, x2));
  const double inter_h = std::max(0.0, std::min(y1 + h1, y2 + h2) - std::max(y1, y2));
  const double inter_area = inter_w * inter_h;
  if (inter_area == 0) return 0.0;
  return inter_area / std::min(w1 * h1, w2 * h2);
}

py::dict to_dict(const kx71::CoverRect& r) {
  py::dict d;
  d["x"] = r.x;
  d["y"] = r.y;
  d["w"] = r.w;
  d["h"] = r.h;
  if (r.area) d["area"] = *r.area;
  if (r.defect_area) d["defect_area"] = *r.defect_area;
  return d;
}

py::list to_list(const std::vector<kx71::CoverRect>& rects) {
  py::list out;
  for (const auto& r : rects) out.append(to_dict(r));
  return out;
}

std::vector<kx71::CoverRect> cover_rects_from(py::handle sequence) {
  std::vector<kx71::CoverRect> out;
  for (py::handle record : py::iter(sequence)) out.push_back(cover_rect_from(record));
  return out;
}

std::vector<kx71::TileSize> tile_sizes_from(py::handle sequence) {
  std::vector<kx71::TileSize> out;
  for (py::handle pair : py::iter(sequence)) {
    const auto wh = cast_or_type_error<std::vector<int>>(pair, "a tile size is a pair of integers (w, h)");
    if (wh.size() != 2) {
      throw py::value_error("a tile size is a pair (w, h), got " + std::string(py::repr(pair)));
    }
    out.push_back({.w = wh[0], .h = wh[1]});
  }
  return out;
}

// All numbers of `values` (a flat sequence, a nested one or an array),
// flattened, as doubles.
kx71::FlatPolygon flat_values(py::handle values) {
  auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(values);
  if (!array) {
    PyErr_Clear();
    throw py::type_error("a polygon must hold numbers, got " + std::string(py::repr(values)));
  }
  return kx71::FlatPolygon(array.data(), array.data() + array.size());
}

bool is_sequence_value(py::handle h) {
  return py::isinstance<py::list>(h) || py::isinstance<py::tuple>(h) || py::isinstance<py::array>(h);
}

py::object attribute_or_none(py::handle object, const char* name) {
  return py::getattr(object, name, py::none());
}

// Predictions of the sliced inference, as the host's prediction objects
// carry them: `.mask.segmentation`, a list of flat polygons or one flat
// polygon.
std::vector<kx71::Prediction> predictions_from(py::handle sequence) {
  std::vector<kx71::Prediction> out;
  for (py::handle item : py::iter(sequence)) {
    kx71::Prediction p;
    py::object mask = attribute_or_none(item, "mask");
    if (!mask.is_none()) {
      kx71::PredictionMask pm;
      py::object segmentation = attribute_or_none(mask, "segmentation");
      if (!segmentation.is_none()) {
        if (py::len(segmentation) > 0 && is_sequence_value(segmentation[py::int_(0)])) {
          std::vector<kx71::FlatPolygon> polygons;
          for (py::handle polygon : py::iter(segmentation)) polygons.push_back(flat_values(polygon));
          pm.segmentation = std::move(polygons);
        } else {
          pm.segmentation = flat_values(segmentation);
        }
      }
      p.mask = std::move(pm);
    }
    out.push_back(std::move(p));
  }
  return out;
}

cv::Size image_size_from(py::handle shape) {
  const auto dims = cast_or_type_error<std::vector<long long>>(shape, "image_shape must be a sequence of integers");
  if (dims.size() < 2 || dims[0] < 0 || dims[1] < 0 || dims[0] > INT32_MAX || dims[1] > INT32_MAX) {
    throw py::value_error("image_shape must start with (rows, cols), got " + std::string(py::repr(shape)));
  }
  return cv::Size(static_cast<int>(dims[1]), static_cast<int>(dims[0]));
}

// A CheckResult from the tuple (filtered_mask, width, height, target_rect,
// image) that _check_image returns; the arrays are shared, not copied.
kx71::CheckResult check_result_from(py::handle value, py::object& keep_mask, py::object& keep_image) {
  const auto fields = cast_or_type_error<std::vector<py::object>>(
      value, "check_result must be the sequence (filtered_mask, width, height, target_rect, image)");
  if (fields.size() != 5) {
    throw py::value_error("check_result must have 5 fields (filtered_mask, width, height, target_rect, image), got " +
                          std::to_string(fields.size()));
  }
  const auto rect = cast_or_type_error<std::vector<int>>(fields[3], "target_rect must be four integers (x, y, w, h)");
  if (rect.size() != 4) {
    throw py::value_error("target_rect must be four integers (x, y, w, h), got " + std::string(py::repr(fields[3])));
  }
  kx71::CheckResult r;
  r.filtered_mask = mat_view(fields[0], "filtered_mask", 1, keep_mask);
  r.width = cast_or_type_error<int>(fields[1], "width must be an integer");
  r.height = cast_or_type_error<int>(fields[2], "height must be an integer");
  r.target_rect = {.x = rect[0], .y = rect[1], .w = rect[2], .h = rect[3]};
  r.image = mat_view(fields[4], "image", 3, keep_image);
  if (r.image.size() != r.filtered_mask.size()) {
    throw py::value_error("filtered_mask and image differ in size: " + std::to_string(r.filtered_mask.rows) + "x" +
                          std::to_string(r.filtered_mask.cols) + " and " + std::to_string(r.image.rows) + "x" +
                          std::to_string(r.image.cols));
  }
  return r;
}

py::list to_list(const std::vector<kx71::ResultEntry>& entries) {
  py::list out;
  for (const auto& e : entries) {
    out.append(py::make_tuple(e.center_x, e.center_y, e.direction, e.size, e.ratio, e.area));
  }
  return out;
}

py::tuple to_tuple(const kx71::CheckResult& r) {
  return py::make_tuple(to_array(r.filtered_mask), r.width, r.height,
                        py::make_tuple(r.target_rect.x, r.target_rect.y, r.target_rect.w, r.target_rect.h),
                        to_array(r.image));
}

// ---------------------------------------------------------------------------
// Journals

// The journal a host enabled on a processor, by processor. Each lives until
// the host disables it, until the processor's Python object goes, or until
// the interpreter exits; it is closed with the GIL released (its writer
// prints through the host's streams, which takes the GIL).
std::mutex g_journals_mutex;
auto* g_journals = new std::map<const kx71::VisionProcessor*, std::shared_ptr<kx71::CellRecording>>;

std::shared_ptr<kx71::CellRecording> journal_of(const kx71::VisionProcessor& p) {
  std::lock_guard lock(g_journals_mutex);
  const auto it = g_journals->find(&p);
  return it == g_journals->end() ? nullptr : it->second;
}

void close_journal(const kx71::VisionProcessor* p) {
  std::shared_ptr<kx71::CellRecording> journal;
  {
    std::lock_guard lock(g_journals_mutex);
    const auto it = g_journals->find(p);
    if (it == g_journals->end()) return;
    journal = std::move(it->second);
    g_journals->erase(it);
  }
  py::gil_scoped_release release;
  journal.reset();  // writes what is queued
}

void close_all_journals() {
  std::map<const kx71::VisionProcessor*, std::shared_ptr<kx71::CellRecording>> journals;
  {
    std::lock_guard lock(g_journals_mutex);
    journals.swap(*g_journals);
  }
  py::gil_scoped_release release;
  journals.clear();
}

bool enable_journal(py::handle self, const std::filesystem::path& folder, std::size_t keep,
                    std::uint64_t max_bytes) {
  if (keep == 0) throw py::value_error("keep must be at least 1");
  if (max_bytes == 0) throw py::value_error("max_bytes must be above 0");
  const auto* processor = self.cast<const kx71::VisionProcessor*>();
  close_journal(processor);
  std::shared_ptr<kx71::CellRecording> journal;
  {
    py::gil_scoped_release release;
    journal = std::make_shared<kx71::CellRecording>(
        kx71::RecordingOptions{
            .journal = folder, .journal_keep = keep, .journal_max_bytes = max_bytes, .http = std::nullopt}, nullptr,
        kx71::record_engine_name(kx71::resolve_detector_engine()), "KX71");
  }
  if (!journal->journal_open()) {
    py::gil_scoped_release release;
    journal.reset();
    return false;
  }
  {
    std::lock_guard lock(g_journals_mutex);
    (*g_journals)[processor] = std::move(journal);
  }
  // Closed with the processor's Python object (the weak reference keeps
  // itself alive until then).
  py::weakref(self, py::cpp_function([processor](py::handle weak) {
                close_journal(processor);
                weak.dec_ref();
              }))
      .release();
  return true;
}

// ---------------------------------------------------------------------------
// Servers

// Started servers are never destroyed: their detached threads use them until
// the process ends, whatever becomes of the Python object.
std::mutex g_started_mutex;
std::vector<std::shared_ptr<kx71::GrindingServer>>* g_started =
    new std::vector<std::shared_ptr<kx71::GrindingServer>>;  // guarded by g_started_mutex

// Which thread holds each server's pool_lock through Python (read and
// written under the GIL). A std::mutex may only be unlocked by its owner.
std::map<const kx71::GrindingServer*, std::thread::id> g_pool_lock_owners;

// The server's pool_lock as Python sees it: acquire/release and a context
// manager. Not re-entrant; only the thread that acquired it may release it.
class PoolLock {
 public:
  explicit PoolLock(std::shared_ptr<kx71::GrindingServer> server) : server_(std::move(server)) {}

  bool acquire(bool blocking) {
    const auto owner = g_pool_lock_owners.find(server_.get());
    if (owner != g_pool_lock_owners.end() && owner->second == std::this_thread::get_id()) {
      throw std::runtime_error("pool_lock is not re-entrant and already held by this thread");
    }
    bool locked = false;
    {
      py::gil_scoped_release release;
      if (blocking) {
        server_->pool_lock.lock();
        locked = true;
      } else {
        locked = server_->pool_lock.try_lock();
      }
    }
    if (locked) g_pool_lock_owners[server_.get()] = std::this_thread::get_id();
    return locked;
  }

  void release() {
    const auto owner = g_pool_lock_owners.find(server_.get());
    if (owner == g_pool_lock_owners.end() || owner->second != std::this_thread::get_id()) {
      throw std::runtime_error("pool_lock released by a thread that does not hold it");
    }
    g_pool_lock_owners.erase(owner);
    server_->pool_lock.unlock();
  }

 private:
  std::shared_ptr<kx71::GrindingServer> server_;
};

py::dict connection_pool_snapshot(kx71::GrindingServer& server) {
  std::map<std::string, std::optional<kx71::SlotEntry>> copy;
  {
    py::gil_scoped_release release;
    std::lock_guard lock(server.pool_lock);
    copy = server.connection_pool;
  }
  py::dict out;
  for (const auto& [slot, entry] : copy) {
    if (entry) {
      out[py::str(slot)] = py::make_tuple(py::cast(entry->client_sock),
                                          py::make_tuple(entry->addr.ip, entry->addr.port));
    } else {
      out[py::str(slot)] = py::none();
    }
  }
  return out;
}

void start_forever(const std::shared_ptr<kx71::GrindingServer>& server) {
  {
    std::lock_guard lock(g_started_mutex);
    g_started->push_back(server);
  }
  try {
    py::gil_scoped_release release;
    server->start();
  } catch (HostInterrupt& interrupt) {
    throw interrupt.error;  // the GIL is back: hand the host its own exception
  }
}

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

PYBIND11_MODULE(_kx71, m) {
  // Doc texts stay exactly as written; pybind11 would prefix signatures.
  py::options options;
  options.disable_function_signatures();

  py::register_exception_translator(translate_system_exception);

  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  kx71::set_console_sink(write_to_host);
  kx71::set_thread_error_hook(report_to_host);
  kx71::set_interrupt_hook(check_host_signals);
  py::module_::import("atexit").attr("register")(py::cpp_function(unhook_from_host));

  // ---- Settings -------------------------------------------------------------
  m.def("_setting_names", [] { return kx71::cover_setting_names(); });
  m.def("_get_setting", [](const std::string& name) { return setting_value(name); });
  m.def("_set_setting", [](const std::string& name, py::handle value) { set_setting_value(name, value); });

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
      kx71::CheckSettings base;
      for (const std::string& a : assignments) kx71::apply_setting(base, a);
      const std::vector<kx71::ReplayVariant> variants =
          compare.empty() ? std::vector<kx71::ReplayVariant>{{.label = "", .settings = base}}
                          : kx71::expand_compare(base, compare);
      kx71::VisionProcessor processor("bestlo.pt", "best.pt", "affine_matrix.npy");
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

  // ---- VisionProcessor ------------------------------------------------------
  py::class_<kx71::VisionProcessor> processor(
      m, "VisionProcessor",
      "视觉处理类\n"
      "\n"
      "封装所有计算机视觉任务，包括加载模型、检测目标、分析瑕疵、\n"
      "并最终生成一个优化的打磨方案。此类不处理任何网络逻辑。");
  processor.def(py::init([](const std::filesystem::path& target_model_path,
                            const std::filesystem::path& defect_model_path,
                            const std::filesystem::path& affine_matrix_path, int min_defect_area,
                            int min_edge_distance) {
                  py::gil_scoped_release release;
                  return std::make_unique<kx71::VisionProcessor>(target_model_path, defect_model_path,
                                                                 affine_matrix_path, min_defect_area,
                                                                 min_edge_distance);
                }),
                py::arg("target_model_path"), py::arg("defect_model_path"), py::arg("affine_matrix_path"),
                py::arg("min_defect_area") = kx71::kDefaultMinDefectArea,
                py::arg("min_edge_distance") = kx71::kDefaultMinEdgeDistance);

  processor.def_property_readonly("TARGET_MODEL_PATH",
                                  [](const kx71::VisionProcessor& p) { return p.TARGET_MODEL_PATH; });
  processor.def_property_readonly("DEFECT_MODEL_PATH",
                                  [](const kx71::VisionProcessor& p) { return p.DEFECT_MODEL_PATH; });
  processor.def_property_readonly("AFFINE_MATRIX_PATH",
                                  [](const kx71::VisionProcessor& p) { return p.AFFINE_MATRIX_PATH; });
  processor.def_property(
      "MIN_DEFECT_AREA", [](const kx71::VisionProcessor& p) { return p.MIN_DEFECT_AREA.load(); },
      [](kx71::VisionProcessor& p, int v) { p.MIN_DEFECT_AREA = v; });
  processor.def_property(
      "MIN_EDGE_DISTANCE", [](const kx71::VisionProcessor& p) { return p.MIN_EDGE_DISTANCE.load(); },
      [](kx71::VisionProcessor& p, int v) { p.MIN_EDGE_DISTANCE = v; });
  processor.def_property_readonly("OVERLAP_THRESHOLD",
                                  [](const kx71::VisionProcessor& p) { return p.OVERLAP_THRESHOLD; });
  processor.def_property(
      "RESULT_IMAGE_PATH", [](const kx71::VisionProcessor& p) { return p.RESULT_IMAGE_PATH.load(); },
      [](kx71::VisionProcessor& p, std::string v) { p.RESULT_IMAGE_PATH = std::move(v); });
  // Read-only view of the loaded matrix; the processor's copy is what counts.
  processor.def_property_readonly("affine_matrix", [](py::object self) {
    const auto& p = self.cast<const kx71::VisionProcessor&>();
    py::array view = to_array(p.affine_matrix);
    if (!p.affine_matrix_shape.empty()) {
      view = view.attr("reshape")(py::cast(std::vector<py::ssize_t>(p.affine_matrix_shape.begin(),
                                                                    p.affine_matrix_shape.end())));
    }
    view.attr("flags").attr("writeable") = false;
    return view;
  });
  processor.def_property_readonly("CLASS_NAMES", [](const kx71::VisionProcessor& p) { return p.CLASS_NAMES; });

  processor.def(
      "run_full_pipeline",
      [](kx71::VisionProcessor& p, const std::string& image_path) {
        const std::shared_ptr<kx71::CellRecording> journal = journal_of(p);
        std::string reply;
        {
          py::gil_scoped_release release;
          reply = kx71::run_recorded_check(p, image_path, kx71::CheckOrigin::host, journal.get());
        }
        return reply;
      },
      py::arg("image_path"), "执行完整的视觉处理流程并返回格式化后的坐标字符串。");
  processor.def("enable_journal", &enable_journal, py::arg("folder"), py::arg("keep") = 1000,
                py::arg("max_bytes") = std::uint64_t{4} << 30,
                "enable_journal(folder, keep=1000, max_bytes=4 GiB) -> bool\n"
                "\n"
                "Records every later run_full_pipeline of this processor in the journal folder\n"
                "`folder` (created when missing): the check's record, its photograph and its\n"
                "result image, written on a thread of the journal's own after the check returned.\n"
                "Keeps the newest `keep` checks within `max_bytes`. Returns False, after one\n"
                "line on sys.stderr, when the folder cannot be used; checks then run unrecorded.\n"
                "Enabling again replaces the journal. The journal is closed by disable_journal(),\n"
                "when this processor object goes, or at exit.");
  processor.def(
      "disable_journal", [](const kx71::VisionProcessor& p) { close_journal(&p); },
      "disable_journal()\n\nWrites what is still queued and stops recording checks.");
  processor.def(
      "flush_journal",
      [](const kx71::VisionProcessor& p) {
        if (const std::shared_ptr<kx71::CellRecording> journal = journal_of(p)) {
          py::gil_scoped_release release;
          journal->flush();
        }
      },
      "flush_journal()\n\nWaits until every check recorded so far is written.");
  processor.def(
      "_pixel_to_robot",
      [](const kx71::VisionProcessor& p, const std::vector<double>& pixel_coord) {
        std::vector<double> robot = p._pixel_to_robot(pixel_coord);
        py::array_t<double> out(static_cast<py::ssize_t>(robot.size()));
        std::copy(robot.begin(), robot.end(), out.mutable_data());
        return out;
      },
      py::arg("pixel_coord"), "使用仿射矩阵将像素坐标转换为机器人坐标。");
  processor.def(
      "_check_image",
      [](kx71::VisionProcessor& p, const std::string& image_path) -> py::object {
        std::optional<kx71::CheckResult> result;
        {
          py::gil_scoped_release release;
          result = p._check_image(image_path);
        }
        if (!result) return py::none();
        return to_tuple(*result);
      },
      py::arg("image_path"), "执行图像的初步检测，包括读取图像、检测目标区域和瑕疵过滤。");
  processor.def(
      "get_solution_rects",
      [](kx71::VisionProcessor& p, py::handle mask) {
        py::object keep;
        const cv::Mat view = mat_view(mask, "mask", 1, keep);
        std::vector<kx71::CoverRect> rects;
        {
          py::gil_scoped_release release;
          rects = p.get_solution_rects(view);
        }
        return to_list(rects);
      },
      py::arg("mask"));
  processor.def(
      "solve_with_or_tools",
      [](kx71::VisionProcessor& p, py::handle mask, py::handle tile_sizes, int point_resolution,
         int scan_step, double overlap_ratio, double penalty_factor, double solver_time_limit,
         const std::string& round_name, py::handle previous_rects) {
        py::object keep;
        const cv::Mat view = mat_view(mask, "mask", 1, keep);
        const std::vector<kx71::TileSize> tiles = tile_sizes_from(tile_sizes);
        std::optional<std::vector<kx71::CoverRect>> previous;
        if (!previous_rects.is_none()) previous = cover_rects_from(previous_rects);
        std::vector<kx71::CoverRect> rects;
        {
          py::gil_scoped_release release;
          rects = p.solve_with_or_tools(view, tiles, point_resolution, scan_step, overlap_ratio,
                                        penalty_factor, solver_time_limit, round_name, previous);
        }
        return to_list(rects);
      },
      py::arg("mask"), py::arg("tile_sizes"), py::arg("point_resolution"), py::arg("scan_step"),
      py::arg("overlap_ratio"), py::arg("penalty_factor"), py::arg("solver_time_limit"),
      py::arg("round_name") = "", py::arg("previous_rects") = py::none());
  processor.def(
      "_find_optimal_grinding_plan",
      [](kx71::VisionProcessor& p, py::handle check_result) {
        py::object keep_mask, keep_image;
        const kx71::CheckResult result = check_result_from(check_result, keep_mask, keep_image);
        std::vector<kx71::ResultEntry> entries;
        {
          py::gil_scoped_release release;
          entries = p._find_optimal_grinding_plan(result);
        }
        return to_list(entries);
      },
      py::arg("check_result"), "根据初步检测结果，生成最终的打磨方案。");
  processor.def(
      "_calculate_size_from_rules",
      [](const kx71::VisionProcessor&, int dimension) {
        return kx71::VisionProcessor::_calculate_size_from_rules(dimension);
      },
      py::arg("dimension"), "根据瑕疵尺寸规则计算打磨尺寸。");
  processor.def(
      "_overlap_ratio",
      [](const kx71::VisionProcessor&, py::handle box1, py::handle box2) {
        return overlap_ratio_of(box_from(box1, "box1"), box_from(box2, "box2"));
      },
      py::arg("box1"), py::arg("box2"), "计算两个矩形的交集 / 小矩形面积");
  processor.def(
      "rect_intersection_area",
      [](const kx71::VisionProcessor&, py::handle r1, py::handle r2) {
        return kx71::VisionProcessor::rect_intersection_area(cover_rect_from(r1), cover_rect_from(r2));
      },
      py::arg("r1"), py::arg("r2"));
  processor.def(
      "_create_combined_mask_robust",
      [](kx71::VisionProcessor& p, py::handle sahi_predictions, py::handle image_shape) {
        const std::vector<kx71::Prediction> predictions = predictions_from(sahi_predictions);
        const cv::Size size = image_size_from(image_shape);
        cv::Mat mask;
        {
          py::gil_scoped_release release;
          mask = p._create_combined_mask_robust(predictions, size);
        }
        return to_array(mask);
      },
      py::arg("sahi_predictions"), py::arg("image_shape"), "从所有SAHI预测中创建一个统一的二值掩码。");
  processor.def(
      "_draw_sahi_masks",
      [](kx71::VisionProcessor& p, py::object image_to_draw_on, py::handle sahi_predictions,
         double alpha) -> py::object {
        py::object keep;
        const cv::Mat image = mat_view(image_to_draw_on, "image_to_draw_on", 3, keep);
        const std::vector<kx71::Prediction> predictions = predictions_from(sahi_predictions);
        cv::Mat drawn;
        {
          py::gil_scoped_release release;
          drawn = p._draw_sahi_masks(image, predictions, alpha);
        }
        // Nothing drawn: the very image the caller passed comes back.
        if (drawn.data == image.data && drawn.size() == image.size()) return image_to_draw_on;
        return to_array(drawn);
      },
      py::arg("image_to_draw_on"), py::arg("sahi_predictions"), py::arg("alpha") = 0.5,
      "在图像上绘制SAHI预测的分割掩码。");

  // ---- GrindingServer -------------------------------------------------------
  py::class_<kx71::GrindingServer, std::shared_ptr<kx71::GrindingServer>> server(
      m, "GrindingServer",
      "打磨服务器类\n"
      "\n"
      "负责处理网络连接、客户端管理和多线程。\n"
      "它会持有一个VisionProcessor实例，用于在接收到指令时处理图像。");

  // A connection in a slot of connection_pool; close() shuts it down.
  py::class_<kx71::Socket, std::shared_ptr<kx71::Socket>>(server, "Connection")
      .def("close", [](kx71::Socket& s) { s.close(); })
      .def("__eq__", [](const std::shared_ptr<kx71::Socket>& a, const std::shared_ptr<kx71::Socket>& b) {
        return a == b;
      })
      .def("__hash__", [](const std::shared_ptr<kx71::Socket>& a) {
        return std::hash<const void*>()(a.get());
      });
  py::class_<PoolLock>(server, "PoolLock")
      .def("acquire", &PoolLock::acquire, py::arg("blocking") = true)
      .def("release", &PoolLock::release)
      .def("__enter__", [](PoolLock& l) { return l.acquire(true); })
      .def("__exit__", [](PoolLock& l, py::args) { l.release(); });

  server.def(py::init([](std::string host, int port, double keepalive_interval) {
               py::gil_scoped_release release;
               return std::make_shared<kx71::GrindingServer>(std::move(host), port, keepalive_interval);
             }),
             py::arg("host") = "0.0.0.0", py::arg("port") = 1000, py::arg("keepalive_interval") = 30);
  // The server's threads read these while the host may assign them; each
  // read and write is of one whole value (see GrindingServer).
  server.def_property(
      "HOST", [](const kx71::GrindingServer& s) { return s.HOST.load(); },
      [](kx71::GrindingServer& s, std::string v) { s.HOST = std::move(v); });
  server.def_property(
      "PORT", [](const kx71::GrindingServer& s) { return s.PORT.load(); },
      [](kx71::GrindingServer& s, int v) { s.PORT = v; });
  server.def_property(
      "KEEPALIVE_INTERVAL", [](const kx71::GrindingServer& s) { return s.KEEPALIVE_INTERVAL.load(); },
      [](kx71::GrindingServer& s, double v) {
        s.KEEPALIVE_INTERVAL = kx71::GrindingServer::check_keepalive_interval(v);  // ValueError otherwise
      });
  server.def_property(
      "IMAGE_PATH_TO_CHECK", [](const kx71::GrindingServer& s) { return s.IMAGE_PATH_TO_CHECK.load(); },
      [](kx71::GrindingServer& s, std::string v) { s.IMAGE_PATH_TO_CHECK = std::move(v); });
  server.def_property_readonly("connection_pool", &connection_pool_snapshot);
  server.def_property_readonly("pool_lock", [](std::shared_ptr<kx71::GrindingServer> s) {
    return PoolLock(std::move(s));
  });
  server.def_property_readonly(
      "vision_processor", [](kx71::GrindingServer& s) { return s.vision_processor.get(); },
      py::return_value_policy::reference_internal);
  server.def("start", &start_forever, "启动服务器。");

  for (const char* name : {"VisionProcessor", "GrindingServer"}) m.attr(name).attr("__module__") = "KX71";
}
