#!/usr/bin/python3
"""The master's doCheck time as it waits for it, on kx71 with and without the
journal, and with a crowd of clients at the operator view.

Run from the repository root after a build:

    bench/app/docheck_bench.py [--rounds 5] [--checks 4] [--clients 200]

Two servers run in one copy of the demo cell: A plain, B with --journal and
--http. Each round times --checks back-to-back doChecks (send to reply) on A,
then on B, then on B again while --clients threads fetch the view's status,
history, the newest check and its result image flat out. Rounds alternate
so that a machine shared with other work loads all three alike. Prints the
medians, the ratios to A and one JSON line.
"""
import argparse
import http.client
import json
import os
import pathlib
import shutil
import socket
import statistics
import subprocess
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
DEMO = ROOT / "examples" / "demo"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, kx71, cell, extra):
        self.port = free_port()
        self.log = open(cell / f"server-{self.port}.log", "w+")
        self.proc = subprocess.Popen([kx71, "--workdir", str(cell), "--host", "127.0.0.1", "--port", str(self.port),
                                      *extra], stdout=self.log, stderr=subprocess.STDOUT)

    def wait_line(self, needle, timeout=120):
        end = time.time() + timeout
        while time.time() < end:
            self.log.seek(0)
            for line in self.log.read().splitlines():
                if needle in line:
                    return line
            time.sleep(0.1)
        raise RuntimeError(f"no line with {needle!r}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Master:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.sendall(b"COORD")
        time.sleep(0.3)

    def check(self):
        t0 = time.perf_counter()
        self.sock.sendall(b"doCheck")
        while True:
            data = self.sock.recv(65536)
            if data != b"PING":
                break
        return time.perf_counter() - t0, data.decode()


def crowd(port, clients, stop, counts):
    paths = ["/api/status", "/api/checks", "/api/checks/1", "/api/checks/1/result"]

    def one(i):
        conn = None
        n = failed = 0
        while not stop.is_set():
            try:
                if conn is None:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", paths[(i + n) % len(paths)])
                response = conn.getresponse()
                response.read()
                n += 1
                if response.status != 200:
                    failed += 1
            except Exception:
                failed += 1
                conn = None
        counts.append((n, failed))

    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(clients)]
    for t in threads:
        t.start()
    return threads


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--checks", type=int, default=4)
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--kx71", default=str(ROOT / "build" / "src" / "app" / "kx71"))
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kx71-bench-") as tmp:
        cell = pathlib.Path(tmp)
        (cell / "e:" / "images").mkdir(parents=True)
        for name in ("bestlo.pt", "best.pt", "affine_matrix.npy"):
            shutil.copy(DEMO / name, cell / name)
        shutil.copy(DEMO / "images" / "20250827_165832.jpg", cell / "e:" / "images" / "waitCheck.jpg")
        plain = Server(args.kx71, cell, ["--image", "e:/images/waitCheck.jpg", "--result", "e:/images/a.jpg"])
        journal = cell / "journal"
        recorded = Server(args.kx71, cell, ["--image", "e:/images/waitCheck.jpg", "--result", "e:/images/b.jpg",
                                            "--journal", str(journal), "--http", "127.0.0.1:0"])
        try:
            view_port = int(recorded.wait_line("operator view on").rsplit(":", 1)[1].strip("/"))
            plain.wait_line("正在监听")
            recorded.wait_line("正在监听")
            a, b = Master(plain.port), Master(recorded.port)
            a.check(), b.check()  # warm-up; B's journal then holds check 1
            times = {"plain": [], "journal": [], "journal+clients": []}
            requests = []
            for _ in range(args.rounds):
                times["plain"] += [a.check()[0] for _ in range(args.checks)]
                times["journal"] += [b.check()[0] for _ in range(args.checks)]
                stop, counts = threading.Event(), []
                threads = crowd(view_port, args.clients, stop, counts)
                time.sleep(1.0)  # let the crowd build up
                t0 = time.perf_counter()
                times["journal+clients"] += [b.check()[0] for _ in range(args.checks)]
                elapsed = time.perf_counter() - t0
                stop.set()
                for t in threads:
                    t.join()
                requests.append((sum(n for n, _ in counts), sum(f for _, f in counts), elapsed + 1.0))
            time.sleep(1.0)
            checks = len(list((journal / "images").iterdir())) // 2
            folder_bytes = sum(f.stat().st_size for f in journal.rglob("*") if f.is_file())
        finally:
            plain.stop()
            recorded.stop()

    medians = {k: statistics.median(v) for k, v in times.items()}
    total_requests = sum(r for r, _, _ in requests)
    failed = sum(f for _, f, _ in requests)
    rate = total_requests / sum(s for _, _, s in requests)
    for k, v in medians.items():
        print(f"{k:16s} median {v * 1000:8.1f} ms  ratio {v / medians['plain']:.2f}  ({len(times[k])} checks)")
    print(f"view: {total_requests} requests, {failed} failed, {rate:.0f}/s with {args.clients} clients")
    print(f"journal: {folder_bytes / max(checks, 1) / 1e6:.2f} MB per check ({checks} checks kept)")
    print(json.dumps({"cores": os.cpu_count(), "medians_s": medians, "requests": total_requests, "failed": failed,
                      "requests_per_s": rate, "journal_bytes_per_check": folder_bytes / max(checks, 1)}))


if __name__ == "__main__":
    main()
