"""Files opened beneath a folder's descriptor: the opener's rules on both of
its paths (openat2 and the walk), the palette search walked down from the
confinement folder, the default confinement, and the readers that use them
(the checker, the converter, the builder) against planted links and a
process that swaps a file for a link while they read."""

from __future__ import annotations

import contextlib
import errno
import json
import multiprocessing
import os
import time

import pytest
from PIL import Image

from vekanim_tools import build, check, convert
from vekanim_tools._core import root as rootmod
from vekanim_tools._core.confine import ROOT_MARK, confinement, open_palette
from vekanim_tools._core.root import OutsideRoot, Root
from vekanim_tools._core.safe_open import NotRegularFile
from vekanim_tools._core.staging import RENAME_EXCHANGE, renameat2
from vekanim_tools.build import BuildError
from vekanim_tools.build.indexed import read_indexed
from vekanim_tools.build.converted import from_folder
from vekwriter import palette_bytes, vek_bytes

FRAME = dict(width=2, rows=[[(0, [1, 2])]])
OWN = palette_bytes([(0, 0, 0, 255), (255, 0, 0, 255), (0, 255, 0, 255)])
SECRET = palette_bytes([(1, 2, 3, 255)] * 3)
#: How often a race is run, and how long it may take at most.
TRIES = 300
RACE_SECONDS = 60


@pytest.fixture(params=["openat2", "walk"])
def resolver(request, monkeypatch):
    """Each test once through openat2 and once through the walk that
    stands in for it where the call is missing."""
    if request.param == "openat2":
        if not rootmod.use_openat2:
            pytest.skip("openat2 is not answered here")
        monkeypatch.setattr(Root, "_walk", lambda *a: pytest.fail("the walk was used where openat2 answers"))
    else:
        monkeypatch.setattr(rootmod, "use_openat2", False)
    return request.param


@pytest.fixture
def tree(tmp):
    """tmp/top (the folder opened) with files, folders and links inside,
    and tmp/secret outside it."""
    top = tmp / "top"
    (top / "a" / "b").mkdir(parents=True)
    (top / "a" / "b" / "f").write_bytes(b"inside")
    (tmp / "secret").write_bytes(b"outside")
    links = {
        "in_file": "a/b/f", "in_dir": "a/b", "up_in": "a/../a/b/f", "out_rel": "../secret",
        "out_abs": str(tmp / "secret"), "out_dir": "..", "dangling": "nothing", "loop": "loop",
        "a/b/up_out": "../../../secret", "a/b/up_stays": "../../a/b/f", "self": ".",
    }
    for name, target in links.items():
        (top / name).symlink_to(target)
    os.mkfifo(top / "fifo")
    return top


@pytest.mark.parametrize(
    "name, outcome",
    [
        ("a/b/f", b"inside"),
        ("in_file", b"inside"),  # a link that stays inside is followed
        ("in_dir/f", b"inside"),
        ("up_in", b"inside"),
        ("a/b/up_stays", b"inside"),
        ("a/./b//f", b"inside"),
        ("a/../a/b/f", b"inside"),  # '..' that stays inside
        ("out_rel", OutsideRoot),  # a link out by '..'
        ("out_abs", OutsideRoot),  # an absolute link
        ("out_dir/secret", OutsideRoot),
        ("a/b/up_out", OutsideRoot),
        ("../secret", OutsideRoot),
        ("a/../../secret", OutsideRoot),
        ("/etc/hostname", OutsideRoot),
        ("a", NotRegularFile),
        ("self", NotRegularFile),
        ("fifo", NotRegularFile),  # not waited on
        ("dangling", FileNotFoundError),
        ("missing", FileNotFoundError),
        ("a/b/f/x", NotADirectoryError),
        ("loop", OSError),
    ],
)
def test_names_resolve_beneath_the_folder(tree, resolver, name, outcome):
    with Root(tree) as top:
        if isinstance(outcome, bytes):
            assert top.read(name) == outcome
        else:
            with pytest.raises(outcome) as e:
                top.open(name)
            assert "\n" not in str(e.value)
            if outcome is OutsideRoot:
                assert str(tree) in str(e.value) and "refused" in str(e.value)


