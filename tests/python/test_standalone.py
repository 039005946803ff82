# The stand-alone run: `python3 -m KX71` and `kx71 check`, and that both give
# what VisionProcessor.run_full_pipeline gives.
import re
import subprocess

import pytest

from conftest import KX71_BIN, PHOTO, host_env, run_host

RULE = "=" * 50
TIMING = re.compile(r"\$\$\$ \[最终统计\] 整张图片处理总耗时: \d+\.\d{4} 秒 \$\$\$")

# Runs the module as the main program and shows what it leaves behind.
RUN_MAIN = """
import runpy, KX71
main = runpy.run_module("KX71", run_name="__main__", alter_sys=True)
print("left:", [name for name in ("t_total_start", "t_total_end", "processor") if hasattr(KX71, name)],
      [name for name in ("t_total_start", "t_total_end", "processor") if name in main])
"""


def kx71_check(cwd, *args):
    return subprocess.run([str(KX71_BIN), "check", *args], cwd=cwd, capture_output=True, text=True, timeout=300)


def test_missing_model_ends_the_run_with_its_line_and_no_timing(cell):
    (cell / "bestlo.pt").unlink()
    failure = "程序启动或执行失败: 目标检测模型未找到: 'bestlo.pt'"
    module = run_host(RUN_MAIN, cell)
    assert module.returncode == 0, module.stderr
    assert module.stdout.splitlines()[-2:] == [failure, "left: ['t_total_start'] ['t_total_start']"]
    assert RULE not in module.stdout
    check = kx71_check(cell)
    assert check.returncode == 1
    assert check.stdout.splitlines()[-1] == failure and RULE not in check.stdout


def test_python_dash_m_runs_the_module(cell):
    (cell / "affine_matrix.npy").unlink()
    module = subprocess.run(["/usr/bin/python3", "-m", "KX71"], cwd=cell, env=host_env(), capture_output=True,
                            text=True, timeout=300)
    assert module.returncode == 0, module.stderr
    assert module.stdout.splitlines() == ["--- 正在初始化视觉处理模块 ---",
                                          "程序启动或执行失败: 仿射矩阵文件未找到: 'affine_matrix.npy'"]


def test_kx71_check_takes_a_working_directory(cell, tmp_path):
    (cell / "best.pt").unlink()
    check = subprocess.run([str(KX71_BIN), "check", "--workdir", str(cell)], cwd=tmp_path, capture_output=True,
                           text=True, timeout=300)
    assert check.returncode == 1
    assert check.stdout.splitlines()[-1] == "程序启动或执行失败: 瑕疵检测模型未找到: 'best.pt'"


def test_missing_photograph_still_prints_both_timing_lines(cell):
    (cell / PHOTO).unlink()
    module = run_host(RUN_MAIN, cell)
    lines = module.stdout.splitlines()
    assert lines[-4:-1] == ["图像初步检测失败！", RULE, lines[-2]] and TIMING.fullmatch(lines[-2])
    assert lines[-1] == "left: ['t_total_start', 't_total_end', 'processor'] " \
                        "['t_total_start', 't_total_end', 'processor']"
    check = kx71_check(cell, "--reply")
    assert check.returncode == 1  # no result: no reply line, the reason last on the error stream
    lines = check.stdout.splitlines()
    assert lines[-3:] == ["图像初步检测失败！", RULE, lines[-1]] and TIMING.fullmatch(lines[-1])
    assert check.stderr.splitlines()[-1].startswith("kx71 check: no result, so no reply and no result image: 无法读取图片")


def without_timings(text):
    return re.sub(r"\d+\.\d{4} 秒", "{seconds} 秒", text)


def test_three_ways_to_check_the_demo_photograph_agree(cell):
    api = run_host("import KX71\n"
                   "p = KX71.VisionProcessor('bestlo.pt', 'best.pt', 'affine_matrix.npy')\n"
                   f"print(p.run_full_pipeline({PHOTO!r}))\n", cell)
    module = run_host(RUN_MAIN, cell)
    check = kx71_check(cell, "--reply")
    assert api.returncode == module.returncode == check.returncode == 0, (api.stderr, module.stderr, check.stderr)
    *api_lines, reply = api.stdout.splitlines()
    assert reply.startswith("已检测") and len(reply[3:].split(",")) % 6 == 0
    *check_lines, check_reply = check.stdout.splitlines()
    assert check_reply == reply
    module_lines = module.stdout.splitlines()[:-1]  # without the "left:" line
    assert without_timings("\n".join(check_lines)) == without_timings("\n".join(module_lines))
    assert without_timings("\n".join(module_lines[:-2])) == without_timings("\n".join(api_lines))
    assert module_lines[-2] == RULE and TIMING.fullmatch(module_lines[-1])

