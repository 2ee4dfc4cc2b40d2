"""An output folder written whole: staged beside the target, swapped in
under a lock; the old folder exactly as it was after a failure or a kill;
links and special files where outputs go refused; files no run writes
carried across."""

from __future__ import annotations

import contextlib
import errno
import multiprocessing
import os
import random
import signal
import stat
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from vekanim_tools._core import staging
from vekanim_tools._core.staging import LOCK_SUFFIX, OutputRefused, staged_output
from child import run_python

RACE_TRIES = 300
KILLS = 20


def snapshot(folder):
    """Every entry under `folder`: kind, and contents or link target."""
    found = {}
    for here, dirs, files in os.walk(folder):
        for name in dirs + files:
            p = os.path.join(here, name)
            rel = os.path.relpath(p, folder)
            mode = os.lstat(p).st_mode
            if stat.S_ISLNK(mode):
                found[rel] = ("link", os.readlink(p))
            elif stat.S_ISDIR(mode):
                found[rel] = ("dir", None)
            elif not stat.S_ISREG(mode):
                found[rel] = ("special", stat.S_IFMT(mode))
            else:
                with open(p, "rb") as f:
                    found[rel] = ("file", f.read())
    return found


def beside(target):
    """What the runs left beside the target, but for the lock file."""
    return sorted(n for n in os.listdir(target.parent) if n != target.name and not n.endswith(LOCK_SUFFIX))


def write_all(target, files, **options):
    with staged_output(target, **options) as out:
        for name, data in files.items():
            out.write(name, lambda f, data=data: f.write(data))


def test_a_run_replaces_the_folder_whole(tmp):
    target = tmp / "out"
    write_all(target, {"a.png": b"1", "indexed/b.png": b"2"})
    assert snapshot(target) == {"a.png": ("file", b"1"), "indexed": ("dir", None), "indexed/b.png": ("file", b"2")}
    target.chmod(0o750)
    write_all(target, {"a.png": b"3", "indexed/b.png": b"4"})
    assert snapshot(target)["a.png"] == ("file", b"3") and snapshot(target)["indexed/b.png"] == ("file", b"4")
    assert target.stat().st_mode & 0o777 == 0o750 and beside(target) == []


def test_files_no_run_writes_are_carried_across(tmp):
    target = tmp / "out"
    write_all(target, {"a.png": b"1", "sheet/s.png": b"s"})
    (target / "a.png.import").write_bytes(b"engine")
    (target / "notes").mkdir()
    (target / "notes" / "todo.txt").write_bytes(b"mine")
    (target / "shortcut").symlink_to("/nowhere")
    write_all(target, {"a.png": b"2"})
    got = snapshot(target)
    assert got["a.png"] == ("file", b"2") and got["sheet/s.png"] == ("file", b"s")
    assert got["a.png.import"] == ("file", b"engine") and got["notes/todo.txt"] == ("file", b"mine")
    assert got["shortcut"] == ("link", "/nowhere")


def test_files_of_the_formats_a_run_makes_are_dropped_when_not_written_again(tmp):
    target = tmp / "out"
    write_all(target, {f"frame_{i}.png": b"old" for i in range(3)} | {"notes.txt": b"mine"})
    write_all(target, {"frame_0.png": b"new"}, drop=lambda name: name.startswith("frame_"))
    assert snapshot(target) == {"frame_0.png": ("file", b"new"), "notes.txt": ("file", b"mine")}


def test_without_carrying_a_run_refuses_naming_what_it_would_drop(tmp):
    target = tmp / "out"
    write_all(target, {"a.png": b"1"})
    (target / "notes.txt").write_bytes(b"mine")
    before = snapshot(target)
    with pytest.raises(OutputRefused, match=r"notes\.txt") as e:
        write_all(target, {"a.png": b"2"}, carry=False)
    assert "\n" not in str(e.value) and snapshot(target) == before and beside(target) == []


def test_a_failed_run_leaves_the_old_folder_exactly_as_it_was(tmp):
    target = tmp / "out"
    write_all(target, {"a.png": b"1", "b.png": b"2"})
    before = snapshot(target)
    with pytest.raises(RuntimeError):
        with staged_output(target) as out:
            out.write("a.png", lambda f: f.write(b"new"))
            raise RuntimeError("the GIF failed")
    assert snapshot(target) == before and beside(target) == []


def _plant_file_link(target, outside):
    (target / "a.png").unlink()
    (target / "a.png").symlink_to(outside / "victim")


def _plant_folder_link(target, outside):
    (target / "indexed").rename(target / "gone")
    (target / "indexed").symlink_to(outside)


def _plant_fifo(target, outside):
    (target / "a.png").unlink()
    os.mkfifo(target / "a.png")


