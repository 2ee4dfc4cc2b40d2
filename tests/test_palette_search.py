"""Where VekF.load finds the palette that an animation names.

The search is only reachable through load: every palette written here has a
distinct first colour (its tag), so the colours of the loaded palette tell
which file was read. When nothing is found, PalF.load receives an empty path
and reports it.
"""

import os
import pathlib
import re
import socket

import pytest

import vekanim
from vekwriter import palette_bytes, vek_bytes

NOT_FOUND = "ERROR: Could not open palette file: \n"


def put_palette(path: pathlib.Path, tag: int) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(palette_bytes([(tag, 0, 0, 255)]))


def put_anim(path: pathlib.Path, reference: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(vek_bytes([dict(width=1, rows=[[(0, [0])]])], reference=reference))


def loaded_tag(anim: str | os.PathLike) -> int | None:
    """The tag of the palette that a fresh VekF loads for `anim`, or None."""
    data = vekanim.VekF().load(os.fspath(anim))
    return None if data is None else data.palette.get_color(0).r


def palf_message(path: str, capfd) -> str:
    """What PalF.load prints for `path`: the line a load must print when the
    search returns exactly that path."""
    capfd.readouterr()
    vekanim.PalF().load(path)
    return capfd.readouterr().err


@pytest.mark.parametrize(
    "palettes, winner",
    [
        (["x"], "x"),  # /x/y/p/pal missing, /x/p/pal found
        (["x/y", "x"], "x/y"),  # the nearer one wins
        (["", "x"], "x"),
        ([""], ""),  # the search goes on above the animation's parent
        ([], None),
    ],
)
def test_candidates_nearest_first(tmp, capfd, palettes, winner):
    for i, where in enumerate(palettes):
        put_palette(tmp / where / "p" / "pal", 10 + i)
    put_anim(tmp / "x" / "y" / "anim.vek", b"p/pal\0")
    tag = loaded_tag(tmp / "x" / "y" / "anim.vek")
    err = capfd.readouterr().err
    if winner is None:
        assert tag is None
        assert err == NOT_FOUND + "ERROR: No palette data available!\n"
    else:
        assert tag == 10 + palettes.index(winner)
        assert err == ""


def test_root_is_tried_last(tmp, capfd):
    # Relative to the root, the reference names a file under tmp; only the
    # candidate made from the root directory itself reaches it.
    reference = (tmp / "pal" / "p.pal").relative_to("/")
    put_palette(tmp / "pal" / "p.pal", 42)
    put_anim(tmp / "a" / "b" / "anim.vek", bytes(reference) + b"\0")
    assert loaded_tag(tmp / "a" / "b" / "anim.vek") == 42
    # A nearer candidate of the same reference wins over the root.
    put_palette(tmp / "a" / reference, 43)
    assert loaded_tag(tmp / "a" / "b" / "anim.vek") == 43
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "anim, palette_dir, found",
    [
        ("y/anim.vek", "y", True),
        ("y/anim.vek", "", False),  # the current directory is not tried
        ("./y/anim.vek", "", True),  # ... unless the path begins with "."
        ("y/z/anim.vek", "y", True),  # the first component is tried last
        ("y/z/anim.vek", "", False),
        ("y/../y/anim.vek", "", True),  # "y/.." is a directory of the path
        ("anim.vek", "", False),  # a bare name: nothing is tried
    ],
)
def test_relative_animation_path(tmp, monkeypatch, capfd, anim, palette_dir, found):
    monkeypatch.chdir(tmp)
    put_palette(tmp / palette_dir / "p.pal", 7)
    put_anim(tmp / "y" / "z" / "anim.vek", b"p.pal\0")
    put_anim(tmp / "y" / "anim.vek", b"p.pal\0")
    put_anim(tmp / "anim.vek", b"p.pal\0")
    assert loaded_tag(anim) == (7 if found else None)
    assert (NOT_FOUND in capfd.readouterr().err) is not found


def test_relative_path_climbs_through_dotdot(tmp, monkeypatch):
    (tmp / "w").mkdir()
    monkeypatch.chdir(tmp / "w")
    put_palette(tmp / "p.pal", 8)
    put_anim(tmp / "y" / "anim.vek", b"p.pal\0")
    assert loaded_tag("../y/anim.vek") == 8


def test_first_existing_entry_wins_whatever_its_kind(tmp, capfd):
    # A directory named like the reference is found before the palette file
    # farther up and is then handed to the palette loader, which fails.
    (tmp / "a" / "b" / "p.pal").mkdir(parents=True)
    put_palette(tmp / "p.pal", 9)
    put_anim(tmp / "a" / "b" / "anim.vek", b"p.pal\0")
    expected = palf_message(str(tmp / "a" / "b" / "p.pal"), capfd)
    assert loaded_tag(tmp / "a" / "b" / "anim.vek") is None
    assert capfd.readouterr().err == expected + "ERROR: No palette data available!\n"
    assert expected != NOT_FOUND


