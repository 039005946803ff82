# VisionProcessor through the Python API: set-up and its errors, attributes,
# the cover methods, the mask helpers, and argument checking.
import pathlib
import struct
import types
import zlib

import numpy as np
import pytest

import KX71
from conftest import PHOTO, make_cell

BANNER = "--- 正在初始化视觉处理模块 ---"
MATRIX_OK = "仿射矩阵加载成功。"
TARGET_OK = "目标检测模型加载成功。"
DEFECT_OK = "瑕疵检测模型加载成功。"
DONE = "--- 视觉处理模块初始化完成 ---"


@pytest.fixture
def processor(tmp_path, monkeypatch):
    monkeypatch.chdir(make_cell(tmp_path))
    return KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy")


@pytest.mark.parametrize("missing, message, lines", [
    ("affine_matrix.npy", "仿射矩阵文件未找到: 'affine_matrix.npy'", [BANNER]),
    ("bestlo.pt", "目标检测模型未找到: 'bestlo.pt'", [BANNER, MATRIX_OK]),
    ("best.pt", "瑕疵检测模型未找到: 'best.pt'", [BANNER, MATRIX_OK, TARGET_OK]),
])
def test_missing_file_raises_file_not_found_after_the_earlier_steps(tmp_path, monkeypatch, capsys, missing,
                                                                    message, lines):
    monkeypatch.chdir(make_cell(tmp_path))
    (tmp_path / missing).unlink()
    with pytest.raises(FileNotFoundError) as error:
        KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy")
    assert str(error.value) == message
    assert capsys.readouterr().out.splitlines() == lines


def test_damaged_matrix_is_a_value_error_and_bad_argument_types_are_type_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(make_cell(tmp_path))
    (tmp_path / "affine_matrix.npy").write_bytes(b"not a matrix")
    with pytest.raises(ValueError):
        KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy")
    with pytest.raises(TypeError):
        KX71.VisionProcessor(1, "best.pt", "affine_matrix.npy")
    with pytest.raises(TypeError):
        KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy", min_defect_area="5000")


INT_MAX, INT_MIN = 2 ** 31 - 1, -(2 ** 31)


@pytest.mark.parametrize("value, stored", [
    (10 ** 12, INT_MAX), (2 ** 31, INT_MAX), (2 ** 200, INT_MAX), (-(10 ** 12), INT_MIN),
    (INT_MAX, INT_MAX), (INT_MIN, INT_MIN), (np.int64(-7), -7), (np.uint64(2 ** 64 - 1), INT_MAX),
])
def test_threshold_integers_out_of_range_clamp_as_the_masters_command_does(processor, value, stored):
    # "min_defect_area,1000000000000" from the master stores the nearest int.
    for name in ("MIN_DEFECT_AREA", "MIN_EDGE_DISTANCE"):
        setattr(processor, name, value)
        assert getattr(processor, name) == stored, name


@pytest.mark.parametrize("value", ["5000", 2.5, 5000.0, None, np.float64(3)])
def test_threshold_that_is_no_integer_is_a_type_error_and_changes_nothing(processor, value):
    for name in ("MIN_DEFECT_AREA", "MIN_EDGE_DISTANCE"):
        before = getattr(processor, name)
        with pytest.raises(TypeError, match=f"^{name} must be an integer, got "):
            setattr(processor, name, value)
        assert getattr(processor, name) == before, name


def test_thresholds_at_construction_clamp_too(tmp_path, monkeypatch):
    monkeypatch.chdir(make_cell(tmp_path))
    p = KX71.VisionProcessor("bestlo.pt", "best.pt", "affine_matrix.npy", min_defect_area=10 ** 12,
                             min_edge_distance=-(10 ** 12))
    assert (p.MIN_DEFECT_AREA, p.MIN_EDGE_DISTANCE) == (INT_MAX, INT_MIN)


