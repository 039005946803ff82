// Small constant tensors of an ONNX graph as the load-time rewrite folds them
// (internal to the detector runtime): conversion from and to TensorProto,
// numpy broadcasting, node attributes, and the limits that keep a hostile
// model from making the loader build huge tensors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <onnx/onnx_pb.h>

namespace kx71::detail::fold {

using Dims = std::vector<std::int64_t>;

// A value the graph cannot be folded with: NaN where an integer is needed, a
// shape with a negative size or more elements than int64 counts, a constant
// too large to build at load time. The rewrite turns it into a FormatError
// naming the node, so a broken or hostile model fails to load with a clear
// message instead of running out of memory or converting undefined values.
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Limits ----------------------------------------------------------------

// Folding is meant for shape math and anchor grids, not for weights: larger
// results of ordinary ops stay in the graph for the runtime.
inline constexpr std::int64_t kMaxFoldedElements = 1 << 22;
// Broadcast constants are expanded to an output shape. A per-channel
// constant on the prototypes of a 2048x2048 segmentation input takes about
// half of this; larger shapes would cost hundreds of megabytes at load time.
inline constexpr std::int64_t kMaxExpandedElements = 1 << 24;
// The values of a tensor used as the shape of a tensor to build. No runtime
// holds more dimensions than this (OpenCV: 32), and a longer shape tensor
// would make shape inference add a dimension per element.
inline constexpr std::size_t kMaxRank = 32;
// Largest single dimension a declared or constant shape may give. ONNX shape
// inference turns the length of a 1-D tensor fed to a shape input into that
// many dimensions, one at a time; lengths come from such sizes. The anchor
// count of a 3500x3500 input still fits (2^18 = 262144).
inline constexpr std::int64_t kMaxDimension = 1 << 18;
// Longest Range. Anchor grids count cells along one side (a few hundred);
// a Range's length becomes a dimension count when it feeds a shape input.
inline constexpr std::int64_t kMaxRangeLength = 1 << 16;

// "[1, 3, 640, 640]", negative sizes as they are.
std::string dims_text(const Dims& dims);

// Element count of `dims`; nullopt for a negative size or a count that
// overflows int64.
std::optional<std::int64_t> checked_count(const Dims& dims);
// Element count of `dims`; BadValue where checked_count() has none.
std::int64_t element_count(const Dims& dims);
// Throws BadValue unless a tensor of `dims` fits under `limit` elements.
void require_at_most(const Dims& dims, std::int64_t limit);

// ---- Tensors ---------------------------------------------------------------

// A small constant tensor as the folder sees it. Values are held as doubles,
// which is exact for float32 and for the integer sizes found in shape math.
struct Tensor {
  std::int32_t type = onnx::TensorProto::FLOAT;
  Dims dims;
  std::vector<double> v;
};

bool is_integer_type(std::int32_t t);
// The element types the folder handles: float, double, int64, int32.
bool supported_type(std::int32_t t);

// nullopt for types the folder does not handle (they are left in place), for
// external data, and for data that does not fill its declared shape.
std::optional<Tensor> from_proto(const onnx::TensorProto& p);
// The tensor as an initializer named `name` (raw data). Throws BadValue for
// NaN in an integer tensor.
onnx::TensorProto to_proto(const Tensor& t, const std::string& name);

// Exporters write "to the end" as INT64_MAX, which a double rounds up to
// 2^63; converting that back saturates, never wraps. Throws BadValue for NaN.
std::int64_t to_int64(double x);
// `x` as an element of type `to` holds it: rounded to float, truncated
// toward zero for integers (BadValue for NaN).
double cast_value(double x, std::int32_t to);
// The values of `t` as int64 sizes or indices.
Dims as_dims(const Tensor& t);
// The values of `t` as the shape of a tensor to build: BadValue above
// kMaxRank dimensions.
Dims shape_dims(const Tensor& t);

// ---- Shapes and indices ----------------------------------------------------

// Row-major strides of `dims`. A tensor with a zero dimension may have other
// dimensions of any size; its strides overflow but are never used (it holds
// nothing), so they are left at 0.
Dims strides_of(const Dims& dims);

// numpy-style broadcast of two shapes; nullopt when they do not broadcast.
std::optional<Dims> broadcast_dims(const Dims& a, const Dims& b);

// Values of `t` broadcast to `dims` (which must be a broadcast of t.dims).
std::vector<double> broadcast_to(const Tensor& t, const Dims& dims);

// Calls f(k, index) for every multi-index of a tensor of `dims` in row-major
// order, k counting from 0. BadValue when `dims` has no element count.
template <typename F>
void for_each_index(const Dims& dims, F&& f) {
  const std::int64_t n = element_count(dims);
  Dims index(dims.size(), 0);
  for (std::int64_t k = 0; k < n; ++k) {
    f(static_cast<std::size_t>(k), static_cast<const Dims&>(index));
    for (std::size_t i = dims.size(); i-- > 0;) {
      if (++index[i] < dims[i]) break;
      index[i] = 0;
    }
  }
}

// `axis` of a tensor of `rank` dimensions counted from 0; a negative axis
// counts from the end. Throws std::out_of_range outside the rank (a scalar
// has no axis at all): the node is then left to the runtime to report.
std::int64_t normalise_axis(std::int64_t axis, std::size_t rank);

// ---- Node attributes -------------------------------------------------------

const onnx::AttributeProto* find_attr(const onnx::NodeProto& n, const std::string& name);
std::int64_t attr_int(const onnx::NodeProto& n, const std::string& name, std::int64_t fallback);
std::optional<Dims> attr_ints(const onnx::NodeProto& n, const std::string& name);

}  // namespace kx71::detail::fold
