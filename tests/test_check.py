"""The checker (vekanim-check) on the sample set and on damaged copies of it,
and the limits against hostile files in every reader of vekanim_tools."""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

from vekanim_tools import check, convert, samples
from vekanim_tools.check.findings import check_file
from child import REFUSAL_PEAK_KB, peak_kb, run_python
from builds import written_names
from vekwriter import palette_bytes, vek_bytes
from vekanim_tools._core.fileformat import FRAME_HEADER, read_header


@pytest.fixture(scope="module")
def sample_dir(sample_set):
    return sample_set


@pytest.fixture
def copy(sample_dir, tmp):
    """A copy of the sample set to damage."""
    shutil.copytree(sample_dir, tmp / "s")
    return tmp / "s"


def frames_offset(path):
    with open(path, "rb") as f:
        return read_header(f).frames_offset


def patch(path, offset, data):
    content = bytearray(path.read_bytes())
    content[offset : offset + len(data)] = data
    path.write_bytes(bytes(content))


def cut(path, size):
    path.write_bytes(path.read_bytes()[:size])


# Each case damages the copy and names the problem codes the checker must
# report for the damaged file (and no other codes).
DAMAGE = {
    "cut in the header": ("ball.vek", lambda d: cut(d / "ball.vek", 10),
                          {"truncated", "reference-past-end", "palette-missing"}),
    "cut in a frame": ("ball.vek", lambda d: cut(d / "ball.vek", frames_offset(d / "ball.vek") + 40),
                       {"truncated", "frames-exceed-file"}),
    "cut in the background frame": ("scene.vek", lambda d: cut(d / "scene.vek", (d / "scene.vek").stat().st_size - 7),
                                    {"truncated"}),
    "trailing bytes": ("ball.vek", lambda d: (d / "ball.vek").write_bytes((d / "ball.vek").read_bytes() + b"xyz"),
                       {"trailing-bytes"}),
    "frame count patched": ("ball.vek", lambda d: patch(d / "ball.vek", frames_offset(d / "ball.vek") - 4,
                                                        (1_000_000).to_bytes(4, "little")),
                            {"truncated", "frames-exceed-file"}),
    "width patched": ("ball.vek", lambda d: patch(d / "ball.vek", frames_offset(d / "ball.vek") + 6, b"\x02\x00"),
                      {"run-past-width"}),
    "palette of 10 colours": ("ball.vek", lambda d: (d / "pal" / "main.pal").write_bytes(
        palette_bytes([(1, 2, 3, 255)] * 10)), {"index-out-of-palette"}),
    "palette removed": ("effects/spinner.vek", lambda d: (d / "pal" / "main.pal").unlink(), {"palette-missing"}),
    "palette cut short": ("ball.vek", lambda d: cut(d / "pal" / "main.pal", 100), {"palette-short"}),
    "palette count 0": ("ball.vek", lambda d: patch(d / "pal" / "main.pal", 0, b"\0\0"), {"palette-unloadable"}),
    # The colour count is whole, the model is not: no header, not a short palette.
    "palette cut in its header": ("ball.vek", lambda d: cut(d / "pal" / "main.pal", 3), {"palette-unloadable"}),
}


