"""A palette that other animations use only gains entries, and only when they
all draw as before; the choices say what they do; a dry run writes nothing;
the pair is put in place whole (palette first), interrupted pairs are
finished or undone, and stale staged files go."""

from __future__ import annotations

import os
import threading
import time

import numpy as np
import pytest

from vekanim_tools import build
from vekanim_tools._core.atomic import remove_stale, staged_name
from vekanim_tools.build import IndexedFrame, Picture, build_animation, build_indexed, save_animation
from vekanim_tools.build.commit import Staged, folders_locked, pending_record, settle
from vekanim_tools.build.indexed import load_indexed
from builds import written_names
from vekwriter import palette_bytes

RED, GREEN, BLUE = (200, 0, 0, 255), (0, 200, 0, 255), (0, 0, 200, 255)


def picture(*colours):
    return Picture(np.array([list(colours)], np.uint8), name="new.png")


def game(tmp, other_indices=(0, 1), palette=(RED, GREEN)):
    """game/pal/main.pal with `palette`, and game/anims/other.vek drawing
    `other_indices` from it."""
    root = tmp / "game"
    pal = root / "pal" / "main.pal"
    pal.parent.mkdir(parents=True)
    pal.write_bytes(palette_bytes(list(palette)))
    other = build_indexed([IndexedFrame(np.array([list(other_indices)], np.int16))], list(palette))
    save_animation(other, root / "anims" / "other.vek", root=root, palette_out=pal)
    return root, pal, root / "anims" / "other.vek"


