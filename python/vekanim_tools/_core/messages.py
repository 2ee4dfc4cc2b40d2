"""Messages of the native code, shown from one place.

The companion's native layer (``_core._native``) hands back what the core
says as lines ("ERROR: ..."), never printing them: `show` prints them on
standard error, escaped, or gives them to the `collecting` block of the
running thread, which reports them next to the file they concern. The
module ``vekanim`` prints its own lines on descriptor 2 itself;
`module_output` captures them around one call into it.

Every line that the commands print, their progress display and a capture
hold OUTPUT_LOCK, so that a capture never takes another thread's line and
no line breaks into a progress display."""

from __future__ import annotations

import contextlib
import contextvars
import os
import sys
import tempfile
import threading
from collections.abc import Iterator

from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.voice import OUTPUT_LOCK, say

# The lines that `show` hands to a collecting block instead of printing.
_collected: contextvars.ContextVar[list[str] | None] = contextvars.ContextVar("collected", default=None)


@contextlib.contextmanager
def collecting() -> Iterator[list[str]]:
    """Collects the lines that `show` is given in this thread (or task)
    while the block runs, escaped as they would be printed, instead of
    printing them. Nothing is redirected: other threads print as usual."""
    lines: list[str] = []
    token = _collected.set(lines)
    try:
        yield lines
    finally:
        _collected.reset(token)


def escaped(lines: list[str]) -> list[str]:
    """The core's message lines as they are shown: control characters and
    bytes that are not UTF-8 (in file names) escaped."""
    return [display(line) for line in lines]


def show(lines: list[str]) -> None:
    """Shows the core's message lines, escaped: to the enclosing
    `collecting` block, else on standard error."""
    if not lines:
        return
    shown = escaped(lines)
    sink = _collected.get()
    if sink is not None:
        sink.extend(shown)
        return
    with OUTPUT_LOCK:
        for line in shown:
            say(line)


@contextlib.contextmanager
def module_output() -> Iterator[list[str]]:
    """Captures what the module vekanim writes on descriptor 2 while the
    block runs, which must hold calls into the module and nothing that
    prints; the list holds the lines once the block has ended. Holds
    OUTPUT_LOCK meanwhile, so that no other thread's line is captured. The
    lines come escaped (see `escaped`)."""
    lines: list[str] = []
    with OUTPUT_LOCK, tempfile.TemporaryFile() as tmp:
        sys.stderr.flush()
        saved = os.dup(2)
        os.dup2(tmp.fileno(), 2)
        try:
            yield lines
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            tmp.seek(0)
            lines.extend(escaped(tmp.read().decode("utf-8", "surrogateescape").splitlines()))
