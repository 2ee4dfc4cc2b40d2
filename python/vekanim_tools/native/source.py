"""What the native readers read from: a file's name, its contents, or a
binary file object; and the error for an animation from which no image
results."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Iterator
from typing import IO, Union

from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.safe_open import open_regular
from vekanim_tools.errors import VekLoadError as VekLoadError  # also importable from here

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[Path, bytearray, memoryview, IO[bytes]]


@contextlib.contextmanager
def read_source(source: Source) -> Iterator[tuple[bytes | bytearray | memoryview | None, bytes | None, str]]:
    """The file's bytes (None for a regular file, which the native code
    streams through the descriptor opened here), a name under which the
    native code reads it (None for contents given) and a name for messages.
    Only regular files are opened, without blocking (see _core.safe_open)."""
    if isinstance(source, (str, bytes, os.PathLike)):
        name = os.fsencode(source)
        with open_regular(name) as f:
            yield None, f.native_name, display(name)
        return
    if isinstance(source, (bytearray, memoryview)):
        yield source, None, "<contents>"
        return
    data = source.read()
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"source: a binary file object is needed, read() gave {type(data).__name__}")
    yield data, None, display(str(getattr(source, "name", "<file>")))
