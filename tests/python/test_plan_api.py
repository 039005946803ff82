# The grinding plan and the pixel conversion through the Python API, with the
# worked examples of the plan and the pipeline entry; the GIL during a check.
import threading
import time

import numpy as np
import pytest

import KX71
from conftest import PHOTO, make_cell


@pytest.fixture
def processor(tmp_path, monkeypatch):
    monkeypatch.chdir(make_cell(tmp_path))
    return KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy")


def test_size_rules_and_overlap_ratio(processor):
    sizes = {800: 50, 799: 30, 601: 30, 600: 20, 301: 20, 300: 15, 0: 15}
    assert {d: processor._calculate_size_from_rules(d) for d in sizes} == sizes
    cases = [((0, 0, 10, 10), (10, 0, 10, 10), 0.0), ((0, 0, 10, 10), (2, 2, 4, 4), 1.0),
             ((0, 0, 400, 300), (320, 0, 200, 200), 0.4), ((0, 0, 400, 300), (300, 0, 200, 200), 0.5)]
    for box1, box2, ratio in cases:
        assert processor._overlap_ratio(box1, box2) == ratio, (box1, box2)
        assert processor._overlap_ratio(list(box2), np.array(box1)) == ratio, (box1, box2)
    with pytest.raises(ValueError):
        processor._overlap_ratio((0, 0, 10), (0, 0, 1, 1))
    with pytest.raises(TypeError):
        processor._calculate_size_from_rules("800")


def overlap_reference(box1, box2):
    """The overlap ratio's steps on the host's own numbers."""
    (x1, y1, w1, h1), (x2, y2, w2, h2) = box1, box2
    inter_area = max(0, min(x1 + w1, x2 + w2) - max(x1, x2)) * max(0, min(y1 + h1, y2 + h2) - max(y1, y2))
    if inter_area == 0:
        return 0.0
    return inter_area / min(w1 * h1, w2 * h2)


def test_overlap_ratio_takes_boxes_of_any_numbers(processor):
    cases = [((0, 0, 1.5, 1.5), (0.5, 0.5, 1.5, 1.5)), ((0, 0, 10, 10), (9.5, 0, 10, 10)),
             ((0.0, 0.0, 10.0, 10.0), (2, 2, 4, 4)), ((0, 0, 10, 10), (10.0, 0, 10, 10)),
             (np.array([0.25, 0, 3, 3]), (1, 1, 1e-3, 2)), ((0, 0, 2**40, 1), (2**39, 0, 2**40, 1))]
    for box1, box2 in cases:
        assert processor._overlap_ratio(box1, box2) == overlap_reference(box1, box2), (box1, box2)
    with pytest.raises(ValueError):
        processor._overlap_ratio((0, 0, 1.5), (0, 0, 1, 1))
    with pytest.raises(TypeError):
        processor._overlap_ratio(("0", 0, 1, 1), (0, 0, 1, 1))


def test_pixel_to_robot(tmp_path, monkeypatch):
    monkeypatch.chdir(make_cell(tmp_path))
    np.save(tmp_path / "two_rows.npy", np.array([[0.5, 0, 10], [0, 0.5, 20]]))
    np.save(tmp_path / "three_rows.npy", np.array([[0.5, 0, 10], [0, 0.5, 20], [0, 0, 1]], dtype=np.float32))
    p = KX71.VisionProcessor("bestlo.pt", "best.pt", "two_rows.npy")
    robot = p._pixel_to_robot([100, 40])
    assert isinstance(robot, np.ndarray) and robot.tolist() == [60.0, 40.0]
    assert p._pixel_to_robot((100, 40, 7)).tolist() == [60.0, 40.0]  # entries past two are ignored
    with pytest.raises(ValueError):
        p._pixel_to_robot([100])
    p3 = KX71.VisionProcessor("bestlo.pt", "best.pt", "three_rows.npy")
    assert p3._pixel_to_robot([100, 40]).tolist() == [60.0, 40.0, 1.0]
    assert p3.affine_matrix.shape == (3, 3)