def test_construction_prints_five_lines_and_sets_the_attributes(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(make_cell(tmp_path))
    p = KX71.VisionProcessor("bestlo.pt", pathlib.Path("best.pt"), "affine_matrix.npy", min_edge_distance=7)
    assert capsys.readouterr().out.splitlines() == [BANNER, MATRIX_OK, TARGET_OK, DEFECT_OK, DONE]
    assert p.TARGET_MODEL_PATH == pathlib.Path("bestlo.pt") and isinstance(p.DEFECT_MODEL_PATH, pathlib.Path)
    assert p.AFFINE_MATRIX_PATH == pathlib.Path("affine_matrix.npy")
    assert (p.MIN_DEFECT_AREA, p.MIN_EDGE_DISTANCE, p.OVERLAP_THRESHOLD) == (5000, 7, 0.4)
    p.MIN_DEFECT_AREA, p.MIN_EDGE_DISTANCE = 100, 50
    assert (p.MIN_DEFECT_AREA, p.MIN_EDGE_DISTANCE) == (100, 50)
    with pytest.raises(AttributeError):
        p.OVERLAP_THRESHOLD = 0.5
    assert p.CLASS_NAMES == {0: "scratch", 1: "pit"}
    assert isinstance(p.affine_matrix, np.ndarray) and p.affine_matrix.dtype == np.float64
    np.testing.assert_array_equal(p.affine_matrix, [[0.1, 0.0, -200.0], [0.0, -0.1, 150.0]])
    with pytest.raises(ValueError):
        p.affine_matrix[0, 0] = 5.0  # a view of the processor's own matrix, read-only


def test_check_image_returns_the_check_result_tuple(processor, capsys):
    mask, width, height, target_rect, image = processor._check_image(PHOTO)
    assert (width, height) == (4000, 3000)
    assert mask.shape == (3000, 4000) and mask.dtype == np.uint8 and set(np.unique(mask)) <= {0, 255}
    assert image.shape == (3000, 4000, 3) and image.dtype == np.uint8
    assert isinstance(target_rect, tuple) and len(target_rect) == 4
    assert "成功找到目标区域: " + str(target_rect) in capsys.readouterr().out


def test_check_image_of_a_missing_photograph_is_none_with_its_line(processor, capsys):
    assert processor._check_image("no/such.jpg") is None
    assert capsys.readouterr().out.splitlines() == ["错误: 无法读取图片 no/such.jpg。详情: 无法读取或文件已损坏。"]


def write_png(path, rgb):
    """An 8-bit RGB PNG of `rgb` (rows x cols x 3), written without an imaging library."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows, cols, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[r].tobytes() for r in range(rows))
    pathlib.Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" +
                                   chunk(b"IHDR", struct.pack(">IIBBBBB", cols, rows, 8, 2, 0, 0, 0)) +
                                   chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def test_an_image_kept_from_one_check_is_not_overwritten_by_the_next(processor):
    rng = np.random.default_rng(7)
    photos = {}
    for name in ("a.png", "b.png"):
        rgb = np.full((480, 640, 3), 100, np.uint8)  # grey table
        rgb[100:380, 120:520] = rng.integers(195, 225, (280, 400, 3), dtype=np.uint8)  # bright plate
        write_png(name, rgb)
        photos[name] = rgb[..., ::-1]  # decoded as BGR
    first = processor._check_image("a.png")
    second = processor._check_image("b.png")
    assert first is not None and second is not None
    np.testing.assert_array_equal(first[4], photos["a.png"])
    np.testing.assert_array_equal(second[4], photos["b.png"])
    del second
    third = processor._check_image("b.png")
    np.testing.assert_array_equal(first[4], photos["a.png"])
    np.testing.assert_array_equal(third[4], photos["b.png"])


def tile_mask():
    mask = np.zeros((380, 800), np.uint8)
    mask[:10, :10] = 255
    return mask


def test_solve_with_or_tools_worked_case(processor):
    tiles = [(800, 380), (380, 800)]
    assert processor.solve_with_or_tools(tile_mask(), tiles, 130, 130, 0.1, 3.5, 30.0) == []
    chosen = processor.solve_with_or_tools(tile_mask(), tiles, 130, 130, 0.1, 0.01, 30.0, "第一轮")
    assert chosen == [{"x": 0, "y": 0, "w": 800, "h": 380, "area": 304000, "defect_area": 25500}]
    # An earlier rectangle overlapping the only candidate excludes it; one
    # without "area" is measured as w x h.
    previous = [{"x": 0, "y": 0, "w": 400, "h": 380}]
    assert processor.solve_with_or_tools(tile_mask(), tiles, 130, 130, 0.1, 0.01, 30.0,
                                         previous_rects=previous) == []


def test_rect_intersection_area(processor):
    a = {"x": 0, "y": 0, "w": 10, "h": 10}
    assert processor.rect_intersection_area(a, {"x": 5, "y": 5, "w": 10, "h": 10}) == 25
    assert processor.rect_intersection_area(a, {"x": 10, "y": 0, "w": 10, "h": 10}) == 0  # shared edge
    with pytest.raises(KeyError):
        processor.rect_intersection_area(a, {"x": 1, "y": 1, "w": 1})


def prediction(segmentation=None, has_mask=True):
    if not has_mask:
        return types.SimpleNamespace()
    return types.SimpleNamespace(mask=types.SimpleNamespace(segmentation=segmentation))


def test_combined_mask_from_prediction_objects(processor):
    predictions = [
        prediction([10, 10, 29, 10, 29, 19, 10, 19]),           # one flat quadrilateral
        prediction([[40, 40, 49, 40, 49, 49], [0, 0, 1, 1]]),  # a triangle; a too-short polygon
        prediction(np.array([[60.7, 60.2, 69.9, 60, 69, 69, 60, 69]])),  # an array polygon, truncated
        prediction(has_mask=False), prediction(None), prediction([]),
    ]
    mask = processor._create_combined_mask_robust(predictions, (100, 120, 3))
    assert mask.shape == (100, 120) and mask.dtype == np.uint8
    assert mask[10:20, 10:30].min() == 255 and mask[:10].max() == 0
    assert mask[40, 40] == 255 and mask[49, 41] == 0
    assert mask[60:70, 60:70].min() == 255
    assert np.count_nonzero(mask) == 200 + np.count_nonzero(mask[40:50, 40:50]) + 100


def test_draw_sahi_masks_blends_a_copy_and_returns_the_input_when_there_is_nothing(processor):
    image = np.full((20, 20, 3), 100, np.uint8)
    assert processor._draw_sahi_masks(image, []) is image
    drawn = processor._draw_sahi_masks(image, [prediction([0, 0, 9, 0, 9, 9, 0, 9])])
    assert drawn[5, 5].tolist() == [178, 178, 178] and drawn[15, 15].tolist() == [100, 100, 100]
    assert image.max() == 100  # the input is unchanged
    drawn = processor._draw_sahi_masks(image, [prediction([0, 0, 9, 0, 9, 9, 0, 9])], alpha=1.0)
    assert drawn[5, 5].tolist() == [255, 255, 255]


def test_bad_arrays_and_arguments_raise_python_errors(processor):
    grey = np.zeros((40, 40), np.uint8)
    cases = [
        ("mask of float", lambda: processor.get_solution_rects(grey.astype(np.float32)), TypeError),
        ("mask of bool", lambda: processor.get_solution_rects(grey.astype(bool)), TypeError),
        ("mask not an array", lambda: processor.get_solution_rects([[0, 1]]), TypeError),
        ("mask with 3 channels", lambda: processor.get_solution_rects(np.zeros((4, 4, 3), np.uint8)), ValueError),
        ("mask of 1-D", lambda: processor.get_solution_rects(np.zeros(16, np.uint8)), ValueError),
        ("image with 1 channel", lambda: processor._draw_sahi_masks(grey, [prediction([0, 0, 5, 0, 5, 5])]),
         ValueError),
        ("image with 4 channels", lambda: processor._draw_sahi_masks(np.zeros((4, 4, 4), np.uint8), []),
         ValueError),
        ("tile not a pair", lambda: processor.solve_with_or_tools(grey, [(1, 2, 3)], 10, 10, 0.1, 1, 1), ValueError),
        ("tile not numbers", lambda: processor.solve_with_or_tools(grey, [("a", 2)], 10, 10, 0.1, 1, 1), TypeError),
        ("previous without w", lambda: processor.solve_with_or_tools(
            grey, [(10, 10)], 10, 10, 0.1, 1, 1, "", [{"x": 0, "y": 0, "h": 1}]), KeyError),
        ("polygon of text", lambda: processor._create_combined_mask_robust([prediction(["a"] * 6)], (9, 9)),
         TypeError),
        ("shape of one number", lambda: processor._create_combined_mask_robust([], (9,)), ValueError),
        ("pixel of text", lambda: processor._pixel_to_robot(["a", "b"]), TypeError),
    ]
    for name, call, error in cases:
        with pytest.raises(error):
            call()


def test_strided_and_read_only_arrays_are_accepted(processor):
    image = np.full((20, 40, 3), 100, np.uint8)
    polygon = [prediction([0, 0, 9, 0, 9, 9, 0, 9])]
    expected = processor._draw_sahi_masks(image[:, :20].copy(), polygon)
    for view in (image[:, :20], image[:, ::2], image[::-1][::-1, :20]):
        np.testing.assert_array_equal(processor._draw_sahi_masks(view, polygon), expected)
    locked = image.copy()
    locked.flags.writeable = False
    assert processor._draw_sahi_masks(locked, polygon).shape == (20, 40, 3)
    mask = np.zeros((380, 1600), np.uint8)
    mask[:10, :10] = 255
    KX71.R1_PENALTY_FACTOR = 0.01
    try:
        assert len(processor.get_solution_rects(mask[:, ::2])) == 1
    finally:
        KX71.R1_PENALTY_FACTOR = 3.5
