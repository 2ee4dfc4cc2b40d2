"""The extension module's own messages: it prints one-line "ERROR: ..."
messages on file descriptor 2; these are collected here so that they can be
shown next to the file they concern, or turned into exceptions."""

from __future__ import annotations

import contextlib
import os
import sys
import tempfile
from collections.abc import Iterator


@contextlib.contextmanager
def native_stderr() -> Iterator[list[str]]:
    """Collects what is written to file descriptor 2 while the block runs;
    the list holds the lines once the block has ended."""
    lines: list[str] = []
    sys.stderr.flush()
    with tempfile.TemporaryFile() as tmp:
        saved = os.dup(2)
        os.dup2(tmp.fileno(), 2)
        try:
            yield lines
        finally:
            os.dup2(saved, 2)
            os.close(saved)
            tmp.seek(0)
            lines.extend(tmp.read().decode("utf-8", "replace").splitlines())


def show(lines: list[str]) -> None:
    """Writes the module's lines to file descriptor 2, where it writes them
    itself (and where native_stderr collects them)."""
    if lines:
        sys.stderr.flush()
        os.write(2, "".join(f"{line}\n" for line in lines).encode("utf-8", "surrogateescape"))
