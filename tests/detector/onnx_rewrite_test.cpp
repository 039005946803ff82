// The load-time graph rewrite on tiny graphs: each graph uses one construct
// that OpenCV 4.6 cannot import or computes wrongly, and must give the right
// numbers after the rewrite.
#include <functional>
#include <initializer_list>
#include <typeinfo>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>
#include <opencv2/dnn.hpp>

#include "common/errors.h"
#include "detector/onnx_rewrite.h"

namespace kx71::detail {
namespace {

// Builds a minimal model with one FLOAT input x and one output y of fixed dims; nodes, int64
// initializers and Constant nodes are appended through the helpers below. g points into this
// object's own model, so a Graph is used where it is built.
struct Graph {
  onnx::ModelProto model;
  onnx::GraphProto* g;

  // Sets one opset import with no domain, so it applies to the default ONNX operator set at the
  // given version.
  Graph(int opset, std::vector<std::int64_t> input_dims, std::vector<std::int64_t> output_dims) {
    model.set_ir_version(8);
    model.add_opset_import()->set_version(opset);
    g = model.mutable_graph();
    g->set_name("t");
    value(g->add_input(), "x", input_dims);
    value(g->add_output(), "y", output_dims);
  }
  // Each dim is written as a fixed dim_value; a symbolic dim has to be set by hand afterwards, as
  // RefusesSplitSizesComputedAtRunTime does.
  static void value(onnx::ValueInfoProto* v, const std::string& name, const std::vector<std::int64_t>& dims) {
    v->set_name(name);
    auto* t = v->mutable_type()->mutable_tensor_type();
    t->set_elem_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) t->mutable_shape()->add_dim()->set_dim_value(d);
  }
  // The name is the op type plus the node count after adding, e.g. a Split added as the third node
  // is "Split3"; names are unique because the count only grows, and error-message checks look for
  // them.
  onnx::NodeProto* node(const std::string& op, std::initializer_list<std::string> in,
                        std::initializer_list<std::string> out) {
    auto* n = g->add_node();
    n->set_op_type(op);
    n->set_name(op + std::to_string(g->node_size()));
    for (const auto& i : in) n->add_input(i);
    for (const auto& o : out) n->add_output(o);
    return n;
  }
  // Always writes an INTS attribute, even for one value, unlike int1.
  static void ints(onnx::NodeProto* n, const std::string& name, std::initializer_list<std::int64_t> v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INTS);
    for (auto x : v) a->add_ints(x);
  }
  static void int1(onnx::NodeProto* n, const std::string& name, std::int64_t v) {
    auto* a = n->add_attribute();
    a->set_name(name);
    a->set_type(onnx::AttributeProto::INT);
    a->set_i(v);
  }
  // An empty dims vector gives a scalar initializer, as used for Gather's index "one".
  void int64s(const std::string& name, std::vector<std::int64_t> dims, std::vector<std::int64_t> v) {
    auto* t = g->add_initializer();
    t->set_name(name);
    t->set_data_type(onnx::TensorProto::INT64);
    for (auto d : dims) t->add_dims(d);
    for (auto x : v) t->add_int64_data(x);
  }
  // As a Constant node, the way exporters often write small tensors.
  void floats_node(const std::string& name, std::vector<std::int64_t> dims, std::vector<float> v) {
    // Returns the Constant node, whose single output carries the tensor's name.
    auto* n = node("Constant", {}, {name});
    auto* a = n->add_attribute();
    a->set_name("value");
    a->set_type(onnx::AttributeProto::TENSOR);
    auto* t = a->mutable_t();
    t->set_data_type(onnx::TensorProto::FLOAT);
    for (auto d : dims) t->add_dims(d);
    for (float x : v) t->add_float_data(x);
  }
};

// x holds 0, 1, 2, ... in row-major order.
cv::Mat iota_blob(const std::vector<int>& dims) {
  // A freshly allocated Mat is contiguous, so writing it through one flat pointer covers every
  // element.
  cv::Mat m(static_cast<int>(dims.size()), dims.data(), CV_32F);
  float* p = m.ptr<float>();
  for (std::size_t i = 0; i < m.total(); ++i) p[i] = static_cast<float>(i);
  return m;
}

