#!/usr/bin/python3
"""Draws the demo photograph of a workpiece: a bright brushed plate on a grey
table with dark scratches and pits, some of them crossing the borders of the
1024-pixel slices the defect model runs on.

Writes examples/demo/images/20250827_165832.jpg; scripts/demo passes that
path to the server with --image.

Usage: /usr/bin/python3 tools/make_demo_photo.py [--out DIR] [--size 4000x3000]
       [--quality 80]
"""

import argparse
import os
import sys

import cv2
import numpy as np


def draw(width, height, seed=20250827):
    rng = np.random.default_rng(seed)
    # Table: grey with a soft vertical light falloff.
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    table = 95 + 15 * (1 - yy / height) - 8 * (xx / width)
    img = np.dstack([table, table + 2, table - 3])

    # Plate: a bright rectangle with brushed texture along x.
    px1, py1 = int(width * 0.12), int(height * 0.14)
    px2, py2 = int(width * 0.88), int(height * 0.86)
    brushed = rng.normal(0, 3, (py2 - py1, 1)).astype(np.float32)
    plate = 196 + 10 * (xx[py1:py2, px1:px2] / width) + brushed
    for c, tint in enumerate((2, 0, -4)):
        img[py1:py2, px1:px2, c] = plate + tint

    # Defects, in fractions of the picture: scratches (polylines) and pits.
    scale = width / 4000.0
    scratches = [
        [(0.20, 0.30), (0.27, 0.33), (0.31, 0.40)],   # crosses x = 1024 at 4000 wide
        [(0.45, 0.22), (0.49, 0.31)],                   # crosses y = 820
        [(0.60, 0.62), (0.72, 0.60), (0.78, 0.68)],
        [(0.36, 0.70), (0.44, 0.71)],
    ]
    for line in scratches:
        pts = np.array([(x * width, y * height) for x, y in line], np.int32)
        cv2.polylines(img, [pts], False, (28, 27, 26), max(3, int(14 * scale)), cv2.LINE_AA)
    pits = [(0.205, 0.53, 60, 40), (0.655, 0.27, 45, 45), (0.56, 0.50, 80, 30),
            (0.41, 0.4097, 35, 55)]                     # the last straddles y = 1229
    for x, y, a, b in pits:
        cv2.ellipse(img, (int(x * width), int(y * height)), (int(a * scale), int(b * scale)),
                    15, 0, 360, (22, 22, 24), cv2.FILLED, cv2.LINE_AA)

    img += rng.normal(0, 1.5, img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--out", default=os.path.join(here, "..", "examples", "demo"))
    parser.add_argument("--size", default="4000x3000")
    parser.add_argument("--quality", type=int, default=80)
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.lower().split("x"))
    img = draw(width, height)
    path = os.path.join(args.out, "images", "20250827_165832.jpg")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not cv2.imwrite(path, img, [cv2.IMWRITE_JPEG_QUALITY, args.quality]):
        raise SystemExit(f"cannot write {path}")
    print(f"wrote {path} ({os.path.getsize(path)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
