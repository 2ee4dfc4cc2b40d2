"""Descriptions from elsewhere: a converted folder counts as up to date only
when these tools wrote it, for this user, and it is unchanged since; a
description out of shape is refused in one line, never a traceback."""

from __future__ import annotations

import json
import shutil

import pytest

from vekanim_tools import build, convert
from vekanim_tools._core.jsonbytes import MAX_DEPTH, loads_description
from vekwriter import palette_bytes, vek_bytes

PALETTE = palette_bytes([(0, 0, 0, 255), (255, 0, 0, 255), (0, 255, 0, 255)])
FRAMES = [dict(width=2, rows=[[(0, [1, 2])]]), dict(width=2, rows=[[(0, [2, 1])]])]
DEEP = 200_000


@pytest.fixture
def converted(tmp):
    """anim.vek (two frames) converted into tmp/out/anim once."""
    (tmp / "in").mkdir()
    (tmp / "in" / "anim.vek").write_bytes(vek_bytes(FRAMES, reference=b"p.pal\0"))
    (tmp / "in" / "p.pal").write_bytes(PALETTE)
    assert convert.main([str(tmp / "in"), "-o", str(tmp / "out")]) == 0
    return tmp / "out" / "anim"


def _edit(change):
    def edit(folder):
        record = json.loads((folder / "animation.json").read_text())
        change(record)
        (folder / "animation.json").write_text(json.dumps(record))
    return edit


def _replace_frame(folder):
    (folder / "frame_001.png").write_bytes((folder / "frame_000.png").read_bytes())


def _nest(folder):
    (folder / "animation.json").write_text("[" * DEEP + "]" * DEEP)


# what is done to a converted folder (the digest of the inputs kept in its
# description) before converting into it again
CHANGES = {
    "a frame picture replaced": _replace_frame,
    "frame_count not a number": _edit(lambda r: r.update(frame_count="many")),
    # enough '..' to reach / from any temporary folder
    "a frame file outside": _edit(lambda r: r["frames"][0].update(file="../" * 30 + "etc/hostname")),
    "a frame name holding NUL": _edit(lambda r: r["frames"][0].update(file="frame\0.png")),
    "nested 200,000 deep": _nest,
}


def _again(tmp, capsys, folder):
    """Converts into the folder holding `folder` again, with a gallery:
    the exit status and what was printed."""
    capsys.readouterr()
    status = convert.main([str(tmp / "in"), "-o", str(folder.parent), "--gallery"])
    said = capsys.readouterr()
    return status, said.out + said.err


def test_an_unchanged_folder_of_ones_own_is_kept(tmp, capsys, converted):
    status, err = _again(tmp, capsys, converted)
    assert status == 0 and "1 up to date, kept" in err


@pytest.mark.parametrize("change", CHANGES.values(), ids=CHANGES.keys())
def test_a_changed_description_or_picture_is_converted_again(tmp, capsys, converted, change):
    fresh = {p.name: p.read_bytes() for p in converted.iterdir() if p.is_file()}
    change(converted)
    status, err = _again(tmp, capsys, converted)
    assert status == 0, err
    assert "up to date" not in err and "Traceback" not in err
    assert {p.name: p.read_bytes() for p in converted.iterdir() if p.is_file() and p.name in fresh} == fresh


def test_a_strangers_copy_of_a_converted_folder_is_not_up_to_date(tmp, capsys, converted):
    # Byte for byte what the tools wrote, digest of the inputs included, but
    # not a folder they wrote: its pictures could be anything.
    copy = tmp / "copy" / "anim"
    shutil.copytree(converted, copy)
    _replace_frame(copy)
    status, err = _again(tmp, capsys, copy)
    assert status == 0 and "up to date" not in err
    assert (copy / "frame_001.png").read_bytes() == (converted / "frame_001.png").read_bytes()


@pytest.mark.parametrize("description", ["animation.json", "indexed/indexed.json"])
def test_the_builder_refuses_a_deeply_nested_description_in_one_line(tmp, capsys, converted, description):
    (converted / description).write_text("{\"a\": " * DEEP + "0" + "}" * DEEP)
    capsys.readouterr()
    assert build.main([str(converted), "-o", str(tmp / "built.vek")]) == 1
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and f"nested more than {MAX_DEPTH} deep" in err, err
    assert not (tmp / "built.vek").exists()


@pytest.mark.parametrize("depth, refused", [(MAX_DEPTH, False), (MAX_DEPTH + 1, True)])
def test_nesting_is_bounded_at_the_limit(depth, refused):
    text = ("[" * depth + "]" * depth).encode()
    if refused:
        with pytest.raises(ValueError, match="nested more than"):
            loads_description(text)
    else:
        assert loads_description(text) is not None
