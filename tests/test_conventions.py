"""What every command does as image tools do: --version, -q, one summary
line, "-" for standard input and output or refused, JSON reports, one
name for a missing dependency."""

import io
import json
import os
import pathlib
import sys
import tomllib

import pytest

import vekanim_tools
from vekanim_tools.build import command as build
from vekanim_tools.check import command as check
from vekanim_tools.convert import command as convert
from vekanim_tools.palettes import command as palette
from frames import module_frames
from vekwriter import palette_bytes

COMMANDS = {"vekanim-convert": convert, "vekanim-build": build, "vekanim-check": check, "vekanim-palette": palette}
COLOURS = [(10, 20, 30, 255), (40, 50, 60, 128), (0, 0, 0, 0)]


def test_the_version_is_the_distributions():
    pyproject = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"
    assert vekanim_tools.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]


@pytest.mark.parametrize("prog", COMMANDS)
def test_every_command_says_its_version(capsys, prog):
    with pytest.raises(SystemExit) as done:
        COMMANDS[prog].main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr() == (f"{prog} {vekanim_tools.__version__}\n", "")


@pytest.mark.parametrize(
    "prog, argv",
    [
        ("vekanim-convert", ["a.vek", "-o", "-"]),
        ("vekanim-convert", ["-", "-o", "out"]),
        ("vekanim-check", ["-"]),
        ("vekanim-build", ["a.png", "-o", "-"]),
        ("vekanim-build", ["-", "-o", "a.vek"]),
    ],
)
def test_dash_is_refused_where_it_cannot_be_standard_input_or_output(tmp, capsys, monkeypatch, prog, argv):
    monkeypatch.chdir(tmp)
    with pytest.raises(SystemExit) as done:
        COMMANDS[prog].main(argv)
    assert done.value.code == 2
    err = capsys.readouterr().err.splitlines()
    assert err[-1].startswith(f"{prog}: error: ") and "'-' (standard input or output) cannot be" in err[-1]
    assert list(tmp.iterdir()) == []


@pytest.fixture
def vek_palette(tmp):
    path = tmp / "main.pal"
    path.write_bytes(palette_bytes(COLOURS))
    return path


def _stdin(monkeypatch, data):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(data)))


@pytest.mark.parametrize("how", ["--from", "content"])
def test_palette_reads_standard_input_and_writes_standard_output(tmp, vek_palette, capsysbinary, monkeypatch, how):
    assert palette.main([str(vek_palette), str(tmp / "main.gpl"), "-q"]) == 0
    gpl = (tmp / "main.gpl").read_bytes()
    # Standard input by its format or by its content; the same bytes as a file.
    source, given = (vek_palette.read_bytes(), ["--from", "vek"]) if how == "--from" else (gpl, [])
    _stdin(monkeypatch, source)
    capsysbinary.readouterr()
    assert palette.main(["-", "-", *given, "--format", "gpl", "-q"]) == 0
    out, err = capsysbinary.readouterr()
    assert err == b""

    def colours(text):  # a palette read from a file is named after it
        return [line for line in text.splitlines() if not line.startswith(b"Name: ")]

    assert colours(out) == colours(gpl) and b"Index 2" in out
    assert sorted(p.name for p in tmp.iterdir()) == ["main.gpl", "main.pal"]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["main.pal", "-"], "give --format"),
        (["main.pal", "-", "--format", "gpl", "--json"], "--json writes to standard output"),
    ],
)
def test_palette_to_standard_output_needs_a_format_and_no_json(tmp, capsys, monkeypatch, argv, message):
    monkeypatch.chdir(tmp)
    with pytest.raises(SystemExit) as done:
        palette.main(argv)
    assert done.value.code == 2 and message in capsys.readouterr().err


def test_palette_json_is_one_object_per_run(tmp, vek_palette, capsys):
    assert palette.main([str(vek_palette), str(tmp / "out.act"), "--json"]) == 0
    out, err = capsys.readouterr()
    report = json.loads(out)
    assert err == ""
    assert report == {"input": str(vek_palette), "output": str(tmp / "out.act"), "format": "act", "colours": 3,
                      "notes": [report["notes"][0]], "error": None}
    assert "alpha" in report["notes"][0]
    assert palette.main([str(tmp / "none.pal"), str(tmp / "out.gpl"), "--json"]) == 1
    failed = json.loads(capsys.readouterr().out)
    assert failed["colours"] is None and "none.pal" in failed["error"] and not (tmp / "out.gpl").exists()


@pytest.mark.parametrize(
    "prog, argv, summary",
    [
        ("vekanim-convert", ["{vek}", "-o", "{tmp}/out", "--no-progress"], "vekanim-convert: converted 1 of 1 file into "),
        ("vekanim-check", ["{vek}"], "vekanim-check: 1 file checked, 0 with problems"),
        ("vekanim-palette", ["{pal}", "{tmp}/p.gpl"], "vekanim-palette: wrote "),
    ],
)
@pytest.mark.parametrize("quiet", [False, True])
def test_one_file_gets_one_summary_line_unless_quiet(sample_set, tmp, capsys, prog, argv, summary, quiet):
    names = {"vek": sample_set / "ball.vek", "pal": sample_set / "pal" / "main.pal", "tmp": tmp}
    argv = [a.format(**names) for a in argv] + ["-q"] * quiet
    assert COMMANDS[prog].main(argv) == 0
    err = [line for line in capsys.readouterr().err.splitlines() if "note:" not in line]
    assert err == ([] if quiet else [err[0]]) and (quiet or err[0].startswith(summary)), err


