/*
 * Converts between Python values and the C++ types that VisionProcessor uses: uint8 NumPy arrays
 * become cv::Mat views and matrices become arrays, mappings become CoverRect, and sequences become
 * tile sizes, boxes, predictions and check results. A value of the wrong kind raises TypeError,
 * and a wrong size or range raises ValueError; each message names the argument and shows the repr
 * of what came in. Array memory is shared wherever the layout allows. The keep out-parameters hold
 * the Python object behind a returned Mat, so callers must keep them alive for as long as they use
 * the Mat.
 */
#include "app/python/conversions.h"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace kx71::python {
namespace {

// Matches Python's tuple repr: shape (3) gives "(3,)", and shape (2, 4) gives "(2, 4)".
std::string shape_text(const py::array& a) {
  std::string out = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(a.shape(i));
  }
  if (a.ndim() == 1) out += ",";
  return out + ")";
}

// `value` as T, or TypeError naming what it was meant to be.
template <typename T>
T cast_or_type_error(py::handle value, const std::string& what) {
  // Turns pybind11's cast_error into a TypeError whose message is `what` followed by the value's
  // repr.
  try {
    return value.cast<T>();
  } catch (const py::cast_error&) {
    throw py::type_error(what + ", got " + std::string(py::repr(value)));
  }
}

int int_field(py::handle record, const char* key) {
  py::object value = record[py::str(key)];  // KeyError when missing, as a dict says
  // A missing key raises KeyError, and a value that is not an int raises TypeError.
  return cast_or_type_error<int>(value, std::string("rectangle field \"") + key + "\" must be an integer");
}

// An integer rectangle is widened to doubles, so a mixed pair of boxes is computed entirely in
// floating point.
std::array<double, 4> real_box(const NumberBox& box) {
  if (const auto* r = std::get_if<cv::Rect>(&box)) {
    return {double(r->x), double(r->y), double(r->width), double(r->height)};
  }
  return std::get<std::array<double, 4>>(box);
}

// area and defect_area appear in the dict only when they are set.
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

// All numbers of `values` (a flat sequence, a nested one or an array),
// flattened, as doubles.
kx71::FlatPolygon flat_values(py::handle values) {
  // forcecast converts integers and nested lists to a C-ordered float64 array, so [[1, 2], [3, 4]]
  // flattens to 1, 2, 3, 4. On failure ensure returns null with a Python error pending; that error
  // is cleared and replaced by the TypeError.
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

// The integer value of `value` (int, bool, NumPy integers: whatever has
// __index__), or TypeError naming what it was meant to be.
py::int_ integer_or_type_error(py::handle value, const std::string& name) {
  // Rejects floats such as 3.0 and anything without __index__; bools and NumPy integers pass.
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    throw py::type_error(name + " must be an integer, got " + std::string(py::repr(value)));
  }
  // PyNumber_Index returns a new reference, which is stolen here. It may be null on failure, which
  // the callers check.
  return py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
}

}  // namespace

