# GrindingServer and start_server() in host programs: start-up failure,
# Ctrl-C, the slot table, console order and errors that end server threads.
import re
import socket
import time

import pytest

import KX71
from conftest import free_port, run_host

# A host that runs start_server() with the defaults except the port (the
# module looks GrindingServer up at call time, as a host's patch expects).
SERVE = """
import functools, sys, KX71
KX71.GrindingServer = functools.partial(KX71.GrindingServer, host="127.0.0.1", port=int(sys.argv[1]),
                                        keepalive_interval=0.2)
"""


def test_start_up_failure_prints_the_reason_and_exits_with_status_1(cell):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        host = run_host(SERVE + "KX71.start_server()\n", cell, args=[str(holder.getsockname()[1])])
    lines = host.stdout.splitlines()
    assert host.returncode == 1, host.stderr
    assert lines[-2:] == ["[服务器] 广播线程已启动。", "服务器启动失败: [Errno 98] Address already in use"]
    assert "Traceback" not in host.stderr  # SystemExit ends the host quietly


def test_missing_model_is_a_start_up_failure(cell):
    (cell / "best.pt").unlink()
    host = run_host("import KX71\ntry:\n    KX71.start_server()\nexcept SystemExit as e:\n"
                    "    print('exit code', e.code)\n", cell)
    assert host.stdout.splitlines()[-2:] == ["服务器启动失败: 瑕疵检测模型未找到: 'best.pt'", "exit code 1"]


INTERRUPTED = SERVE + """
try:
    KX71.start_server()
except KeyboardInterrupt:
    import signal
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the test may have sent one more
    print("host: KeyboardInterrupt", flush=True)
import socket
with socket.socket() as again:  # as a restarted server would listen
    again.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    again.bind(("127.0.0.1", int(sys.argv[1])))
    again.listen()
    print("host: port free", flush=True)
"""


@pytest.mark.parametrize("waiting_in", ["accept", "identification"])
def test_ctrl_c_reaches_the_host_and_closes_the_listener(cell, hosts, waiting_in):
    port = free_port()
    host = hosts(INTERRUPTED, cell, args=[str(port)])
    host.wait_for("服务器已启动，正在监听 127.0.0.1:")
    silent = None
    if waiting_in == "identification":
        silent = socket.create_connection(("127.0.0.1", port))  # says nothing: the host thread waits on it
        time.sleep(0.3)
    assert host.interrupt_until_exit() == 0, "".join(host.err)
    out = "".join(host.out)
    assert out.endswith("host: KeyboardInterrupt\nhost: port free\n")
    assert "服务器启动失败" not in out
    if silent:
        silent.close()


def test_server_attributes_and_connection_pool(cell, hosts):
    port = free_port()
    host = hosts("""
import sys, threading, time, socket, KX71
def say(*values):  # one write per line: the server prints from its own threads
    sys.stdout.write(" ".join(map(str, values)) + "\\n")
server = KX71.GrindingServer("127.0.0.1", int(sys.argv[1]), 0.5)
say(server.HOST, server.PORT, server.KEEPALIVE_INTERVAL, server.IMAGE_PATH_TO_CHECK)
say(server.connection_pool, type(server.vision_processor).__name__, threading.active_count())
threading.Thread(target=server.start, daemon=True).start()
while True:
    try:
        master = socket.create_connection(("127.0.0.1", server.PORT)); break
    except ConnectionRefusedError:
        time.sleep(0.05)
master.sendall(b"COORD")
while server.connection_pool["type1"] is None:
    time.sleep(0.05)
conn, addr = server.connection_pool["type1"]
say("type1", addr == master.getsockname(), server.connection_pool["type2"])
with server.pool_lock:
    say("locked")
conn.close()
say("closed by host", master.recv(10) == b"")
""", cell, args=[str(port)])
    assert host.finish(60) == 0, "".join(host.err)
    out = "".join(host.out)
    assert f"127.0.0.1 {port} 0.5 e:/images/waitCheck.jpg\n" in out
    assert "{'type1': None, 'type2': None} VisionProcessor 1\n" in out
    assert "type1 True None\nlocked\n" in out
    assert "closed by host True\n" in out


