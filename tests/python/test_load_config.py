# KX71.load_config: a configuration file's [settings] reach the module's
# settings and the processors and servers made afterwards; a faulty file
# raises ValueError with kx71's file:line:column line and changes nothing.
import subprocess

import pytest

import KX71
from conftest import KX71_BIN, PHOTO, run_host


@pytest.fixture
def defaults_file(tmp_path):
    """kx71's own --print-config: every setting at its default, for putting the module back."""
    text = subprocess.run([str(KX71_BIN), "--print-config"], capture_output=True, text=True, check=True).stdout
    path = tmp_path / "defaults.toml"
    path.write_text(text)
    yield path
    KX71.load_config(path)


def test_file_settings_reach_the_module_and_the_next_processors_checks(cell):
    (cell / "cell.toml").write_text(
        "[server]\nport = 10000\n"
        "[settings]\nMIN_DEFECT_AREA = 100000000\nOVERLAP_THRESHOLD = 0.25\nR1_PENALTY_FACTOR = 2.5\n")
    done = run_host(f"""
import KX71
before = KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy")
KX71.load_config("cell.toml")
print("module", KX71.R1_PENALTY_FACTOR, vars(KX71)["R1_PENALTY_FACTOR"], KX71.R2_PENALTY_FACTOR)
print("before", before.MIN_DEFECT_AREA, before.OVERLAP_THRESHOLD)
p = KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy")
print("after", p.MIN_DEFECT_AREA, p.OVERLAP_THRESHOLD)
print("given", KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy", min_defect_area=7).MIN_DEFECT_AREA)
s = KX71.GrindingServer(port=0)
print("server", s.vision_processor.MIN_DEFECT_AREA, s.vision_processor.OVERLAP_THRESHOLD)
p.RESULT_IMAGE_PATH = "checked.jpg"
print("reply", repr(p.run_full_pipeline("{PHOTO}")))
""", cell)
    assert done.returncode == 0, done.stderr
    lines = [l for l in done.stdout.splitlines() if l.split(" ")[0] in ("module", "before", "after", "given", "server", "reply")]
    assert lines == ["module 2.5 2.5 0.01", "before 5000 0.4", "after 100000000 0.25", "given 7",
                     "server 100000000 0.25", "reply ''"]


@pytest.mark.parametrize("text, where, message", [
    ("[settings]\nR1_PENALTY_FACTOR = 9.0\nMIN_DEFECT = 2\n", ":3:1: ",
     "unknown setting settings.MIN_DEFECT; the settings are MIN_DEFECT_AREA"),
    ("[settings]\nR1_PENALTY_FACTOR = 9.0\nR1_SCAN_STEP = \"130\"\n", ":3:16: ",
     "settings.R1_SCAN_STEP takes an integer above 0 (within 32 bits), got a string"),
    ("[settings]\nR1_PENALTY_FACTOR = 9.0\nR1_OVERLAP_RATIO = 1.5\n", ":3:20: ",
     "settings.R1_OVERLAP_RATIO = 1.5 is out of range: a number from 0 to 1"),
    ("[settings]\nR1_PENALTY_FACTOR = 9.0\n[server]\nport = 70000\n", ":4:8: ",
     "server.port = 70000 is out of range"),
    ("[settings]\nR1_PENALTY_FACTOR = 9.0\nMIN_DEFECT_AREA = 1\n[cel]\n", ":4:2: ", "unknown table [cel]"),
])
def test_faulty_file_is_a_value_error_with_its_line_and_nothing_is_applied(cell, monkeypatch, defaults_file, text,
                                                                           where, message):
    path = cell / "cell.toml"
    path.write_text(text)
    with pytest.raises(ValueError) as refused:
        KX71.load_config(path)
    assert str(refused.value).startswith(f"{path}{where}{message}"), str(refused.value)
    assert KX71.R1_PENALTY_FACTOR == 3.5 and vars(KX71)["R1_PENALTY_FACTOR"] == 3.5
    monkeypatch.chdir(cell)
    assert KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy").MIN_DEFECT_AREA == 5000
    with pytest.raises(ValueError, match=r"nowhere\.toml"):
        KX71.load_config(cell / "nowhere.toml")