def test_the_walk_takes_over_where_openat2_is_refused(tree, monkeypatch):
    def refused(*_):
        raise OSError(errno.ENOSYS, "no such call")

    monkeypatch.setattr(rootmod, "use_openat2", True)
    monkeypatch.setattr(rootmod, "_openat2", refused)
    with Root(tree) as top:
        assert top.read("in_dir/f") == b"inside"
        with pytest.raises(OutsideRoot):
            top.open("out_rel")
    assert rootmod.use_openat2 is False


@pytest.mark.parametrize(
    "start, reference, found",
    [
        ("a/b", b"f", b"inside"),  # nearest first
        ("a/b/c/d", b"b/f", b"inside"),  # a candidate further up
        ("a/b", b"nothing", None),
        ("in_dir", b"f", b"inside"),
        ("out_dir", b"secret", OutsideRoot),  # the start itself leads out: never climbed from
        ("a/b", b"up_out", OutsideRoot),
    ],
)
def test_the_search_walks_down_from_the_folder(tree, resolver, start, reference, found):
    with Root(tree) as top:
        if isinstance(found, type):
            with pytest.raises(found):
                top.search(start, reference)
        else:
            f = top.search(start, reference)
            assert (f.read_all() if f else None) == found


def test_every_file_read_is_remembered_by_identity(tree):
    with Root(tree) as top, top.folder("a") as sub:
        sub.read("b/f")
        top.read("in_file")  # the same file by another name: once
    st = os.stat(tree / "a" / "b" / "f")
    assert top.seen == {(st.st_dev, st.st_ino): str(tree / "a" / "b" / "f")}


# ------------------------------------------------------- the confinement


def animation(path, reference: bytes):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(vek_bytes([FRAME], reference=reference + b"\0"))
    return path


@pytest.fixture
def home(tmp, monkeypatch):
    """A home folder with a secret palette, and a project in it."""
    home = tmp / "home"
    (home / "proj" / "mods" / "x").mkdir(parents=True)
    (home / "secret.pal").write_bytes(SECRET)
    monkeypatch.setenv("HOME", str(home))
    return home


def test_the_upward_search_from_home_does_not_reach_its_secrets(home, monkeypatch, capsys):
    animation(home / "proj" / "mods" / "x" / "evil.vek", b"secret.pal")
    monkeypatch.chdir(home)
    assert convert.main(["proj/mods/x", "-o", "pictures", "--formats", "indexed"]) == 1
    err = capsys.readouterr().err
    assert "secret.pal" in err and "--root" in err
    copies = [p for p in (home / "pictures").rglob("*.pal")] if (home / "pictures").exists() else []
    assert not [p for p in copies if p.read_bytes() == SECRET]


def test_a_palette_only_the_current_folder_finds_is_used_with_a_warning(home, monkeypatch, capsys):
    animation(home / "proj" / "mods" / "x" / "walk.vek", b"pal.pal")
    (home / "proj" / "pal.pal").write_bytes(OWN)
    monkeypatch.chdir(home / "proj")
    assert check.main(["mods/x"]) == 0
    err = capsys.readouterr().err
    assert f"--root {home / 'proj'}" in err and err.count("warning: ") == 1
    # Marked as the project's root, it is found without a word.
    (home / "proj" / ROOT_MARK).write_bytes(b"")
    monkeypatch.chdir(home)
    assert check.main(["proj/mods/x"]) == 0
    assert "warning" not in capsys.readouterr().err


def test_the_root_mark_is_not_looked_for_above_home(home, tmp):
    (tmp / ROOT_MARK).write_bytes(b"")
    conf = confinement(home / "proj" / "mods" / "x" / "a.vek", named=home / "proj" / "mods")
    assert conf.root == str(home / "proj" / "mods")


def test_an_animation_linking_out_of_the_folder_named_is_refused(home, capsys):
    private = animation(home / "private" / "unreleased.vek", b"")
    mods = home / "proj" / "mods"
    (mods / "x" / "boss.vek").symlink_to("../../../private/unreleased.vek")
    assert check.main([str(mods)]) == 1
    out = capsys.readouterr().out
    assert "boss.vek" in out and "leads outside" in out
    # Named on the command line, the link is the user's: taken as named.
    assert check.main([str(mods / "x" / "boss.vek")]) in (0, 1)
    assert "leads outside" not in capsys.readouterr().out
    assert private.exists()


