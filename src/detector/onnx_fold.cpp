/*
 * Evaluates single ONNX nodes on constant Tensors, whose values are doubles in C order. fold_node
 * looks the node's op_type up in a static table of fold functions. It calls the match with a
 * FoldArgs bundle holding the node, its constant inputs, the first input and the opset. fold_shape
 * stands apart because it needs only a static shape. A fold function returns nullopt when it gives
 * no result, for example with mismatched types or shapes or more than kMaxFoldedElements elements.
 * Gather, Unsqueeze and Squeeze throw std::out_of_range for a bad index or axis.
 */
#include "detector/onnx_fold.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kx71::detail::fold {
namespace {

// What a fold function sees of its node.
struct FoldArgs {
  // All members are references, valid only during the call that fold_node makes.
  const onnx::NodeProto& n;
  // Entries after the first may be nullptr for absent optional inputs.
  const std::vector<const Tensor*>& in;  // constant inputs; in[0] is set
  const Tensor& x;                       // *in[0]
  // Only fold_slice reads this, to choose attributes or inputs.
  int opset;
};

using FoldFn = std::optional<Tensor> (*)(const FoldArgs&);

std::optional<Tensor> fold_identity(const FoldArgs& a) { return a.x; }

// With no "to" attribute the target is the input's own type. An unsupported target gives nullopt,
// and every value goes through cast_value for the new type.
std::optional<Tensor> fold_cast(const FoldArgs& a) {
  Tensor t = a.x;
  t.type = static_cast<std::int32_t>(attr_int(a.n, "to", a.x.type));
  if (!supported_type(t.type)) return std::nullopt;
  for (double& v : t.v) v = cast_value(v, t.type);
  return t;
}

enum class Arithmetic { kAdd, kSub, kMul, kDiv };

// Element-wise Add, Sub, Mul, Div with numpy broadcasting; integer division
// truncates toward zero and an integer division by zero is not folded.
template <Arithmetic kOp>
std::optional<Tensor> fold_arithmetic(const FoldArgs& f) {
  const std::vector<const Tensor*>& in = f.in;
  const Tensor& x = f.x;
  // Both operands must have the same element type; no type promotion is done.
  if (in.size() != 2 || !in[1] || in[1]->type != x.type) return std::nullopt;
  const auto dims = broadcast_dims(x.dims, in[1]->dims);
  // The element limit is checked before broadcast_to, so an oversized result is never built. For
  // example, dims [2, 1] and [3] broadcast to [2, 3].
  if (!dims || element_count(*dims) > kMaxFoldedElements) return std::nullopt;
  const auto a = broadcast_to(x, *dims), b = broadcast_to(*in[1], *dims);
  Tensor t{.type = x.type, .dims = *dims, .v = std::vector<double>(a.size())};
  const bool integer = is_integer_type(x.type);
  for (std::size_t i = 0; i < a.size(); ++i) {
    double r;
    if constexpr (kOp == Arithmetic::kAdd) {
      r = a[i] + b[i];
    } else if constexpr (kOp == Arithmetic::kSub) {
      r = a[i] - b[i];
    } else if constexpr (kOp == Arithmetic::kMul) {
      r = a[i] * b[i];
    } else if (integer) {
      if (b[i] == 0) return std::nullopt;
      r = std::trunc(a[i] / b[i]);
    } else {
      r = a[i] / b[i];
    }
    t.v[i] = cast_value(r, x.type);
  }
  return t;
}

// The output shape is x.dims before the axis, then idx.dims, then x.dims after the axis. x is
// viewed as outer x len x inner blocks. For example, x [4, 5], axis 1 and indices [0, -1] give out
// [4, 2], outer 4, len 5, inner 1, and -1 becomes 4.
std::optional<Tensor> fold_gather(const FoldArgs& f) {
  const Tensor& x = f.x;
  // A scalar x has no axis to gather along.
  if (f.in.size() != 2 || !f.in[1] || x.dims.empty()) return std::nullopt;
  const std::int64_t axis = normalise_axis(attr_int(f.n, "axis", 0), x.dims.size());
  const Tensor& idx = *f.in[1];
  Dims out_dims(x.dims.begin(), x.dims.begin() + axis);
  out_dims.insert(out_dims.end(), idx.dims.begin(), idx.dims.end());
  out_dims.insert(out_dims.end(), x.dims.begin() + axis + 1, x.dims.end());
  if (element_count(out_dims) > kMaxFoldedElements) return std::nullopt;
  std::int64_t outer = 1, inner = 1;
  // Partial products of an empty tensor's dimensions may overflow.
  for (std::int64_t i = 0; i < axis; ++i)
    if (__builtin_mul_overflow(outer, x.dims[static_cast<std::size_t>(i)], &outer)) return std::nullopt;
  for (std::size_t i = static_cast<std::size_t>(axis) + 1; i < x.dims.size(); ++i)
    if (__builtin_mul_overflow(inner, x.dims[i], &inner)) return std::nullopt;
  const std::int64_t len = x.dims[static_cast<std::size_t>(axis)];
  Tensor t{.type = x.type, .dims = out_dims, .v = {}};
  for (std::int64_t o = 0; o < outer; ++o)
    for (double id : idx.v) {
      auto k = to_int64(id);
      if (k < 0) k += len;
      if (k < 0 || k >= len) throw std::out_of_range("gather index");
      // Pushing in o, index, j order fills the output in C order.
      for (std::int64_t j = 0; j < inner; ++j)
        t.v.push_back(x.v[static_cast<std::size_t>((o * len + k) * inner + j)]);
    }
  return t;
}

// Unsqueeze and Squeeze take their axes from an attribute (older opsets) or
// from a second input.
std::optional<Dims> squeeze_axes(const FoldArgs& f) {
  std::optional<Dims> axes = attr_ints(f.n, "axes");
  if (!axes && f.in.size() > 1 && f.in[1]) axes = as_dims(*f.in[1]);
  return axes;
}

// Axes are normalised against the output rank r. For example, x [3] with axes [0, -1] gives r 3,
// positions {0, 2} and dims [1, 3, 1]. Only dims change; the values are copied unchanged.
std::optional<Tensor> fold_unsqueeze(const FoldArgs& f) {
  const Tensor& x = f.x;
  const std::optional<Dims> axes = squeeze_axes(f);
  if (!axes) return std::nullopt;
  const std::size_t r = x.dims.size() + axes->size();
  std::set<std::int64_t> at;
  for (auto a : *axes) at.insert(normalise_axis(a, r));
  // A repeated axis collapses in the set, which this size comparison detects.
  if (at.size() != axes->size()) throw std::out_of_range("repeated unsqueeze axis");
  Dims d;
  std::size_t src = 0;
  for (std::size_t i = 0; i < r; ++i) d.push_back(at.count(static_cast<std::int64_t>(i)) ? 1 : x.dims[src++]);
  Tensor t = x;
  t.dims = d;
  return t;
}

// With no axes, every size-1 dimension is dropped. With axes, listing a dimension that is not of
// size 1 throws.
std::optional<Tensor> fold_squeeze(const FoldArgs& f) {
  const Tensor& x = f.x;
  const std::optional<Dims> axes = squeeze_axes(f);
  std::set<std::int64_t> at;
  if (axes)
    for (auto a : *axes) at.insert(normalise_axis(a, x.dims.size()));
  Dims d;
  for (std::size_t i = 0; i < x.dims.size(); ++i) {
    const bool drop = axes ? at.count(static_cast<std::int64_t>(i)) > 0 : x.dims[i] == 1;
    if (drop && x.dims[i] != 1) throw std::out_of_range("squeezed axis is not of size 1");
    if (!drop) d.push_back(x.dims[i]);
  }
  Tensor t = x;
  t.dims = d;
  return t;
}

// Every input must share x's rank, type and all dimensions except the axis, whose sizes add up.
// For example, [2, 3] and [2, 4] on axis 1 give [2, 7].
std::optional<Tensor> fold_concat(const FoldArgs& f) {
  const Tensor& x = f.x;
  if (x.dims.empty()) return std::nullopt;
  const std::int64_t axis = normalise_axis(attr_int(f.n, "axis", 0), x.dims.size());
  Dims d = x.dims;
  d[static_cast<std::size_t>(axis)] = 0;
  std::int64_t outer = 1;
  for (std::int64_t i = 0; i < axis; ++i)
    if (__builtin_mul_overflow(outer, x.dims[static_cast<std::size_t>(i)], &outer)) return std::nullopt;
  for (const Tensor* p : f.in) {
    if (!p || p->dims.size() != x.dims.size() || p->type != x.type) return std::nullopt;
    for (std::size_t i = 0; i < d.size(); ++i)
      if (i != static_cast<std::size_t>(axis) && p->dims[i] != x.dims[i]) return std::nullopt;
    d[static_cast<std::size_t>(axis)] += p->dims[static_cast<std::size_t>(axis)];
  }
  if (element_count(d) > kMaxFoldedElements) return std::nullopt;
  Tensor t{.type = x.type, .dims = d, .v = {}};
  // For each of the outer slices, each input contributes one chunk, its element count divided by
  // outer. In the example above that is 3 values, then 4, twice.
  for (std::int64_t o = 0; o < outer; ++o)
    for (const Tensor* p : f.in) {
      const std::int64_t chunk = outer ? static_cast<std::int64_t>(p->v.size()) / outer : 0;
      t.v.insert(t.v.end(), p->v.begin() + o * chunk, p->v.begin() + (o + 1) * chunk);
    }
  return t;
}

// A 0 in the target copies x's dimension at that position unless allowzero is set, and -1 is
// inferred from the rest. For example, x [2, 3, 4] with target [0, -1] gives known 2 and infers 24
// / 2 = 12, so [2, 12].
std::optional<Tensor> fold_reshape(const FoldArgs& f) {
  const Tensor& x = f.x;
  if (f.in.size() < 2 || !f.in[1]) return std::nullopt;
  Dims d = shape_dims(*f.in[1]);
  const bool allowzero = attr_int(f.n, "allowzero", 0) != 0;
  std::int64_t known = 1;
  int infer = -1;
  for (std::size_t i = 0; i < d.size(); ++i) {
    if (d[i] == 0 && !allowzero) {
      if (i >= x.dims.size()) return std::nullopt;
      d[i] = x.dims[i];
    }
    if (d[i] == -1) infer = static_cast<int>(i);
    else if (d[i] < 0 || __builtin_mul_overflow(known, d[i], &known)) return std::nullopt;
  }
  const auto total = static_cast<std::int64_t>(x.v.size());
  if (infer >= 0) {
    if (known == 0 || total % known) return std::nullopt;
    d[static_cast<std::size_t>(infer)] = total / known;
  }
  // The final count must equal x's element count, or the node is left unfolded.
  if (checked_count(d) != total) return std::nullopt;
  Tensor t = x;
  t.dims = d;
  return t;
}

std::optional<Tensor> fold_expand(const FoldArgs& f) {
  const Tensor& x = f.x;
  if (f.in.size() < 2 || !f.in[1]) return std::nullopt;
  const Dims target = shape_dims(*f.in[1]);
  element_count(target);  // no negative sizes, no overflow
  const auto d = broadcast_dims(x.dims, target);
  if (!d) return std::nullopt;
  // A tiny model can ask for any size here: refuse what cannot be built.
  require_at_most(*d, kMaxFoldedElements);
  return Tensor{.type = x.type, .dims = *d, .v = broadcast_to(x, *d)};
}

// An empty perm reverses the axes. Output dimension i is x's dimension perm[i], and the source
// offset sums index[i] * src_strides[perm[i]]. For example, x [2, 3] with perm [1, 0] has src
// strides [3, 1], so output index (2, 1) reads offset 2 * 1 + 1 * 3 = 5.
std::optional<Tensor> fold_transpose(const FoldArgs& f) {
  const Tensor& x = f.x;
  const std::size_t r = x.dims.size();
  Dims perm = attr_ints(f.n, "perm").value_or(Dims{});
  if (perm.empty())
    for (std::size_t i = 0; i < r; ++i) perm.push_back(static_cast<std::int64_t>(r - 1 - i));
  if (perm.size() != r) return std::nullopt;
  std::vector<bool> seen(r, false);
  for (auto p : perm) {
    if (p < 0 || p >= static_cast<std::int64_t>(r) || seen[static_cast<std::size_t>(p)]) return std::nullopt;
    seen[static_cast<std::size_t>(p)] = true;
  }
  Dims d(r);
  for (std::size_t i = 0; i < r; ++i) d[i] = x.dims[static_cast<std::size_t>(perm[i])];
  const Dims src_strides = strides_of(x.dims);
  Tensor t{.type = x.type, .dims = d, .v = std::vector<double>(x.v.size())};
  for_each_index(d, [&](std::size_t k, const Dims& index) {
    std::int64_t off = 0;
    for (std::size_t i = 0; i < r; ++i) off += index[i] * src_strides[static_cast<std::size_t>(perm[i])];
    t.v[k] = x.v[static_cast<std::size_t>(off)];
  });
  return t;
}

// Below opset 10 starts, ends and axes come from attributes; from opset 10 they come from inputs 1
// to 4. Axes default to 0..n-1 and steps to 1. Axes not listed keep lo 0 and step 1, so the offset
// formula still covers them.
std::optional<Tensor> fold_slice(const FoldArgs& f) {
  const Tensor& x = f.x;
  const std::vector<const Tensor*>& in = f.in;
  Dims starts, ends, axes, steps;
  if (f.opset < 10) {
    starts = attr_ints(f.n, "starts").value_or(Dims{});
    ends = attr_ints(f.n, "ends").value_or(Dims{});
    axes = attr_ints(f.n, "axes").value_or(Dims{});
  } else {
    if (in.size() < 3 || !in[1] || !in[2]) return std::nullopt;
    starts = as_dims(*in[1]);
    ends = as_dims(*in[2]);
    if (in.size() > 3 && in[3]) axes = as_dims(*in[3]);
    if (in.size() > 4 && in[4]) steps = as_dims(*in[4]);
  }
  const std::size_t r = x.dims.size();
  if (axes.empty())
    for (std::size_t i = 0; i < starts.size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
  if (steps.empty()) steps.assign(starts.size(), 1);
  if (ends.size() != starts.size() || axes.size() != starts.size() || steps.size() != starts.size())
    return std::nullopt;
  Dims lo(r, 0), step(r, 1), d = x.dims;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto ax = static_cast<std::size_t>(normalise_axis(axes[i], r));
    const std::int64_t len = x.dims[ax], s = steps[i];
    if (s == 0) return std::nullopt;
    std::int64_t b = starts[i], e = ends[i];
    if (b < 0) b += len;
    if (e < 0) e += len;
    if (s == std::numeric_limits<std::int64_t>::min()) return std::nullopt;  // -s overflows
    // Counts written as (span - 1) / step + 1 so a step near INT64_MAX
    // cannot overflow the sum.
    if (s > 0) {
      b = std::clamp<std::int64_t>(b, 0, len);
      e = std::clamp<std::int64_t>(e, 0, len);
      d[ax] = e > b ? (e - b - 1) / s + 1 : 0;
    } else {
      b = std::clamp<std::int64_t>(b, 0, len - 1);
      e = std::clamp<std::int64_t>(e, -1, len - 1);
      d[ax] = b > e ? (b - e - 1) / -s + 1 : 0;
    }
    lo[ax] = b;
    step[ax] = s;
  }
  const Dims src_strides = strides_of(x.dims);
  Tensor t{.type = x.type, .dims = d, .v = std::vector<double>(static_cast<std::size_t>(element_count(d)))};
  for_each_index(d, [&](std::size_t k, const Dims& index) {
    std::int64_t off = 0;
    for (std::size_t i = 0; i < r; ++i) off += (lo[i] + index[i] * step[i]) * src_strides[i];
    t.v[k] = x.v[static_cast<std::size_t>(off)];
  });
  return t;
}

// Without a "value" attribute the fill is FLOAT 0. When present, the attribute must hold exactly
// one element, and its type becomes the result's type.
std::optional<Tensor> fold_constant_of_shape(const FoldArgs& f) {
  std::int32_t type = onnx::TensorProto::FLOAT;
  double fill = 0;
  if (const auto* a = find_attr(f.n, "value")) {
    auto v = from_proto(a->t());
    if (!v || v->v.size() != 1) return std::nullopt;
    type = v->type;
    fill = v->v[0];
  }
  const Dims dims = shape_dims(f.x);
  // A tiny model can ask for any size here: refuse what cannot be built.
  require_at_most(dims, kMaxFoldedElements);
  return Tensor{.type = type, .dims = dims, .v = std::vector<double>(static_cast<std::size_t>(element_count(dims)), fill)};
}

// The count is ceil((limit - start) / delta), floored at 0, and the result takes start's type. For
// example, 0, 10, 3 gives ceil(3.33) = 4 values: 0, 3, 6, 9. Start 5, limit 0, delta 1 gives -5,
// which becomes 0 elements.
std::optional<Tensor> fold_range(const FoldArgs& f) {
  const Tensor& x = f.x;
  const std::vector<const Tensor*>& in = f.in;
  if (in.size() != 3 || !in[1] || !in[2] || x.v.size() != 1) return std::nullopt;
  const double start = x.v[0], limit = in[1]->v.at(0), delta = in[2]->v.at(0);
  if (delta == 0) return std::nullopt;
  const double span = std::ceil((limit - start) / delta);
  if (std::isnan(span))
    throw BadValue("start " + std::to_string(start) + ", limit " + std::to_string(limit) + " and delta " +
                   std::to_string(delta) + " give no element count");
  // Checked as a double, before any conversion: the span may be infinite.
  if (span > static_cast<double>(kMaxRangeLength))
    throw BadValue("start " + std::to_string(start) + ", limit " + std::to_string(limit) + " and delta " +
                   std::to_string(delta) + " give more than the load-time limit of " +
                   std::to_string(kMaxRangeLength) + " elements");
  const auto count = static_cast<std::int64_t>(std::max(0.0, span));
  Tensor t{.type = x.type, .dims = {count}, .v = {}};
  for (std::int64_t i = 0; i < count; ++i) t.v.push_back(cast_value(start + static_cast<double>(i) * delta, x.type));
  return t;
}

// Every operator the folder evaluates, but Shape (which reads a shape, not
// constant values).
const std::unordered_map<std::string_view, FoldFn>& fold_functions() {
  // Built once, on the first call. The keys view string literals, so they stay valid.
  static const std::unordered_map<std::string_view, FoldFn> table = {
      {"Identity", fold_identity},
      {"Cast", fold_cast},
      {"Add", fold_arithmetic<Arithmetic::kAdd>},
      {"Sub", fold_arithmetic<Arithmetic::kSub>},
      {"Mul", fold_arithmetic<Arithmetic::kMul>},
      {"Div", fold_arithmetic<Arithmetic::kDiv>},
      {"Gather", fold_gather},
      {"Unsqueeze", fold_unsqueeze},
      {"Squeeze", fold_squeeze},
      {"Concat", fold_concat},
      {"Reshape", fold_reshape},
      {"Expand", fold_expand},
      {"Transpose", fold_transpose},
      {"Slice", fold_slice},
      {"ConstantOfShape", fold_constant_of_shape},
      {"Range", fold_range},
  };
  return table;
}

}  // namespace