@pytest.mark.parametrize("plant", [_plant_file_link, _plant_folder_link, _plant_fifo])
def test_a_link_or_special_file_where_an_output_goes_is_refused(tmp, plant):
    target, outside = tmp / "out", tmp / "elsewhere"
    outside.mkdir()
    (outside / "victim").write_bytes(b"root's")
    write_all(target, {"a.png": b"1", "indexed/f.png": b"2"})
    plant(target, outside)
    before, outside_before = snapshot(target), snapshot(outside)
    with pytest.raises(OutputRefused, match="where an output goes: refused") as e:
        write_all(target, {"a.png": b"x", "indexed/f.png": b"y"})
    assert "\n" not in str(e.value)
    assert snapshot(target) == before and snapshot(outside) == outside_before


def test_the_output_folder_named_through_a_link_is_followed(tmp):
    (tmp / "real").mkdir()
    (tmp / "link").symlink_to("real")
    write_all(tmp / "link" / "out", {"a.png": b"1"})
    write_all(tmp / "link" / "out", {"a.png": b"2"})
    assert (tmp / "real" / "out" / "a.png").read_bytes() == b"2" and (tmp / "link").is_symlink()


def test_writes_from_a_thread_pool(tmp):
    target = tmp / "out"
    names = [f"{d}/frame_{i:03}.png" for d in ("", "indexed") for i in range(40)]
    names = [n.lstrip("/") for n in names]
    with staged_output(target) as out, ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda n: out.write(n, lambda f: f.write(n.encode())), names))
    assert {k: v[1] for k, v in snapshot(target).items() if v[0] == "file"} == {n: n.encode() for n in names}


@pytest.mark.parametrize("name", ["../x", "/abs", "a//b", "./a", "a/../b", ""])
def test_output_names_are_plain_relative_names(tmp, name):
    with pytest.raises(ValueError):
        with staged_output(tmp / "out") as out:
            out.write(name, lambda f: None)
    assert not (tmp / "out").exists()


def test_a_name_written_twice_is_refused(tmp):
    with pytest.raises(FileExistsError):
        write_all_twice = staged_output(tmp / "out")
        with write_all_twice as out:
            out.write("a", lambda f: f.write(b"1"))
            out.write("a", lambda f: f.write(b"2"))
    assert not (tmp / "out").exists()


def test_a_second_writer_waits_saying_so_or_refuses(tmp, capsys):
    target = tmp / "out"
    entered = threading.Event()

    def second():
        write_all(target, {"a.png": b"second"})
        entered.set()

    with staged_output(target) as out:
        out.write("a.png", lambda f: f.write(b"first"))
        with pytest.raises(OutputRefused, match="another run is writing it"):
            write_all(target, {"a.png": b"third"}, wait=False)
        t = threading.Thread(target=second)
        t.start()
        assert not entered.wait(0.3)
    t.join(10)
    assert entered.is_set() and (target / "a.png").read_bytes() == b"second"
    assert "waiting for another run writing" in capsys.readouterr().err


def test_where_folders_cannot_be_exchanged_two_renames_do(tmp, monkeypatch):
    target = tmp / "out"
    write_all(target, {"a.png": b"1"})
    real = staging.renameat2

    def no_exchange(fd, old, new, flags):
        if flags == staging.RENAME_EXCHANGE:
            raise OSError(errno.EINVAL, "not here")
        real(fd, old, new, flags)

    monkeypatch.setattr(staging, "renameat2", no_exchange)
    write_all(target, {"a.png": b"2"})
    assert snapshot(target) == {"a.png": ("file", b"2")} and beside(target) == []


def test_a_run_stopped_between_the_two_renames_is_recovered_by_the_next(tmp, monkeypatch):
    target = tmp / "out"
    write_all(target, {"a.png": b"1", "keep.txt": b"k"})
    monkeypatch.setattr(staging, "renameat2", lambda *a: (_ for _ in ()).throw(OSError(errno.EINVAL, "no")))
    real = os.rename
    calls = []

    def stopped(*args, **kw):
        calls.append(args)
        if len(calls) == 2:
            raise KeyboardInterrupt
        real(*args, **kw)

    monkeypatch.setattr(staging.os, "rename", stopped)
    with pytest.raises(KeyboardInterrupt):
        write_all(target, {"a.png": b"2"})
    monkeypatch.setattr(staging.os, "rename", real)
    assert not target.exists()  # the old folder is aside
    with staged_output(target) as out:
        # Recovered under the lock before this run stages anything.
        assert snapshot(target) == {"a.png": ("file", b"1"), "keep.txt": ("file", b"k")}
        out.write("a.png", lambda f: f.write(b"3"))
    assert snapshot(target) == {"a.png": ("file", b"3"), "keep.txt": ("file", b"k")} and beside(target) == []


