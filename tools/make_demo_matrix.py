#!/usr/bin/python3
"""Writes examples/demo/affine_matrix.npy: the demo cell's pixel-to-robot matrix.

Robot X = 0.1 * column + 0 * row - 200, robot Y = 0 * column - 0.1 * row + 150
(millimetres, a camera 0.1 mm per pixel looking straight down).
"""
import pathlib
import numpy as np

out = pathlib.Path(__file__).resolve().parent.parent / "examples" / "demo" / "affine_matrix.npy"
np.save(out, np.array([[0.1, 0.0, -200.0], [0.0, -0.1, 150.0]], dtype=np.float64))
print(out)
