#include "detector/onnx_rewrite.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <onnx/defs/schema.h>
#include <onnx/shape_inference/implementation.h>

#include "common/errors.h"
#include "detector/onnx_fold.h"
#include "detector/onnx_tensor.h"

namespace kx71::detail {
namespace {

using namespace fold;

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
      if (a.name() == "value") return from_proto(a.t());
      if (a.name() == "value_float")
        return Tensor{.type = onnx::TensorProto::FLOAT, .dims = {}, .v = {a.f()}};
      if (a.name() == "value_floats") {
        std::vector<double> v(a.floats().begin(), a.floats().end());
        return Tensor{.type = onnx::TensorProto::FLOAT,
                      .dims = {static_cast<std::int64_t>(v.size())},
                      .v = std::move(v)};
      }
      if (a.name() == "value_int")
        return Tensor{.type = onnx::TensorProto::INT64, .dims = {}, .v = {static_cast<double>(a.i())}};
      if (a.name() == "value_ints") {
        std::vector<double> v;
        for (auto x : a.ints()) v.push_back(static_cast<double>(x));
        return Tensor{.type = onnx::TensorProto::INT64,
                      .dims = {static_cast<std::int64_t>(v.size())},
                      .v = std::move(v)};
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

  // The node's value when it is known at load time: a Shape of a static
  // shape, or any other foldable operator whose given inputs are all
  // constant.
  std::optional<Tensor> evaluate(const onnx::NodeProto& n) const {
    if (!n.domain().empty() && n.domain() != "ai.onnx") return std::nullopt;
    if (n.op_type() == "Shape") {
      if (n.input_size() < 1) return std::nullopt;
      auto it = shapes_.find(n.input(0));
      if (it == shapes_.end()) return std::nullopt;
      return fold::fold_shape(n, it->second);
    }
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
    return fold::fold_node(n, in, opset_);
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
        const Tensor full{.type = c.type, .dims = d, .v = broadcast_to(c, d)};
        *graph_.add_initializer() = to_proto(full, name);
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
