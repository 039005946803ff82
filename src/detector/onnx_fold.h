// Folding single ONNX nodes into constants at load time (internal to the
// detector runtime): one fold function per operator, found by name.
#pragma once

#include <optional>
#include <vector>

#include <onnx/onnx_pb.h>

#include "detector/onnx_tensor.h"

namespace kx71::detail::fold {

// The result of `Shape` node `n` whose input has the static shape `input`.
Tensor fold_shape(const onnx::NodeProto& n, const Dims& input);

// The result of node `n` of the default domain from its constant inputs
// `in` (one per input of the node, nullptr for an absent optional one;
// in[0] is set). `opset` is the model's default-domain opset. nullopt when
// the operator is not folded here or the inputs do not give a result.
// Throws BadValue for a result that must not be built (see onnx_tensor.h),
// and std::out_of_range for a node the runtime should report itself (an
// axis or index out of range).
std::optional<Tensor> fold_node(const onnx::NodeProto& n, const std::vector<const Tensor*>& in, int opset);

}  // namespace kx71::detail::fold
