#!/usr/bin/python3
"""Runs kx71-cover on the masks of tools/make_masks.py and checks every pass.

  check_optima.py KX71_COVER MASK_ROOT [--threads N] [--repeat N] [--only s1/11 ...]
                  [--taskset CPUS] [--set NAME=VALUE ...]

MASK_ROOT holds s1/, s2/, s3/ as tools/make_masks.py writes them (seeds 1, 2, 3).
For each mask both passes run; the first pass must end OPTIMAL with the
objective of first_pass_optima.tsv (next to this script), the second OPTIMAL.
Prints one line per mask (cover seconds, nodes, statuses) and exits 1 when any
mask fails the check. Times are for reading only; nothing here is timed.
"""
import argparse
import json
import os
import re
import subprocess
import sys


def load_optima(path):
    optima = {}
    with open(path) as f:
        for line in f:
            if line.startswith('#') or line.startswith('seed'):
                continue
            seed, mask, _, optimum = line.split()
            optima[(int(seed), int(mask))] = int(optimum)
    return optima


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('cover')
    ap.add_argument('root')
    ap.add_argument('--threads', type=int, default=8)
    ap.add_argument('--repeat', type=int, default=1)
    ap.add_argument('--taskset')
    ap.add_argument('--only', nargs='*', default=[])
    ap.add_argument('--set', action='append', default=[])
    args = ap.parse_args()

    here = os.path.dirname(os.path.abspath(__file__))
    optima = load_optima(os.path.join(here, 'first_pass_optima.tsv'))
    failures = 0
    print('mask    cover_s  p1_s    p1_lp_s p1_sweep_s p1_cbc_s nodes  p1_status p1_ok p2_status')
    for (seed, index), optimum in sorted(optima.items()):
        name = f's{seed}/{index}'
        if args.only and name not in args.only:
            continue
        folder = os.path.join(args.root, f's{seed}')
        files = [f for f in os.listdir(folder) if re.match(rf'mask_{index:02d}_.*\.png$', f)]
        if len(files) != 1:
            print(f'{name}: no single mask file in {folder}')
            failures += 1
            continue
        cmd = [args.cover, os.path.join(folder, files[0]), '--pass', 'both',
               '--threads', str(args.threads), '--repeat', str(args.repeat)]
        for s in args.set:
            cmd += ['--set', s]
        if args.taskset:
            cmd = ['taskset', '-c', args.taskset] + cmd
        out = subprocess.run(cmd, capture_output=True, text=True)
        lines = [json.loads(l) for l in out.stdout.splitlines() if l.startswith('{')]
        p1 = next((l for l in lines if l.get('pass') == 1), None)
        p2 = next((l for l in lines if l.get('pass') == 2), None)
        total = next((l for l in lines if 'cover_seconds_median' in l), None)
        # The second pass runs only when the first leaves defects uncovered.
        ok = (p1 is not None and total is not None
              and p1['status'] == 'OPTIMAL' and p1['objective'] == optimum
              and (p2 is None or p2['status'] == 'OPTIMAL') and not total['error'])
        failures += 0 if ok else 1
        if p1 is None or total is None:
            print(f'{name}: no answer (exit {out.returncode}) {out.stderr.strip()[:200]}')
            continue
        print(f"{name:7} {total['cover_seconds_median']:7.3f} {p1['solve_seconds']:7.3f} "
              f"{p1['lp_seconds']:7.3f} {p1.get('sweep_seconds', 0):10.3f} {p1['cbc_seconds']:8.3f} {p1['nodes']:5d}  "
              f"{p1['status']:9} {'yes' if p1['objective'] == optimum else 'NO '}   {p2['status'] if p2 else '-'}",
              flush=True)
    print('all passes optimal with the known optima' if failures == 0 else f'{failures} mask(s) FAILED')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
