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

On a busy cell PC instead: --busy N runs N threads of bench/load's kx71-busy,
pinned like the runs, for the whole table. --threads N gives the cover N
threads (after --cores). --cover-only leaves the pipeline out. --against
BUILD2 times BUILD2's cover too, run for run in turn with the first build's
(the machine's load falls on both alike), and adds its median and the ratio
BUILD2 / BUILD:

    /usr/bin/python3 bench/rectangle_cover/mask_table.py --build build-old \
        --against build --masks /tmp/kxmasks --cores 2 --threads 1 \
        --busy 2 --cover-only
"""
import argparse
import contextlib
import json
import pathlib
import re
import statistics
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


@contextlib.contextmanager
def busy_load(program, threads, pin):
    """Another program's CPU work on the measured processors, while inside."""
    if threads == 0:
        yield
        return
    cmd = [str(program), "--threads", str(threads)]
    load = subprocess.Popen((["taskset", "-c", pin] if pin else []) + cmd, stdout=subprocess.DEVNULL)
    try:
        yield
    finally:
        load.terminate()
        load.wait()


def cover_runs(covers, path, runs, threads, pin):
    """The cover's passes (of the first run of each build) and its seconds:
    `runs` processes of each build in turn, each the median of three covers
    (the first of a process pays for its memory, as only a cell's first
    check does); the median over the processes."""
    passes = [None] * len(covers)
    seconds = [[] for _ in covers]
    for _ in range(runs):
        for k, cover in enumerate(covers):
            lines = json_lines(run([str(cover), str(path), "--pass", "both", "--repeat", "3"] + threads, pin))
            if passes[k] is None:
                passes[k] = lines
            seconds[k].append(lines[-1]["cover_seconds_median"])
    return passes, [statistics.median(s) for s in seconds]


def status_of(passes, optima, key):
    """Pass 1's status, pass 2's, whether pass 1 is at the known optimum."""
    by_pass = {p["pass"]: p for p in passes if "pass" in p}
    first = by_pass.get(1, {})
    status1 = first.get("status", "-")
    status2 = by_pass.get(2, {}).get("status", "-")
    matches = first.get("objective") == optima.get(key)
    ok = status1 == "OPTIMAL" and status2 in ("OPTIMAL", "-") and matches and not passes[-1]["error"]
    return status1, status2, matches, ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="build folder")
    parser.add_argument("--masks", required=True, help="folder holding s1, s2, s3")
    parser.add_argument("--cores", type=int, choices=(2, 8), default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default="", help="seed/mask pairs, e.g. 1/11,2/10")
    parser.add_argument("--threads", type=int, help="the cover's threads (default: from --cores)")
    parser.add_argument("--busy", type=int, default=0, help="busy threads of another program meanwhile")
    parser.add_argument("--cover-only", action="store_true", help="leave the whole pipeline out")
    parser.add_argument("--against", help="a second build folder, timed in turn with the first")
    args = parser.parse_args()

    build = pathlib.Path(args.build).resolve()
    covers = [build / "bench/rectangle_cover/kx71-cover"]
    if args.against:
        covers.append(pathlib.Path(args.against).resolve() / "bench/rectangle_cover/kx71-cover")
    busy = (pathlib.Path(args.against).resolve() if args.against else build) / "bench/load/kx71-busy"
    pipeline = build / "bench/vision/kx71-pipeline-bench"
    demo = ROOT / "examples/demo"
    optima = load_optima(ROOT / "bench/rectangle_cover/first_pass_optima.tsv")
    pin = "0,1" if args.cores == 2 else None
    threads = ["--threads", "2"] if args.cores == 2 else []
    if args.threads is not None:
        threads = ["--threads", str(args.threads)]
    only = {tuple(int(n) for n in pair.split("/")) for pair in args.only.split(",") if pair}

    header = "seed\tmask\tdefect_pct\tpass1\tpass2\toptimum\tcover_s"
    if args.against:
        header += "\tpass1_b\tpass2_b\toptimum_b\tcover_b_s\tb/a"
    if not args.cover_only:
        header += "\tpipeline_s"
    print(header, flush=True)
    failures = 0
    with busy_load(busy, args.busy, pin):
        for seed in (1, 2, 3):
            for path in sorted((pathlib.Path(args.masks) / f"s{seed}").glob("mask_*.png")):
                number, pct = re.match(r"mask_(\d+)_([\d.]+)pct", path.name).groups()
                key = (seed, int(number))
                if only and key not in only:
                    continue
                passes, medians = cover_runs(covers, path, args.runs, threads, pin)
                line = f"{seed}\t{number}\t{pct}"
                for k, build_passes in enumerate(passes):
                    status1, status2, matches, ok = status_of(build_passes, optima, key)
                    failures += not ok
                    line += f"\t{status1}\t{status2}\t{'=' if matches else 'DIFFERS'}\t{medians[k]:.3f}"
                if args.against:
                    line += f"\t{medians[1] / medians[0]:.2f}"
                if not args.cover_only:
                    timing = json_lines(run([str(pipeline), "images/20250827_165832.jpg",
                                             "--runs", str(args.runs), "--mask", str(path),
                                             "--result", "/tmp/kx71-mask-table.jpg"], pin, cwd=demo))[-1]
                    line += f"\t{timing['median_total_s']:.3f}"
                print(line, flush=True)
    if failures:
        print(f"{failures} mask(s) not proven optimal or not at the known optimum", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