def snapshot(folder):
    return {p: p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def save_new(root, pal, *colours, **kw):
    anim = build_animation([picture(*colours)])
    return save_animation(anim, root / "anims" / "new.vek", root=root, palette_out=pal, **kw)


def test_adding_colours_keeps_every_entry_and_the_other_animation_draws_as_before(tmp):
    root, pal, other = game(tmp)
    before, _ = load_indexed(other, root=root)
    other_bytes = other.read_bytes()
    result = save_new(root, pal, BLUE, RED, palette_change="add")
    assert result.palette_change == "1 colour added (entry 2)"
    assert result.sharing == (str(other),)
    assert pal.read_bytes() == palette_bytes([RED, GREEN, BLUE])
    assert other.read_bytes() == other_bytes
    after, _ = load_indexed(other, root=root)
    assert [a.tobytes() for a in after.rendered()] == [b.tobytes() for b in before.rendered()]
    new, _ = load_indexed(root / "anims" / "new.vek", root=root)
    assert new.frames[0].indices.tolist() == [[2, 0]] and result.identical


@pytest.mark.parametrize(
    "other_indices, palette, colours, choice, message",
    [
        ((0, 1), (RED, GREEN), (BLUE,), "keep", r"main.pal: a different palette file is there .*--add-colours"),
        # The other animation draws entry 2, padded black today: adding there would recolour it.
        ((0, 2), (RED, GREEN), (BLUE,), "add", r"colours not added: .*other.vek \(1 pixels\)"),
        ((0, 1), tuple((i, 0, 0, 255) for i in range(256)), (BLUE,), "add", r"no room for the new colours: .*256"),
        ((0, 1), (RED, GREEN), (BLUE,), "replace", r"main.pal: not replaced: 1 other animation\(s\) use it: .*other.vek"),
    ],
)
def test_a_shared_palette_is_never_changed_under_another_animation(tmp, other_indices, palette, colours, choice, message):
    root, pal, _ = game(tmp, other_indices, palette)
    files = snapshot(root)
    with pytest.raises(build.BuildError, match=message):
        save_new(root, pal, *colours, palette_change=choice)
    assert snapshot(root) == files


def test_a_palette_no_other_animation_uses_is_replaced_when_asked(tmp):
    pal = tmp / "own.pal"
    pal.write_bytes(palette_bytes([GREEN]))
    result = save_animation(build_animation([picture(BLUE)]), tmp / "a.vek", palette_out=pal, palette_change="replace")
    assert result.palette_change == "replaced" and pal.read_bytes() == palette_bytes([BLUE])
    assert not [p for p in written_names(tmp) if p.startswith(".vekanim-")]  # no pending record left


def test_force_is_gone_and_says_what_replaces_it(tmp, capsys):
    anim = build_animation([picture(BLUE)])
    with pytest.raises(TypeError, match=r"force is gone: palette_change='add'.*palette_change='replace'"):
        save_animation(anim, tmp / "a.vek", force=True)
    with pytest.raises(SystemExit) as stop:
        build.main([str(tmp / "x.png"), "-o", str(tmp / "a.vek"), "--force"])
    assert stop.value.code == 2
    assert "--force is gone: --add-colours" in capsys.readouterr().err and not (tmp / "a.vek").exists()


def test_the_command_adds_colours_and_reports_the_sharing(tmp, capsys):
    from PIL import Image

    root, pal, other = game(tmp)
    Image.fromarray(np.array([[BLUE, RED]], np.uint8)).save(tmp / "new.png")
    args = [str(tmp / "new.png"), "-o", str(root / "anims" / "new.vek"), "--root", str(root), "--palette-out", str(pal)]
    files = snapshot(root)
    assert build.main([*args, "--add-colours", "--dry-run"]) == 0
    out = capsys.readouterr().out
    assert out.startswith(f"would write {root / 'anims' / 'new.vek'}: 1 frame, palette ") and "1 colour added (entry 2)" in out
    assert "dry run: nothing was written" in out and snapshot(root) == files
    assert build.main(args) == 1
    assert "--add-colours" in capsys.readouterr().err and snapshot(root) == files
    assert build.main([*args, "--add-colours"]) == 0
    out = capsys.readouterr().out
    assert f"palette shared with 1 other animation: {other}; they draw as before" in out
    assert out.splitlines()[0].endswith(": identical") and pal.read_bytes() == palette_bytes([RED, GREEN, BLUE])


# ---------------------------------------------------------------- whole commits


def staged_pair(tmp, palette_renamed):
    """A pair as a killed run leaves it: recorded, the palette renamed or not."""
    pal, vek = tmp / "p.pal", tmp / "a.vek"
    pal.write_bytes(b"old palette")
    vek.write_bytes(b"old animation")
    spal, svek = tmp / staged_name("p.pal"), tmp / staged_name("a.vek")
    spal.write_bytes(b"new palette")
    svek.write_bytes(b"new animation")
    record = pending_record(str(pal))
    import json

    with open(record, "w") as f:
        json.dump([{"staged": str(spal), "target": str(pal)}, {"staged": str(svek), "target": str(vek)}], f)
    if palette_renamed:
        os.replace(spal, pal)
    return pal, vek


@pytest.mark.parametrize(
    "palette_renamed, palette, animation, word",
    [(False, b"old palette", b"old animation", "undone"), (True, b"new palette", b"new animation", "finished")],
)
def test_an_interrupted_pair_is_finished_or_undone_by_the_next_run(tmp, palette_renamed, palette, animation, word):
    pal, vek = staged_pair(tmp, palette_renamed)
    notes = settle([str(tmp)])
    assert len(notes) == 1 and word in notes[0]
    assert (pal.read_bytes(), vek.read_bytes()) == (palette, animation)
    assert written_names(tmp) == ["a.vek", "p.pal"]


def test_only_stale_staged_regular_files_are_removed(tmp):
    old, fresh = tmp / staged_name("a.vek"), tmp / staged_name("b.vek")
    kept_name, folder = tmp / ".a.vek.1234.tmp", tmp / staged_name("c.vek")
    for p in (old, fresh, kept_name):
        p.write_bytes(b"x")
    folder.mkdir()
    hours_ago = time.time() - 7200
    for p in (old, kept_name, folder):
        os.utime(p, (hours_ago, hours_ago))
    assert remove_stale(tmp) == [old.name]
    assert fresh.exists() and kept_name.exists() and folder.exists()
    assert old.name.startswith(".vekanim-a.vek.") and f".{os.getpid()}." in old.name


def test_two_runs_on_one_folder_take_turns(tmp):
    entered = threading.Event()

    def second():
        with folders_locked([str(tmp)]):
            entered.set()

    with folders_locked([str(tmp), str(tmp)]):
        t = threading.Thread(target=second)
        t.start()
        assert not entered.wait(0.3)
    t.join(5)
    assert entered.is_set()



def test_the_pillow_save_keyword_force_is_gone(tmp):
    from PIL import Image

    from vekanim_tools import pillow

    pillow.register()
    with pytest.raises(TypeError, match=r"force is gone: palette_change='add'"):
        Image.new("RGBA", (2, 2), RED).save(tmp / "a.vek", force=True)
    assert not (tmp / "a.vek").exists()
    Image.new("RGBA", (2, 2), RED).save(tmp / "a.vek", palette_change="keep")
    assert (tmp / "a.pal").read_bytes() == palette_bytes([RED])


@pytest.mark.parametrize("choice", ["replace", "add"])
def test_a_run_stopped_between_palette_and_animation_leaves_every_animation_whole(tmp, monkeypatch, choice):
    """The palette is put in place first; stopped before the animation
    follows, a replaced palette's pair is finished by the next run, and an
    added-to palette leaves the old animation drawing as before."""
    from vekanim_tools.build import commit

    pal = tmp / "own.pal"
    first = build_indexed([IndexedFrame(np.array([[0, 1]], np.int16))], [RED, GREEN])
    save_animation(first, tmp / "a.vek", palette_out=pal)
    old_anim, old_pal = (tmp / "a.vek").read_bytes(), pal.read_bytes()
    calls = []
    real = os.rename

    def stopped(src, dst, **where):
        calls.append(dst)
        if len(calls) == 2:
            raise KeyboardInterrupt
        real(src, dst, **where)

    monkeypatch.setattr(commit.os, "rename", stopped)
    with pytest.raises(KeyboardInterrupt):
        save_animation(build_animation([picture(BLUE, GREEN)]), tmp / "a.vek", palette_out=pal, palette_change=choice)
    monkeypatch.setattr(commit.os, "rename", real)
    assert calls == [pal.name, "a.vek"] and pal.read_bytes() != old_pal
    assert (tmp / "a.vek").read_bytes() == old_anim
    if choice == "add":  # entries only added: the old animation draws as before
        assert pal.read_bytes() == palette_bytes([RED, GREEN, BLUE])
    notes = settle([str(tmp)])
    assert len(notes) == (1 if choice == "replace" else 0)
    drawn = load_indexed(tmp / "a.vek")[0].rendered()[0]
    want = [BLUE, GREEN] if choice == "replace" else [RED, GREEN]
    assert drawn.reshape(-1, 4).tolist() == [list(c) for c in want]