def make_socket(path: pathlib.Path, monkeypatch) -> socket.socket:
    """A Unix socket at `path`: it exists but does not open as a file, so the
    loader's message shows the path that the search returned."""
    path.parent.mkdir(parents=True, exist_ok=True)
    monkeypatch.chdir(path.parent)  # short socket address
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(path.name)
    return sock


@pytest.mark.parametrize(
    "anim, reference",
    [
        ("{tmp}/link/anim.vek", "p.pal"),  # through a linked directory
        ("{tmp}/link/sub/../anim.vek", "p.pal"),  # ".." after a link
        ("./link/anim.vek", "p.pal"),  # relative: the result is absolute
        ("{tmp}/other/anim.vek", "../real//./p.pal"),
        ("{tmp}/other/anim.vek", "alias.pal"),  # a linked file: its target
    ],
    ids=["linked dir", "dotdot after link", "relative", "dotdot in reference", "linked file"],
)
def test_result_is_canonical(tmp, monkeypatch, capfd, anim, reference):
    sock = make_socket(tmp / "real" / "p.pal", monkeypatch)
    try:
        (tmp / "real" / "sub").mkdir()
        (tmp / "other").mkdir()
        (tmp / "link").symlink_to("real")
        (tmp / "other" / "alias.pal").symlink_to("../real/p.pal")
        for d in ("real", "other"):
            put_anim(tmp / d / "anim.vek", reference.encode() + b"\0")
        monkeypatch.chdir(tmp)
        assert vekanim.VekF().load(anim.format(tmp=tmp)) is None
        assert capfd.readouterr().err == (
            f"ERROR: Could not open palette file: {tmp}/real/p.pal\nERROR: No palette data available!\n"
        )
    finally:
        sock.close()


def test_absolute_reference(tmp, monkeypatch, capfd):
    put_palette(tmp / "elsewhere" / "p.pal", 11)
    put_anim(tmp / "a" / "b" / "anim.vek", f"{tmp}/a/../elsewhere/p.pal".encode() + b"\0")
    assert loaded_tag(tmp / "a" / "b" / "anim.vek") == 11
    # Without a parent in the animation path nothing is tried at all.
    monkeypatch.chdir(tmp / "a" / "b")
    assert loaded_tag("anim.vek") is None
    put_anim(tmp / "a" / "b" / "anim.vek", f"{tmp}/nowhere/p.pal".encode() + b"\0")
    assert loaded_tag(tmp / "a" / "b" / "anim.vek") is None
    assert capfd.readouterr().err == 2 * (NOT_FOUND + "ERROR: No palette data available!\n")


@pytest.mark.parametrize("reference", [b"\0", b""], ids=["zero byte", "nothing"])
def test_empty_reference_finds_the_animation_directory(tmp, capfd, reference):
    (tmp / "real").mkdir()
    (tmp / "link").symlink_to("real")
    put_anim(tmp / "real" / "anim.vek", reference)
    expected = palf_message(str(tmp / "real"), capfd)
    assert vekanim.VekF().load(str(tmp / "link" / "anim.vek")) is None
    assert capfd.readouterr().err == expected + "ERROR: No palette data available!\n"


@pytest.mark.parametrize("stored_as, found", [("p/pal", False), ("p\\pal", True)])
def test_backslash_is_part_of_a_name(tmp, stored_as, found):
    put_palette(tmp / stored_as, 12)
    put_anim(tmp / "anim.vek", b"p\\pal\0")
    assert loaded_tag(tmp / "anim.vek") == (12 if found else None)


def test_component_that_is_a_file_is_only_not_found(tmp):
    put_anim(tmp / "a" / "anim.vek", b"f/p.pal\0")
    (tmp / "a" / "f").write_bytes(b"not a directory")
    put_palette(tmp / "f" / "p.pal", 13)
    assert loaded_tag(tmp / "a" / "anim.vek") == 13


@pytest.mark.parametrize("reference", ["loop/p.pal", "x" * 300 + "/p.pal"], ids=["link loop", "name too long"])
def test_file_system_errors_raise(tmp, capfd, reference):
    (tmp / "a").mkdir()
    (tmp / "a" / "loop").symlink_to("loop")
    # The search stops at the error although a palette exists farther up.
    put_palette(tmp / "loop" / "p.pal", 14)
    put_anim(tmp / "a" / "anim.vek", reference.encode() + b"\0")
    with pytest.raises(RuntimeError, match=re.escape(f"{tmp}/a/{reference}")):
        vekanim.VekF().load(str(tmp / "a" / "anim.vek"))
    assert capfd.readouterr().err == ""
