# A host's checks in the journal: VisionProcessor.enable_journal, the record
# run_full_pipeline leaves there, a folder that cannot be used, and a host's
# own server recording its doChecks (GrindingServer.enable_recording).
import json
import re
import socket
import sqlite3
import time
import urllib.request

import pytest

import KX71
from conftest import PHOTO, free_port, make_cell


@pytest.fixture
def processor(tmp_path, monkeypatch):
    monkeypatch.chdir(make_cell(tmp_path))
    return KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy")


def stored_records(folder):
    with sqlite3.connect(f"file:{folder / 'journal.sqlite3'}?mode=ro", uri=True) as db:
        rows = db.execute("SELECT record, photo_file, result_file FROM checks ORDER BY id").fetchall()
    return [(json.loads(record), photo, result) for record, photo, result in rows]


def test_enabled_journal_records_each_check_until_disabled(processor, tmp_path):
    folder = tmp_path / "journal"
    assert processor.enable_journal(folder, keep=5) is True
    reply = processor.run_full_pipeline(PHOTO)
    assert reply.startswith("已检测")
    assert processor.run_full_pipeline("images/absent.jpg") == ""
    processor.flush_journal()

    (first, photo, result), (second, _, second_result) = stored_records(folder)
    assert first["origin"] == "host"
    assert first["reply"] == reply
    assert first["outcome"] == "boxes"
    assert len(first["boxes"]) == reply.count(",") // 6 + 1
    assert photo and result
    assert second["outcome"] == "read_failure"
    assert second_result is None  # the first check's result image is not this one's

    processor.disable_journal()
    processor.run_full_pipeline(PHOTO)
    assert len(stored_records(folder)) == 2


def test_unusable_folder_prints_one_line_and_checks_run_unrecorded(processor, tmp_path, capfd):
    (tmp_path / "plain-file").write_text("x")
    assert processor.enable_journal(tmp_path / "plain-file" / "journal") is False
    assert processor.run_full_pipeline(PHOTO).startswith("已检测")
    err = capfd.readouterr().err
    assert sum("journal" in line for line in err.splitlines()) == 1, err


BAD_BOUNDS = [
    ({"keep": 0}, ValueError, "keep must be at least 1, got 0"),
    ({"keep": -1}, ValueError, "keep must be at least 1, got -1"),
    ({"max_bytes": 0}, ValueError, "max_bytes must be at least 1, got 0"),
    ({"max_bytes": -(2 ** 70)}, ValueError, f"max_bytes must be at least 1, got {-(2 ** 70)}"),
    ({"keep": 2 ** 63}, ValueError, f"keep must be at most {2 ** 63 - 1}, got {2 ** 63}"),
    ({"keep": "5"}, TypeError, "keep must be an integer, got '5'"),
    ({"max_bytes": 1.5}, TypeError, "max_bytes must be an integer, got 1.5"),
]


@pytest.mark.parametrize("kwargs, error, message", BAD_BOUNDS)
def test_bad_bounds_are_refused_naming_the_value(processor, tmp_path, kwargs, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}$"):
        processor.enable_journal(tmp_path / "journal", **kwargs)
    assert not (tmp_path / "journal").exists()


def test_a_servers_recording_refuses_the_same_bounds(cell, monkeypatch):
    monkeypatch.chdir(cell)
    server = KX71.GrindingServer(host="127.0.0.1", port=free_port())
    for kwargs, error, message in BAD_BOUNDS:
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            server.enable_recording(journal="journal", **kwargs)
    assert not (cell / "journal").exists()


SERVE_RECORDED = """
import sys, KX71
server = KX71.GrindingServer(host="127.0.0.1", port=int(sys.argv[1]), keepalive_interval=30)
server.IMAGE_PATH_TO_CHECK = "images/20250827_165832.jpg"
server.vision_processor.RESULT_IMAGE_PATH = "checked.jpg"
print("view port", server.enable_recording(journal="journal", keep=10, http="127.0.0.1:0"), flush=True)
server.start()
"""


def test_a_hosts_server_records_its_checks_and_serves_the_page(cell, hosts):
    port = free_port()
    host = hosts(SERVE_RECORDED, cell, args=[str(port)])
    host.wait_for("正在监听")
    view_port = int(next(line for line in host.out if line.startswith("view port")).split()[-1])
    with socket.create_connection(("127.0.0.1", port)) as master:
        master.sendall(b"COORD")
        host.wait_for("连接成功")
        master.sendall(b"doCheck")
        master.settimeout(120)
        reply = master.recv(65536).decode()
    assert reply.startswith("已检测")

    def get(path):
        with urllib.request.urlopen(f"http://127.0.0.1:{view_port}{path}", timeout=10) as response:
            return json.load(response)

    deadline = time.monotonic() + 20
    while get("/api/checks")["total"] < 1:
        assert time.monotonic() < deadline, "the check never reached the journal"
        time.sleep(0.1)
    record = get(f"/api/checks/{get('/api/checks')['checks'][0]['id']}")["record"]
    assert record["origin"] == "master"
    assert record["reply"] == reply


def test_recording_with_a_bad_address_is_refused_and_with_nothing_is_none(cell, monkeypatch):
    monkeypatch.chdir(cell)
    server = KX71.GrindingServer(host="127.0.0.1", port=free_port())
    with pytest.raises(ValueError):
        server.enable_recording(http="127.0.0.1:not-a-port")
    assert server.enable_recording() is None  # nothing asked for


def test_view_on_an_ipv6_address_prints_a_url_that_opens(cell, monkeypatch, capfd):
    monkeypatch.chdir(cell)
    server = KX71.GrindingServer(host="127.0.0.1", port=free_port())
    try:
        view_port = server.enable_recording(http="[::1]:0")
    finally:
        out = capfd.readouterr().out
    assert view_port, out
    url = f"http://[::1]:{view_port}/"
    assert f"KX71: operator view on {url}\n" in out
    with urllib.request.urlopen(url, timeout=10) as response:
        assert response.status == 200
