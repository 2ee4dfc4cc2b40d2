"""What the native readers read from: a file's name, its contents, or a
binary file object; and the error for an animation from which no image
results."""

from __future__ import annotations

import os
import stat
from typing import IO, Union

Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[Path, bytearray, memoryview, IO[bytes]]


class VekLoadError(ValueError):
    """An animation from which no image results; the message is one line
    that names the file. `messages` holds what the reader printed meanwhile
    ("ERROR: ..." lines)."""

    def __init__(self, message: str, messages: list[str] | None = None) -> None:
        # The reader's own first words say why, e.g. "Could not open palette file: ...".
        super().__init__("".join([message, *(f" ({line})" for line in (messages or [])[:1])]))
        self.messages = messages or []


def read_source(source: Source) -> tuple[bytes | bytearray | memoryview | None, bytes | None, str]:
    """The file's bytes (None for a regular file, which the native code
    streams from its name), its name as bytes (None for contents given) and
    a name for messages."""
    if isinstance(source, (str, bytes, os.PathLike)):
        name = os.fsencode(source)
        with open(name, "rb") as f:
            if stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                return None, name, os.fsdecode(name)
            return f.read(), name, os.fsdecode(name)
    if isinstance(source, (bytearray, memoryview)):
        return source, None, "<contents>"
    data = source.read()
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError(f"source: a binary file object is needed, read() gave {type(data).__name__}")
    return data, None, str(getattr(source, "name", "<file>"))
