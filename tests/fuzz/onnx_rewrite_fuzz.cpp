// Fuzz target for the load-time ONNX graph rewrite. Any parseable model must
// be rewritten or refused with FormatError: never a crash, a hang, an
// out-of-memory or undefined behaviour.
//
// Byte mutations of a protobuf rarely make a graph that reaches the folder,
// so the libFuzzer build also mutates the parsed model: values of constants
// and attributes (NaN, infinities, sizes near the int64 limits), tensor
// dimensions, operator types and the wiring between nodes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include <onnx/onnx_pb.h>

#include "common/errors.h"
#include "detector/onnx_rewrite.h"

// Bytes that protobuf cannot parse return 0 at once, so only parseable models reach the rewrite. A
// FormatError is the accepted refusal; any other exception escapes the target and is reported as a
// finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  onnx::ModelProto model;
  // ParseFromArray takes its length as an int, hence the cast of the byte count.
  if (!model.ParseFromArray(data, static_cast<int>(size))) return 0;
  try {
    kx71::detail::rewrite_for_opencv(model);
  } catch (const kx71::FormatError&) {
  }
  return 0;
}

#ifdef KX71_LIBFUZZER
namespace {

using Rng = std::minstd_rand;

// About one call in three gives a small value from -8 to 55, since rng() % 64 is 0 to 63 and 8 is
// taken off. The other calls pick evenly from the table, which holds zero, small values, powers of
// two and the int64 extremes.
std::int64_t interesting_int(Rng& rng) {
  static const std::int64_t kValues[] = {0, 1, -1, 2, 3, 4, -2, 8, 1 << 20, 1LL << 31, 1LL << 32, 1LL << 40,
                                         std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::int64_t>::min(),
                                         std::numeric_limits<std::int64_t>::max() - 1, 4194305, 65536};
  if (rng() % 3 == 0) return static_cast<std::int64_t>(rng() % 64) - 8;
  return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
}

// Picks evenly from the table: signed zeros, values far beyond int range, NaN and both infinities.
float interesting_float(Rng& rng) {
  static const float kValues[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 3e9f, -3e9f, 1e30f, -1e30f, 9.3e18f,
                                  std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::infinity(),
                                  -std::numeric_limits<float>::infinity(), 4194305.0f};
  return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
}

// Gives an index in [0, count). Every caller first checks that the count is above zero, because a
// modulo by zero is undefined.
template <typename T>
T pick(Rng& rng, T count) {
  return static_cast<T>(rng() % static_cast<unsigned>(count));
}

// Makes one of four edits, chosen by rng() % 4: a dimension, one stored value, the element type,
// or one value dropped or added.
void mutate_tensor(onnx::TensorProto& t, Rng& rng) {
  switch (rng() % 4) {
    case 0:  // a dimension
      if (t.dims_size() > 0) t.set_dims(pick(rng, t.dims_size()), interesting_int(rng));
      else t.add_dims(interesting_int(rng));
      return;
    case 1:  // one value, whatever the storage
      if (t.int64_data_size() > 0) {
        t.set_int64_data(pick(rng, t.int64_data_size()), interesting_int(rng));
      } else if (t.float_data_size() > 0) {
        t.set_float_data(pick(rng, t.float_data_size()), interesting_float(rng));
      } else if (t.has_raw_data() && !t.raw_data().empty()) {
        std::string& raw = *t.mutable_raw_data();
        // Raw bytes are overwritten in whole aligned slots. For example, 20 bytes of INT64 data
        // give 20 / 8 = 2 slots, so the 8 bytes land at offset 0 or 8. Non-INT64 data of at least
        // 4 bytes takes a float in a 4-byte slot.
        if (t.data_type() == onnx::TensorProto::INT64 && raw.size() >= 8) {
          const std::int64_t v = interesting_int(rng);
          std::memcpy(raw.data() + 8 * (rng() % (raw.size() / 8)), &v, 8);
        } else if (raw.size() >= 4) {
          const float v = interesting_float(rng);
          std::memcpy(raw.data() + 4 * (rng() % (raw.size() / 4)), &v, 4);
        }
      }
      return;
    case 2:  // the element type
      // Only the type changes. The stored values stay in their old field, so type and data can
      // disagree on purpose.
      t.set_data_type(rng() % 2 ? onnx::TensorProto::INT64 : onnx::TensorProto::FLOAT);
      return;
    // Half the time the last int64 value is removed if there is one. Otherwise a value of the
    // tensor's own type is added, but only when it has no raw_data, so the two storages are never
    // mixed here.
    default:  // drop or add a value
      if (t.int64_data_size() > 0 && rng() % 2) t.mutable_int64_data()->RemoveLast();
      else if (t.data_type() == onnx::TensorProto::INT64 && !t.has_raw_data()) t.add_int64_data(interesting_int(rng));
      else if (t.data_type() == onnx::TensorProto::FLOAT && !t.has_raw_data()) t.add_float_data(interesting_float(rng));
  }
}

// A tensor name somewhere in the graph.
std::string some_name(const onnx::GraphProto& g, Rng& rng) {
  // The index runs over initializers, then graph inputs, then nodes. With 2 initializers, 1 input
  // and 3 nodes, k = 4 gives node 1. An empty graph, or a node with no outputs, gives "x", which
  // may name nothing in the graph.
  const int total = g.node_size() + g.initializer_size() + g.input_size();
  if (total == 0) return "x";
  int k = pick(rng, total);
  if (k < g.initializer_size()) return g.initializer(k).name();
  k -= g.initializer_size();
  if (k < g.input_size()) return g.input(k).name();
  const auto& n = g.node(k - g.input_size());
  return n.output_size() ? n.output(pick(rng, n.output_size())) : "x";
}

// Applies 1 to 3 edits to the graph, each chosen by rng() % 6.
void mutate_model(onnx::ModelProto& model, Rng& rng) {
  static const char* kOps[] = {"Shape", "Gather", "Unsqueeze", "Squeeze", "Concat", "Reshape",
                               "Expand", "Transpose", "Slice", "ConstantOfShape", "Range", "Cast",
                               "Add", "Sub", "Mul", "Div", "Split", "Identity"};
  static const char* kAttrs[] = {"axis", "axes", "perm", "to", "split", "start", "end", "value",
                                 "allowzero", "starts", "ends"};
  onnx::GraphProto& g = *model.mutable_graph();
  const int rounds = 1 + static_cast<int>(rng() % 3);
  for (int r = 0; r < rounds; ++r) {
    switch (rng() % 6) {
      case 0:
        if (g.initializer_size() > 0) mutate_tensor(*g.mutable_initializer(pick(rng, g.initializer_size())), rng);
        break;
      case 1:
        // The modulus 18 matches the 18 entries of kOps.
        if (g.node_size() > 0) g.mutable_node(pick(rng, g.node_size()))->set_op_type(kOps[rng() % 18]);
        break;
      case 2:
        if (g.node_size() > 0) {
          auto& n = *g.mutable_node(pick(rng, g.node_size()));
          // Three times in four an existing input is rewired; otherwise, or when the node has no
          // inputs, a new input is appended.
          if (n.input_size() > 0 && rng() % 4) n.set_input(pick(rng, n.input_size()), some_name(g, rng));
          else n.add_input(some_name(g, rng));
        }
        break;
      case 3:
        if (g.node_size() > 0) {
          auto& n = *g.mutable_node(pick(rng, g.node_size()));
          onnx::AttributeProto* a = nullptr;
          if (n.attribute_size() > 0 && rng() % 2) {
            a = n.mutable_attribute(pick(rng, n.attribute_size()));
          } else {
            a = n.add_attribute();
            a->set_name(kAttrs[rng() % 11]);
            a->set_type(rng() % 2 ? onnx::AttributeProto::INT : onnx::AttributeProto::INTS);
          }
          // INTS attributes get one element set or appended, TENSOR attributes go through
          // mutate_tensor, and every other type gets its integer field set.
          if (a->type() == onnx::AttributeProto::INTS) {
            if (a->ints_size() > 0 && rng() % 2) a->set_ints(pick(rng, a->ints_size()), interesting_int(rng));
            else a->add_ints(interesting_int(rng));
          } else if (a->type() == onnx::AttributeProto::TENSOR) {
            mutate_tensor(*a->mutable_t(), rng);
          } else {
            a->set_i(interesting_int(rng));
          }
        }
        break;
      case 4:
        if (g.input_size() > 0) {
          // Only the first graph input's shape is edited; the new dimension lies in 1 to 64.
          auto* shape = g.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
          if (shape->dim_size() > 0) shape->mutable_dim(pick(rng, shape->dim_size()))->set_dim_value(1 + rng() % 64);
        }
        break;
      default:  // a Constant node's value
        // Tries up to four random nodes to find a Constant that has attributes. Only its first
        // attribute's tensor is mutated, and the loop stops at the first such Constant even if
        // that attribute holds no tensor.
        for (int tries = 0; tries < 4 && g.node_size() > 0; ++tries) {
          auto& n = *g.mutable_node(pick(rng, g.node_size()));
          if (n.op_type() != "Constant" || n.attribute_size() == 0) continue;
          auto& a = *n.mutable_attribute(0);
          if (a.has_t()) mutate_tensor(*a.mutable_t(), rng);
          break;
        }
    }
  }
}

}  // namespace

// libFuzzer's built-in byte mutator, which is the fallback whenever the model route is not taken.
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

// The generator is seeded from libFuzzer's seed, so each mutation can be repeated. One time in
// four, or when the input does not parse or has no graph, plain byte mutation is used instead, so
// byte-level variety is kept.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
  Rng rng(seed);
  onnx::ModelProto model;
  if (rng() % 4 == 0 || !model.ParseFromArray(data, static_cast<int>(size)) || !model.has_graph())
    return LLVMFuzzerMutate(data, size, max_size);
  mutate_model(model, rng);
  std::string out;
  // The buffer holds at most max_size bytes, so a model that fails to serialize or grows too large
  // falls back to byte mutation.
  if (!model.SerializeToString(&out) || out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
  std::memcpy(data, out.data(), out.size());
  return out.size();
}
#endif
