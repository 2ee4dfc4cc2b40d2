"""The native layer's messages as values: every call into it hands back what
the core said instead of printing it, Python shows those lines from one
place (escaped), and no descriptor is moved around Python code, so that a
conversion's progress reaches the terminal while it runs."""

import os
import pathlib
import pty
import select
import signal
import sys
import time

import pytest

from vekanim_tools._core import _native, messages
from vekanim_tools._core.fileformat import palette_bytes
from vekanim_tools.native import VekLoadError, load_arrays, palette_table
from child import python_env
from vekwriter import vek_bytes

COLORS = [(10, 20, 30, 255), (40, 50, 60, 255), (70, 80, 90, 255)]


def frames(count: int, width: int = 12) -> list[dict]:
    return [dict(width=width, x_offset=i % 7, rows=[[(0, [1, 2] * (width // 2))], [(1, [2])]]) for i in range(count)]


@pytest.mark.parametrize(
    "content, said",
    [
        (None, "ERROR: Could not open palette file: {path}"),
        (palette_bytes(COLORS, count=300), "ERROR: Invalid color count: 300"),
    ],
    ids=["missing", "bad-count"],
)
def test_loading_a_palette_hands_back_the_loaders_message_and_prints_nothing(tmp, capfd, content, said):
    path = tmp / "p.pal"
    if content is not None:
        path.write_bytes(content)
    loaded = _native.load_palette(os.fsencode(path))
    assert loaded.colors is None
    assert loaded.messages == [said.format(path=path)]
    assert capfd.readouterr() == ("", "")


def test_a_palette_that_does_not_load_gives_the_loaders_words_in_the_error(tmp, capfd):
    (tmp / "p.pal").write_bytes(palette_bytes(COLORS, count=300))
    with pytest.raises(VekLoadError) as e:
        palette_table(tmp / "p.pal", "a.vek")
    assert e.value.messages == ["ERROR: Invalid color count: 300"]
    assert str(e.value).endswith("(ERROR: Invalid color count: 300)")
    assert capfd.readouterr() == ("", "")


def test_a_palette_that_loads_has_no_messages(tmp):
    (tmp / "p.pal").write_bytes(palette_bytes(COLORS))
    loaded = _native.load_palette(os.fsencode(tmp / "p.pal"))
    assert loaded.messages == []
    assert loaded.colors[:12] == bytes(c for rgba in COLORS for c in rgba)


def test_decoding_without_the_named_palette_hands_back_the_message(tmp, capfd):
    vek = tmp / "a.vek"
    vek.write_bytes(vek_bytes(frames(2), reference=b"gone.pal\0"))
    decoded = _native.decode(None, os.fsencode(vek), None, lambda scanned: None)
    assert decoded.images is None
    assert decoded.scan.header.frame_count == 2 and len(decoded.scan.frames) == 2
    assert decoded.messages == ["ERROR: Could not open palette file: "]
    assert capfd.readouterr() == ("", "")


def test_shown_lines_are_escaped_and_collected_per_block(capsys):
    raw = "ERROR: Could not open palette file: /x/\x1b]0;owned\x07\udcff.pal"
    shown = "ERROR: Could not open palette file: /x/\\x1b]0;owned\\x07\\xff.pal"
    with messages.collecting() as collected:
        messages.show([raw])
    assert collected == [shown]
    assert capsys.readouterr().err == ""
    messages.show([raw])
    assert capsys.readouterr().err == shown + "\n"


CAPTURE_BESIDE_A_THREAD = """
import sys, threading, time
import vekanim
from vekanim_tools._core import messages
started = threading.Event()
def other():
    started.wait()
    messages.show(["ERROR: from another thread"])
thread = threading.Thread(target=other)
thread.start()
with messages.module_output() as captured:
    started.set()
    time.sleep(0.3)  # the other thread tries to print meanwhile
    vekanim.PalF().load(sys.argv[1].encode())
thread.join()
print(captured)
"""


def test_capturing_the_modules_prints_never_takes_another_threads_line(tmp):
    import subprocess

    missing = tmp / "gone.pal"
    proc = subprocess.run(
        [sys.executable, "-c", CAPTURE_BESIDE_A_THREAD, str(missing)],
        capture_output=True,
        text=True,
        env=python_env(),
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == repr([f"ERROR: Could not open palette file: {missing}"])
    assert proc.stderr == "ERROR: from another thread\n"


def test_what_is_written_on_descriptor_2_during_a_conversion_is_not_taken_as_its_messages(tmp, capfd):
    """A conversion moves no descriptor: another writer's line (here the
    progress callback's) reaches the stream while it runs, and only what the
    native code said is the file's."""
    from vekanim_tools.convert import command, pictures

    (tmp / "p.pal").write_bytes(palette_bytes(COLORS))
    (tmp / "a.vek").write_bytes(vek_bytes(frames(3)))
    options = pictures.Options(formats=frozenset({"frames"}))

    def progress(done: int, total: int) -> None:
        os.write(2, f"<{done} of {total}>".encode())

    progress.close = lambda: None  # type: ignore[attr-defined]
    result = command.convert_file(command.Job(tmp / "a.vek", tmp / "o"), options, progress=progress)
    assert result.error is None and result.frames == 3
    assert result.messages == []
    assert "<3 of 3>" in capfd.readouterr().err


def test_a_broken_numpy_table_fails_the_decode_with_an_error_not_a_crash(tmp):
    """numpy's C API is taken from its _ARRAY_API capsule and checked before
    anything is called through it."""
    import subprocess

    (tmp / "p.pal").write_bytes(palette_bytes(COLORS))
    (tmp / "a.vek").write_bytes(vek_bytes(frames(2)))
    code = (
        "import sys, numpy._core._multiarray_umath as m\n"
        "m._ARRAY_API = 'not a capsule'\n"
        "from vekanim_tools.native import load_arrays\n"
        "try:\n"
        "    load_arrays(sys.argv[1])\n"
        "except (ImportError, RuntimeError) as e:\n"
        "    print(type(e).__name__, e)\n"
    )
    proc = subprocess.run(
        [sys.executable, "-c", code, str(tmp / "a.vek")], capture_output=True, text=True, env=python_env(), timeout=60
    )
    assert proc.returncode == 0, proc.stderr
    assert "_ARRAY_API" in proc.stdout, proc.stdout
    # Untouched, the same file decodes.
    assert len(load_arrays(tmp / "a.vek")) == 2


# The converter run on a terminal: its progress threshold lowered (it is a
# time, which the test must not depend on), and the first tick paused until
# the test has seen that tick on the terminal, so that the line is known to
# have been shown while the conversion ran.
ON_A_TERMINAL = """
import sys
from vekanim_tools.convert import command
command.PROGRESS_AFTER_S = 0.0
tick = command.Ticker.__call__
def paused(self, done, total):
    tick(self, done, total)
    if done == 1:
        sys.stdin.readline()
command.Ticker.__call__ = paused
sys.exit(command.main(sys.argv[1:]))
"""


def _read_until(fd: int, seen: bytearray, wanted: bytes, deadline: float) -> bool:
    while wanted not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            return False
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the child ended: the terminal is gone
            return False
        if not chunk:
            return False
        seen += chunk
    return True


def test_one_file_shows_its_progress_on_a_terminal_and_never_as_a_problem(tmp: pathlib.Path):
    (tmp / "p.pal").write_bytes(palette_bytes(COLORS))
    src = tmp / "long.vek"
    src.write_bytes(vek_bytes(frames(120, width=16)))
    out = tmp / "out"
    args = [str(src), "-o", str(out), "-f", "frames", "--gallery", "-j", "1"]
    env = python_env()
    pid, fd = pty.fork()
    if pid == 0:  # the child, on the terminal
        try:
            os.execve(sys.executable, [sys.executable, "-c", ON_A_TERMINAL, *args], env)
        finally:
            os._exit(127)
    seen = bytearray()
    shown = False
    try:
        first = f"\rvekanim-convert: {src}: 1 of 120 pictures written".encode()
        shown = _read_until(fd, seen, first, time.monotonic() + 30)
        if shown:
            os.write(fd, b"go\n")
            _read_until(fd, seen, b"\0never", time.monotonic() + 60)  # to the end
    finally:
        if not shown:
            os.kill(pid, signal.SIGKILL)  # it waits for an answer that never comes
        _, status = os.waitpid(pid, 0)
        os.close(fd)
    text = seen.decode("utf-8", "replace")
    assert shown, f"no progress on the terminal while converting: {text!r}"
    assert os.waitstatus_to_exitcode(status) == 0, text
    assert f"{src}: 120 of 120 pictures written" in text
    # Never repeated as the file's messages, nor listed among its problems.
    assert f"{src}: \r" not in text and f"{src}: vekanim-convert" not in text
    gallery = (out / "index.html").read_text()
    assert "long" in gallery and "pictures written" not in gallery
