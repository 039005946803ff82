/*
 * Leaves the ONNX model untouched and returns value-initialized rewrite counts.
 */
#include "vision/onnx_rewrite.h"

namespace kx71::detail {

RewriteCounts rewrite_for_opencv(onnx::ModelProto&) { return {}; }

}  // namespace kx71::detail
