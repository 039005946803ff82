# What a host does to a running server: settings assigned from other
# threads, a keepalive interval that would spin, and a comma-decimal locale.
import math
import pathlib
import re
import socket
import subprocess
import time

import pytest

import KX71
from conftest import free_port

# A host that serves on 127.0.0.1:argv[1] from a thread of its own and keeps
# its main thread busy with `body` (Python code run after the start).
SERVING_HOST = """
import sys, threading, time, KX71
server = KX71.GrindingServer("127.0.0.1", int(sys.argv[1]), 3600)
{before_start}
threading.Thread(target=server.start, daemon=True).start()
{body}
"""


@pytest.mark.parametrize("interval", [-1, 0, math.inf, -math.inf, math.nan, 86400.5])
def test_keepalive_interval_that_would_spin_is_a_value_error(cell, monkeypatch, interval):
    monkeypatch.chdir(cell)
    with pytest.raises(ValueError, match="keepalive_interval"):
        KX71.GrindingServer("127.0.0.1", 0, interval)


def test_keepalive_interval_assignment_is_checked_and_kept_when_refused(cell, monkeypatch):
    monkeypatch.chdir(cell)
    server = KX71.GrindingServer("127.0.0.1", 0, 2.5)
    for interval in (-1, math.inf, math.nan, 0):
        with pytest.raises(ValueError, match="keepalive_interval"):
            server.KEEPALIVE_INTERVAL = interval
    assert server.KEEPALIVE_INTERVAL == 2.5
    server.KEEPALIVE_INTERVAL = 86400
    assert server.KEEPALIVE_INTERVAL == 86400
    with pytest.raises(TypeError):
        server.KEEPALIVE_INTERVAL = "30"


def test_photo_path_swapped_by_a_host_thread_is_read_whole_by_every_check(cell, hosts):
    # Both files are a few megabytes that are no picture: each check reads one
    # for a moment, fails to decode it and prints the line naming the path it
    # read, while the host's main thread keeps assigning the two paths. A torn
    # read names bytes of both paths.
    first = "e:/images/first-file-that-is-no-photograph.jpg"
    second = "e:/images/a-second-and-rather-longer-name/of-another-file-that-is-no-photograph.jpg"
    for name in (first, second):
        (cell / name).parent.mkdir(parents=True, exist_ok=True)
        (cell / name).write_bytes(bytes(4 << 20))
    port = free_port()
    host = hosts(SERVING_HOST.format(before_start="", body=f"""
while True:  # for as long as the test runs
    server.IMAGE_PATH_TO_CHECK = {first!r}
    server.IMAGE_PATH_TO_CHECK = {second!r}
"""), cell, args=[str(port)])
    host.wait_for("服务器已启动，正在监听")
    checks = 200
    with socket.create_connection(("127.0.0.1", port)) as master:
        master.sendall(b"COORD")
        host.wait_for("[类型1] 客户端")
        master.settimeout(30)
        for _ in range(checks):
            master.sendall(b"doCheck")
            assert master.recv(100) == b"nodata"
    host.wait_for("已断开")
    prefix = "错误: 无法读取图片 "
    paths = [line[len(prefix):line.index("。详情")] for line in list(host.out) if line.startswith(prefix)]
    assert len(paths) == checks
    torn = [path for path in paths if path not in (first, second)]
    assert torn == []


@pytest.fixture(scope="module")
def comma_locale(tmp_path_factory):
    """A folder for LOCPATH holding de_DE.UTF-8, compiled with localedef."""
    folder = tmp_path_factory.mktemp("locales")
    try:
        subprocess.run(["localedef", "-c", "-i", "de_DE", "-f", "UTF-8", str(folder / "de_DE.UTF-8")],
                       capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        pytest.skip(f"localedef failed: {e}")
    if not (folder / "de_DE.UTF-8" / "LC_NUMERIC").exists():
        pytest.skip("localedef could not compile de_DE.UTF-8")
    return folder


def test_host_locale_with_a_decimal_comma_changes_no_number(cell, hosts, comma_locale):
    port = free_port()
    host = hosts(SERVING_HOST.format(before_start=f"""
import locale, os
os.environ["LOCPATH"] = {str(comma_locale)!r}
locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
assert locale.localeconv()["decimal_point"] == ","
KX71.R1_SOLVER_TIME_LIMIT = KX71.R2_SOLVER_TIME_LIMIT = 20.5
server.IMAGE_PATH_TO_CHECK = "images/20250827_165832.jpg"
""", body="time.sleep(600)"), cell, args=[str(port)])
    host.wait_for("服务器已启动，正在监听")
    with socket.create_connection(("127.0.0.1", port)) as robot, \
            socket.create_connection(("127.0.0.1", port)) as master:
        robot.sendall(b"hand")
        host.wait_for("[类型2] 客户端")
        master.sendall(b"COORD")
        host.wait_for("[类型1] 客户端")
        master.settimeout(120)
        robot.settimeout(10)
        master.sendall(b"2,1520,1105,a,b,c,d,e,980,640,f,g,h,i,j")
        assert master.recv(100).decode() == "坐标已确认"
        assert robot.recv(200).decode() == "2,-48.00,39.50,a,b,c,d,e,-102.00,86.00,f,g,h,i,j"
        master.sendall(b"doCheck")
        reply = master.recv(65536).decode()
    assert reply.startswith("已检测"), reply
    fields = reply[len("已检测"):].split(",")
    assert len(fields) % 6 == 0, reply
    for ratio in fields[4::6]:
        assert re.fullmatch(r"\d\.\d+", ratio), reply
    host.wait_for("检测流程完成，结果已发送。")
    timing = [line for line in list(host.out) if "总耗时" in line]
    assert timing, "".join(host.out)
    for line in timing:
        assert re.fullmatch(r"\$\$\$ \[第[一二]轮检测\] 整张图片处理总耗时: \d+\.\d{4} 秒 \$\$\$\n", line), line
    assert not any("illegal" in line for line in host.out), "".join(host.out)
