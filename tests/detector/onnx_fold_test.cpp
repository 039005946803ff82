// Load-time folding of single nodes: each operator of the fold table on a
// small constant input, against values worked out by hand.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include "detector/onnx_fold.h"

namespace kx71::detail::fold {
namespace {

// kF and kI are the ONNX element-type codes stored in Tensor::type; each case checks that the
// folded result carries the right one, so an INT64 result tagged as float fails.
constexpr std::int32_t kF = onnx::TensorProto::FLOAT;
constexpr std::int32_t kI = onnx::TensorProto::INT64;

// The size of ints alone decides the attribute kind: exactly one value makes an INT attribute and
// any other count an INTS, so a one-element list can only be written as INT here.
struct Attr {
  std::string name;
  std::vector<std::int64_t> ints;  // one value: an INT attribute, else INTS
};

// The node carries only its op type and attributes; inputs reach fold_node as tensor pointers, so
// no input or output names are set.
onnx::NodeProto make_node(const std::string& op, const std::vector<Attr>& attrs) {
  onnx::NodeProto n;
  n.set_op_type(op);
  for (const Attr& a : attrs) {
    auto* p = n.add_attribute();
    p->set_name(a.name);
    if (a.ints.size() == 1) {
      p->set_type(onnx::AttributeProto::INT);
      p->set_i(a.ints[0]);
    } else {
      p->set_type(onnx::AttributeProto::INTS);
      for (auto x : a.ints) p->add_ints(x);
    }
  }
  return n;
}

// One row of the table: the operator, its constant inputs in node order, its attributes and the
// expected tensor, compared field by field.
struct Case {
  const char* name;
  std::string op;
  std::vector<Tensor> inputs;
  std::vector<Attr> attrs;
  Tensor want;
};

// Row-major 2x3 input with rows {1,2,3} and {4,5,6}, so expected values can be read off by
// position; for example, Transpose gives columns as rows: 1,4,2,5,3,6.
const Tensor k2x3{.type = kF, .dims = {2, 3}, .v = {1, 2, 3, 4, 5, 6}};

// Worked cases: Gather on axis 1 with index -1 takes the last column, 3 and 6; Reshape's 0 copies
// dim 1 and -1 becomes 6/(1*2) = 3; Slice from -1 (column 2) with step -2 takes columns 2 and 0,
// giving 3,1 and 6,4; Range 1 to 8 by 3 stops before 10, giving 1,4,7.
const Case kCases[] = {
    {"identity", "Identity", {k2x3}, {}, k2x3},
    {"cast to int truncates", "Cast", {{.type = kF, .dims = {2}, .v = {2.7, -2.7}}}, {{"to", {kI}}},
     {.type = kI, .dims = {2}, .v = {2, -2}}},
    {"add broadcasts a row", "Add", {k2x3, {.type = kF, .dims = {3}, .v = {10, 20, 30}}}, {},
     {.type = kF, .dims = {2, 3}, .v = {11, 22, 33, 14, 25, 36}}},
    {"sub", "Sub", {{.type = kI, .dims = {2}, .v = {5, 1}}, {.type = kI, .dims = {2}, .v = {2, 4}}}, {},
     {.type = kI, .dims = {2}, .v = {3, -3}}},
    {"mul broadcasts a column", "Mul", {k2x3, {.type = kF, .dims = {2, 1}, .v = {2, -1}}}, {},
     {.type = kF, .dims = {2, 3}, .v = {2, 4, 6, -4, -5, -6}}},
    {"integer div truncates", "Div", {{.type = kI, .dims = {2}, .v = {7, -7}}, {.type = kI, .dims = {}, .v = {2}}},
     {}, {.type = kI, .dims = {2}, .v = {3, -3}}},
    {"gather a column", "Gather", {k2x3, {.type = kI, .dims = {1}, .v = {-1}}}, {{"axis", {1}}},
     {.type = kF, .dims = {2, 1}, .v = {3, 6}}},
    {"unsqueeze", "Unsqueeze", {k2x3, {.type = kI, .dims = {1}, .v = {0}}}, {},
     {.type = kF, .dims = {1, 2, 3}, .v = {1, 2, 3, 4, 5, 6}}},
    {"squeeze every 1", "Squeeze", {{.type = kF, .dims = {1, 3, 1}, .v = {1, 2, 3}}}, {},
     {.type = kF, .dims = {3}, .v = {1, 2, 3}}},
    {"concat on the last axis", "Concat", {k2x3, {.type = kF, .dims = {2, 1}, .v = {7, 8}}}, {{"axis", {-1}}},
     {.type = kF, .dims = {2, 4}, .v = {1, 2, 3, 7, 4, 5, 6, 8}}},
    {"reshape: 0 copies, -1 is what is left", "Reshape",
     {{.type = kF, .dims = {1, 6}, .v = {1, 2, 3, 4, 5, 6}}, {.type = kI, .dims = {3}, .v = {0, -1, 2}}}, {},
     {.type = kF, .dims = {1, 3, 2}, .v = {1, 2, 3, 4, 5, 6}}},
    {"expand", "Expand", {{.type = kF, .dims = {2, 1}, .v = {1, 2}}, {.type = kI, .dims = {2}, .v = {2, 2}}}, {},
     {.type = kF, .dims = {2, 2}, .v = {1, 1, 2, 2}}},
    {"transpose reverses by default", "Transpose", {k2x3}, {},
     {.type = kF, .dims = {3, 2}, .v = {1, 4, 2, 5, 3, 6}}},
    {"transpose with perm", "Transpose", {{.type = kF, .dims = {1, 2, 3}, .v = {1, 2, 3, 4, 5, 6}}},
     {{"perm", {0, 2, 1}}}, {.type = kF, .dims = {1, 3, 2}, .v = {1, 4, 2, 5, 3, 6}}},
    {"slice backwards with a step", "Slice",
     {k2x3, {.type = kI, .dims = {1}, .v = {-1}}, {.type = kI, .dims = {1}, .v = {-9223372036854775807.0}},
      {.type = kI, .dims = {1}, .v = {1}}, {.type = kI, .dims = {1}, .v = {-2}}},
     {}, {.type = kF, .dims = {2, 2}, .v = {3, 1, 6, 4}}},
    {"constant of shape", "ConstantOfShape", {{.type = kI, .dims = {2}, .v = {2, 2}}}, {},
     {.type = kF, .dims = {2, 2}, .v = {0, 0, 0, 0}}},
    {"range", "Range",
     {{.type = kI, .dims = {}, .v = {1}}, {.type = kI, .dims = {}, .v = {8}}, {.type = kI, .dims = {}, .v = {3}}}, {},
     {.type = kI, .dims = {3}, .v = {1, 4, 7}}},
};

TEST(OnnxFold, EachOperatorGivesTheHandWorkedValue) {
  for (const Case& c : kCases) {
    // Labels any failure inside this iteration with the case name, since all cases share one test.
    SCOPED_TRACE(c.name);
    const onnx::NodeProto n = make_node(c.op, c.attrs);
    // The pointers refer to tensors in kCases, which outlive the call.
    std::vector<const Tensor*> in;
    for (const Tensor& t : c.inputs) in.push_back(&t);
    const std::optional<Tensor> got = fold_node(n, in, 17);
    // An ASSERT returns from the whole test, so a case without a value stops all later cases from
    // being checked.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, c.want.type);
    EXPECT_EQ(got->dims, c.want.dims);
    // Values are compared exactly; every expected value is a small integer, so no rounding
    // tolerance is needed.
    EXPECT_EQ(got->v, c.want.v);
  }
}

TEST(OnnxFold, ShapeTakesItsStartAndEnd) {
  // On dims {1,3,640,640}, end -1 resolves to 3, so positions 1 and 2 are taken: a 1-D tensor of
  // length 2 holding 3 and 640.
  const Tensor t = fold_shape(make_node("Shape", {{"start", {1}}, {"end", {-1}}}), {1, 3, 640, 640});
  EXPECT_EQ(t.dims, Dims{2});
  EXPECT_EQ(t.v, (std::vector<double>{3, 640}));
}

TEST(OnnxFold, WhatIsNotFoldedOrLeftToTheRuntime) {
  const Tensor zero{.type = kI, .dims = {}, .v = {0}};
  const Tensor ints{.type = kI, .dims = {2}, .v = {1, 2}};
  // Index 5 is past the 2 rows of k2x3 on the default axis 0, since the Gather below sets no axis.
  const Tensor index_out{.type = kI, .dims = {1}, .v = {5}};
  // Unknown operators, integer division by zero: no value.
  EXPECT_FALSE(fold_node(make_node("Conv", {}), {&k2x3}, 17));
  // Integer division by zero makes folding decline with an empty optional, not an exception.
  EXPECT_FALSE(fold_node(make_node("Div", {}), {&ints, &zero}, 17));
  // An index or axis out of range: the runtime reports it.
  EXPECT_THROW(fold_node(make_node("Gather", {}), {&k2x3, &index_out}, 17), std::out_of_range);
  // Axis 2 does not exist on the 2-D inputs.
  EXPECT_THROW(fold_node(make_node("Concat", {{"axis", {2}}}), {&k2x3, &k2x3}, 17), std::out_of_range);
  // A size that must not be built at load time.
  const Tensor huge{.type = kI, .dims = {2}, .v = {1 << 12, 1 << 12}};
  EXPECT_THROW(fold_node(make_node("ConstantOfShape", {}), {&huge}, 17), BadValue);
}

}  // namespace
}  // namespace kx71::detail::fold