def test_palettes_are_opened_beneath_the_confinement(home, resolver):
    anim = animation(home / "proj" / "mods" / "x" / "a.vek", b"p.pal")
    (home / "proj" / "mods" / "p.pal").symlink_to("../../secret.pal")
    with pytest.raises(OSError, match="leads outside"):
        with open_palette(anim, b"p.pal", confinement(anim, named=home / "proj" / "mods")):
            pass


# -------------------------------------------------------------- the builder


def png(path, colour):
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.new("RGBA", (2, 1), colour).save(path)


@pytest.fixture
def converted(tmp):
    """A converted folder (frames, json, indexed) of a small animation."""
    game = tmp / "game"
    (game / "pal").mkdir(parents=True)
    (game / "pal" / "own.pal").write_bytes(OWN)
    animation(game / "anims" / "walk.vek", b"pal/own.pal")
    assert convert.main([str(game / "anims" / "walk.vek"), "-o", str(tmp / "pics"), "--root", str(game),
                         "--formats", "frames,json,indexed"]) == 0
    return tmp / "pics" / "walk"


def test_the_palette_the_indexed_description_names_is_the_one_read(converted, tmp, capsys):
    idx = converted / "indexed"
    (tmp / "outside.pal").write_bytes(SECRET)
    (idx / "named.pal").write_bytes((idx / "palette.pal").read_bytes())
    (idx / "palette.pal").unlink()
    (idx / "palette.pal").symlink_to(tmp / "outside.pal")
    record = json.loads((idx / "indexed.json").read_text())
    record["palette"] = "named.pal"
    (idx / "indexed.json").write_text(json.dumps(record))
    out = tmp / "out"
    assert build.main([str(converted), "-o", str(out / "walk.vek"), "--palette-out", str(out / "walk.pal")]) == 0
    assert (out / "walk.pal").read_bytes() == OWN
    # Named, the link out is refused in one line.
    record["palette"] = "palette.pal"
    (idx / "indexed.json").write_text(json.dumps(record))
    capsys.readouterr()
    assert build.main([str(converted), "-o", str(out / "again.vek"), "--palette-out", str(out / "again.pal")]) == 1
    err = capsys.readouterr().err
    assert "leads outside" in err and err.count("\n") == 1 and not (out / "again.pal").exists()


@pytest.mark.parametrize(
    "output", ["animation.json", "indexed/indexed.json", "indexed/frame_0_mask.png", "indexed/frame_0.png",
               "frame_0.png", "new.vek"]
)
def test_the_builder_never_writes_into_the_folder_it_builds_from(converted, output, capsys):
    names = {p: p.read_bytes() for p in converted.rglob("*") if p.is_file()}
    target = next((p for p in names if p.relative_to(converted).as_posix().replace("_000", "_0") == output),
                  converted / output)
    assert build.main([str(converted), "-o", str(target), "--palette-out", str(converted.parent / "x.pal")]) == 1
    err = capsys.readouterr().err
    assert "the folder built from" in err and err.count("\n") == 1
    assert {p: p.read_bytes() for p in converted.rglob("*") if p.is_file()} == names


def test_an_output_that_is_a_file_read_elsewhere_is_refused(converted, tmp, capsys):
    (tmp / "link.vek").symlink_to(converted / "animation.json")
    before = (converted / "animation.json").read_bytes()
    assert build.main([str(converted), "-o", str(tmp / "link.vek"), "--palette-out", str(tmp / "x.pal")]) == 1
    assert (converted / "animation.json").read_bytes() == before


# ------------------------------------------------------------------ races


def _swap(path, real: bytes, target: str, stop) -> None:
    """Until `stop` is set: `path` a regular file holding `real`, then a
    link to `target`, in turn, each put in place by one rename."""
    tmp_file, tmp_link = f"{path}.f", f"{path}.l"
    while not stop.is_set():
        with contextlib.suppress(OSError):
            with open(tmp_file, "wb") as f:
                f.write(real)
            os.replace(tmp_file, path)
            os.symlink(target, tmp_link)
            os.replace(tmp_link, path)


@contextlib.contextmanager
def swapping(path, real: bytes, target: str):
    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    p = ctx.Process(target=_swap, args=(path, real, target, stop), daemon=True)
    p.start()
    try:
        yield
    finally:
        stop.set()
        p.join(10)


