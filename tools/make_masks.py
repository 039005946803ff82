#!/usr/bin/python3
"""Generate realistic defect masks for the cover benchmark.

Each mask is 4000 x 3000 (width x height), 0/255, with thin long and curved
scratches (2-15 px wide), stains (30-600 px across), pit clusters and, on the
dense ones, a few very large areas. Features are added until the mask reaches
its target defect fraction; the mask is then closed with a 10 x 10 kernel as
the grinding plan does before the cover. Seeded: the same arguments give the
same files.

    /usr/bin/python3 tools/make_masks.py OUT_DIR [--seed 7] [--count 12]
"""
import argparse
import os

import cv2
import numpy as np

W, H = 4000, 3000
TARGETS = [0.001, 0.003, 0.007, 0.015, 0.03, 0.05, 0.08, 0.12, 0.18, 0.25, 0.35, 0.45]


def scratch(img, rng):
    """A long straight or gently curved line."""
    length = rng.uniform(200, 2500)
    x0, y0 = rng.uniform(0, W), rng.uniform(0, H)
    angle = rng.uniform(0, np.pi)
    bend = rng.uniform(-1.5, 1.5) if rng.random() < 0.6 else 0.0
    t = np.linspace(0, 1, 60)
    a = angle + bend * (t - 0.5)
    step = length / len(t)
    xs = x0 + np.cumsum(np.cos(a) * step)
    ys = y0 + np.cumsum(np.sin(a) * step)
    pts = np.stack([xs, ys], axis=1).astype(np.int32).reshape(-1, 1, 2)
    cv2.polylines(img, [pts], False, 255, int(rng.integers(2, 16)), cv2.LINE_8)


def stain(img, rng, lo=30, hi=600):
    """An irregular blob: a jittered ellipse outline."""
    cx, cy = rng.uniform(0, W), rng.uniform(0, H)
    size = rng.uniform(lo, hi)
    ang = np.linspace(0, 2 * np.pi, 24, endpoint=False)
    radius = size / 2 * rng.uniform(0.55, 1.0, len(ang))
    squash = rng.uniform(0.4, 1.0)
    rot = rng.uniform(0, np.pi)
    px = radius * np.cos(ang)
    py = radius * np.sin(ang) * squash
    xs = cx + px * np.cos(rot) - py * np.sin(rot)
    ys = cy + px * np.sin(rot) + py * np.cos(rot)
    pts = np.stack([xs, ys], axis=1).astype(np.int32)
    cv2.fillPoly(img, [pts], 255)


def pits(img, rng):
    """A cluster of small round pits."""
    cx, cy = rng.uniform(0, W), rng.uniform(0, H)
    spread = rng.uniform(20, 150)
    for _ in range(int(rng.integers(5, 40))):
        x = int(cx + rng.normal(0, spread))
        y = int(cy + rng.normal(0, spread))
        cv2.circle(img, (x, y), int(rng.integers(2, 9)), 255, -1)


def large_area(img, rng):
    stain(img, rng, 600, 1800)


def make_mask(target, rng):
    img = np.zeros((H, W), np.uint8)
    if target >= 0.1:
        for _ in range(int(target * 10)):
            large_area(img, rng)
    kinds = [scratch, stain, pits]
    weights = [0.45, 0.35, 0.20]
    while np.count_nonzero(img) < target * W * H:
        kinds[rng.choice(3, p=weights)](img, rng)
    kernel = cv2.getStructuringElement(cv2.MORPH_RECT, (10, 10))
    return cv2.morphologyEx(img, cv2.MORPH_CLOSE, kernel)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("out_dir")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("--count", type=int, default=len(TARGETS))
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    rng = np.random.default_rng(args.seed)
    for k in range(args.count):
        target = TARGETS[k % len(TARGETS)]
        mask = make_mask(target, rng)
        frac = np.count_nonzero(mask) / mask.size
        name = os.path.join(args.out_dir, f"mask_{k:02d}_{frac * 100:05.2f}pct.png")
        cv2.imwrite(name, mask)
        print(f"{name} defect {frac * 100:.2f} %")


if __name__ == "__main__":
    main()