// Clamps to int range instead of raising: 2**40 fits in a long long and gives INT_MAX, 2**70
// overflows and also gives INT_MAX, and -5 stays -5.
int clamped_threshold_from(py::handle value, const std::string& name) {
  const py::int_ integer = integer_or_type_error(value, name);
  // A failed __index__ leaves a null object with a Python error pending, which is rethrown here.
  if (!integer) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow > 0 || v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (overflow < 0 || v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Accepts integers from 1 to `most`. For example 0, -3 and -2**70 raise "at least 1", 2**70 raises
// "at most", and 1000 is returned as is.
std::uint64_t positive_bound_from(py::handle value, const std::string& name, std::uint64_t most) {
  const py::int_ integer = integer_or_type_error(value, name);
  if (!integer) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
  if (overflow < 0 || (overflow == 0 && v < 1)) {
    throw py::value_error(name + " must be at least 1, got " + std::string(py::repr(integer)));
  }
  // At this point v is at least 1, so the unsigned comparison cannot misread a negative value.
  if (overflow > 0 || static_cast<unsigned long long>(v) > most) {
    throw py::value_error(name + " must be at most " + std::to_string(most) + ", got " +
                          std::string(py::repr(integer)));
  }
  return static_cast<std::uint64_t>(v);
}

// A cv::Mat over the memory of a uint8 NumPy array: rows x cols for
// channels == 1 (a trailing axis of 1 is accepted), rows x cols x 3 for
// channels == 3. The array is shared when its rows are packed; otherwise a
// packed copy is made and kept in `keep`. Raises TypeError for anything but
// a uint8 array, ValueError for a wrong shape.
cv::Mat mat_view(py::handle object, const char* what, int channels, py::object& keep) {
  // Checks run in order: the value must be a NumPy array, then have dtype uint8, then have the
  // right shape, then have rows and cols within int range.
  if (!py::isinstance<py::array>(object)) {
    throw py::type_error(std::string(what) + " must be a NumPy array, got " +
                         std::string(py::str(py::type::handle_of(object).attr("__name__"))));
  }
  py::array array = py::reinterpret_borrow<py::array>(object);
  if (!array.dtype().is(py::dtype::of<std::uint8_t>())) {
    throw py::type_error(std::string(what) + " must be an array of uint8, got " +
                         std::string(py::str(array.dtype())));
  }
  // For channels == 1, the shapes (rows, cols) and (rows, cols, 1) are accepted; for 3, only
  // (rows, cols, 3).
  const bool shape_ok =
      channels == 1 ? (array.ndim() == 2 || (array.ndim() == 3 && array.shape(2) == 1))
                    : (array.ndim() == 3 && array.shape(2) == channels);
  if (!shape_ok) {
    throw py::value_error(std::string(what) +
                          (channels == 1 ? " must be 2-D (rows, cols), got shape "
                                         : " must be 3-channel (rows, cols, 3), got shape ") +
                          shape_text(array));
  }
  // cv::Mat takes its rows and cols as int.
  if (array.shape(0) > INT32_MAX || array.shape(1) > INT32_MAX) {
    throw py::value_error(std::string(what) + " is too large: shape " + shape_text(array));
  }
  // Pixels must be packed within each row, and rows must run forward without overlap. a[::-1]
  // (negative row stride) and a[:, ::2] (column stride 2) are copied, while a[:, :100] of a
  // 200-wide image is shared with a step of 200.
  const bool packed_pixels =
      array.strides(1) == channels && (array.ndim() == 2 || array.strides(2) == 1);
  const bool forward_rows = array.shape(0) <= 1 || array.strides(0) >= array.shape(1) * channels;
  if (!packed_pixels || !forward_rows) {
    // c_style forces a packed copy; a null result means the copy failed and left a Python error
    // pending.
    array = py::array_t<std::uint8_t, py::array::c_style>::ensure(array);
    if (!array) throw py::error_already_set();
  }
  // keep is set even when nothing was copied, so the borrowed array stays referenced.
  keep = array;
  const int rows = static_cast<int>(array.shape(0));
  const int cols = static_cast<int>(array.shape(1));
  // A single-row array's row stride can be anything, so its step is taken as the packed row width:
  // shape (1, 640, 3) gives 1920.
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
  // The heap copy of the header shares the reference-counted pixels. The capsule deletes it when
  // the array goes, dropping that reference.
  auto* owner = new cv::Mat(mat);
  py::capsule base(owner, [](void* p) { delete static_cast<cv::Mat*>(p); });
  // Strides are in bytes. A 3-channel CV_32F matrix gets strides {step, 12, 4}.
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

// A CoverRect from a mapping with "x", "y", "w", "h" and optionally "area"
// and "defect_area".
kx71::CoverRect cover_rect_from(py::handle record) {
  // x, y, w and h are required; a missing one raises KeyError through int_field.
  kx71::CoverRect r{.x = int_field(record, "x"),
                    .y = int_field(record, "y"),
                    .w = int_field(record, "w"),
                    .h = int_field(record, "h"),
                    .area = std::nullopt,
                    .defect_area = std::nullopt};
  // The mapping check comes before the key lookup, so a record that is not a mapping simply gets
  // no optional fields.
  if (PyMapping_Check(record.ptr()) && PyMapping_HasKeyString(record.ptr(), "area")) {
    r.area = cast_or_type_error<std::int64_t>(record[py::str("area")], "rectangle field \"area\" must be an integer");
  }
  if (PyMapping_Check(record.ptr()) && PyMapping_HasKeyString(record.ptr(), "defect_area")) {
    r.defect_area = cast_or_type_error<std::int64_t>(record[py::str("defect_area")],
                                                     "rectangle field \"defect_area\" must be an integer");
  }
  return r;
}

NumberBox box_from(py::handle value, const char* what) {
  const std::string expected = std::string(what) + " must be four numbers (x, y, w, h)";
  std::variant<std::vector<int>, std::vector<double>> numbers;
  try {
    // Integers are tried first so integer boxes stay exact. (0, 0, 2.5, 3) fails that cast and
    // becomes four doubles.
    numbers = value.cast<std::vector<int>>();  // refuses floats
  } catch (const py::cast_error&) {
    numbers = cast_or_type_error<std::vector<double>>(value, expected);
  }
  return std::visit(
      [&](const auto& xywh) -> NumberBox {
        // Any length other than four raises ValueError, for integer and real boxes alike.
        if (xywh.size() != 4) throw py::value_error(expected + ", got " + std::string(py::repr(value)));
        if constexpr (std::is_same_v<typename std::decay_t<decltype(xywh)>::value_type, int>) {
          return cv::Rect(xywh[0], xywh[1], xywh[2], xywh[3]);
        } else {
          return std::array<double, 4>{xywh[0], xywh[1], xywh[2], xywh[3]};
        }
      },
      numbers);
}

// The overlap ratio of the plan for boxes of numbers: integer boxes go to the
// plan's own (exact) computation; with a real among them the same steps run
// in floating point, as they would for the host's own floats.
double overlap_ratio_of(const NumberBox& box1, const NumberBox& box2) {
  if (std::holds_alternative<cv::Rect>(box1) && std::holds_alternative<cv::Rect>(box2)) {
    return kx71::VisionProcessor::_overlap_ratio(std::get<cv::Rect>(box1), std::get<cv::Rect>(box2));
  }
  // Worked case: (0,0,4,4) and (2,2,4,4.0) intersect in 2 x 2 = 4, the smaller area is 16, so the
  // ratio is 0.25.
  const auto [x1, y1, w1, h1] = real_box(box1);
  const auto [x2, y2, w2, h2] = real_box(box2);
  const double inter_w = std::max(0.0, std::min(x1 + w1, x2 + w2) - std::max(x1, x2));
  const double inter_h = std::max(0.0, std::min(y1 + h1, y2 + h2) - std::max(y1, y2));
  const double inter_area = inter_w * inter_h;
  // A nonzero intersection requires both boxes to have positive width and height, so the divisor
  // below is positive.
  if (inter_area == 0) return 0.0;
  return inter_area / std::min(w1 * h1, w2 * h2);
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
    // Each item must be a sequence of exactly two integers, for example (64, 32) with w = 64 and h
    // = 32.
    const auto wh = cast_or_type_error<std::vector<int>>(pair, "a tile size is a pair of integers (w, h)");
    if (wh.size() != 2) {
      throw py::value_error("a tile size is a pair (w, h), got " + std::string(py::repr(pair)));
    }
    out.push_back({.w = wh[0], .h = wh[1]});
  }
  return out;
}

// Predictions of the sliced inference, as the host's prediction objects
// carry them: `.mask.segmentation`, a list of flat polygons or one flat
// polygon.
std::vector<kx71::Prediction> predictions_from(py::handle sequence) {
  // An item without a mask, or a mask without segmentation, still yields a Prediction, so the
  // output keeps one entry per input item.
  std::vector<kx71::Prediction> out;
  for (py::handle item : py::iter(sequence)) {
    kx71::Prediction p;
    py::object mask = attribute_or_none(item, "mask");
    if (!mask.is_none()) {
      kx71::PredictionMask pm;
      py::object segmentation = attribute_or_none(mask, "segmentation");
      if (!segmentation.is_none()) {
        // The first element decides the layout: [[x, y, ...], ...] is a list of polygons, and [x,
        // y, ...] is one polygon. An empty segmentation becomes one empty polygon.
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

// Reads (rows, cols, ...) and swaps the order: (480, 640, 3) gives Size(640, 480). Any extra
// dimensions are ignored.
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
  // The fields are used in the order that _check_image returns them, so a tuple from to_tuple can
  // be passed back as is.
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
  // mat_view has already enforced each channel count, so only rows and cols are compared here.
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
    // Each entry becomes the tuple (center_x, center_y, direction, size, ratio, area).
    out.append(py::make_tuple(e.center_x, e.center_y, e.direction, e.size, e.ratio, e.area));
  }
  return out;
}

py::tuple to_tuple(const kx71::CheckResult& r) {
  // Both arrays share the pixels of the result's matrices rather than copying them.
  return py::make_tuple(to_array(r.filtered_mask), r.width, r.height,
                        py::make_tuple(r.target_rect.x, r.target_rect.y, r.target_rect.w, r.target_rect.h),
                        to_array(r.image));
}

}  // namespace kx71::python
