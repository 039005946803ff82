# Shared helpers of the Python module's tests: where the built module and
# the kx71 executable are, a temporary copy of the demo cell, and host
# programs run as child processes of Debian's python3.
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PYTHON_DIR = pathlib.Path(os.environ.get("KX71_PYTHON_DIR", ROOT / "build" / "python")).resolve()
KX71_BIN = pathlib.Path(os.environ.get("KX71_BIN", ROOT / "build" / "src" / "app" / "kx71")).resolve()
DEMO = ROOT / "examples" / "demo"
PHOTO = "images/20250827_165832.jpg"
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

sys.path.insert(0, str(PYTHON_DIR))


def make_cell(folder, files=("bestlo.pt", "best.pt", "affine_matrix.npy"), photo=True):
    """A cell's working directory: the given demo files, e:/images, and the test photo."""
    folder = pathlib.Path(folder)
    (folder / "e:" / "images").mkdir(parents=True, exist_ok=True)
    for name in files:
        shutil.copy(DEMO / name, folder / name)
    if photo:
        (folder / "images").mkdir(exist_ok=True)
        shutil.copy(DEMO / PHOTO, folder / PHOTO)
    return folder


@pytest.fixture
def cell(tmp_path):
    return make_cell(tmp_path)


def host_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = str(PYTHON_DIR)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def run_host(code, cwd, timeout=300, args=()):
    """Runs `code` as a host program; returns the finished process (text output)."""
    return subprocess.run([PYTHON, "-c", code, *args], cwd=cwd, env=host_env(), capture_output=True,
                          text=True, timeout=timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """A long-running host program whose output is read while it runs."""

    def __init__(self, code, cwd, args=()):
        self.proc = subprocess.Popen([PYTHON, "-c", code, *args], cwd=cwd, env=host_env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.out, self.err = [], []
        self._readers = [threading.Thread(target=self._pump, args=(self.proc.stdout, self.out), daemon=True),
                         threading.Thread(target=self._pump, args=(self.proc.stderr, self.err), daemon=True)]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _pump(stream, lines):
        for line in stream:
            lines.append(line)

    def wait_for(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(text in line for line in list(self.out)):
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        pytest.fail(f"no line with {text!r}; out={''.join(self.out)!r} err={''.join(self.err)!r}")

    def interrupt_until_exit(self, received="host: KeyboardInterrupt", timeout=30):
        """Sends SIGINT until the host prints `received`, then waits for it to end.

        A signal that lands just before the host starts waiting wakes nothing,
        so it is sent again after a second without the line.
        """
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self.proc.send_signal(2)
            until = time.monotonic() + 1.0
            while time.monotonic() < until and self.proc.poll() is None:
                if any(received in line for line in list(self.out)):
                    return self.finish(timeout)
                time.sleep(0.02)
        return self.finish(5)

    def finish(self, timeout=60):
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            code = self.proc.wait()
        for reader in self._readers:
            reader.join(5)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish(5)


@pytest.fixture
def hosts():
    started = []

    def start(code, cwd, args=()):
        host = Host(code, cwd, args)
        started.append(host)
        return host

    yield start
    for host in started:
        host.kill()