// Serializes the rewritten model, loads it from memory with OpenCV, runs it and returns output y
// flattened in row-major order.
std::vector<float> run(onnx::ModelProto& model, const cv::Mat& x) {
  std::string bytes;
  model.SerializeToString(&bytes);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
  net.setInput(x);
  cv::Mat y = net.forward("y");
  return std::vector<float>(y.ptr<float>(), y.ptr<float>() + y.total());
}

// With x = 0..7 each channel holds two values: c0 {0,1}, c1 {2,3}, c2 {4,5}, c3 {6,7}; b is
// channels 1..3 and a is channel 0, so y is 2..7 then 0,1.
TEST(OnnxRewrite, SplitSizesGivenAsAnInputBecomeTheAttribute) {
  // opset 13: Split x[1,4,1,2] on channels into sizes {1, 3}, then concat
  // the parts in swapped order: channels 1, 2, 3, 0.
  Graph t(13, {1, 4, 1, 2}, {1, 4, 1, 2});
  t.int64s("sizes", {2}, {1, 3});
  // node() returns the new node, so the attribute is added to it directly.
  Graph::int1(t.node("Split", {"x", "sizes"}, {"a", "b"}), "axis", 1);
  Graph::int1(t.node("Concat", {"b", "a"}, {"y"}), "axis", 1);
  const RewriteCounts counts = rewrite_for_opencv(t.model);
  EXPECT_EQ(counts.splits, 1);
  EXPECT_EQ(run(t.model, iota_blob({1, 4, 1, 2})), (std::vector<float>{2, 3, 4, 5, 6, 7, 0, 1}));
}

TEST(OnnxRewrite, ConstantOperandsAreExpandedToTheOutputShape) {
  // y = (x * s) - a with x [1,2,3], s [1,3] (broadcast over rows) and a [3]
  // given first: y = a - x*s... written as Sub(a, x*s).
  Graph t(12, {1, 2, 3}, {1, 2, 3});
  t.floats_node("s", {1, 3}, {1, 10, 100});
  t.floats_node("a", {3}, {1000, 2000, 3000});
  t.node("Mul", {"x", "s"}, {"xs"});
  t.node("Sub", {"a", "xs"}, {"y"});
  const RewriteCounts counts = rewrite_for_opencv(t.model);
  // Both constant operands, s and a, are counted. Expected y = a - x*s: 1000-0, 2000-10, 3000-200,
  // 1000-3, 2000-40, 3000-500.
  EXPECT_EQ(counts.broadcasts, 2);
  // x = 0..5 -> x*s = 0, 10, 200, 3, 40, 500
  EXPECT_EQ(run(t.model, iota_blob({1, 2, 3})),
            (std::vector<float>{1000, 1990, 2800, 997, 1960, 2500}));
}