def test_a_missing_dependency_goes_by_its_own_name(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "PIL", None)
    assert build.main(["a.png", "-o", "a.vek"]) == 2
    assert capsys.readouterr().err == "vekanim-build: error: Pillow is needed: pip install 'vekanim[build]'\n"


def test_convert_json_reports_every_file_in_one_object(sample_set, tmp, capsys):
    bad = tmp / "bad.vek"
    bad.write_bytes(b"VEK1 this is no animation")
    good = sample_set / "ball.vek"
    status = convert.main([str(good), str(bad), "-o", str(tmp / "out"), "-f", "gif", "--json", "--no-progress"])
    out, err = capsys.readouterr()
    report = json.loads(out)
    assert status == 1 and "bad.vek" in err
    assert (report["output"], report["converted"], report["failed"]) == (str(tmp / "out"), 1, 1)
    by_source = {f["source"]: f for f in report["files"]}
    assert by_source[str(good)]["converted"] and by_source[str(good)]["frames"] == len(module_frames(good).arrays)
    assert (tmp / "out" / "ball" / "animation.gif").is_file()
    assert not by_source[str(bad)]["converted"] and by_source[str(bad)]["error"]


def test_build_json_reports_what_was_written_or_why_not(sample_set, tmp, capsys):
    assert convert.main([str(sample_set / "ball.vek"), "-o", str(tmp / "pics"), "-f", "frames,json", "-q",
                         "--root", str(sample_set)]) == 0
    out = tmp / "game" / "ball.vek"
    assert build.main([str(tmp / "pics" / "ball"), "-o", str(out), "--json"]) == 0
    report = json.loads(capsys.readouterr().out)
    assert (report["output"], report["written"], report["error"]) == (str(out), True, None)
    assert report["frames"] == len(module_frames(sample_set / "ball.vek").arrays) and report["max_error"] == 0
    assert out.is_file() and pathlib.Path(report["palette"]).is_file()
    assert build.main([str(tmp / "none"), "-o", str(tmp / "x.vek"), "--json"]) == 1
    captured = capsys.readouterr()
    failed = json.loads(captured.out)
    assert (failed["written"], failed["error"] in captured.err) == (False, True) and not (tmp / "x.vek").exists()


@pytest.mark.parametrize("name", ["ball", "effects/spinner", "scene"])
def test_info_says_what_each_animation_holds(sample_set, capsys, monkeypatch, name):
    from vekanim_tools.build.indexed import load_indexed

    monkeypatch.chdir(sample_set)
    path = f"{name}.vek"
    assert check.main([path, "--info", "--json", "--root", "."]) == 0
    (info,) = json.loads(capsys.readouterr().out)["files"]
    built, palette_file = load_indexed(sample_set / path, root=sample_set)
    placed = [(x, y, a.shape[1], a.shape[0]) for a, x, y in module_frames(sample_set / path).placed()]
    assert [(f["offset_x"], f["offset_y"], f["width"], f["height"]) for f in info["frames"]] == placed
    assert [f["shadow"] for f in info["frames"]] == [f.shadow for f in built.frames]
    assert [f["background"] for f in info["frames"]][-1] == built.background
    assert info["speed"] == built.speed
    assert os.path.samefile(info["palette"]["file"], palette_file)
    boxes = [b for b in placed if b[2] and b[3]]
    canvas = info["canvas"]
    assert (canvas["width"], canvas["height"]) == (max(x + w for x, _, w, _ in boxes) - min(x for x, *_ in boxes),
                                                   max(y + h for _, y, _, h in boxes) - min(y for _, y, *_ in boxes))
    assert (-canvas["origin_x"], -canvas["origin_y"]) == (min(x for x, *_ in boxes), min(y for _, y, *_ in boxes))
    # As text: a line for the animation, one per frame, and the summary.
    assert check.main([path, "--info", "--root", "."]) == 0
    out, err = capsys.readouterr()
    text = out.splitlines()
    assert len(text) == 1 + len(placed) and text[0].startswith(f"{path}: {len(placed)} frames")
    assert f"speed {built.speed}" in text[0] and err == "vekanim-check: 1 animation described\n"


def test_info_says_where_a_file_ends_early(sample_set, tmp, capsys):
    cut = tmp / "cut.vek"
    cut.write_bytes((sample_set / "ball.vek").read_bytes()[:200])
    assert check.main([str(cut), "--info", "--allow-outside-references"]) == 0
    text = capsys.readouterr().out.splitlines()
    assert text[0].startswith(f"{cut}: ") and text[0].endswith("; the file ends early")


def test_palette_from_bad_standard_input_is_one_error_line_and_no_output(capsysbinary, monkeypatch):
    _stdin(monkeypatch, b"GIMP Palette\nnot a colour\n")
    assert palette.main(["-", "-", "--format", "jasc"]) == 1
    out, err = capsysbinary.readouterr()
    assert out == b"" and err.startswith(b"vekanim-palette: error: <standard input>") and err.count(b"\n") == 1
