// In-memory rewrite of a YOLO ONNX graph into a form OpenCV 4.6 DNN can
// import (internal to the detector runtime).
//
// OpenCV 4.6's importer falls short on stock exports in three ways, each
// fixed here without changing what the graph computes:
//  - `Split` from opset 13 on takes its sizes as a second input, which the
//    importer ignores (it splits equally). Constant sizes become the `split`
//    attribute.
//  - `Add`/`Sub`/`Mul`/`Div` with a constant operand that must be broadcast
//    (the box decode multiplies [1,4,N] by strides [1,N]) fail. Such constants
//    are expanded to the static output shape.
//  - Unsimplified exports compute shapes at run time (`Shape` -> `Gather` ->
//    `Unsqueeze` -> `Concat` ...). With the input shape fixed, these chains are
//    folded into constants.
#pragma once

#include <onnx/onnx_pb.h>

namespace kx71::detail {

struct RewriteCounts {
  int splits = 0;      // Split nodes given a `split` attribute
  int broadcasts = 0;  // constant operands expanded to the output shape
  int folded = 0;      // nodes replaced by constants
};

// Rewrites `model` in place. The graph's first input must have a fully
// static shape. Throws FormatError when the graph cannot be made static
// (for instance a shape that stays unknown), and, naming the node, when a
// node asks for what cannot be built: a ConstantOfShape, Range or Expand
// above the load-time size limit, a negative or int64-overflowing shape,
// NaN where an integer is needed. Nothing larger than that limit is
// allocated before the check.
RewriteCounts rewrite_for_opencv(onnx::ModelProto& model);

}  // namespace kx71::detail
