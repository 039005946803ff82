#include "detector/onnx_rewrite.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "common/errors.h"

namespace kx71::detail {
namespace {

using Dims = std::vector<std::int64_t>;

std::string dims_text(const Dims& dims) {
  std::string s = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// A value the graph cannot be folded with: NaN where an integer is needed, a
// shape with a negative size or more elements than int64 counts, a constant
// too large to build at load time. The folder turns it into a FormatError
// naming the node, so a broken or hostile model fails to load with a clear
// message instead of running out of memory or converting undefined values.
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Folding is meant for shape math and anchor grids, not for weights: larger
// results of ordinary ops stay in the graph for the runtime.
constexpr std::int64_t kMaxFoldedElements = 1 << 22;
// Broadcast constants are expanded to an output shape. A per-channel
// constant on the prototypes of a 2048x2048 segmentation input takes about
// half of this; larger shapes would cost hundreds of megabytes at load time.
constexpr std::int64_t kMaxExpandedElements = 1 << 24;

// Element count of `dims`; nullopt for a negative size or a count that
// overflows int64.
std::optional<std::int64_t> checked_count(const Dims& dims) {
  std::int64_t n = 1;
  for (auto d : dims) {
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

// Fails unless a tensor of `dims` fits under `limit` elements.
void require_at_most(const Dims& dims, std::int64_t limit) {
  const std::int64_t n = element_count(dims);
  if (n > limit)
    throw BadValue("shape " + dims_text(dims) + " has " + std::to_string(n) +
                   " elements, above the load-time limit of " + std::to_string(limit));
}

// A small constant tensor as the folder sees it. Values are held as doubles,
// which is exact for float32 and for the integer sizes found in shape math.
struct Tensor {
  std::int32_t type = onnx::TensorProto::FLOAT;
  Dims dims;
  std::vector<double> v;
};

bool is_integer_type(std::int32_t t) {
  return t == onnx::TensorProto::INT64 || t == onnx::TensorProto::INT32 ||
         t == onnx::TensorProto::INT8 || t == onnx::TensorProto::UINT8 ||
         t == onnx::TensorProto::BOOL;
}

bool supported_type(std::int32_t t) {
  return t == onnx::TensorProto::FLOAT || t == onnx::TensorProto::DOUBLE ||
         t == onnx::TensorProto::INT64 || t == onnx::TensorProto::INT32;
}

template <typename T>
void read_raw(const std::string& raw, std::vector<double>& out) {
  const std::size_t n = raw.size() / sizeof(T);
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    T x;
    std::memcpy(&x, raw.data() + i * sizeof(T), sizeof(T));
    out[i] = static_cast<double>(x);
  }
}

// nullopt for types the folder does not handle (they are left in place).
std::optional<Tensor> from_proto(const onnx::TensorProto& p) {
  if (!supported_type(p.data_type()) || (p.has_data_location() &&
                                            p.data_location() == onnx::TensorProto::EXTERNAL))
    return std::nullopt;
  Tensor t;
  t.type = p.data_type();
  t.dims.assign(p.dims().begin(), p.dims().end());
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
  if (!count || static_cast<std::int64_t>(t.v.size()) != *count) return std::nullopt;
  return t;
}

// Exporters write "to the end" as INT64_MAX, which a double rounds up to
// 2^63; converting that back must saturate, not wrap. NaN has no integer.
std::int64_t to_int64(double x) {
  if (std::isnan(x)) throw BadValue("NaN where an integer is needed");
  if (x >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

template <typename T>
T from_double(double x) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return to_int64(x);
  } else if constexpr (std::is_integral_v<T>) {
    if (std::isnan(x)) throw BadValue("NaN where an integer is needed");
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

onnx::TensorProto to_proto(const Tensor& t, const std::string& name) {
  onnx::TensorProto p;
  p.set_name(name);
  p.set_data_type(t.type);
  for (auto d : t.dims) p.add_dims(d);
  switch (t.type) {
    case onnx::TensorProto::FLOAT: p.set_raw_data(write_raw<float>(t.v)); break;
    case onnx::TensorProto::DOUBLE: p.set_raw_data(write_raw<double>(t.v)); break;
    case onnx::TensorProto::INT64: p.set_raw_data(write_raw<std::int64_t>(t.v)); break;
    case onnx::TensorProto::INT32: p.set_raw_data(write_raw<std::int32_t>(t.v)); break;
  }
  return p;
}

// Row-major strides of `dims`. A tensor with a zero dimension may have other
// dimensions of any size; its strides overflow but are never used (it holds
// nothing), so they are left at 0.
Dims strides_of(const Dims& dims) {
  Dims s(dims.size(), 1);
  for (std::size_t i = dims.size(); i-- > 1;)
    if (__builtin_mul_overflow(s[i], dims[i], &s[i - 1])) s[i - 1] = 0;
  return s;
}

// numpy-style broadcast of two shapes; nullopt when they do not broadcast.
std::optional<Dims> broadcast_dims(const Dims& a, const Dims& b) {
  const std::size_t r = std::max(a.size(), b.size());
  Dims out(r);
  for (std::size_t i = 0; i < r; ++i) {
    const std::int64_t da = i < r - a.size() ? 1 : a[i - (r - a.size())];
    const std::int64_t db = i < r - b.size() ? 1 : b[i - (r - b.size())];
    if (da != db && da != 1 && db != 1) return std::nullopt;
    out[i] = da == 1 ? db : da;
  }
  return out;
}

// Values of `t` broadcast to `dims` (which must be a broadcast of t.dims).
std::vector<double> broadcast_to(const Tensor& t, const Dims& dims) {
  const std::size_t r = dims.size();
  Dims src(r, 1);
  for (std::size_t i = 0; i < t.dims.size(); ++i) src[r - t.dims.size() + i] = t.dims[i];
  const Dims src_strides = strides_of(src);
  const std::int64_t n = element_count(dims);
  std::vector<double> out(static_cast<std::size_t>(n));
  Dims idx(r, 0);
  for (std::int64_t k = 0; k < n; ++k) {
    std::int64_t off = 0;
    for (std::size_t i = 0; i < r; ++i)
      if (src[i] != 1) off += idx[i] * src_strides[i];
    out[static_cast<std::size_t>(k)] = t.v[static_cast<std::size_t>(off)];
    for (std::size_t i = r; i-- > 0;) {
      if (++idx[i] < dims[i]) break;
      idx[i] = 0;
    }
  }
  return out;
}

double cast_value(double x, std::int32_t to) {
  switch (to) {
    case onnx::TensorProto::FLOAT: return static_cast<double>(static_cast<float>(x));
    case onnx::TensorProto::INT64:
    case onnx::TensorProto::INT32:
      if (std::isnan(x)) throw BadValue("cannot convert NaN to an integer");
      return std::trunc(x);
    default: return x;
  }
}

const onnx::AttributeProto* find_attr(const onnx::NodeProto& n, const std::string& name) {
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
  // A scalar has no axis at all.
  if (axis < -r || axis >= r) throw std::out_of_range("axis");
  return axis < 0 ? axis + r : axis;
}

Dims as_dims(const Tensor& t) {
  Dims d;
  for (double x : t.v) d.push_back(to_int64(x));
  return d;
}

// The values of `t` as the shape of a tensor to build. No runtime holds more
// dimensions than this (OpenCV: 32), and a longer shape tensor would make
// shape inference add a dimension per element.
constexpr std::size_t kMaxRank = 32;
// Largest single dimension a declared or constant shape may give. ONNX shape
// inference turns the length of a 1-D tensor fed to a shape input into that
// many dimensions, one at a time; lengths come from such sizes. The anchor
// count of a 3500x3500 input still fits (2^18 = 262144).
constexpr std::int64_t kMaxDimension = 1 << 18;
// Longest Range. Anchor grids count cells along one side (a few hundred);
// a Range's length becomes a dimension count when it feeds a shape input.
constexpr std::int64_t kMaxRangeLength = 1 << 16;
Dims shape_dims(const Tensor& t) {
  if (t.v.size() > kMaxRank)
    throw BadValue("shape of rank " + std::to_string(t.v.size()) + ", above " + std::to_string(kMaxRank));
  return as_dims(t);
}

// Everything the folder knows while it walks the graph.
class Folder {
 public:
  explicit Folder(onnx::ModelProto& model) : model_(model), graph_(*model.mutable_graph()) {
    for (const auto& op : model.opset_import())
      if (op.domain().empty() || op.domain() == "ai.onnx") opset_ = static_cast<int>(op.version());
  }

  RewriteCounts run() {
    const auto original_value_info = graph_.value_info();
    RewriteCounts counts;
    check_declared_shapes();
    // Shape inference computes output shapes from constant inputs (a Range's
    // length, a ConstantOfShape's dimensions) without any limit and can then
    // spend forever on them. Constant subgraphs are therefore folded, with
    // the folder's size checks, before the graph is first inferred, and the
    // sizes given to shape inputs are checked before every inference.
    collect_constants();
    counts.folded += fold_pass();
    for (int round = 0; round < 16; ++round) {
      collect_constants();
      check_shape_inputs();
      infer_shapes();
      collect_constants();
      const int folded = fold_pass();
      counts.folded += folded;
      if (folded == 0) break;
    }
    collect_constants();
    check_shape_inputs();
    infer_shapes();
    collect_constants();
    counts.splits = fix_splits();
    counts.broadcasts = expand_broadcast_constants();
    remove_dead();
    *graph_.mutable_value_info() = original_value_info;
    return counts;
  }

 private:
  // How errors name a node: by its name, or by its output when unnamed.
  static std::string node_text(const onnx::NodeProto& n) {
    std::string s = n.op_type() + " node \"" + n.name() + "\"";
    if (n.name().empty() && n.output_size() > 0) s += " (output \"" + n.output(0) + "\")";
    return s;
  }

  // Runs `f` for node `n`, turning a BadValue into a FormatError naming it.
  template <typename F>
  static void at_node(const onnx::NodeProto& n, F&& f) {
    try {
      f();
    } catch (const BadValue& e) {
      throw FormatError(node_text(n) + ": " + e.what());
    }
  }

  // Declared sizes of the graph's inputs and outputs must be possible ones:
  // inference and the runtime would take them at their word.
  void check_declared_shapes() const {
    auto check = [](const onnx::ValueInfoProto& v) {
      if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) return;
      const auto& dims = v.type().tensor_type().shape().dim();
      if (dims.size() > static_cast<int>(kMaxRank))
        throw FormatError("graph value \"" + v.name() + "\" declares a shape of rank " +
                          std::to_string(dims.size()) + ", above " + std::to_string(kMaxRank));
      for (const auto& d : dims)
        if (d.has_dim_value() && (d.dim_value() < 0 || d.dim_value() > kMaxDimension))
          throw FormatError("graph value \"" + v.name() + "\" declares a dimension of " +
                            std::to_string(d.dim_value()));
    };
    for (const auto& v : graph_.input()) check(v);
    for (const auto& v : graph_.output()) check(v);
    // Stored tensors: inference takes their shapes from the declared dims,
    // whatever data they hold.
    auto check_tensor = [](const onnx::TensorProto& t, const std::string& where) {
      const Dims dims(t.dims().begin(), t.dims().end());
      bool ok = dims.size() <= kMaxRank;
      for (auto d : dims) ok = ok && d >= 0 && d <= kMaxDimension;
      const auto count = checked_count(dims);
      ok = ok && count.has_value();
      if (ok && supported_type(t.data_type()) && !t.has_data_location()) {
        const std::size_t size = t.data_type() == onnx::TensorProto::FLOAT || t.data_type() == onnx::TensorProto::INT32 ? 4 : 8;
        const std::size_t held = t.has_raw_data() ? t.raw_data().size() / size
                                 : static_cast<std::size_t>(t.float_data_size() + t.double_data_size() +
                                                            t.int64_data_size() + t.int32_data_size());
        ok = held == static_cast<std::size_t>(*count);
      }
      if (!ok)
        throw FormatError(where + " \"" + t.name() + "\" declares shape " + dims_text(dims) +
                          " that it cannot have or does not hold");
    };
    for (const auto& t : graph_.initializer()) check_tensor(t, "initializer");
    for (const auto& n : graph_.node())
      if (n.op_type() == "Constant")
        for (const auto& a : n.attribute())
          if (a.has_t()) check_tensor(a.t(), node_text(n) + ": tensor");
  }

  // The constant sizes that shape inference reads straight from the graph,
  // whatever the rest of the node: a Range's length, the shapes given to
  // ConstantOfShape, Expand, Reshape and Tile.
  void check_shape_inputs() const {
    for (const auto& n : graph_.node()) {
      if (!n.domain().empty() && n.domain() != "ai.onnx") continue;
      const std::string& op = n.op_type();
      at_node(n, [&] {
        // ONNX's Split inference divides by the number of outputs (SIGFPE).
        if (n.output_size() == 0) throw BadValue("node without outputs");
        if (op == "Range" && n.input_size() >= 3) {
          const Tensor* start = input_constant(n, 0);
          const Tensor* limit = input_constant(n, 1);
          const Tensor* delta = input_constant(n, 2);
          if (!start || !limit || !delta || start->v.size() != 1 || limit->v.size() != 1 ||
              delta->v.size() != 1 || delta->v[0] == 0)
            return;
          // Inference computes limit - start in the tensor's own type, where
          // values near the int64 limits overflow into any length.
          for (const Tensor* t : {start, limit, delta})
            if (!(std::abs(t->v[0]) <= 2147483648.0))
              throw BadValue("bound " + std::to_string(t->v[0]) + " beyond +-2^31");
          const double span = std::ceil((limit->v[0] - start->v[0]) / delta->v[0]);
          if (!(span <= static_cast<double>(kMaxRangeLength)))
            throw BadValue("length " + std::to_string(span) + " is not a count up to " +
                           std::to_string(kMaxRangeLength));
        } else if (op == "ConstantOfShape") {
          if (const Tensor* shape = input_constant(n, 0)) require_at_most(shape_dims(*shape), kMaxFoldedElements);
        } else if (op == "Expand" || op == "Reshape" || op == "Tile") {
          if (const Tensor* shape = input_constant(n, 1))
            for (auto d : shape_dims(*shape))
              if (d < -1 || d > kMaxDimension)
                throw BadValue("size " + std::to_string(d) + " outside -1.." + std::to_string(kMaxDimension));
        }
      });
    }
  }

  void infer_shapes() {
    graph_.clear_value_info();
    try {
      onnx::shape_inference::InferShapes(model_, onnx::OpSchemaRegistry::Instance(),
                                         onnx::ShapeInferenceOptions(false, 0, false));
    } catch (const std::exception& e) {
      throw FormatError(std::string("shape inference failed on the model graph: ") + e.what());
    }
    shapes_.clear();
    auto add = [&](const onnx::ValueInfoProto& v) {
      if (!v.type().has_tensor_type() || !v.type().tensor_type().has_shape()) return;
      Dims d;
      for (const auto& dim : v.type().tensor_type().shape().dim()) {
        if (!dim.has_dim_value()) return;  // symbolic: not static
        d.push_back(dim.dim_value());
      }
      shapes_[v.name()] = d;
    };
    for (const auto& v : graph_.input()) add(v);
    for (const auto& v : graph_.value_info()) add(v);
    for (const auto& v : graph_.output()) add(v);
  }

  // Initializers are decoded only when a rewrite looks at them: most are
  // convolution weights that nothing here reads.
  void collect_constants() {
    constants_.clear();
    initializers_.clear();
    for (const auto& t : graph_.initializer()) initializers_[t.name()] = &t;
    for (const auto& n : graph_.node()) {
      if (n.op_type() != "Constant" || n.output_size() != 1) continue;
      if (auto c = constant_node_value(n)) constants_[n.output(0)] = *c;
    }
    for (const auto& t : graph_.initializer()) shapes_[t.name()] = Dims(t.dims().begin(), t.dims().end());
  }

  static std::optional<Tensor> constant_node_value(const onnx::NodeProto& n) {
    for (const auto& a : n.attribute()) {
      Tensor t;
      if (a.name() == "value") return from_proto(a.t());
      if (a.name() == "value_float") {
        t.type = onnx::TensorProto::FLOAT;
        t.v = {a.f()};
        return t;
      }
      if (a.name() == "value_floats") {
        t.type = onnx::TensorProto::FLOAT;
        t.v.assign(a.floats().begin(), a.floats().end());
        t.dims = {static_cast<std::int64_t>(t.v.size())};
        return t;
      }
      if (a.name() == "value_int") {
        t.type = onnx::TensorProto::INT64;
        t.v = {static_cast<double>(a.i())};
        return t;
      }
      if (a.name() == "value_ints") {
        t.type = onnx::TensorProto::INT64;
        for (auto x : a.ints()) t.v.push_back(static_cast<double>(x));
        t.dims = {static_cast<std::int64_t>(t.v.size())};
        return t;
      }
    }
    return std::nullopt;
  }

  const Tensor* constant(const std::string& name) const {
    auto it = constants_.find(name);
    if (it != constants_.end()) return &it->second;
    auto init = initializers_.find(name);
    if (init == initializers_.end()) return nullptr;
    auto value = from_proto(*init->second);
    if (!value) return nullptr;
    return &constants_.emplace(name, std::move(*value)).first->second;
  }

  // Input i of n as a constant; nullptr when absent (empty name) or not constant.
  const Tensor* input_constant(const onnx::NodeProto& n, int i) const {
    if (i >= n.input_size() || n.input(i).empty()) return nullptr;
    return constant(n.input(i));
  }

  // Replaces nodes whose result is known at load time by initializers.
  int fold_pass() {
    int folded = 0;
    std::vector<onnx::NodeProto> kept;
    for (const auto& n : graph_.node()) {
      std::optional<Tensor> value;
      onnx::TensorProto folded_value;
      if (n.op_type() != "Constant" && n.output_size() == 1) {
        try {
          at_node(n, [&] {
            value = evaluate(n);
            if (value && element_count(value->dims) > kMaxFoldedElements) value.reset();
            if (value) folded_value = to_proto(*value, n.output(0));
          });
        } catch (const std::out_of_range&) {
          value.reset();  // leave the node to the runtime, which will report it
        }
      }
      if (!value) {
        kept.push_back(n);
        continue;
      }
      *graph_.add_initializer() = std::move(folded_value);
      constants_[n.output(0)] = *value;
      shapes_[n.output(0)] = value->dims;
      ++folded;
    }
    if (folded) {
      graph_.clear_node();
      for (auto& n : kept) *graph_.add_node() = std::move(n);
    }
    return folded;
  }

  std::optional<Tensor> evaluate(const onnx::NodeProto& n) const {
    const std::string& op = n.op_type();
    if (!n.domain().empty() && n.domain() != "ai.onnx") return std::nullopt;
    if (op == "Shape") {
      if (n.input_size() < 1) return std::nullopt;
      auto it = shapes_.find(n.input(0));
      if (it == shapes_.end()) return std::nullopt;
      Dims d = it->second;
      const auto r = static_cast<std::int64_t>(d.size());
      std::int64_t start = attr_int(n, "start", 0), end = attr_int(n, "end", r);
      if (start < 0) start += r;
      if (end < 0) end += r;
      start = std::clamp<std::int64_t>(start, 0, r);
      end = std::clamp<std::int64_t>(end, start, r);
      Tensor t;
      t.type = onnx::TensorProto::INT64;
      for (std::int64_t i = start; i < end; ++i) t.v.push_back(static_cast<double>(d[static_cast<std::size_t>(i)]));
      t.dims = {end - start};
      return t;
    }
    // Every other op folds only when all of its given inputs are constant.
    std::vector<const Tensor*> in;
    for (int i = 0; i < n.input_size(); ++i) {
      if (n.input(i).empty()) {
        in.push_back(nullptr);
        continue;
      }
      const Tensor* t = constant(n.input(i));
      if (!t) return std::nullopt;
      in.push_back(t);
    }
    if (in.empty() || !in[0]) return std::nullopt;
    const Tensor& x = *in[0];
    if (op == "Identity") return x;
    if (op == "Cast") {
      Tensor t = x;
      t.type = static_cast<std::int32_t>(attr_int(n, "to", x.type));
      if (!supported_type(t.type)) return std::nullopt;
      for (double& v : t.v) v = cast_value(v, t.type);
      return t;
    }
    if (op == "Add" || op == "Sub" || op == "Mul" || op == "Div") {
      if (in.size() != 2 || !in[1] || in[1]->type != x.type) return std::nullopt;
      const auto dims = broadcast_dims(x.dims, in[1]->dims);
      if (!dims || element_count(*dims) > kMaxFoldedElements) return std::nullopt;
      const auto a = broadcast_to(x, *dims), b = broadcast_to(*in[1], *dims);
      Tensor t;
      t.type = x.type;
      t.dims = *dims;
      t.v.resize(a.size());
      const bool integer = is_integer_type(x.type);
      for (std::size_t i = 0; i < a.size(); ++i) {
        double r;
        if (op == "Add") r = a[i] + b[i];
        else if (op == "Sub") r = a[i] - b[i];
        else if (op == "Mul") r = a[i] * b[i];
        else if (integer) {
          if (b[i] == 0) return std::nullopt;
          r = std::trunc(a[i] / b[i]);
        } else {
          r = a[i] / b[i];
        }
        t.v[i] = cast_value(r, x.type);
      }
      return t;
    }
    if (op == "Gather") {
      if (in.size() != 2 || !in[1] || x.dims.empty()) return std::nullopt;
      const std::int64_t axis = normalise_axis(attr_int(n, "axis", 0), x.dims.size());
      const Tensor& idx = *in[1];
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
      Tensor t;
      t.type = x.type;
      t.dims = out_dims;
      for (std::int64_t o = 0; o < outer; ++o)
        for (double id : idx.v) {
          auto k = to_int64(id);
          if (k < 0) k += len;
          if (k < 0 || k >= len) throw std::out_of_range("gather index");
          for (std::int64_t j = 0; j < inner; ++j)
            t.v.push_back(x.v[static_cast<std::size_t>((o * len + k) * inner + j)]);
        }
      return t;
    }
    if (op == "Unsqueeze" || op == "Squeeze") {
      std::optional<Dims> axes = attr_ints(n, "axes");
      if (!axes && in.size() > 1 && in[1]) axes = as_dims(*in[1]);
      Tensor t = x;
      if (op == "Unsqueeze") {
        if (!axes) return std::nullopt;
        const std::size_t r = x.dims.size() + axes->size();
        std::set<std::int64_t> at;
        for (auto a : *axes) at.insert(normalise_axis(a, r));
        if (at.size() != axes->size()) throw std::out_of_range("repeated unsqueeze axis");
        Dims d;
        std::size_t src = 0;
        for (std::size_t i = 0; i < r; ++i) d.push_back(at.count(static_cast<std::int64_t>(i)) ? 1 : x.dims[src++]);
        t.dims = d;
      } else {
        std::set<std::int64_t> at;
        if (axes)
          for (auto a : *axes) at.insert(normalise_axis(a, x.dims.size()));
        Dims d;
        for (std::size_t i = 0; i < x.dims.size(); ++i) {
          const bool drop = axes ? at.count(static_cast<std::int64_t>(i)) > 0 : x.dims[i] == 1;
          if (drop && x.dims[i] != 1) throw std::out_of_range("squeezed axis is not of size 1");
          if (!drop) d.push_back(x.dims[i]);
        }
        t.dims = d;
      }
      return t;
    }
    if (op == "Concat") {
      if (x.dims.empty()) return std::nullopt;
      const std::int64_t axis = normalise_axis(attr_int(n, "axis", 0), x.dims.size());
      Dims d = x.dims;
      d[static_cast<std::size_t>(axis)] = 0;
      std::int64_t outer = 1;
      for (std::int64_t i = 0; i < axis; ++i)
        if (__builtin_mul_overflow(outer, x.dims[static_cast<std::size_t>(i)], &outer)) return std::nullopt;
      for (const Tensor* p : in) {
        if (!p || p->dims.size() != x.dims.size() || p->type != x.type) return std::nullopt;
        for (std::size_t i = 0; i < d.size(); ++i)
          if (i != static_cast<std::size_t>(axis) && p->dims[i] != x.dims[i]) return std::nullopt;
        d[static_cast<std::size_t>(axis)] += p->dims[static_cast<std::size_t>(axis)];
      }
      if (element_count(d) > kMaxFoldedElements) return std::nullopt;
      Tensor t;
      t.type = x.type;
      t.dims = d;
      for (std::int64_t o = 0; o < outer; ++o)
        for (const Tensor* p : in) {
          const std::int64_t chunk = outer ? static_cast<std::int64_t>(p->v.size()) / outer : 0;
          t.v.insert(t.v.end(), p->v.begin() + o * chunk, p->v.begin() + (o + 1) * chunk);
        }
      return t;
    }
    if (op == "Reshape") {
      if (in.size() < 2 || !in[1]) return std::nullopt;
      Dims d = shape_dims(*in[1]);
      const bool allowzero = attr_int(n, "allowzero", 0) != 0;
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
      if (checked_count(d) != total) return std::nullopt;
      Tensor t = x;
      t.dims = d;
      return t;
    }
    if (op == "Expand") {
      if (in.size() < 2 || !in[1]) return std::nullopt;
      const Dims target = shape_dims(*in[1]);
      element_count(target);  // no negative sizes, no overflow
      const auto d = broadcast_dims(x.dims, target);
      if (!d) return std::nullopt;
      // A tiny model can ask for any size here: refuse what cannot be built.
      require_at_most(*d, kMaxFoldedElements);
      Tensor t;
      t.type = x.type;
      t.dims = *d;
      t.v = broadcast_to(x, *d);
      return t;
    }
    if (op == "Transpose") {
      const std::size_t r = x.dims.size();
      Dims perm = attr_ints(n, "perm").value_or(Dims{});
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
      Tensor t;
      t.type = x.type;
      t.dims = d;
      t.v.resize(x.v.size());
      Dims idx(r, 0);
      for (std::size_t k = 0; k < t.v.size(); ++k) {
        std::int64_t off = 0;
        for (std::size_t i = 0; i < r; ++i) off += idx[i] * src_strides[static_cast<std::size_t>(perm[i])];
        t.v[k] = x.v[static_cast<std::size_t>(off)];
        for (std::size_t i = r; i-- > 0;) {
          if (++idx[i] < d[i]) break;
          idx[i] = 0;
        }
      }
      return t;
    }
    if (op == "Slice") {
      Dims starts, ends, axes, steps;
      if (opset_ < 10) {
        starts = attr_ints(n, "starts").value_or(Dims{});
        ends = attr_ints(n, "ends").value_or(Dims{});
        axes = attr_ints(n, "axes").value_or(Dims{});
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
      Tensor t;
      t.type = x.type;
      t.dims = d;
      t.v.resize(static_cast<std::size_t>(element_count(d)));
      Dims idx(r, 0);
      for (std::size_t k = 0; k < t.v.size(); ++k) {
        std::int64_t off = 0;
        for (std::size_t i = 0; i < r; ++i) off += (lo[i] + idx[i] * step[i]) * src_strides[i];
        t.v[k] = x.v[static_cast<std::size_t>(off)];
        for (std::size_t i = r; i-- > 0;) {
          if (++idx[i] < d[i]) break;
          idx[i] = 0;
        }
      }
      return t;
    }
    if (op == "ConstantOfShape") {
      Tensor t;
      t.type = onnx::TensorProto::FLOAT;
      double fill = 0;
      if (const auto* a = find_attr(n, "value")) {
        auto v = from_proto(a->t());
        if (!v || v->v.size() != 1) return std::nullopt;
        t.type = v->type;
        fill = v->v[0];
      }
      t.dims = shape_dims(x);
      // A tiny model can ask for any size here: refuse what cannot be built.
      require_at_most(t.dims, kMaxFoldedElements);
      t.v.assign(static_cast<std::size_t>(element_count(t.dims)), fill);
      return t;
    }
    if (op == "Range") {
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
      Tensor t;
      t.type = x.type;
      t.dims = {count};
      for (std::int64_t i = 0; i < count; ++i) t.v.push_back(cast_value(start + static_cast<double>(i) * delta, x.type));
      return t;
    }
    return std::nullopt;
  }

  // Split sizes from a constant second input (opset 13+) or, failing that,
  // from the inferred output shapes, moved into the `split` attribute.
  int fix_splits() {
    int fixed = 0;
    for (auto& n : *graph_.mutable_node()) {
      if (n.op_type() != "Split" || n.input_size() < 1 || find_attr(n, "split")) continue;
      std::optional<Dims> sizes;
      if (const Tensor* t = input_constant(n, 1)) at_node(n, [&] { sizes = as_dims(*t); });
      const bool has_sizes_input = n.input_size() > 1 && !n.input(1).empty();
      if (!sizes && has_sizes_input) {
        throw FormatError("Split node \"" + n.name() + "\" takes its sizes from a computed tensor \"" +
                          n.input(1) + "\"; only constant split sizes are supported");
      }
      if (!sizes) {
        // No sizes at all: equal split or `num_outputs`; spell it out when the
        // shapes are known so an uneven last chunk is kept.
        auto in_shape = shapes_.find(n.input(0));
        if (in_shape == shapes_.end()) continue;
        std::size_t axis;
        try {
          axis = static_cast<std::size_t>(normalise_axis(attr_int(n, "axis", 0), in_shape->second.size()));
        } catch (const std::out_of_range&) {
          continue;  // a bad axis is the runtime's to report
        }
        Dims s;
        for (const auto& out : n.output()) {
          auto it = shapes_.find(out);
          if (it == shapes_.end() || it->second.size() <= axis) {
            s.clear();
            break;
          }
          s.push_back(it->second[axis]);
        }
        if (s.empty()) continue;
        sizes = s;
      }
      if (has_sizes_input) n.mutable_input()->RemoveLast();
      auto* a = n.add_attribute();
      a->set_name("split");
      a->set_type(onnx::AttributeProto::INTS);
      for (auto s : *sizes) a->add_ints(s);
      for (int i = n.attribute_size() - 1; i >= 0; --i)
        if (n.attribute(i).name() == "num_outputs") n.mutable_attribute()->DeleteSubrange(i, 1);
      ++fixed;
    }
    return fixed;
  }

  // Element-wise ops with one constant operand that needs broadcasting: the
  // constant is replaced by a copy of the full output shape.
  int expand_broadcast_constants() {
    int expanded = 0;
    std::set<std::string> created;
    for (auto& n : *graph_.mutable_node()) {
      const std::string& op = n.op_type();
      if ((op != "Add" && op != "Sub" && op != "Mul" && op != "Div") || n.input_size() != 2 ||
          n.output_size() < 1)
        continue;
      const Tensor* a = input_constant(n, 0);
      const Tensor* b = input_constant(n, 1);
      if ((a == nullptr) == (b == nullptr)) continue;  // both variable, or folded already
      const int ci = a ? 0 : 1;
      const Tensor& c = a ? *a : *b;
      if (c.v.size() <= 1) continue;  // scalars are fine as they are
      auto out_shape = shapes_.find(n.output(0));
      if (out_shape == shapes_.end()) {
        throw FormatError(op + " node \"" + n.name() + "\" has a constant operand of shape " +
                          dims_text(c.dims) + " and an output shape that is not static");
      }
      const Dims& d = out_shape->second;
      if (c.dims == d) continue;
      const auto ok = broadcast_dims(c.dims, d);
      if (!ok || *ok != d) continue;
      const std::string name = n.input(ci) + "__expanded" + dims_text(d);
      if (!created.count(name)) {
        at_node(n, [&] { require_at_most(d, kMaxExpandedElements); });
        Tensor t;
        t.type = c.type;
        t.dims = d;
        t.v = broadcast_to(c, d);
        *graph_.add_initializer() = to_proto(t, name);
        created.insert(name);
      }
      n.set_input(ci, name);
      ++expanded;
    }
    return expanded;
  }

  // Drops nodes and initializers nothing reads any more.
  void remove_dead() {
    std::set<std::string> live;
    for (const auto& o : graph_.output()) live.insert(o.name());
    std::vector<bool> keep(static_cast<std::size_t>(graph_.node_size()), false);
    for (int i = graph_.node_size() - 1; i >= 0; --i) {
      const auto& n = graph_.node(i);
      bool used = false;
      for (const auto& o : n.output()) used = used || live.count(o);
      if (!used) continue;
      keep[static_cast<std::size_t>(i)] = true;
      for (const auto& in : n.input()) live.insert(in);
    }
    std::vector<onnx::NodeProto> nodes;
    for (int i = 0; i < graph_.node_size(); ++i)
      if (keep[static_cast<std::size_t>(i)]) nodes.push_back(graph_.node(i));
    graph_.clear_node();
    for (auto& n : nodes) *graph_.add_node() = std::move(n);

    std::set<std::string> dropped;
    std::vector<onnx::TensorProto> inits;
    for (const auto& t : graph_.initializer()) {
      if (live.count(t.name())) inits.push_back(t);
      else dropped.insert(t.name());
    }
    graph_.clear_initializer();
    for (auto& t : inits) *graph_.add_initializer() = std::move(t);
    std::vector<onnx::ValueInfoProto> inputs;
    for (const auto& in : graph_.input())
      if (!dropped.count(in.name())) inputs.push_back(in);
    graph_.clear_input();
    for (auto& in : inputs) *graph_.add_input() = std::move(in);
  }

  onnx::ModelProto& model_;
  onnx::GraphProto& graph_;
  int opset_ = 1;
  mutable std::map<std::string, Tensor> constants_;  // decoded constants
  std::map<std::string, const onnx::TensorProto*> initializers_;
  std::unordered_map<std::string, Dims> shapes_;
};

}  // namespace

RewriteCounts rewrite_for_opencv(onnx::ModelProto& model) { return Folder(model).run(); }

}  // namespace kx71::detail