// Negative start and end have the rank added and are then clamped; end is clamped to at least
// start, so the length is never negative. For example, rank 4 with start -2 gives the last two
// dimensions as an INT64 tensor of dims [2].
Tensor fold_shape(const onnx::NodeProto& n, const Dims& input) {
  const auto r = static_cast<std::int64_t>(input.size());
  std::int64_t start = attr_int(n, "start", 0), end = attr_int(n, "end", r);
  if (start < 0) start += r;
  if (end < 0) end += r;
  start = std::clamp<std::int64_t>(start, 0, r);
  end = std::clamp<std::int64_t>(end, start, r);
  Tensor t{.type = onnx::TensorProto::INT64, .dims = {end - start}, .v = {}};
  for (std::int64_t i = start; i < end; ++i) t.v.push_back(static_cast<double>(input[static_cast<std::size_t>(i)]));
  return t;
}

// Unknown operators give nullopt. in must not be empty: in.at(0) throws std::out_of_range on an
// empty vector.
std::optional<Tensor> fold_node(const onnx::NodeProto& n, const std::vector<const Tensor*>& in, int opset) {
  const auto& table = fold_functions();
  const auto it = table.find(n.op_type());
  if (it == table.end()) return std::nullopt;
  return it->second(FoldArgs{.n = n, .in = in, .x = *in.at(0), .opset = opset});
}

}  // namespace kx71::detail::fold
