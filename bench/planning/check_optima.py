#!/usr/bin/env python3
"""Runs kx71-cover on every mask of first_pass_optima.tsv and checks that the
first pass ends OPTIMAL with the objective of the table (and, with --both,
that the second pass ends OPTIMAL too). Prints one line per mask with the
cover's seconds, nodes and sweep figures; exits 1 on any mismatch.

  bench/planning/check_optima.py build/bench/planning/kx71-cover /tmp/kxmasks [--threads N] [--both]

The masks are those of tools/make_masks.py, in MASKS/s1, s2, s3.
"""
import argparse
import glob
import json
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
ap = argparse.ArgumentParser()
ap.add_argument("cover")
ap.add_argument("masks")
ap.add_argument("--threads", type=int, default=0)
ap.add_argument("--both", action="store_true")
args = ap.parse_args()

failed = 0
with open(os.path.join(here, "first_pass_optima.tsv")) as table:
    rows = [line.split() for line in table if line.strip() and not line.startswith(("#", "seed"))]
for seed, mask, _, optimum in rows:
    found = glob.glob(os.path.join(args.masks, f"s{seed}", f"mask_{int(mask):02d}_*.png"))
    if len(found) != 1:
        print(f"s{seed}/{mask}: mask not found")
        failed += 1
        continue
    cmd = [args.cover, found[0], "--pass", "both" if args.both else "1", "--threads", str(args.threads)]
    lines = [json.loads(l) for l in subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.splitlines()
             if l.startswith("{") and '"pass"' in l]
    first = next(l for l in lines if l["pass"] == 1)
    ok = first["status"] == "OPTIMAL" and first["objective"] == int(optimum)
    if args.both:
        second = [l for l in lines if l["pass"] == 2]
        ok = ok and all(l["status"] == "OPTIMAL" for l in second)
    failed += 0 if ok else 1
    print(f"s{seed}/{mask}\t{'ok' if ok else 'MISMATCH'}\t{first['status']}\t{first['objective']}\t{optimum}"
          f"\tsolve {first['solve_seconds']:.3f}\tnodes {first['nodes']}"
          f"\tswept {first.get('swept_parts', 0)}\tstates {first.get('sweep_states', 0)}", flush=True)
sys.exit(1 if failed else 0)
