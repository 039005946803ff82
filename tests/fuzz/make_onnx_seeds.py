#!/usr/bin/python3
"""Writes small ONNX graphs as seeds for onnx_rewrite_fuzz.

Each graph uses the constructs the load-time rewrite folds or rewrites:
shape chains (Shape, Gather, Unsqueeze, Concat, Reshape, Slice), constant
builders (ConstantOfShape, Range, Expand), Cast, Transpose, Squeeze, Split
with sizes as an input, and element-wise ops with constants to broadcast.

Usage: /usr/bin/python3 tests/fuzz/make_onnx_seeds.py OUT_DIR
"""

import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def model(name, nodes, inits, out_shape, opset=13, in_shape=(1, 2, 3, 4)):
    graph = helper.make_graph(
        nodes, name,
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(in_shape))],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, list(out_shape))],
        [numpy_helper.from_array(np.asarray(v), k) for k, v in inits.items()])
    m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset)])
    m.ir_version = 8
    return m


def i64(*v):
    return np.array(v, dtype=np.int64)


def const(name, value):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(np.asarray(value), name + "_v"))


N = helper.make_node
seeds = {
    "shape_chain": model("shape_chain", [
        N("Shape", ["x"], ["s"]),
        N("Gather", ["s", "one"], ["d1"], axis=0),
        N("Unsqueeze", ["d1", "zero"], ["d1v"]),
        N("Concat", ["head", "d1v", "rest"], ["target"], axis=0),
        N("Reshape", ["x", "target"], ["y"]),
    ], {"one": np.int64(1), "zero": i64(0), "head": i64(1), "rest": i64(-1)}, (1, 2, 12)),
    "slice_to_end": model("slice_to_end", [
        N("Shape", ["x"], ["s"]),
        N("Slice", ["s", "starts", "ends", "axes", "steps"], ["tail"]),
        N("Concat", ["m1", "tail"], ["target"], axis=0),
        N("Reshape", ["x", "target"], ["y"]),
    ], {"starts": i64(2), "ends": i64(2**63 - 1), "axes": i64(0), "steps": i64(1), "m1": i64(-1)}, (2, 3, 4)),
    "constant_builders": model("constant_builders", [
        const("shape", i64(1, 2, 3, 4)),
        N("ConstantOfShape", ["shape"], ["ones"], value=numpy_helper.from_array(np.array([1.0], np.float32), "v")),
        N("Range", ["start", "limit", "delta"], ["r"]),
        N("Cast", ["r"], ["rf"], to=TensorProto.FLOAT),
        N("Expand", ["rf", "shape"], ["grid"]),
        N("Mul", ["ones", "grid"], ["g2"]),
        N("Add", ["x", "g2"], ["y"]),
    ], {"start": np.int64(0), "limit": np.int64(4), "delta": np.int64(1)}, (1, 2, 3, 4)),
    "transpose_squeeze": model("transpose_squeeze", [
        const("col", np.arange(12, dtype=np.float32).reshape(12, 1)),
        N("Expand", ["col", "gs"], ["grid"]),
        N("Transpose", ["grid"], ["gt"], perm=[1, 0]),
        N("Unsqueeze", ["gt", "zero"], ["g3"]),
        N("Squeeze", ["g3", "zero"], ["g2"]),
        N("Unsqueeze", ["g2", "zero"], ["g4"]),
        N("Reshape", ["x", "target"], ["flat"]),
        N("Add", ["flat", "g4"], ["y"]),
    ], {"gs": i64(12, 2), "zero": i64(0), "target": i64(1, 2, 12)}, (1, 2, 12)),
    "split_sizes": model("split_sizes", [
        N("Split", ["x", "sizes"], ["a", "b"], axis=1),
        N("Concat", ["b", "a"], ["y"], axis=1),
    ], {"sizes": i64(1, 1)}, (1, 2, 3, 4)),
    "broadcast_div": model("broadcast_div", [
        N("Reshape", ["x", "target"], ["flat"]),
        N("Div", ["flat", "strides"], ["q"]),
        N("Sub", ["q", "offs"], ["y"]),
    ], {"target": i64(1, 4, 6), "strides": np.arange(1, 7, dtype=np.float32).reshape(1, 6),
        "offs": np.full((4, 1), 0.5, np.float32)}, (1, 4, 6)),
}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
for name, m in seeds.items():
    onnx.checker.check_model(m)
    with open(os.path.join(out, name + ".onnx"), "wb") as f:
        f.write(m.SerializeToString())
print(f"make_onnx_seeds: {len(seeds)} graphs in {out}")
