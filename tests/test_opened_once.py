"""One conversion with every format looks up the animation and its palette
by name once each: the checker, the up-to-date digest, the loader and the
indexed form all read through what was opened then."""

import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from child import run_python
from worked_example import EXAMPLE_PALETTE, EXAMPLE_VEK

# Converts sys.argv[1] into sys.argv[2] with every format; prints the
# names under which Python code opened the files sys.argv[3:] (links
# resolved), as JSON on standard output.
CONVERT_WATCHED = """
import json, os, sys
watched = {os.path.realpath(p) for p in sys.argv[3:]}
opened = []
def hook(event, args):
    if event == "open" and isinstance(args[0], (str, bytes)):
        name = os.fsdecode(args[0])
        if os.path.realpath(name) in watched:
            opened.append(name)
sys.addaudithook(hook)
import vekanim_tools.convert.formats as formats
from vekanim_tools.convert.command import main
status = main([sys.argv[1], "-o", sys.argv[2], "--formats", ",".join(formats.names())])
print(json.dumps({"status": status, "opened": opened}))
"""


@pytest.fixture
def animation(tmp):
    folder = tmp / "in"
    folder.mkdir()
    (folder / "anim.vek").write_bytes(EXAMPLE_VEK)
    (folder / "p.pal").write_bytes(EXAMPLE_PALETTE)
    return folder


def test_python_code_never_opens_the_animation_or_palette_by_name(animation, tmp, child_env):
    files = [animation / "anim.vek", animation / "p.pal"]
    done = run_python(CONVERT_WATCHED, animation, tmp / "out", *files, env=child_env)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    assert result["status"] == 0
    assert (tmp / "out" / "anim" / "indexed" / "palette.pal").read_bytes() == EXAMPLE_PALETTE
    # Only the descriptor held is ever named again (by the readers that need
    # a name), never the file's own name.
    assert [n for n in result["opened"] if not n.startswith("/proc/self/fd/")] == []


OPEN_CALL = re.compile(r'^\d+ +(openat2?)\([^,]*, "((?:[^"\\]|\\.)*)",.*= \d+<(.*)>$')


@pytest.mark.skipif(shutil.which("strace") is None, reason="strace is not installed")
def test_the_system_sees_one_look_up_of_each_name(animation, tmp, child_env):
    files = [animation / "anim.vek", animation / "p.pal"]
    trace = tmp / "trace"
    command = ["strace", "-f", "-y", "-qq", "-e", "trace=openat,openat2", "-o", str(trace),
               sys.executable, "-c", CONVERT_WATCHED, str(animation), str(tmp / "out"), *map(str, files)]
    done = subprocess.run(command, capture_output=True, text=True, env=child_env, timeout=120)
    if done.returncode != 0 and "ptrace" in done.stderr:
        pytest.skip(f"strace cannot trace here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    calls = [m.groups() for m in map(OPEN_CALL.match, trace.read_text().splitlines()) if m]
    for path in files:
        real = os.path.realpath(path)
        opens = [name for _, name, result in calls if result == real]
        by_name = [name for name in opens if not name.startswith("/proc/self/fd/")]
        # Looked up once, beneath the folder named; the native readers reach
        # the same open file through its descriptor, once.
        assert by_name == [path.name], opens
        assert len(opens) <= 2, opens


def _plugin_frames(source):
    import numpy as np

    from vekanim_tools import pillow as vekpil

    with vekpil.open(source) as im:
        return [np.asarray(im.convert("RGBA"))]


def test_the_decoders_read_the_animation_and_palette_as_opened(animation):
    from vekanim_tools.native import load_arrays, load_frames
    from vekanim_tools.native.opened import OpenedAnimation
    from vekwriter import palette_bytes

    path, pal = animation / "anim.vek", animation / "p.pal"
    before, before_plugin = load_arrays(path), _plugin_frames(path)
    with OpenedAnimation(path) as opened:
        # Both names now lead to other files: what was opened is what is read.
        (animation / "new.pal").write_bytes(palette_bytes([(9, 9, 9, 255)] * 256))
        os.replace(animation / "new.pal", pal)
        arrays, frames = load_arrays(opened), load_frames(opened)
        after = load_arrays(path)
        (animation / "new.vek").write_bytes(b"not an animation")
        os.replace(animation / "new.vek", path)
        again, plugin = load_arrays(opened), _plugin_frames(opened)
    assert any((a != b).any() for a, b in zip(before, after))  # the new palette draws otherwise
    for decoded in (arrays, [f.pixels for f in frames.frames], again):
        assert len(decoded) == len(before) and all((a == b).all() for a, b in zip(before, decoded))
    assert all((a == b).all() for a, b in zip(before_plugin, plugin))