TEST(OnnxRewrite, ShapeChainsAndConstantSubgraphsFoldToConstants) {
  // Unsimplified export style: reshape x [1,2,3,4] to [1, dim1, -1] where
  // dim1 comes from Shape -> Gather -> Unsqueeze -> Concat, then add a grid
  // made by Expand + Unsqueeze + Transpose of constants.
  Graph t(12, {1, 2, 3, 4}, {1, 2, 12});
  // Shape gives {1,2,3,4}, Gather index 1 gives 2, Unsqueeze makes it {2}, and Concat builds the
  // target {1,2,-1}, which Reshape turns into [1,2,12].
  t.node("Shape", {"x"}, {"shape"});
  // A scalar index makes Gather drop the axis and return a scalar, which is why the Unsqueeze is
  // needed before Concat can join it.
  t.int64s("one", {}, {1});
  Graph::int1(t.node("Gather", {"shape", "one"}, {"dim1"}), "axis", 0);
  Graph::ints(t.node("Unsqueeze", {"dim1"}, {"dim1v"}), "axes", {0});
  t.int64s("head", {1}, {1});
  t.int64s("rest", {1}, {-1});
  Graph::int1(t.node("Concat", {"head", "dim1v", "rest"}, {"target"}), "axis", 0);
  t.node("Reshape", {"x", "target"}, {"flat"});
  // After Expand, Transpose and Unsqueeze, every row of the [1,2,12] grid holds 0..11.
  t.floats_node("col", {12, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  t.int64s("grid_shape", {2}, {12, 2});
  t.node("Expand", {"col", "grid_shape"}, {"grid"});              // [12, 2]
  Graph::ints(t.node("Transpose", {"grid"}, {"gridt"}), "perm", {1, 0});  // [2, 12]
  Graph::ints(t.node("Unsqueeze", {"gridt"}, {"grid3"}), "axes", {0});    // [1, 2, 12]
  t.node("Add", {"flat", "grid3"}, {"y"});
  const RewriteCounts counts = rewrite_for_opencv(t.model);
  EXPECT_EQ(counts.folded, 7);  // Shape, Gather, Unsqueeze, Concat, Expand, Transpose, Unsqueeze
  // Only Reshape and Add may remain; any other op type left means some node was not replaced by a
  // constant.
  for (const auto& n : t.model.graph().node())
    EXPECT_TRUE(n.op_type() == "Reshape" || n.op_type() == "Add") << n.op_type() << " left in the graph";
  std::vector<float> expected;
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 12; ++i) expected.push_back(static_cast<float>(r * 12 + i + i));
  EXPECT_EQ(run(t.model, iota_blob({1, 2, 3, 4})), expected);
}

TEST(OnnxRewrite, SliceToTheEndWrittenAsInt64MaxFolds) {
  // Reshape x [1,2,3,4] to [-1] + shape[2:] = [2, 3, 4], the end given as
  // INT64_MAX the way exporters write "to the end".
  Graph t(13, {1, 2, 3, 4}, {2, 3, 4});
  // Shape {1,2,3,4} sliced from 2 to the end gives {3,4}; with -1 in front the target is {-1,3,4},
  // so x becomes [2,3,4].
  t.node("Shape", {"x"}, {"shape"});
  t.int64s("starts", {1}, {2});
  t.int64s("ends", {1}, {std::numeric_limits<std::int64_t>::max()});
  t.node("Slice", {"shape", "starts", "ends"}, {"tail"});
  t.int64s("minus_one", {1}, {-1});
  Graph::int1(t.node("Concat", {"minus_one", "tail"}, {"target"}), "axis", 0);
  t.node("Reshape", {"x", "target"}, {"y"});
  rewrite_for_opencv(t.model);
  // Only the Reshape may remain, fed by a folded constant.
  ASSERT_EQ(t.model.graph().node_size(), 1);
  std::vector<float> expected(24);
  for (int i = 0; i < 24; ++i) expected[static_cast<std::size_t>(i)] = static_cast<float>(i);
  EXPECT_EQ(run(t.model, iota_blob({1, 2, 3, 4})), expected);
  bool found = false;
  // The folded target is looked up as an initializer named after the Concat output and read back
  // from raw_data as three int64 values.
  for (const auto& init : t.model.graph().initializer()) {
    if (init.name() != "target") continue;
    found = true;
    const auto* v = reinterpret_cast<const std::int64_t*>(init.raw_data().data());
    EXPECT_EQ(std::vector<std::int64_t>(v, v + 3), (std::vector<std::int64_t>{-1, 3, 4}));
  }
  EXPECT_TRUE(found);
}

TEST(OnnxRewrite, RefusesSplitSizesComputedAtRunTime) {
  // The batch dim is made symbolic below, so Shape, and with it the split sizes, is only known at
  // run time.
  Graph t(13, {1, 4, 1, 2}, {1, 4, 1, 2});
  t.node("Shape", {"x"}, {"shape"});  // a tensor only known with the input, and 4 long
  t.node("Relu", {"x"}, {"r"});
  // Clearing dim_value and setting dim_param "n" turns dim 0 into a named, unknown size.
  t.g->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->clear_dim_value();
  t.g->mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape()->mutable_dim(0)->set_dim_param("n");
  Graph::int1(t.node("Split", {"r", "shape"}, {"a", "b"}), "axis", 1);
  Graph::int1(t.node("Concat", {"b", "a"}, {"y"}), "axis", 1);
  // The rewrite must throw FormatError with "Split" in its message; returning normally is a
  // failure, and any other exception type escapes and fails the test.
  try {
    rewrite_for_opencv(t.model);
    ADD_FAILURE() << "rewrote a split with run-time sizes";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("Split"), std::string::npos) << e.what();
  }
}

