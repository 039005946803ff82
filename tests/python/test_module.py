# Loading the module: its names and their order, no side effects, the module
# settings and their write-through to the cover.
import json
import shutil

import numpy as np
import pytest

import KX71
from conftest import DEMO, PYTHON_DIR, make_cell, run_host

SETTINGS = {
    "R1_POINT_RESOLUTION": 130,
    "R1_SCAN_STEP": 130,
    "R1_SOLVER_TIME_LIMIT": 30.0,
    "R1_OVERLAP_RATIO": 0.1,
    "R1_PENALTY_FACTOR": 3.5,
    "MIN_UNCOVERED_AREA": 100,
    "MIN_DIMENSION_FILTER": 20,
    "R2_POINT_RESOLUTION": 80,
    "R2_SCAN_STEP": 80,
    "R2_SOLVER_TIME_LIMIT": 30.0,
    "R2_OVERLAP_RATIO": 0.1,
    "R2_PENALTY_FACTOR": 0.01,
}


@pytest.fixture
def settings_restored():
    yield
    for name, value in SETTINGS.items():
        setattr(KX71, name, value)


def test_module_offers_exactly_its_names_in_order_with_their_doc_texts():
    names = [k for k in vars(KX71) if not k.startswith("__")]
    assert names == [*SETTINGS, "VisionProcessor", "GrindingServer", "start_server", "load_config", "replay"]
    assert KX71.__doc__ is None
    assert KX71.VisionProcessor.__doc__ == (
        "视觉处理类\n\n封装所有计算机视觉任务，包括加载模型、检测目标、分析瑕疵、\n"
        "并最终生成一个优化的打磨方案。此类不处理任何网络逻辑。")
    assert KX71.GrindingServer.__doc__ == (
        "打磨服务器类\n\n负责处理网络连接、客户端管理和多线程。\n"
        "它会持有一个VisionProcessor实例，用于在接收到指令时处理图像。")
    assert KX71.GrindingServer.start.__doc__ == "启动服务器。"
    docs = {
        "run_full_pipeline": "执行完整的视觉处理流程并返回格式化后的坐标字符串。",
        "_pixel_to_robot": "使用仿射矩阵将像素坐标转换为机器人坐标。",
        "_check_image": "执行图像的初步检测，包括读取图像、检测目标区域和瑕疵过滤。",
        "_create_combined_mask_robust": "从所有SAHI预测中创建一个统一的二值掩码。",
        "_draw_sahi_masks": "在图像上绘制SAHI预测的分割掩码。",
    }
    for method, doc in docs.items():
        assert getattr(KX71.VisionProcessor, method).__doc__ == doc, method


# Run in a fresh interpreter: what importing does, seen from outside.
IMPORT_PROBE = r"""
import json, os, sys, threading
import numpy  # its own start-up is not the module's
def state():
    return {"threads": threading.active_count(), "tasks": len(os.listdir("/proc/self/task")),
            "fds": sorted(os.listdir("/proc/self/fd"))}
before = state()
try:
    open("/KX71-IMPORT-STARTS-HERE")
except OSError:
    pass
import KX71
after = state()
sys.stdout.write(json.dumps({"before": before, "after": after}))
"""


def test_import_prints_nothing_and_starts_no_thread(tmp_path):
    make_cell(tmp_path)
    host = run_host(IMPORT_PROBE, tmp_path)
    assert host.returncode == 0, host.stderr
    assert host.stderr == ""
    report = json.loads(host.stdout)  # nothing else on standard output
    assert report["after"] == report["before"]


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_import_opens_no_cell_file_and_no_socket(tmp_path):
    cell = make_cell(tmp_path / "cell")
    trace = tmp_path / "trace.txt"
    host = run_host(
        "import subprocess, sys\n"
        f"sys.exit(subprocess.call(['strace', '-f', '-qq', '-o', {str(trace)!r}, "
        "'-e', 'trace=open,openat,socket,connect,bind,clone,clone3,fork,vfork', "
        f"sys.executable, '-c', {IMPORT_PROBE!r}]))", cell)
    assert host.returncode == 0, host.stderr
    calls = trace.read_text().split("KX71-IMPORT-STARTS-HERE", 1)[1].splitlines()[1:]
    for call in calls:
        assert not any(f" {name}(" in call for name in ("socket", "connect", "bind", "clone", "clone3",
                                                       "fork", "vfork")), call
        if "open" in call and '"' in call:
            path = call.split('"')[1]
            inside_cell = not path.startswith("/") or path.startswith(str(cell))
            assert not inside_cell, call
            assert not path.endswith((".pt", ".npy", ".jpg")), call
    assert any(str(PYTHON_DIR) in call for call in calls)  # the trace did see the import


def test_settings_read_back_what_was_assigned_and_reject_non_numbers(settings_restored):
    for name, value in SETTINGS.items():
        assert getattr(KX71, name) == value and type(getattr(KX71, name)) is type(value), name
    KX71.R1_PENALTY_FACTOR = 2
    KX71.MIN_UNCOVERED_AREA = 250.0  # a whole float is accepted for an integer setting
    assert KX71.R1_PENALTY_FACTOR == 2.0 and KX71.MIN_UNCOVERED_AREA == 250
    assert vars(KX71)["R1_PENALTY_FACTOR"] == 2.0  # the namespace follows
    from KX71 import R1_PENALTY_FACTOR
    assert R1_PENALTY_FACTOR == 2.0
    cases = [("R1_SCAN_STEP", "130", TypeError), ("R1_SCAN_STEP", None, TypeError),
             ("R1_SCAN_STEP", True, TypeError), ("R1_SCAN_STEP", 2.5, ValueError),
             ("R1_SCAN_STEP", 2 ** 40, ValueError), ("R1_OVERLAP_RATIO", 1j, TypeError)]
    for name, value, error in cases:
        with pytest.raises(error):
            setattr(KX71, name, value)
        assert getattr(KX71, name) == SETTINGS[name], (name, value)


def test_assigned_setting_changes_the_next_cover(settings_restored, monkeypatch, tmp_path, capsys):
    # Ten by ten defect pixels in one 800 x 380 tile: at the default first-pass
    # penalty the tile does not pay for itself; at 0.01 it does.
    monkeypatch.chdir(make_cell(tmp_path))
    processor = KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy")
    mask = np.zeros((380, 800), np.uint8)
    mask[:10, :10] = 255
    assert processor.get_solution_rects(mask) == []
    assert "第一次未找到任何解，流程结束。" in capsys.readouterr().out
    KX71.R1_PENALTY_FACTOR = 0.01
    assert processor.get_solution_rects(mask) == [
        {"x": 0, "y": 0, "w": 800, "h": 380, "area": 304000, "defect_area": 25500}]
