// Conversions between Python values and the system's types: NumPy arrays
// as cv::Mat (shared, not copied, where the layout allows) and back, and the
// records (cover rectangles, boxes, predictions, check results, result
// entries) as the host's dicts, tuples and lists. Argument errors raise
// TypeError (wrong type or dtype) or ValueError (wrong shape, value).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <opencv2/core.hpp>

#include "rectangle_cover/cover_rect.h"
#include "grinding_plan/result_entry.h"
#include "vision/vision_processor.h"

namespace kx71::python {

namespace py = pybind11;

// An integer threshold (MIN_DEFECT_AREA, MIN_EDGE_DISTANCE) as the master's
// "min_defect_area,N" takes N: any integer, clamped to the range of int (a
// clamped threshold decides every comparison with one image's pixel counts
// and distances as the integer given would). TypeError naming `name` for
// anything but an integer (an object with __index__).
int clamped_threshold_from(py::handle value, const std::string& name);

// A bound of at least 1 that fits in `most` (a journal's keep, max_bytes):
// ValueError naming `name` for 0, a negative or a too large integer,
// TypeError for anything but an integer.
std::uint64_t positive_bound_from(py::handle value, const std::string& name, std::uint64_t most);

// The most a journal bound may be: the journal keeps its bounds as signed
// 64-bit integers.
inline constexpr std::uint64_t kMostJournalBound = std::uint64_t{INT64_MAX};

// A cv::Mat over the memory of a uint8 NumPy array: rows x cols for
// channels == 1 (a trailing axis of 1 is accepted), rows x cols x 3 for
// channels == 3. The array is shared when its rows are packed; otherwise a
// packed copy is made and kept in `keep`. Raises TypeError for anything but
// a uint8 array, ValueError for a wrong shape.
cv::Mat mat_view(py::handle object, const char* what, int channels, py::object& keep);

// A NumPy array over the memory of `mat` (no copy): the array holds a
// reference to the pixels, which live as long as either side uses them.
py::array to_array(const cv::Mat& mat);

// A CoverRect from a mapping with "x", "y", "w", "h" and optionally "area"
// and "defect_area".
kx71::CoverRect cover_rect_from(py::handle record);

// A box (x, y, w, h) of four numbers: exact integers when all four are
// integers that fit, else reals (a float anywhere, or a huge integer).
using NumberBox = std::variant<cv::Rect, std::array<double, 4>>;

NumberBox box_from(py::handle value, const char* what);

// The overlap ratio of the plan for boxes of numbers: integer boxes go to the
// plan's own (exact) computation; with a real among them the same steps run
// in floating point, as they would for the host's own floats.
double overlap_ratio_of(const NumberBox& box1, const NumberBox& box2);

py::list to_list(const std::vector<kx71::CoverRect>& rects);

std::vector<kx71::CoverRect> cover_rects_from(py::handle sequence);

std::vector<kx71::TileSize> tile_sizes_from(py::handle sequence);

// Predictions of the sliced inference, as the host's prediction objects
// carry them: `.mask.segmentation`, a list of flat polygons or one flat
// polygon.
std::vector<kx71::Prediction> predictions_from(py::handle sequence);

cv::Size image_size_from(py::handle shape);

// A CheckResult from the tuple (filtered_mask, width, height, target_rect,
// image) that _check_image returns; the arrays are shared, not copied.
kx71::CheckResult check_result_from(py::handle value, py::object& keep_mask, py::object& keep_image);

py::list to_list(const std::vector<kx71::ResultEntry>& entries);

py::tuple to_tuple(const kx71::CheckResult& r);

}  // namespace kx71::python