def race(attempt) -> dict[str, int]:
    """`attempt` run TRIES times; counts of what each gave."""
    seen: dict[str, int] = {}
    start = time.monotonic()
    for _ in range(TRIES):
        outcome = attempt()
        seen[outcome] = seen.get(outcome, 0) + 1
    assert time.monotonic() - start < RACE_SECONDS
    return seen


def test_a_picture_swapped_for_a_link_is_never_read_from_outside(converted, tmp, resolver):
    pic = converted / "frame_000.png"
    png(tmp / "outside.png", (1, 2, 3, 255))
    real = pic.read_bytes()

    def attempt():
        try:
            plan = from_folder(converted, "frames", False)
        except Exception as e:  # noqa: BLE001 - a refusal is an outcome
            return "refused" if "outside" in str(e) or "not there" in str(e) else f"other: {e}"
        pixels = plan.pictures[0].image
        return "outside" if getattr(pixels, "tolist", lambda: [])()[0][0][:3] == [1, 2, 3] else "inside"

    with swapping(pic, real, str(tmp / "outside.png")):
        seen = race(attempt)
    assert "outside" not in seen and not [k for k in seen if k.startswith("other")], seen


def test_the_indexed_palette_swapped_for_a_link_is_never_read_from_outside(converted, tmp, resolver):
    pal = converted / "indexed" / "palette.pal"
    (tmp / "outside.pal").write_bytes(SECRET)
    real = pal.read_bytes()

    def attempt():
        try:
            anim = read_indexed(converted / "indexed")
        except BuildError as e:
            return "refused" if "outside" in str(e) or "No such" in str(e) else f"other: {e}"
        return "outside" if anim.palette[0][:3] == (1, 2, 3) else "inside"

    with swapping(pal, real, str(tmp / "outside.pal")):
        seen = race(attempt)
    assert "outside" not in seen and not [k for k in seen if k.startswith("other")], seen


def test_a_palette_folder_swapped_for_a_link_is_never_written_through(converted, tmp):
    """The palette goes where the converted folder's reference says, beneath
    the root; its folder swapped for a link to a folder outside."""
    root = tmp / "new"
    (root / "pal").mkdir(parents=True)
    outside = tmp / "outside"
    outside.mkdir()

    (root / "pal.l").symlink_to(outside)

    def swap_folder(stop):
        # pal is the real folder or the link to the one outside, in turn,
        # each exchange one step.
        while not stop.is_set():
            renameat2(dir_fd, "pal", "pal.l", RENAME_EXCHANGE)

    dir_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    ctx = multiprocessing.get_context("fork")
    stop = ctx.Event()
    p = ctx.Process(target=swap_folder, args=(stop,), daemon=True)
    p.start()
    try:
        seen = race(lambda: str(build.main([str(converted), "-o", str(root / "w.vek"), "--root", str(root), "-q",
                                            "--replace-palette"])))
    finally:
        stop.set()
        p.join(10)
    os.close(dir_fd)
    assert os.listdir(outside) == [], seen
    assert "0" in seen and "1" in seen, seen


def test_the_palette_copied_into_the_indexed_form_is_never_one_from_outside(tmp, resolver, capsys):
    """The palette an animation names, swapped for a link leading out of
    the folder while the conversion runs: the copy in the indexed form is
    the palette that was found, checked and drawn with, or none at all."""
    (tmp / "in").mkdir()
    (tmp / "in" / "anim.vek").write_bytes(vek_bytes([FRAME], reference=b"p.pal\0"))
    (tmp / "outside.pal").write_bytes(SECRET)
    copy = tmp / "out" / "anim" / "indexed" / "palette.pal"

    def attempt():
        status = convert.main([str(tmp / "in"), "-o", str(tmp / "out"), "--formats", "indexed", "--again"])
        said = capsys.readouterr().err
        if status != 0:
            return "refused" if "outside" in said or "not found" in said else f"other: {said}"
        return {OWN: "inside", SECRET: "outside"}.get(copy.read_bytes(), "other: a mixture")

    with swapping(tmp / "in" / "p.pal", OWN, str(tmp / "outside.pal")):
        seen = race(attempt)
    assert "outside" not in seen and not [k for k in seen if k.startswith("other")], seen
    assert seen.get("inside", 0) > 0, seen
