"""Child interpreters for the tests: one way to start them so that they
import the same vekanim and vekanim_tools as the tests (a build directory or
the installed ones), the test helpers, and report their peak memory."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
TREE_PYTHON = os.path.join(os.path.dirname(TESTS), "python")

#: Whether the module under test is built with AddressSanitizer (tools/sanitize).
SANITIZED = "asan" in os.environ.get("LD_PRELOAD", "")
#: What refusing a hostile file may cost a child at most, the interpreter,
#: numpy and Pillow included (some tens of MB); the file's announced frames
#: would take gigabytes. AddressSanitizer's shadow memory and checks
#: multiply both, so under it the figures are only loose bounds.
REFUSAL_PEAK_KB = 100_000 * (4 if SANITIZED else 1)
REFUSAL_SECONDS = 1.0 * (10 if SANITIZED else 1)


def building_peak_kb(rgba_bytes: int) -> int:
    """What building an accepted picture of `rgba_bytes` bytes of RGBA may
    cost a child at most: three times that, and 100 MB for the interpreter,
    numpy and Pillow (loose under the sanitizers, as for refusals)."""
    return (3 * rgba_bytes // 1024 + 100_000) * (4 if SANITIZED else 1)

#: Appended to a child's code: prints its peak resident memory (VmHWM) on
#: standard error at exit, for peak_kb().
PEAK_REPORT = """
import atexit as _atexit, sys as _sys
def _peak():
    for line in open('/proc/self/status'):
        if line.startswith('VmHWM:'):
            print('VmHWM', int(line.split()[1]), file=_sys.stderr)
_atexit.register(_peak)
"""


#: What the sanitizer run adds to the environment of every process.
SANITIZER_VARIABLES = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS")


def program_env(**extra: str) -> dict[str, str]:
    """The environment of another program a test starts (a browser, an
    engine, a paint program): the sanitizer's preloaded runtime and its
    options left out, which are for the module under test, not for them."""
    return {**{k: v for k, v in os.environ.items() if k not in SANITIZER_VARIABLES}, **extra}


def python_env(**extra: str) -> dict[str, str]:
    """The environment of a child python: the module and the package under
    test first, then the tests' own helpers and the tree's package."""
    import vekanim
    import vekanim_tools

    paths = [os.path.dirname(os.path.dirname(vekanim_tools.__file__)), os.path.dirname(vekanim.__file__),
             TESTS, HERE, TREE_PYTHON, os.environ.get("PYTHONPATH", "")]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths), **extra}


def run_python(code: str, *args: Any, env: dict[str, str] | None = None, peak: bool = False,
               timeout: float = 120, **kwargs: Any) -> subprocess.CompletedProcess[str]:
    """Runs `code` (dedented) in a child python with `args` as sys.argv[1:];
    text output captured. With `peak`, the child reports its peak memory
    (see peak_kb)."""
    code = textwrap.dedent(code)
    env = python_env() if env is None else env
    if peak:
        code = PEAK_REPORT + code
        if SANITIZED:
            # Memory freed is given back at once, as without the sanitizer,
            # not held in its quarantine: the peak is what the code holds.
            env = {**env, "ASAN_OPTIONS": env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"}
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=timeout, **kwargs)


def peak_kb(stderr: str) -> int:
    """The peak memory a child run with peak=True reported, in kB."""
    return int(stderr.rsplit("VmHWM ", 1)[1].split()[0])


#: Builds in a child, which reports its peak memory and the seconds the
#: build took.
BUILD = """
import sys, time
import numpy, PIL.Image, PIL.PngImagePlugin, PIL.GifImagePlugin
from vekanim_tools import build
from vekanim_tools.build import command, saving
start = time.monotonic()  # the work, not the imports
status = build.main(sys.argv[1:])
print(status, time.monotonic() - start)
"""


def built_in_child(*args: Any, held: int | None = None) -> tuple[int, float, int, str]:
    """Builds in a child (vekanim-build with `args`): its exit status, the
    seconds the build took, its peak memory in kB and its standard error;
    `held`: the bytes of decoded pictures it keeps."""
    code = BUILD if held is None else f"import vekanim_tools.build.sources as s\ns.HELD_DECODED = {held}\n" + BUILD
    r = run_python(code, *args, peak=True)
    status, seconds = r.stdout.splitlines()[-1].split()
    return int(status), float(seconds), peak_kb(r.stderr), r.stderr


def fill_disk(folder: str) -> None:
    """Takes every block left on the file system of `folder` (a small tmpfs
    of the test's own), with a file named "filler"."""
    with open(os.path.join(folder, "filler"), "wb", buffering=0) as f:
        try:
            while f.write(bytes(4096)):
                pass
        except OSError:
            pass
