# KX71.replay: the records of `kx71 replay` as dicts, for a notebook.
import json

import pytest

import KX71
from conftest import PHOTO


def test_replay_compares_settings_without_touching_the_module(cell, monkeypatch):
    monkeypatch.chdir(cell)
    (cell / "broken.jpg").write_bytes(b"\xff\xd8 not a photograph")
    before = KX71.MIN_UNCOVERED_AREA
    records = KX71.replay([PHOTO, "broken.jpg"], settings={"MIN_UNCOVERED_AREA": 150},
                          compare=("MIN_DEFECT_AREA", [3000, 8000]), result_dir=cell / "out")

    assert [(r["photo_path"], r["variant"]) for r in records] == [
        (PHOTO, "MIN_DEFECT_AREA=3000"), (PHOTO, "MIN_DEFECT_AREA=8000"),
        ("broken.jpg", "MIN_DEFECT_AREA=3000"), ("broken.jpg", "MIN_DEFECT_AREA=8000")]
    low, high, broken, _ = records
    assert low["outcome"] == "boxes" and len(low["boxes"]) > 0
    assert low["settings"]["MIN_DEFECT_AREA"] == 3000 and low["settings"]["MIN_UNCOVERED_AREA"] == 150
    assert len(high["boxes"]) < len(low["boxes"])
    assert high["covered_pixels"] < low["covered_pixels"] <= low["defect_pixels"]
    assert [s["name"] for s in low["stages"]][:3] == ["decode", "region model", "slices"]
    assert (cell / "out").joinpath(low["result_image"].split("/")[-1]).is_file()
    assert broken["outcome"] == "read_failure" and broken["outcome_detail"]
    assert broken["result_image"] == ""
    json.dumps(records)  # plain data all through
    # Neither the module's settings nor the cell's result file were touched.
    assert KX71.MIN_UNCOVERED_AREA == before
    assert not (cell / "e:" / "images" / "checked.jpg").exists()


@pytest.mark.parametrize("kwargs, message", [
    ({"settings": {"NO_SUCH": 1}}, "valid names: MIN_DEFECT_AREA"),
    ({"settings": {"MIN_DEFECT_AREA": 2.5}}, "whole number"),
    ({"compare": "OVERLAP_THRESHOLD=0.3"}, "at least two values"),
    ({"settings": {"MIN_DEFECT_AREA": "3000"}}, "numbers"),
])
def test_replay_refuses_bad_settings(cell, monkeypatch, kwargs, message):
    monkeypatch.chdir(cell)
    with pytest.raises(ValueError, match=message):
        KX71.replay(PHOTO, **kwargs)