#: A child that writes GENERATION into every one of COUNT files of the
#: target, forever or once; each file says which run wrote it.
WRITER = """
import sys
from vekanim_tools._core.staging import staged_output
target, generation, count = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
with staged_output(target) as out:
    for i in range(count):
        out.write(f"sub{i % 3}/f{i:04}.png", lambda f: f.write(generation * 64))
print("done")
"""

COUNT = 150


def whole(target):
    """The generation that every file of the target holds, or a failure."""
    files = {k: v[1] for k, v in snapshot(target).items() if v[0] == "file"}
    generations = {data[:1] for data in files.values()}
    assert len(files) == COUNT and len(generations) == 1, (len(files), generations)
    return generations.pop()


def test_a_run_killed_at_any_point_leaves_the_old_or_the_new_folder_whole(tmp):
    import subprocess
    import sys
    import textwrap

    from child import python_env

    target = tmp / "out"
    assert "done" in run_python(WRITER, target, "A", COUNT).stdout
    start = time.monotonic()
    assert "done" in run_python(WRITER, target, "B", COUNT).stdout
    took = time.monotonic() - start
    rng = random.Random(20)
    seen = set()
    for i in range(KILLS):
        old = whole(target)
        new = b"C" if old != b"C" else b"D"
        p = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), str(target), new.decode(), str(COUNT)],
                             env=python_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0, took * 1.5))
        p.send_signal(signal.SIGKILL)
        p.wait()
        assert whole(target) in (old, new)
        seen.add(whole(target) == new)
    # The next run removes what the killed ones left staged.
    assert "done" in run_python(WRITER, target, "E", COUNT).stdout
    assert whole(target) == b"E" and beside(target) == []
    assert seen == {True, False}, "the kills fell only before, or only after, the swap"


def test_a_folder_swapped_for_a_link_inside_the_target_is_never_written_through(tmp):
    target, outside = tmp / "out", tmp / "elsewhere"
    outside.mkdir()
    write_all(target, {"sub/f.png": b"x", "g.png": b"y"})
    ctx = multiprocessing.get_context("fork")
    stop, started = ctx.Event(), ctx.Event()

    def swapper():
        # In the target of the moment, sub is the folder or a link to the
        # one outside, in turn, each exchange one step.
        while not stop.is_set():
            with contextlib.suppress(OSError):
                fd = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
                try:
                    os.symlink(outside, "sub.l", dir_fd=fd)
                    for _ in range(2):
                        staging.renameat2(fd, "sub.l", "sub", staging.RENAME_EXCHANGE)
                        started.set()
                finally:
                    with contextlib.suppress(OSError):
                        os.unlink("sub.l", dir_fd=fd)
                    os.close(fd)

    refused = 0
    p = ctx.Process(target=swapper, daemon=True)
    p.start()
    assert started.wait(10)
    start = time.monotonic()
    try:
        tries = 0
        # At least RACE_TRIES runs, and on until one met the link.
        while tries < RACE_TRIES or (not refused and time.monotonic() - start < 30):
            tries += 1
            try:
                write_all(target, {"sub/f.png": b"x", "g.png": b"y"})
            except OutputRefused:
                refused += 1
    finally:
        stop.set()
        p.join(10)
    assert time.monotonic() - start < 60
    assert os.listdir(outside) == [] and refused, (tries, refused)


def test_a_conversion_killed_at_any_point_leaves_the_old_or_the_new_output_whole(tmp):
    """Converted from an animation of 4 frames, then killed at 20 points
    while converting one of 60 other frames into the same folder: the folder
    is always one conversion's output, whole."""
    import subprocess
    import sys

    from child import python_env
    from vekwriter import palette_bytes, vek_bytes

    (tmp / "p.pal").write_bytes(palette_bytes([(0, 0, 0, 255), (200, 10, 10, 255), (10, 200, 10, 255)]))
    out = tmp / "out"

    def animation(count, colour):
        frames = [dict(width=8, x_offset=i, rows=[[(0, [colour] * 8)]] * 8) for i in range(count)]
        (tmp / "walk.vek").write_bytes(vek_bytes(frames, reference=b"p.pal\0"))

    def conversion():
        return [sys.executable, "-m", "vekanim_tools.convert", str(tmp / "walk.vek"), "-o", str(out), "--no-progress",
                "-j", "1", "--again", "-f", "frames,sheet,gif,json,indexed"]

    outputs = {}
    for count, colour in ((4, 1), (60, 2)):
        animation(count, colour)
        start = time.monotonic()
        subprocess.run(conversion(), check=True, env=python_env(), capture_output=True, timeout=120)
        outputs[count] = (snapshot(out / "walk"), time.monotonic() - start)
    took = outputs[60][1]
    rng = random.Random(30)
    seen = []
    for _ in range(KILLS):
        animation(4, 1)
        subprocess.run(conversion(), check=True, env=python_env(), capture_output=True, timeout=120)
        animation(60, 2)
        p = subprocess.Popen(conversion(), env=python_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0.1, took))
        p.send_signal(signal.SIGKILL)
        p.wait()
        now = snapshot(out / "walk")
        assert now in (outputs[4][0], outputs[60][0]), sorted(now)[:5]
        seen.append(now == outputs[60][0])
    assert False in seen, "every kill came after the swap"