def block_check_result():
    # Defect pixels filling rows 150-299 and columns 250-549 of a 2000 x 2000
    # photograph whose workpiece region is the whole picture.
    mask = np.zeros((2000, 2000), np.uint8)
    mask[150:300, 250:550] = 255
    image = np.full((2000, 2000, 3), 100, np.uint8)
    return mask, 2000, 2000, (0, 0, 2000, 2000), image


def test_plan_of_one_solid_block(processor, tmp_path, capsys):
    check_result = block_check_result()
    assert processor._find_optimal_grinding_plan(check_result) == [("400", "225", "X", "15", 1.0, 45000)]
    assert capsys.readouterr().out.endswith("\n--- 结果已保存到 e:/images/checked.jpg ---\n")
    assert (tmp_path / "e:" / "images" / "checked.jpg").stat().st_size > 0
    mask, *_, image = check_result
    assert mask.max() == 255 and image.max() == 100  # the inputs are left alone
    processor.MIN_DEFECT_AREA = 45000  # a box must hold at least this many
    assert len(processor._find_optimal_grinding_plan(check_result)) == 1
    processor.MIN_DEFECT_AREA = 45001
    assert processor._find_optimal_grinding_plan(check_result) == []


def test_plan_of_an_empty_mask_is_an_empty_list(processor, capsys):
    mask, w, h, rect, image = block_check_result()
    assert processor._find_optimal_grinding_plan((np.zeros_like(mask), w, h, rect, image)) == []
    assert capsys.readouterr().out == "\n--- 检测结果：无有效瑕疵，跳过所有打磨计划步骤。 ---\n"


def test_plan_rejects_malformed_check_results(processor):
    mask, w, h, rect, image = block_check_result()
    cases = [((mask, w, h, rect), ValueError), ((mask, w, h, (0, 0, 1), image), ValueError),
             ((mask, w, h, rect, image[:100]), ValueError), ((image, w, h, rect, image), ValueError),
             ((mask, w, h, rect, mask), ValueError), ((mask.astype(np.int32), w, h, rect, image), TypeError),
             (None, TypeError)]
    for check_result, error in cases:
        with pytest.raises(error):
            processor._find_optimal_grinding_plan(check_result)


def test_reply_of_the_demo_photograph_has_six_values_per_box(processor):
    reply = processor.run_full_pipeline(PHOTO)
    assert reply.startswith("已检测")
    values = reply[len("已检测"):].split(",")
    assert len(values) % 6 == 0 and len(values) > 0
    for k in range(0, len(values), 6):
        column, row, direction, size, ratio, pixels = values[k:k + 6]
        assert column.isdigit() and row.isdigit() and direction in "XY" and size in ("15", "20", "30", "50")
        assert "." in ratio and pixels.isdigit()
    assert processor.run_full_pipeline("no/such.jpg") == ""


def test_the_cover_solve_lets_other_python_threads_run(processor):
    # The solve prints nothing, so nothing else could hand the GIL over while
    # it runs: holding it would stop this loop for the whole solve.
    mask = processor._check_image(PHOTO)[0]
    done = threading.Event()
    took = []

    def solve():
        start = time.monotonic()
        processor.solve_with_or_tools(mask, [(600, 380), (380, 600), (380, 380)], 60, 60, 0.1, 0.01, 30.0)
        took.append(time.monotonic() - start)
        done.set()

    worker = threading.Thread(target=solve)
    longest_pause, last = 0.0, time.monotonic()  # from before the start: the solve may begin at once
    worker.start()
    while not done.is_set():
        now = time.monotonic()
        longest_pause, last = max(longest_pause, now - last), now
    worker.join()
    assert longest_pause < took[0] / 2, (longest_pause, took[0])