// A tiny hostile graph can ask the folder for any size or feed it values with
// no integer form. Each must fail to load with a message naming the node,
// before anything large is allocated and without undefined conversions.
TEST(OnnxRewrite, HostileConstantsGiveALoadErrorNamingTheNode) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<onnx::NodeProto*(Graph&)> build;  // returns the node to be named
  };
  // Wraps v as a 1-D Constant node whose single dim is v's length.
  const auto floats = [](Graph& t, const std::string& name, std::vector<float> v) {
    const auto n = static_cast<std::int64_t>(v.size());
    t.floats_node(name, {n}, std::move(v));
  };
  // Sizes: 2^20 x 2^20 = 2^40 elements; three dims of 2^32 multiply to 2^96, past int64; Range 0
  // to 10^15 by 1 has 10^15 values. The other cases feed an infinite limit, NaN, or a NaN size
  // where an integer is needed.
  const Case kCases[] = {
      {"ConstantOfShape of 2^40 elements",
       [](Graph& t) {
         t.int64s("shape", {2}, {1 << 20, 1 << 20});
         return t.node("ConstantOfShape", {"shape"}, {"big"});
       }},
      {"ConstantOfShape whose count overflows int64",
       [](Graph& t) {
         t.int64s("shape", {3}, {1LL << 32, 1LL << 32, 1LL << 32});
         return t.node("ConstantOfShape", {"shape"}, {"big"});
       }},
      {"ConstantOfShape with a negative size",
       [](Graph& t) {
         t.int64s("shape", {2}, {-1, 3});
         return t.node("ConstantOfShape", {"shape"}, {"big"});
       }},
      {"Range of 10^15 integers",
       [](Graph& t) {
         t.int64s("start", {}, {0});
         t.int64s("limit", {}, {1'000'000'000'000'000LL});
         t.int64s("delta", {}, {1});
         return t.node("Range", {"start", "limit", "delta"}, {"big"});
       }},
      {"Range to an infinite limit",
       [&](Graph& t) {
         t.floats_node("start", {}, {0});
         t.floats_node("limit", {}, {static_cast<float>(kInf)});
         t.floats_node("delta", {}, {1});
         return t.node("Range", {"start", "limit", "delta"}, {"big"});
       }},
      {"Range with a NaN start",
       [&](Graph& t) {
         t.floats_node("start", {}, {static_cast<float>(kNaN)});
         t.floats_node("limit", {}, {10});
         t.floats_node("delta", {}, {1});
         return t.node("Range", {"start", "limit", "delta"}, {"big"});
       }},
      {"Expand of one value to 2^40 elements",
       [&](Graph& t) {
         floats(t, "one", {1});
         t.int64s("shape", {2}, {1 << 20, 1 << 20});
         return t.node("Expand", {"one", "shape"}, {"big"});
       }},
      {"Cast of NaN to int64",
       [&](Graph& t) {
         floats(t, "nan", {static_cast<float>(kNaN)});
         auto* cast = t.node("Cast", {"nan"}, {"n"});
         Graph::int1(cast, "to", onnx::TensorProto::INT64);
         return cast;
       }},
      {"Reshape to a NaN size",
       [&](Graph& t) {
         t.int64s("data", {2}, {1, 2});
         floats(t, "nan", {static_cast<float>(kNaN)});
         return t.node("Reshape", {"data", "nan"}, {"r"});
       }},
  };
  // Each case gets a fresh graph whose output comes from a Relu. The hostile node's output feeds
  // nothing, so it must be rejected even when unused.
  for (const Case& c : kCases) {
    Graph t(13, {1, 2, 3, 4}, {1, 2, 3, 4});
    t.node("Relu", {"x"}, {"y"});
    // The name is taken before the rewrite; the message must contain it as node "<name>".
    const std::string node = c.build(t)->name();
    try {
      rewrite_for_opencv(t.model);
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find("node \"" + node + "\""), std::string::npos) << c.name << ": " << e.what();
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << typeid(e).name() << " " << e.what();
    }
  }
}

}  // namespace
}  // namespace kx71::detail