@pytest.mark.parametrize("planted", ["frame_000.png", "indexed"])
def test_a_link_planted_in_the_converters_output_is_refused_not_written_through(tmp, capsys, planted):
    from vekanim_tools import convert
    from vekwriter import palette_bytes, vek_bytes

    (tmp / "p.pal").write_bytes(palette_bytes([(0, 0, 0, 255), (200, 10, 10, 255)]))
    (tmp / "a.vek").write_bytes(vek_bytes([dict(width=2, rows=[[(0, [1, 1])]])] * 2, reference=b"p.pal\0"))
    args = [str(tmp / "a.vek"), "-o", str(tmp / "out"), "--no-progress", "-j", "1", "-f", "frames,indexed"]
    assert convert.main(args) == 0
    elsewhere = tmp / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "victim").write_bytes(b"someone's")
    folder = tmp / "out" / "a"
    if (folder / planted).is_dir():
        import shutil

        shutil.rmtree(folder / planted)
        (folder / planted).symlink_to(elsewhere)
    else:
        (folder / planted).unlink()
        (folder / planted).symlink_to(elsewhere / "victim")
    before, outside = snapshot(folder), snapshot(elsewhere)
    capsys.readouterr()
    assert convert.main([*args, "--again"]) == 1
    err = capsys.readouterr().err
    assert "a symbolic link is where an output goes: refused" in err
    assert snapshot(folder) == before and snapshot(elsewhere) == outside


@pytest.mark.parametrize("old", [False, True])
def test_files_are_synced_together_before_their_folders_and_the_swap(tmp, monkeypatch, old):
    target = tmp / "out"
    if old:
        write_all(target, {"kept.txt": b"old"})
    events = []
    real_fsync, real_rename = os.fsync, staging.renameat2

    def fsync(fd):
        events.append(("sync", os.readlink(f"/proc/self/fd/{fd}")))
        real_fsync(fd)

    def rename(fd, source, name, flags):
        events.append(("swap", source))
        real_rename(fd, source, name, flags)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(staging, "renameat2", rename)
    names = ["a.png", "b.png", "sub/c.png"]
    with staged_output(target) as out:
        for name in names:
            out.write(name, lambda f, name=name: f.write(name.encode()))
        assert events == []  # nothing synced as the files are written
        stage = os.path.join(os.path.realpath(tmp), out.stage)
    kinds = [kind for kind, _ in events]
    assert kinds[-2:] == ["swap", "sync"] and events[-1][1] == os.path.realpath(tmp)
    synced = [path for _, path in events[: kinds.index("swap")]]
    files = [os.path.join(stage, n) for n in names]
    # Each file once, all of them first; then the staging folder, its
    # subfolder and the parent, before the swap.
    assert sorted(synced[: len(files)]) == files
    assert sorted(synced[len(files):]) == sorted([stage, os.path.join(stage, "sub"), os.path.realpath(tmp)])
    assert snapshot(target) == {"a.png": ("file", b"a.png"), "b.png": ("file", b"b.png"), "sub": ("dir", None),
                                "sub/c.png": ("file", b"sub/c.png")} | ({"kept.txt": ("file", b"old")} if old else {})


def test_a_file_that_cannot_be_synced_fails_the_run_and_leaves_the_old_folder(tmp, monkeypatch):
    target = tmp / "out"
    write_all(target, {"a.png": b"1"})
    real = os.fsync

    def failing(fd):
        if os.readlink(f"/proc/self/fd/{fd}").endswith("b.png"):
            raise OSError(errno.EIO, "Input/output error")
        real(fd)

    monkeypatch.setattr(os, "fsync", failing)
    with pytest.raises(OSError, match="Input/output"):
        write_all(target, {"a.png": b"2", "b.png": b"2"})
    monkeypatch.setattr(os, "fsync", real)
    assert snapshot(target) == {"a.png": ("file", b"1")} and beside(target) == []
