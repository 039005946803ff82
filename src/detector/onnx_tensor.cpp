/*
 * Converts ONNX constant tensors to and from a Tensor that holds every value as a double, and
 * supplies the shape arithmetic the folder runs on them. from_proto reads raw bytes or typed
 * repeated fields, then rejects data whose length differs from the overflow-checked element count.
 * to_proto always writes raw data, converting each double through from_double, so integer tensors
 * throw on NaN and saturate instead of wrapping. Broadcasting takes two steps: broadcast_dims
 * finds the result shape, then broadcast_to expands the values using strides_of and
 * for_each_index.
 */
#include "detector/onnx_tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace kx71::detail::fold {
namespace {

template <typename T>
void read_raw(const std::string& raw, std::vector<double>& out) {
  // A trailing partial element is ignored. memcpy avoids assuming the string buffer is aligned for
  // T.
  const std::size_t n = raw.size() / sizeof(T);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    T x;
    std::memcpy(&x, raw.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<double>(x);
  }
}

template <typename T>
T from_double(double x) {
  // int64 cannot be clamped like the other integer types: its max converts to 2^63 as a double,
  // and casting that back is out of range, so to_int64 saturates explicitly.
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return to_int64(x);
  } else if constexpr (std::is_integral_v<T>) {
    if (std::isnan(x)) throw BadValue("NaN where an integer is needed");
    // The int32 limits are exact in a double, so clamping before the cast keeps it in range; 3e9
    // becomes 2147483647.
    return static_cast<T>(std::clamp<double>(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else {
    return static_cast<T>(x);
  }
}

template <typename T>
std::string write_raw(const std::vector<double>& v) {
  std::string raw(v.size() * sizeof(T), '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    const T x = from_double<T>(v[i]);
    std::memcpy(raw.data() + i * sizeof(T), &x, sizeof(T));
  }
  return raw;
}

}  // namespace

std::string dims_text(const Dims& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

std::optional<std::int64_t> checked_count(const Dims& dims) {
  std::int64_t n = 1;
  for (auto d : dims) {
    // On overflow the builtin returns true, and the loop stops before the wrapped product in n is
    // used. A zero dimension makes n 0, so later dimensions cannot overflow; [1, 3, 640, 640]
    // gives 1228800.
    if (d < 0 || __builtin_mul_overflow(n, d, &n)) return std::nullopt;
  }
  return n;
}

// Element count of `dims`; BadValue where checked_count() has none.
std::int64_t element_count(const Dims& dims) {
  const auto n = checked_count(dims);
  if (!n) throw BadValue("shape " + dims_text(dims) + " has a negative size or more elements than int64 counts");
  return *n;
}

// element_count throws first for negative or overflowing shapes, so the comparison only sees valid
// counts.
void require_at_most(const Dims& dims, std::int64_t limit) {
  const std::int64_t n = element_count(dims);
  if (n > limit)
    throw BadValue("shape " + dims_text(dims) + " has " + std::to_string(n) +
                   " elements, above the load-time limit of " + std::to_string(limit));
}

bool is_integer_type(std::int32_t t) {
  return t == onnx::TensorProto::INT64 || t == onnx::TensorProto::INT32 ||
         t == onnx::TensorProto::INT8 || t == onnx::TensorProto::UINT8 ||
         t == onnx::TensorProto::BOOL;
}

// BOOL, INT8 and UINT8 pass is_integer_type but are not readable here, so from_proto returns
// nullopt and leaves such constants in the graph.
bool supported_type(std::int32_t t) {
  return t == onnx::TensorProto::FLOAT || t == onnx::TensorProto::DOUBLE ||
         t == onnx::TensorProto::INT64 || t == onnx::TensorProto::INT32;
}

std::optional<Tensor> from_proto(const onnx::TensorProto& p) {
  if (!supported_type(p.data_type()) || (p.has_data_location() &&
                                            p.data_location() == onnx::TensorProto::EXTERNAL))
    return std::nullopt;
  Tensor t{.type = p.data_type(), .dims = Dims(p.dims().begin(), p.dims().end()), .v = {}};
  if (p.has_raw_data()) {
    switch (t.type) {
      case onnx::TensorProto::FLOAT: read_raw<float>(p.raw_data(), t.v); break;
      case onnx::TensorProto::DOUBLE: read_raw<double>(p.raw_data(), t.v); break;
      case onnx::TensorProto::INT64: read_raw<std::int64_t>(p.raw_data(), t.v); break;
      case onnx::TensorProto::INT32: read_raw<std::int32_t>(p.raw_data(), t.v); break;
    }
  } else {
    switch (t.type) {
      case onnx::TensorProto::FLOAT: t.v.assign(p.float_data().begin(), p.float_data().end()); break;
      case onnx::TensorProto::DOUBLE: t.v.assign(p.double_data().begin(), p.double_data().end()); break;
      case onnx::TensorProto::INT64: t.v.assign(p.int64_data().begin(), p.int64_data().end()); break;
      case onnx::TensorProto::INT32: t.v.assign(p.int32_data().begin(), p.int32_data().end()); break;
    }
  }
  const auto count = checked_count(t.dims);
  // A shape of [2, 3] with 5 floats returns nullopt, which leaves the constant unfolded instead of
  // indexing past its values.
  if (!count || static_cast<std::int64_t>(t.v.size()) != *count) return std::nullopt;
  return t;
}

std::int64_t to_int64(double x) {
  if (std::isnan(x)) throw BadValue("NaN where an integer is needed");
  // The bound is 2^63, which INT64_MAX rounds to as a double. Anything at or beyond it would
  // overflow the cast, so it saturates.
  if (x >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  // The cast truncates toward zero: -2.7 gives -2.
  return static_cast<std::int64_t>(x);
}

onnx::TensorProto to_proto(const Tensor& t, const std::string& name) {
  onnx::TensorProto p;
  p.set_name(name);
  p.set_data_type(t.type);
  for (auto d : t.dims) p.add_dims(d);
  switch (t.type) {
    // Output is raw data whichever form the tensor was read from.
    case onnx::TensorProto::FLOAT: p.set_raw_data(write_raw<float>(t.v)); break;
    case onnx::TensorProto::DOUBLE: p.set_raw_data(write_raw<double>(t.v)); break;
    case onnx::TensorProto::INT64: p.set_raw_data(write_raw<std::int64_t>(t.v)); break;
    case onnx::TensorProto::INT32: p.set_raw_data(write_raw<std::int32_t>(t.v)); break;
  }
  return p;
}

Dims strides_of(const Dims& dims) {
  Dims s(dims.size(), 1);
  // Strides are built from the last dimension backwards, s[i-1] = s[i] * dims[i]: [2, 3, 4] gives
  // [12, 4, 1].
  for (std::size_t i = dims.size(); i-- > 1;)
    if (__builtin_mul_overflow(s[i], dims[i], &s[i - 1])) s[i - 1] = 0;
  return s;
}

std::optional<Dims> broadcast_dims(const Dims& a, const Dims& b) {
  const std::size_t r = std::max(a.size(), b.size());
  Dims out(r);
  for (std::size_t i = 0; i < r; ++i) {
    // The shorter shape is padded with leading 1s, so [1, 4, 6] with [1, 6] compares against [1,
    // 1, 6] and yields [1, 4, 6].
    const std::int64_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
    const std::int64_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (da != db && da != 1 && db != 1) return std::nullopt;
    // A 1 against a 0 gives 0. Two sizes that differ with neither being 1 fail.
    out[i] = da == 1 ? db : da;
  }
  return out;
}

std::vector<double> broadcast_to(const Tensor& t, const Dims& dims) {
  const std::size_t r = dims.size();
  Dims src(r, 1);
  // The source shape is right-aligned in the output rank, padded with 1s.
  for (std::size_t i = 0; i < t.dims.size(); ++i) src[r - t.dims.size() + i] = t.dims[i];
  const Dims src_strides = strides_of(src);
  // element_count throws for an invalid shape. No element limit is applied in this function.
  std::vector<double> out(static_cast<std::size_t>(element_count(dims)));
  for_each_index(dims, [&](std::size_t k, const Dims& index) {
    std::int64_t off = 0;
    for (std::size_t i = 0; i < r; ++i)
      if (src[i] != 1) off += index[i] * src_strides[i];
    out[k] = t.v[static_cast<std::size_t>(off)];
  });
  return out;
}

double cast_value(double x, std::int32_t to) {
  switch (to) {
    // The round trip through float reproduces float32 precision.
    case onnx::TensorProto::FLOAT: return static_cast<double>(static_cast<float>(x));
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::INT32:
      if (std::isnan(x)) throw BadValue("cannot convert NaN to an integer");
      // Values outside the int32 range are not limited here; to_proto clamps or saturates them
      // when writing.
      return std::trunc(x);
    // DOUBLE and any other type pass through unchanged.
    default: return x;
  }
}

const onnx::AttributeProto* find_attr(const onnx::NodeProto& n, const std::string& name) {
  // The first attribute with a matching name wins.
  for (const auto& a : n.attribute())
    if (a.name() == name) return &a;
  return nullptr;
}

std::int64_t attr_int(const onnx::NodeProto& n, const std::string& name, std::int64_t fallback) {
  const auto* a = find_attr(n, name);
  return a ? a->i() : fallback;
}

std::optional<Dims> attr_ints(const onnx::NodeProto& n, const std::string& name) {
  const auto* a = find_attr(n, name);
  if (!a) return std::nullopt;
  return Dims(a->ints().begin(), a->ints().end());
}

std::int64_t normalise_axis(std::int64_t axis, std::size_t rank) {
  const auto r = static_cast<std::int64_t>(rank);
  // With rank 4, axis -1 gives 3. A scalar (rank 0) rejects every axis.
  if (axis < -r || axis >= r) throw std::out_of_range("axis");
  return axis < 0 ? axis + r : axis;
}

Dims as_dims(const Tensor& t) {
  Dims d;
  // Each value goes through to_int64, so NaN throws and huge values saturate.
  for (double x : t.v) d.push_back(to_int64(x));
  return d;
}

Dims shape_dims(const Tensor& t) {
  // The rank is checked before any element is converted.
  if (t.v.size() > kMaxRank)
    throw BadValue("shape of rank " + std::to_string(t.v.size()) + ", above " + std::to_string(kMaxRank));
  return as_dims(t);
}

}  // namespace kx71::detail::fold
