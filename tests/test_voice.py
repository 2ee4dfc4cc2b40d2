"""Every kind of line the four commands print, provoked with a name that
holds terminal escapes and a bidirectional override: none reaches standard
output or error raw, and the name is shown in its escaped form."""

from __future__ import annotations

import errno
import json
import os
import pathlib
import shutil
import unicodedata

import pytest
from PIL import Image

from vekanim_tools import build, check, convert
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.staging import StagedOutput
from vekanim_tools.convert.command import Ticker
from vekanim_tools.palettes import command as palette_command
from vekwriter import palette_bytes, vek_bytes

#: Colour, a window title ended by BEL, a right-to-left override.
EVIL = "\x1b[31mred\x1b]0;title\x07\u202eevil"
SHOWN = display(EVIL)
FRAMES = [dict(width=2, rows=[[(0, [1, 2])]]), dict(width=4, rows=[[(1, [2, 1, 2])], [(0, [1])]])]
PALETTE = palette_bytes([(0, 0, 0, 255), (255, 0, 0, 255), (0, 255, 0, 128)])


def raw_controls(text: str) -> list[str]:
    """The characters of `text` that a terminal would obey or hide: every
    control character but the line ends, and the format characters
    (bidirectional overrides and isolates among them)."""
    return [c for c in text if c not in "\n\r" and unicodedata.category(c) in ("Cc", "Cf")]


