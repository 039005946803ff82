#!/usr/bin/python3
"""Writes the two small ONNX test models of the grinding cell.

  bestlo.pt  region detector, one class "workpiece", YOLOv8 detect layout
             output0 [1, 5, N]
  best.pt    defect segmentation, classes "scratch" and "pit", YOLOv8
             segment layout output0 [1, 4+2+32, N], output1 [1, 32, S/4, S/4]

Both take "images" [1, 3, S, S] (RGB, 0..1, letterboxed) and compute their
outputs from the pixels with plain operators, so a detector runtime and the
image check can be tested end to end on drawn photographs:

* The region detector thresholds brightness (the workpiece is a bright plate
  on a darker background; the letterbox grey 114 stays below the threshold)
  and reads the extent of the bright area from column and row profiles. Its
  first anchor carries that box with a score near 1 when the bright area
  covers more than about 2 % of the input, and near 0 otherwise; the other
  anchors score 0.
* The defect model thresholds darkness (gray below about 0.25). Every cell of
  a 16-pixel grid is one anchor whose box is the cell, enlarged by a quarter,
  and whose score rises with the cell's dark fraction. Mask coefficient 0 is a
  large constant and prototype 0 is (dark fraction - 0.5) on a 4-pixel grid,
  so each instance mask is the dark pixels inside its box, and the union of
  the masks is the dark area. Neighbouring boxes overlap far below IoU 0.7,
  so NMS keeps them all.

Only operators and shapes that OpenCV 4.6's ONNX importer runs are used
(opset 12, static shapes, constants combined with tensors of their own shape).

Usage: /usr/bin/python3 tools/make_test_models.py [--out DIR] [--imgsz 640]
       [--check]   (runs both models with cv2.dnn on a drawn picture)
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 12
GRAY_RGB = np.array([0.299, 0.587, 0.114], dtype=np.float32)  # input is RGB
BRIGHT_T = 0.6   # plate threshold (letterbox grey 114/255 = 0.447 stays out)
DARK_T = 0.25    # defect threshold
SHARPNESS = 100.0
REGION_ANCHORS = 16
CELL = 16        # defect anchor grid
BOX_GROW = 1.25  # defect boxes are the cell grown by this factor
NUM_PROTOS = 32
COEF0 = 20.0     # mask coefficient 0; proto 0 is (dark - 0.5)


class Graph:
    """Collects nodes and initialisers with unique names."""

    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def const(self, array, name=None):
        self.count += 1
        name = name or f"c{self.count}"
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def op(self, op_type, inputs, out=None, **attrs):
        self.count += 1
        out = out or f"t{self.count}"
        self.nodes.append(helper.make_node(op_type, inputs, [out], **attrs))
        return out

    def conv1x1(self, x, weight, bias, out=None):
        w = np.asarray(weight, dtype=np.float32)
        w = w.reshape(w.shape[0], w.shape[1], 1, 1)
        return self.op("Conv", [x, self.const(w), self.const(np.asarray(bias, np.float32))],
                       out, kernel_shape=[1, 1])


def threshold_map(g, images, gain, threshold):
    """Sigmoid(gain * (gray - threshold)) as [1, 1, S, S]."""
    return g.op("Sigmoid", [g.conv1x1(images, [GRAY_RGB * gain], [-gain * threshold])])


def finish(g, outputs, s, names, task):
    model = helper.make_model(
        helper.make_graph(
            g.nodes, f"kx71-test-{task}",
            [helper.make_tensor_value_info("images", TensorProto.FLOAT, [1, 3, s, s])],
            [helper.make_tensor_value_info(n, TensorProto.FLOAT, shape) for n, shape in outputs],
            g.inits),
        opset_imports=[helper.make_opsetid("", OPSET)],
        producer_name="kx71-make-test-models")
    model.ir_version = 7
    meta = {
        "description": f"KX71 test model ({task}), computed from pixel brightness",
        "author": "KX71",
        "stride": "32",
        "task": task,
        "batch": "1",
        "imgsz": f"[{s}, {s}]",
        "names": "{" + ", ".join(f"{k}: '{v}'" for k, v in names.items()) + "}",
    }
    for key, value in meta.items():
        model.metadata_props.append(onnx.StringStringEntryProto(key=key, value=value))
    onnx.checker.check_model(model)
    return model


def region_model(s):
    g = Graph()
    bright = threshold_map(g, "images", SHARPNESS, BRIGHT_T)
    # Column profile [1,1,1,S] and row profile [1,1,S,1] of the bright area.
    cols = g.op("MaxPool", [bright], kernel_shape=[s, 1], strides=[s, 1])
    rows = g.op("MaxPool", [bright], kernel_shape=[1, s], strides=[1, s])
    ramp = np.arange(s, dtype=np.float32)
    # max((S - j) * p) = S - first bright column; max((j + 1) * p) = last + 1.
    col_ramps = np.stack([s - ramp, ramp + 1]).reshape(1, 2, 1, s)
    row_ramps = np.stack([s - ramp, ramp + 1]).reshape(1, 2, s, 1)
    col_ext = g.op("GlobalMaxPool", [g.op("Mul", [g.op("Concat", [cols, cols], axis=1),
                                                  g.const(col_ramps)])])
    row_ext = g.op("GlobalMaxPool", [g.op("Mul", [g.op("Concat", [rows, rows], axis=1),
                                                  g.const(row_ramps)])])
    # e = [S - x1, x2, S - y1, y2] -> cx, cy, w, h
    e = g.op("Concat", [col_ext, row_ext], axis=1)
    box = g.conv1x1(e, [[-0.5, 0.5, 0, 0], [0, 0, -0.5, 0.5], [1, 1, 0, 0], [0, 0, 1, 1]],
                    [s / 2, s / 2, -s, -s])
    fraction = g.op("GlobalAveragePool", [bright])
    score = g.op("Sigmoid", [g.conv1x1(fraction, [[200.0]], [-4.0])])
    anchor = g.op("Concat", [box, score], axis=1)  # [1,5,1,1]
    anchors = g.op("Concat", [anchor] * REGION_ANCHORS, axis=3)  # [1,5,1,N]
    keep = np.ones((1, 5, 1, REGION_ANCHORS), np.float32)
    keep[0, 4, 0, 1:] = 0.0  # only the first anchor scores
    shaped = g.op("Mul", [anchors, g.const(keep)])
    g.op("Reshape", [shaped, g.const(np.array([1, 5, REGION_ANCHORS], np.int64))], out="output0")
    return finish(g, [("output0", [1, 5, REGION_ANCHORS])], s, {0: "workpiece"}, "detect")


def defect_model(s):
    if s % CELL or s % 4:
        raise SystemExit(f"--imgsz must be a multiple of {CELL}, got {s}")
    g = Graph()
    dark = threshold_map(g, "images", -SHARPNESS, DARK_T)  # 1 on dark pixels
    grid = s // CELL
    fraction = g.op("AveragePool", [dark], kernel_shape=[CELL, CELL], strides=[CELL, CELL])
    # Scores: "scratch" for thin darkness, "pit" once most of the cell is dark.
    classes = g.op("Sigmoid", [g.conv1x1(fraction, [[60.0], [80.0]], [-2.5, -12.0])])
    # Boxes: constant cells, produced as zeros + a constant of the same shape.
    zeros4 = g.conv1x1(fraction, np.zeros((4, 1)), np.zeros(4))
    gy, gx = np.mgrid[0:grid, 0:grid].astype(np.float32)
    cells = np.stack([(gx + 0.5) * CELL, (gy + 0.5) * CELL,
                      np.full_like(gx, CELL * BOX_GROW), np.full_like(gx, CELL * BOX_GROW)])
    boxes = g.op("Add", [zeros4, g.const(cells.reshape(1, 4, grid, grid).astype(np.float32))])
    coef_bias = np.zeros(NUM_PROTOS, np.float32)
    coef_bias[0] = COEF0
    coefs = g.conv1x1(fraction, np.zeros((NUM_PROTOS, 1)), coef_bias)
    head = g.op("Concat", [boxes, classes, coefs], axis=1)
    channels = 4 + 2 + NUM_PROTOS
    g.op("Reshape", [head, g.const(np.array([1, channels, grid * grid], np.int64))],
         out="output0")
    dark4 = g.op("AveragePool", [dark], kernel_shape=[4, 4], strides=[4, 4])
    proto_w = np.zeros((NUM_PROTOS, 1), np.float32)
    proto_w[0, 0] = 1.0
    proto_b = np.zeros(NUM_PROTOS, np.float32)
    proto_b[0] = -0.5
    g.conv1x1(dark4, proto_w, proto_b, out="output1")
    return finish(g, [("output0", [1, channels, grid * grid]),
                      ("output1", [1, NUM_PROTOS, s // 4, s // 4])],
                  s, {0: "scratch", 1: "pit"}, "segment")


def check_with_opencv(paths, s):
    """Runs both models with OpenCV DNN on a drawn plate and prints what they see."""
    import cv2

    img = np.full((s, s, 3), 100, np.uint8)
    x1, y1, x2, y2 = s * 5 // 32, s * 15 // 64, s * 25 // 32, s * 45 // 64
    radius = s * 3 // 64
    cv2.rectangle(img, (x1, y1), (x2 - 1, y2 - 1), (200, 200, 200), cv2.FILLED)
    cv2.circle(img, (s // 2, s // 2), radius, (30, 30, 30), cv2.FILLED)
    blob = cv2.dnn.blobFromImage(img, 1 / 255.0, (s, s), swapRB=True)

    net = cv2.dnn.readNetFromONNX(paths[0])
    net.setInput(blob)
    out = net.forward("output0")
    cx, cy, w, h, score = out[0, :, 0]
    print(f"region: box x1={cx - w / 2:.2f} y1={cy - h / 2:.2f} x2={cx + w / 2:.2f} "
          f"y2={cy + h / 2:.2f} score={score:.4f} (drawn {x1} {y1} {x2} {y2}); "
          f"other scores max {out[0, 4, 1:].max():.3f}")
    assert abs(cx - w / 2 - x1) < 1.5 and abs(cy + h / 2 - y2) < 1.5 and score > 0.9

    net = cv2.dnn.readNetFromONNX(paths[1])
    net.setInput(blob)
    out0, out1 = net.forward(["output0", "output1"])
    scores = out0[0, 4:6].max(axis=0)
    hits = np.flatnonzero(scores >= 0.25)
    print(f"defect: output0 {out0.shape} output1 {out1.shape}, {hits.size} anchors >= 0.25, "
          f"proto0 range {out1[0, 0].min():.2f}..{out1[0, 0].max():.2f}")
    dark_proto = (out1[0, 0] > 0).sum() * 16
    drawn = np.pi * radius * radius
    print(f"defect: dark area from proto0 {dark_proto} px, drawn {drawn:.0f} px")
    assert 0 < hits.size and abs(dark_proto - drawn) < 0.15 * drawn


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--out", default=os.path.join(here, "..", "examples", "demo"))
    parser.add_argument("--imgsz", type=int, default=640)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    paths = [os.path.join(args.out, "bestlo.pt"), os.path.join(args.out, "best.pt")]
    for path, model in zip(paths, [region_model(args.imgsz), defect_model(args.imgsz)]):
        onnx.save(model, path)
        print(f"wrote {path} ({os.path.getsize(path)} bytes)")
    if args.check:
        check_with_opencv(paths, args.imgsz)
    return 0


if __name__ == "__main__":
    sys.exit(main())
