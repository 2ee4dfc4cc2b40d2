"""Bytes in JSON without loss: file names and palette references are bytes
that need not be UTF-8.

A value that is valid UTF-8 is written as a plain JSON string; any other is
written as an object ``{"hex": "...", "text": "..."}``: ``hex`` holds the
bytes, ``text`` a readable form (undecodable bytes shown as U+FFFD) for
people only. Names given as ``str`` are taken as the file system's bytes
(``os.fsencode``), so that names with undecodable bytes from ``os.walk``
come out as the bytes on disk.

    >>> to_json(b"pal/main.pal")
    'pal/main.pal'
    >>> to_json(b"pal/\\xe9.pal")
    {'hex': '70616c2fe92e70616c', 'text': 'pal/\\ufffd.pal'}
    >>> from_json({'hex': '70616c2fe92e70616c', 'text': 'pal/\\ufffd.pal'})
    b'pal/\\xe9.pal'
"""

from __future__ import annotations

import json
import os
import unicodedata
from typing import Any

#: How deep the descriptions the tools write nest, with room to spare: a
#: description from elsewhere that nests deeper is refused.
MAX_DEPTH = 32

#: Control characters, and those that reorder or hide text, or end lines.
_UNPRINTABLE = frozenset({"Cc", "Cf", "Zl", "Zp"})


def to_json(value: bytes | str | os.PathLike[str] | os.PathLike[bytes]) -> str | dict[str, str]:
    raw = os.fsencode(value)
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return {"hex": raw.hex(), "text": raw.decode("utf-8", "replace")}


def from_json(value: Any) -> bytes:
    """The bytes that to_json wrote; raises ValueError for anything else."""
    if isinstance(value, str):
        return value.encode("utf-8", "surrogateescape")
    if isinstance(value, dict) and isinstance(value.get("hex"), str):
        return bytes.fromhex(value["hex"])
    raise ValueError(f"not a JSON form of bytes: {value!r}")


def display(value: bytes | str | os.PathLike[str] | os.PathLike[bytes], limit: int | None = None) -> str:
    """A one-line form of a name that is safe to print: bytes that are not
    UTF-8 and control characters (which a terminal would obey: escape
    sequences, new lines) as backslash escapes; any other name as typed.
    With `limit`, a longer name is cut to its first `limit` characters and
    its length in bytes.

        >>> display(b"walk\\x1b]0;owned\\x07.vek")
        'walk\\\\x1b]0;owned\\\\x07.vek'
    """
    raw = os.fsencode(value)
    shown = "".join(_escaped(c) for c in raw.decode("utf-8", "backslashreplace"))
    if limit is not None and len(shown) > limit:
        return f"{shown[:limit]}... ({len(raw)} bytes)"
    return shown


def _escaped(char: str) -> str:
    if unicodedata.category(char) in _UNPRINTABLE:
        code = ord(char)
        return f"\\x{code:02x}" if code < 0x100 else f"\\u{code:04x}"
    return char


def loads_description(data: bytes) -> Any:
    """A JSON description read from elsewhere: ValueError, in one line, for
    text that is not UTF-8 JSON or that nests deeper than MAX_DEPTH (JSON
    nested thousands deep exhausts the parser's stack)."""
    try:
        value = json.loads(data.decode("utf-8"))
    except RecursionError:
        raise ValueError(f"JSON nested more than {MAX_DEPTH} deep") from None
    except UnicodeDecodeError as e:
        raise ValueError(f"not UTF-8 text (byte {e.start})") from None
    todo = [(value, 1)]
    while todo:
        item, depth = todo.pop()
        children = item.values() if isinstance(item, dict) else item if isinstance(item, list) else ()
        if children and depth >= MAX_DEPTH:
            raise ValueError(f"JSON nested more than {MAX_DEPTH} deep")
        todo.extend((child, depth + 1) for child in children)
    return value