def animation(folder: pathlib.Path, name: str = f"{EVIL}.vek", data: bytes | None = None) -> pathlib.Path:
    """An animation `name` in `folder`, with its palette p.pal beside it."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "p.pal").write_bytes(PALETTE)
    path = folder / name
    path.write_bytes(vek_bytes(FRAMES) if data is None else data)
    return path


def converted(tmp: pathlib.Path) -> pathlib.Path:
    """The folder that the converter wrote for an animation of the evil name."""
    src = animation(tmp / "src")
    assert convert.main([str(src), "-o", str(tmp / "pics"), "-j", "1", "--formats", "frames,json,indexed"]) == 0
    return tmp / "pics" / EVIL


def disk_full(monkeypatch: pytest.MonkeyPatch) -> None:
    """Every picture written fails as writing to a full disk does (with no
    file name in the error)."""

    def full(*_: object) -> None:
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(StagedOutput, "write", full)


# ------------------------------------------------ vekanim-convert


def convert_not_vek(tmp, monkeypatch):
    path = animation(tmp, data=b"not an animation at all")
    return convert.main([str(path), "-o", str(tmp / "out"), "-j", "1"])


def convert_damaged(tmp, monkeypatch):
    path = animation(tmp, data=vek_bytes(FRAMES)[:-3])
    return convert.main([str(path), "-o", str(tmp / "out"), "-j", "1"])


def convert_palette_missing(tmp, monkeypatch):
    path = animation(tmp, data=vek_bytes(FRAMES, reference=f"{EVIL}.pal\0".encode()))
    return convert.main([str(path), "-o", str(tmp / "out"), "-j", "1"])


def unloadable_palette(tmp):
    """An animation whose palette, of the evil name, counts no colours."""
    path = animation(tmp, "a.vek", vek_bytes(FRAMES, reference=f"{EVIL}.pal\0".encode()))
    (tmp / f"{EVIL}.pal").write_bytes(palette_bytes([])[:8])
    return path


def convert_palette_unloadable(tmp, monkeypatch):
    return convert.main([str(unloadable_palette(tmp)), "-o", str(tmp / "out"), "-j", "1"])


def convert_palette_option(tmp, monkeypatch):
    path = animation(tmp, "a.vek")
    return convert.main([str(path), "-o", str(tmp / "out"), "--palette", str(tmp / f"{EVIL}.pal")])


def convert_near_the_pixel_limit(tmp, monkeypatch):
    # A frame of 8 pixels: above a limit of 4, not above twice that.
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 4)
    return convert.main([str(animation(tmp)), "-o", str(tmp / "out"), "-j", "1"])


def convert_disk_full(tmp, monkeypatch):
    disk_full(monkeypatch)
    path = animation(tmp, "a.vek")
    return convert.main([str(path), "-o", str(tmp / EVIL), "-j", "1"])


def convert_name_too_long(tmp, monkeypatch):
    path = animation(tmp, "a.vek")
    return convert.main([str(path), "-o", str(tmp / (EVIL * 20)), "-j", "1"])


def convert_overlap(tmp, monkeypatch):
    a, b = animation(tmp / "a"), animation(tmp / "b")
    return convert.main([str(a), str(b), "-o", str(tmp / "out"), "-j", "1"])


def convert_summary_and_verbose(tmp, monkeypatch):
    good, bad = animation(tmp / "a", "good.vek"), animation(tmp / "b", data=b"junk")
    return convert.main([str(good), str(bad), "-o", str(tmp / EVIL), "-j", "1", "-v"])


def convert_gallery_unwritable(tmp, monkeypatch):
    def full(*_: object) -> str:
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(convert.command, "write_gallery", full)
    path = animation(tmp, "a.vek")
    return convert.main([str(path), "-o", str(tmp / EVIL), "-j", "1", "--gallery"])


def convert_usage(tmp, monkeypatch):
    with pytest.raises(SystemExit) as e:
        convert.main(["a.vek", "-o", str(tmp), "--formats", EVIL])
    return e.value.code


def convert_progress(tmp, monkeypatch):
    ticker = Ticker(tmp / f"{EVIL}.vek")
    ticker.start -= 60
    ticker(1, 2)
    ticker.close()
    return 0


# ------------------------------------------------ vekanim-build


def build_unlisted(tmp, monkeypatch):
    folder = converted(tmp)
    shutil.copy(folder / "frame_000.png", folder / f"frame_{EVIL}.png")
    return build.main([str(folder), "-o", str(tmp / "out" / "a.vek")])


def build_unlisted_indexed(tmp, monkeypatch):
    folder = converted(tmp)
    shutil.copy(folder / "indexed" / "frame_000.png", folder / "indexed" / f"frame_{EVIL}.png")
    return build.main([str(folder), "-o", str(tmp / "out" / "a.vek")])


def build_frame_gone(tmp, monkeypatch):
    folder = converted(tmp)
    (folder / "frame_001.png").unlink()
    return build.main([str(folder), "-o", str(tmp / "out" / "a.vek")])


def build_palette_option(tmp, monkeypatch):
    folder = converted(tmp)
    return build.main([str(folder), "-o", str(tmp / "out" / "a.vek"), "--palette", str(tmp / f"{EVIL}.pal")])


def build_palette_grown(tmp, monkeypatch):
    folder = converted(tmp)
    (tmp / f"{EVIL}.pal").write_bytes(palette_bytes([(0, 0, 0, 255)]))
    args = ["-o", str(tmp / "out" / "a.vek"), "--palette", str(tmp / f"{EVIL}.pal"), "--add-colours", "--nearest"]
    return build.main([str(folder), *args])


def build_name_too_long(tmp, monkeypatch):
    folder = converted(tmp)
    return build.main([str(folder), "-o", str(tmp / (EVIL * 20) / "a.vek")])


def build_into_its_input_folder(tmp, monkeypatch):
    folder = converted(tmp)
    return build.main([str(folder), "-o", str(folder / "frame_000.png")])


def build_overwrites_input(tmp, monkeypatch):
    picture = converted(tmp) / "frame_000.png"
    return build.main([str(picture), "-o", str(picture)])


def build_report(tmp, monkeypatch):
    folder = converted(tmp)
    return build.main([str(folder), "-o", str(tmp / "out" / f"{EVIL}.vek")])


def build_usage(tmp, monkeypatch):
    with pytest.raises(SystemExit) as e:
        build.main(["a.png", "-o", "a.vek", "--origin", EVIL])
    return e.value.code


# ------------------------------------------------ vekanim-check


def check_missing(tmp, monkeypatch):
    return check.main([str(tmp / f"{EVIL}.vek")])


def check_problems(tmp, monkeypatch):
    path = animation(tmp, data=vek_bytes(FRAMES)[:-3])
    return check.main([str(path)])


def check_palette_unloadable(tmp, monkeypatch):
    return check.main([str(unloadable_palette(tmp))])


def check_palette_option(tmp, monkeypatch):
    path = animation(tmp, "a.vek")
    return check.main([str(path), "--palette", str(tmp / f"{EVIL}.pal")])


# ------------------------------------------------ vekanim-palette


def palette_unreadable(tmp, monkeypatch):
    return palette_command.main([str(tmp / f"{EVIL}.pal"), str(tmp / "out.gpl")])


def palette_note(tmp, monkeypatch):
    (tmp / f"{EVIL}.pal").write_bytes(PALETTE)
    return palette_command.main([str(tmp / f"{EVIL}.pal"), str(tmp / f"{EVIL}.gpl")])


def palette_unwritable(tmp, monkeypatch):
    (tmp / "in.pal").write_bytes(PALETTE)
    return palette_command.main([str(tmp / "in.pal"), str(tmp / EVIL / "out.gpl")])


def palette_usage(tmp, monkeypatch):
    with pytest.raises(SystemExit) as e:
        palette_command.main(["in.pal", f"{EVIL}.xyz"])
    return e.value.code


# what each provokes, a part of what it prints, and its exit status
MESSAGES = [
    (convert_not_vek, "not a VEK animation", 1),
    (convert_damaged, "warning", 0),
    (convert_palette_missing, "no palette", 1),
    (convert_palette_unloadable, "could not be loaded", 1),
    (convert_palette_option, "palette file not found", 1),
    pytest.param(convert_near_the_pixel_limit, "warning: ", 0, marks=pytest.mark.filterwarnings("default")),
    (convert_disk_full, "cannot write", 1),
    (convert_name_too_long, "cannot write", 1),
    (convert_overlap, "overlaps", 1),
    (convert_summary_and_verbose, "converted 1 of 2", 1),
    (convert_gallery_unwritable, "cannot write the gallery", 1),
    (convert_usage, "unknown format", 2),
    (convert_progress, "1 of 2 pictures written", 0),
    (build_unlisted, "not listed in animation.json", 1),
    (build_unlisted_indexed, "not listed in indexed.json", 1),
    (build_frame_gone, "removed, frame 1 left out", 0),
    (build_palette_option, "cannot open", 1),
    (build_palette_grown, "colour(s) of the pictures added", 0),
    (build_name_too_long, "too long", 1),
    (build_into_its_input_folder, "the folder built from", 1),
    (build_overwrites_input, "would be overwritten", 1),
    (build_report, "2 frames", 0),
    (build_usage, "two whole numbers are needed", 2),
    (check_missing, "cannot read", 1),
    (check_problems, "the file ends", 1),
    (check_palette_unloadable, "palette file", 1),
    (check_palette_option, "palette file not found", 1),
    (palette_unreadable, "error", 1),
    (palette_note, "note", 0),
    (palette_unwritable, "cannot write", 1),
    (palette_usage, "cannot tell the format", 2),
]


@pytest.mark.parametrize("provoke, said, status", MESSAGES, ids=lambda v: getattr(v, "__name__", None))
def test_no_name_reaches_a_stream_raw(tmp, monkeypatch, capfd, provoke, said, status):
    capfd.readouterr()
    assert provoke(tmp, monkeypatch) == status
    out, err = capfd.readouterr()
    printed = out + err
    assert said in printed, printed
    assert not raw_controls(printed), printed
    # The name itself, escaped; a repr's quotes (argparse) escape it their own way.
    shown = SHOWN if provoke is not palette_usage else repr(f"{EVIL}.xyz")[1:-1]
    assert shown in printed, printed


def test_the_json_report_is_valid_and_keeps_the_names(tmp, capfd):
    path = animation(tmp, data=vek_bytes(FRAMES)[:-3])
    missing = tmp / f"{EVIL}-missing.vek"
    assert check.main([str(path), str(missing), "--json"]) == 1
    out, err = capfd.readouterr()
    assert not raw_controls(out + err), out + err
    document = json.loads(out)
    assert [f["path"] for f in document["files"]] == [str(path), str(missing)]