@pytest.mark.parametrize("name", DAMAGE)
def test_damaged_copies_are_flagged(copy, name, capsys):
    target, damage, codes = DAMAGE[name]
    damage(copy)
    report = check_file(copy / target)
    assert {p.code for p in report.problems} == codes, report.lines()
    assert check.main([str(copy / target)]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out and all(line.startswith(f"{copy / target}: ") for line in out)


def test_clean_sample_set_passes(sample_dir, capsys):
    assert check.main([str(sample_dir)]) == 0
    captured = capsys.readouterr()
    assert captured.out == ""
    assert "3 files checked, 0 with problems" in captured.err


@pytest.mark.parametrize(
    "frames, background, codes, where",
    [
        # A shadow frame cuts the height of every later frame to 8 bits.
        ([dict(shadow=True, width=1, rows=[[(0, 1)]]), dict(height_word=300, width=1, rows=[[(0, [1])]] * 300)],
         None, {"height-cut", "trailing-bytes"}, (1, None)),
        # The extended header's background flag with a frame count of 0.
        ([dict(width=1, rows=[[(0, [1])]])], True, {"background-without-frames"}, (None, None)),
        # A run past the row's end, in frame 1 row 2.
        ([dict(width=2, rows=[[(0, [1])]]), dict(width=2, rows=[[], [], [(1, [1, 2])]])], None,
         {"run-past-width"}, (1, 2)),
    ],
)
def test_structure_problems_name_frame_and_row(tmp, frames, background, codes, where):
    (tmp / "p.pal").write_bytes(palette_bytes([(9, 9, 9, 255)] * 256))
    (tmp / "a.vek").write_bytes(vek_bytes(frames, background=background))
    report = check_file(tmp / "a.vek")
    assert {p.code for p in report.problems} == codes, report.lines()
    first = next(p for p in report.problems if p.code != "trailing-bytes")
    assert (first.frame, first.row) == where


def test_json_report_keeps_names_and_references_as_bytes(tmp, capsys):
    folder = tmp / os.fsdecode(b"d\xe9")
    folder.mkdir()
    ref = b"pal\xff.pal\0"
    (folder / "a.vek").write_bytes(vek_bytes([dict(width=1, rows=[[(0, [5])]])], reference=ref))
    assert check.main([str(folder), "--json"]) == 1
    document = json.loads(capsys.readouterr().out)
    (entry,) = document["files"]
    assert entry["path"]["hex"] == os.fsencode(folder / "a.vek").hex()
    assert entry["palette"]["reference"]["hex"] == b"pal\xff.pal".hex()
    assert [p["code"] for p in entry["problems"]] == ["palette-missing"]
    assert document["with_problems"] == 1


def test_given_palette_is_used_and_files_are_never_changed(copy, tmp):
    (tmp / "ten.pal").write_bytes(palette_bytes([(1, 2, 3, 255)] * 10))
    before = {p: p.read_bytes() for p in copy.rglob("*") if p.is_file()}
    report = check_file(copy / "ball.vek", palette=tmp / "ten.pal")
    assert {p.code for p in report.problems} == {"index-out-of-palette"}
    assert report.palette.colors == 10
    assert {p: p.read_bytes() for p in copy.rglob("*") if p.is_file()} == before


def test_indices_beyond_the_palette_are_described_as_the_module_draws_them(tmp):
    import vekanim

    (tmp / "p.pal").write_bytes(palette_bytes([(9, 9, 9, 0)] * 4))
    (tmp / "a.vek").write_bytes(vek_bytes([dict(width=2, rows=[[(0, [1, 200])]])]))
    (problem,) = check_file(tmp / "a.vek").problems
    assert problem.message == "frame 0 row 0 run 0: colour index 200 is not in the palette (drawn opaque black)"
    vek = vekanim.VekF()
    vek.load(str(tmp / "a.vek"), 0, str(tmp / "p.pal"))
    (image,) = vek.get_frame_buffer()
    assert image.pixels[4:8] == bytes([0, 0, 0, 255])


def test_an_empty_palette_reference_is_named_as_such(tmp, capsys):
    (tmp / "a.vek").write_bytes(vek_bytes([dict(width=1, rows=[[(0, [1])]])], reference=b""))
    report = check_file(tmp / "a.vek")
    assert [(p.code, p.message) for p in report.problems] == [
        ("palette-missing", "no palette: the animation names no palette file")
    ]
    assert report.palette.file is None


def test_problems_of_one_frame_make_one_line_with_their_count(tmp):
    (tmp / "p.pal").write_bytes(palette_bytes([(9, 9, 9, 255)] * 2))
    bad_rows = [[(0, [1, 7])], [(0, [9])], [(1, [8]), (0, [8])]]
    frames = [dict(width=3, rows=bad_rows), dict(width=3, rows=[[(0, [1])], [(0, [5])]])]
    (tmp / "a.vek").write_bytes(vek_bytes(frames))
    report = check_file(tmp / "a.vek")
    assert [(p.frame, p.row, p.run) for p in report.problems] == [(0, 0, 0), (0, 1, 0), (0, 2, 0), (0, 2, 1), (1, 1, 0)]
    name = str(tmp / "a.vek")
    assert report.lines() == [
        f"{name}: frame 0 row 0 run 0: colour index 7 is not in the palette (drawn opaque black); 4 such in 3 rows of this frame",
        f"{name}: frame 1 row 1 run 0: colour index 5 is not in the palette (drawn opaque black)",
    ]
    assert len(report.as_json()["problems"]) == 5


# A palette of 4 colours in each format the palette command writes, and what
# the checker finds with it given (indices up to 9 in the animation).
@pytest.mark.parametrize("fmt, suffix", [("gpl", ".gpl"), ("jasc", ".txt"), ("act", ".act"), ("png", ".png"), ("vek", ".pal")])
def test_given_palette_is_read_in_every_format(tmp, capsys, fmt, suffix):
    pytest.importorskip("PIL")
    from vekanim_tools.palettes import Palette, write_palette

    pal = tmp / f"four{suffix}"
    write_palette(Palette(((1, 2, 3, 255),) * 4), pal, format=fmt)
    (tmp / "a.vek").write_bytes(vek_bytes([dict(width=2, rows=[[(0, [3, 9])]])]))
    report = check_file(tmp / "a.vek", palette=pal)
    assert report.palette.colors == 4
    assert [(p.code, p.frame, p.row, p.run) for p in report.problems] == [("index-out-of-palette", 0, 0, 0)]
    assert check.main([str(tmp / "a.vek"), "--palette", str(pal)]) == 1
    assert "colour index 9 is not in the palette" in capsys.readouterr().out


def test_given_palette_of_another_format_that_does_not_read(tmp):
    (tmp / "bad.gpl").write_text("GIMP Palette\n300 0 0\n")
    (tmp / "a.vek").write_bytes(vek_bytes([dict(width=1, rows=[[(0, [0])]])]))
    report = check_file(tmp / "a.vek", palette=tmp / "bad.gpl")
    (problem,) = report.problems
    assert problem.code == "palette-unloadable"
    assert problem.message.startswith(f"palette file {tmp / 'bad.gpl'} cannot be read: line 2")


@pytest.mark.parametrize(
    "args, status",
    [([], 2), (["--bogus", "x.vek"], 2), (["missing.vek"], 1), (["x.vek", "--palette", "missing.pal"], 1)],
)
def test_command_line_and_unreadable_files(args, status, tmp, monkeypatch, capsys):
    monkeypatch.chdir(tmp)
    if status == 2:
        with pytest.raises(SystemExit) as e:
            check.main(args)
        assert e.value.code == 2
    else:
        assert check.main(args) == status
        assert capsys.readouterr().err.count("\n") >= 1


def test_convert_strict_converts_only_clean_files(copy, tmp, capfd):
    patch(copy / "ball.vek", frames_offset(copy / "ball.vek") + 6, b"\x02\x00")
    out = tmp / "out"
    assert convert.main([str(copy), "-o", str(out), "--strict", "--no-progress", "-f", "json"]) == 1
    err = capfd.readouterr().err
    assert f"vekanim-convert: error: {copy / 'ball.vek'}: not converted (--strict): frame 0 row" in err
    assert written_names(out) == ["effects", "scene"]
    # Without --strict the same file converts (clipped as the module draws it).
    assert convert.main([str(copy / "ball.vek"), "-o", str(out), "--no-progress", "-f", "json"]) == 0


# Hostile files: tiny files that announce huge amounts. Each reader must
# refuse them before allocating; the child reports its peak memory.
HOSTILE = {
    # 4,960 bytes whose frame count says 100,000,000.
    "frames": lambda: vek_bytes([dict(width=4, rows=[[(0, [1, 2, 3, 4])]] * 8)] * 100, frame_count=100_000_000,
                                reference=b"p.pal\0")[:4960],
    # One frame of 65535 x 32767 pixels in 32 KB of empty rows.
    "pixels": lambda: vek_bytes([dict(width=65535, rows=[[]] * 32767)], reference=b"p.pal\0"),
}

READERS = {
    "load_arrays": "from vekanim_tools import load_arrays; load_arrays(path)",
    "convert": "from vekanim_tools import convert; sys.exit(convert.main([path, '-o', out, '-f', 'json']))",
    "check": "from vekanim_tools import check; sys.exit(check.main([path]))",
}

CHILD = """
import sys
path, out = sys.argv[1], sys.argv[2]
try:
    {code}
except BaseException as e:
    print('raised', type(e).__name__, e, file=sys.stderr)
    raise SystemExit(3)
"""


@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("hostile", HOSTILE)
def test_hostile_files_are_refused_with_little_memory(tmp, child_env, hostile, reader):
    (tmp / "p.pal").write_bytes(palette_bytes([(1, 2, 3, 255)] * 256))
    path = tmp / "h.vek"
    path.write_bytes(HOSTILE[hostile]())
    proc = run_python(CHILD.format(code=READERS[reader]), path, tmp / "out", peak=True)
    err = proc.stderr
    assert proc.returncode in (1, 3), err
    if reader == "load_arrays":
        # Counts beyond the file say it is no animation; pixels, a bomb.
        refusal = {"frames": "raised VekLoadError", "pixels": "raised PixelLimitError"}[hostile]
        assert refusal in err, err
    else:
        assert str(path) in err or str(path) in proc.stdout
    assert peak_kb(err) < REFUSAL_PEAK_KB, err
    assert not (tmp / "out" / "h" / "animation.json").exists()
