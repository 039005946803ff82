#!/usr/bin/python3
"""Times the cover and the whole pipeline on every mask of tools/make_masks.py.

For each mask: the statuses of both cover passes and whether the first pass's
objective equals the proven optimum in first_pass_optima.tsv (kx71-cover),
the cover's median seconds, and the whole pipeline's median seconds
(kx71-pipeline-bench with the mask swapped in, run in the demo cell).
Prints one tab-separated line per mask as it goes.

    /usr/bin/python3 bench/rectangle_cover/mask_table.py --build build \\
        --masks /tmp/kxmasks --cores 8 [--runs 3] [--only 1/11,2/10]

--cores 2 pins every run to processors 0 and 1 (taskset) and gives the MIP
solver two threads; --cores 8 leaves the machine as it is. The masks folder
holds s1, s2, s3 as written by `tools/make_masks.py DIR/sN --seed N`.
"""
import argparse
import json
import pathlib
import re
import subprocess
import sys

from check_optima import load_optima

ROOT = pathlib.Path(__file__).resolve().parents[2]


def run(cmd, pin, cwd=None):
    if pin:
        cmd = ["taskset", "-c", pin] + cmd
    done = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited {done.returncode}: {done.stderr[-500:]}")
    return done.stdout


def json_lines(text):
    return [json.loads(line) for line in text.splitlines() if line.startswith("{")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build folder")
    parser.add_argument("--masks", required=True, help="folder holding s1, s2, s3")
    parser.add_argument("--cores", type=int, choices=(2, 8), default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="", help="seed/mask pairs, e.g. 1/11,2/10")
    args = parser.parse_args()

    build = pathlib.Path(args.build).resolve()
    cover = build / "bench/rectangle_cover/kx71-cover"
    pipeline = build / "bench/vision/kx71-pipeline-bench"
    demo = ROOT / "examples/demo"
    optima = load_optima(ROOT / "bench/rectangle_cover/first_pass_optima.tsv")
    pin = "0,1" if args.cores == 2 else None
    threads = ["--threads", "2"] if args.cores == 2 else []
    only = {tuple(int(n) for n in pair.split("/")) for pair in args.only.split(",") if pair}

    print("seed\tmask\tdefect_pct\tpass1\tpass2\toptimum\tcover_s\tpipeline_s", flush=True)
    failures = 0
    for seed in (1, 2, 3):
        for path in sorted((pathlib.Path(args.masks) / f"s{seed}").glob("mask_*.png")):
            number, pct = re.match(r"mask_(\d+)_([\d.]+)pct", path.name).groups()
            key = (seed, int(number))
            if only and key not in only:
                continue
            passes = json_lines(run([str(cover), str(path), "--pass", "both",
                                     "--repeat", str(args.runs)] + threads, pin))
            by_pass = {p["pass"]: p for p in passes if "pass" in p}
            summary = passes[-1]
            first = by_pass.get(1, {})
            status1 = first.get("status", "-")
            status2 = by_pass.get(2, {}).get("status", "-")
            matches = first.get("objective") == optima.get(key)
            timing = json_lines(run([str(pipeline), "images/20250827_165832.jpg",
                                     "--runs", str(args.runs), "--mask", str(path),
                                     "--result", "/tmp/kx71-mask-table.jpg"], pin, cwd=demo))[-1]
            ok = status1 == "OPTIMAL" and status2 in ("OPTIMAL", "-") and matches
            failures += not ok
            print(f"{seed}\t{number}\t{pct}\t{status1}\t{status2}\t"
                  f"{'=' if matches else 'DIFFERS'}\t{summary['cover_seconds_median']:.3f}\t"
                  f"{timing['median_total_s']:.3f}", flush=True)
    if failures:
        print(f"{failures} mask(s) not proven optimal or not at the known optimum", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