def test_server_lines_and_host_prints_never_mix_within_a_line(cell, hosts):
    # A host thread prints while the accept loop reports unknown clients. Each
    # server line is one write of the whole line to sys.stdout; the host writes
    # its lines whole too (print() writes the text and the line end in two
    # calls, between which another thread may write, with or without KX71).
    port = free_port()
    host = hosts(INTERRUPTED.replace("try:", """
import threading
def chatter():
    for i in range(400):
        sys.stdout.write(f"host line {i:03d} " + "x" * 60 + "\\n")
        sys.stdout.flush()
threading.Thread(target=chatter, daemon=True).start()
try:""", 1), cell, args=[str(port)])
    host.wait_for("服务器已启动，正在监听")

    def identified():
        return sum(line.startswith("未知客户端类型") for line in list(host.out))

    for i in range(60):
        # The server holds at most 16 unidentified connections per address and
        # refuses the rest: on a loaded machine sixty at once would pile up.
        # Eight in flight keep both threads printing at the same time.
        deadline = time.monotonic() + 60
        while i - identified() >= 8 and time.monotonic() < deadline:
            time.sleep(0.01)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.sendall(f"stranger {i:02d} ".encode() + b"y" * 40)
    # Each connection is identified on a thread of its own, so the lines may
    # come in any order: wait for all sixty, not for the last one sent.
    for i in range(60):
        host.wait_for(f"未知客户端类型: stranger {i:02d} ")
    host.interrupt_until_exit()
    allowed = re.compile(r"host line \d{3} x{60}|未知客户端类型: stranger \d\d y{40}|.*[^\dxy]")
    lines = "".join(host.out).splitlines()
    assert sum(line.startswith("未知客户端类型") for line in lines) == 60
    for line in lines:
        assert allowed.fullmatch(line), (line, lines)


def test_error_that_ends_a_worker_goes_to_threading_excepthook(cell, hosts):
    port = free_port()
    host = hosts(INTERRUPTED.replace("try:", """
import threading
def hook(args):
    print(f"hook: {args.exc_type.__name__} in {args.thread.name}: {args.exc_value}", flush=True)
threading.excepthook = hook
try:""", 1), cell, args=[str(port)])
    host.wait_for("服务器已启动，正在监听")
    with socket.create_connection(("127.0.0.1", port)) as master:
        master.sendall(b"COORD")
        time.sleep(0.3)
        master.sendall(b"\xff")  # not UTF-8: ends the master worker with an error
        host.wait_for("hook: ", timeout=10)
    host.interrupt_until_exit()
    assert any(line.startswith("hook: ") and "_worker_type1" in line for line in host.out)


def test_start_server_is_a_plain_function_of_the_module():
    assert KX71.start_server.__module__ == "KX71"
    assert KX71.start_server.__code__.co_argcount == 0


def test_master_check_through_a_python_host(cell, hosts):
    # The master worker runs the whole pipeline on its own thread and prints
    # through the host's sys.stdout; the host's main thread stays free.
    port = free_port()
    host = hosts("""
import sys, threading, time, KX71
server = KX71.GrindingServer("127.0.0.1", int(sys.argv[1]), 30)
server.IMAGE_PATH_TO_CHECK = "images/20250827_165832.jpg"
threading.Thread(target=server.start, daemon=True).start()
for _ in range(6000):  # the main thread keeps running Python while the server works
    time.sleep(0.01)
""", cell, args=[str(port)])
    host.wait_for("服务器已启动，正在监听")
    with socket.create_connection(("127.0.0.1", port)) as master:
        master.sendall(b"COORD")
        time.sleep(0.3)
        master.sendall(b"doCheck")
        master.settimeout(120)
        reply = master.recv(65536).decode()
    assert reply.startswith("已检测")
    host.wait_for("检测流程完成，结果已发送。")
    out = "".join(host.out)
    assert out.index("--- 步骤 0: 目标区域检测 ---") < out.index("--- 结果已保存到 e:/images/checked.jpg ---")
    assert (cell / "e:" / "images" / "checked.jpg").exists()


def test_host_name_is_resolved_as_kx71_host_does(cell, hosts, monkeypatch):
    port = free_port()
    host = hosts("""
import sys, threading, KX71
server = KX71.GrindingServer(host="localhost", port=int(sys.argv[1]))
threading.Thread(target=server.start, daemon=True).start()
threading.Event().wait()
""", cell, args=[str(port)])
    host.wait_for(f"服务器已启动，正在监听 127.0.0.1:{port}...")
    with socket.create_connection(("127.0.0.1", port)) as master:
        master.sendall(b"COORD")
        host.wait_for("[类型1] 客户端")

    monkeypatch.chdir(cell)
    with pytest.raises(ValueError, match="^cannot resolve host 'no-such-host.invalid' to an IPv4 address: "):
        KX71.GrindingServer(host="no-such-host.invalid")
    server = KX71.GrindingServer(host="127.0.0.1", port=port)
    server.HOST = "localhost"
    assert server.HOST == "127.0.0.1"
    with pytest.raises(ValueError, match="^cannot resolve host 'no-such-host.invalid'"):
        server.HOST = "no-such-host.invalid"
    assert server.HOST == "127.0.0.1"
