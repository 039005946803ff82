# A host's checks in the journal: VisionProcessor.enable_journal, the record
# run_full_pipeline leaves there, and a folder that cannot be used.
import json
import sqlite3

import pytest

import KX71
from conftest import PHOTO, make_cell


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


@pytest.mark.parametrize("kwargs", [{"keep": 0}, {"max_bytes": 0}])
def test_bounds_below_one_are_value_errors(processor, tmp_path, kwargs):
    with pytest.raises(ValueError):
        processor.enable_journal(tmp_path / "journal", **kwargs)
