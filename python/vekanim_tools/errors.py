"""Every refusal of vekanim_tools, one family.

Each kind derives from :class:`VekToolsError` and keeps the built-in base it
has always had (``ValueError``, ``OSError``), so that ``except ValueError``
and ``except OSError`` go on catching what they caught::

    import vekanim_tools.errors

    try:
        vekanim_tools.load_arrays("walk.vek")
    except vekanim_tools.errors.VekToolsError as e:
        print(e.filename, e.reason)  # str(e) is one line: "walk.vek: reason"

An error carries the file it concerns as a value (``filename``, None when no
file is known) and why as ``reason``; ``str()`` joins them in one place. A
file that is not there is a :class:`MissingFile` (a ``FileNotFoundError``)
from every reader; where a caller's own kind must hold too (a
``ConversionError`` from ``load_animation``, a ``PaletteError`` from
``read_palette``), :func:`as_kind` gives the one error of both kinds.

The kinds are also importable from the modules that raise them, as before.
"""

from __future__ import annotations

import errno
import os
from typing import Any, TypeVar

from vekanim_tools._core.jsonbytes import display

StrPath = str | bytes | os.PathLike[str] | os.PathLike[bytes]

E = TypeVar("E", bound=BaseException)

#: The attributes an OSError keeps outside its __dict__.
_OS_FIELDS = ("errno", "strerror", "filename", "filename2")


class VekToolsError(Exception):
    """A refusal of vekanim_tools: ``reason`` says why, ``filename`` names
    the file (None when none is known); ``str()`` is ``FILE: reason``, or the
    reason alone, on one line with both escaped as names are (a reason may
    quote another exception, and with it a name)."""

    def __init__(self, reason: str, filename: StrPath | None = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.filename = os.fsdecode(filename) or None if filename is not None else None

    def __str__(self) -> str:
        reason = display(self.reason)
        return reason if self.filename is None else f"{display(self.filename)}: {reason}"


class _OSRefusal(VekToolsError, OSError):
    """A refusal that is also an OSError; ``strerror`` is the reason, so that
    ``e.strerror or e`` says why as for any OSError."""

    def __init__(self, reason: str, filename: StrPath | None = None, code: int = 0) -> None:
        super().__init__(reason, filename)
        self.errno = code
        self.strerror = reason


class MissingFile(_OSRefusal, FileNotFoundError):
    """A file that is not there."""

    def __init__(self, filename: StrPath) -> None:
        super().__init__(f"cannot open: {os.strerror(errno.ENOENT)}", filename, errno.ENOENT)


class NotRegularFile(_OSRefusal):
    """A name that leads to something other than a regular file; the reason
    (also ``strerror``) says what it is."""

    def __init__(self, what: str, filename: StrPath | None = None) -> None:
        super().__init__(f"{what}, not a regular file", filename)


class ReferenceRefused(_OSRefusal):
    """A palette reference that leads outside the confinement folder, or to
    something other than a regular file; the reason names the reference."""


class LimitError(VekToolsError, ValueError):
    """A file that announces more than it could hold."""


class PictureRefused(VekToolsError, ValueError):
    """A picture over the limits, or one that cannot be decoded."""


class PaletteError(VekToolsError, ValueError):
    """A palette that cannot be read or written (``path``: the file, as
    ``filename``)."""

    @property
    def path(self) -> str | None:
        return self.filename


class VekLoadError(VekToolsError, ValueError):
    """An animation from which no image results. `messages` holds what the
    reader printed meanwhile ("ERROR: ..." lines); the first is added to the
    message, as the reader's own words say why."""

    messages: list[str] = []  # none, unless the reader printed some

    def __init__(self, message: str, messages: list[str] | None = None, filename: StrPath | None = None) -> None:
        self.messages = messages or []
        super().__init__("".join([message, *(f" ({line})" for line in self.messages[:1])]), filename)


class VekImageError(VekLoadError, OSError):
    """A VEK animation that Pillow cannot read: an OSError, as Pillow's own
    readers raise, and a VekLoadError (a ValueError) as before."""


class ConversionError(VekToolsError):
    """An animation that cannot be turned into pictures."""


class BuildError(VekToolsError, ValueError):
    """Pictures that cannot become an animation; the reason names the
    picture (or frame) and, where it helps, the row or pixel."""


class CommandError(VekToolsError):
    """One line for the user of a command; nothing has been written."""


class SampleError(VekToolsError):
    """The module read a sample back differently from how it was drawn."""


_BOTH: dict[tuple[type[BaseException], type[BaseException]], type[BaseException]] = {}


def as_kind(error: BaseException, kind: type[E]) -> E:
    """`error` as one of `kind` too: the same reason, file, traceback and
    cause, of a class that derives from both (so that ``except`` clauses for
    either catch it); `error` itself when it is already one."""
    if isinstance(error, kind):
        return error
    cls = type(error)
    both = _BOTH.get((cls, kind))
    if both is None:
        namespace = {"__module__": cls.__module__, "__doc__": cls.__doc__}
        # `error`'s class first, unless `kind` derives from it (a ValueError as a BuildError).
        both = type(cls.__name__, (kind, cls) if issubclass(kind, cls) else (cls, kind), namespace)
        _BOTH[(cls, kind)] = both
    # Made as the built-in base that lays the class out makes it (OSError
    # keeps fields of its own); no __init__: the fields are copied.
    same: Any = (OSError if issubclass(both, OSError) else Exception).__new__(both)
    same.args = error.args
    fields = {f: getattr(error, f) for f in _OS_FIELDS if getattr(error, f) is not None} if isinstance(error, OSError) else {}
    for name, value in {**fields, **vars(error)}.items():
        setattr(same, name, value)  # through OSError's own fields where it has them
    if not isinstance(error, VekToolsError):  # an error from elsewhere: its words as the reason
        same.reason = getattr(error, "strerror", None) or str(error)
        same.filename = getattr(error, "filename", None)
    same.__cause__ = error.__cause__
    same.__suppress_context__ = error.__suppress_context__
    result: E = same.with_traceback(error.__traceback__)
    return result


__all__ = [
    "BuildError",
    "CommandError",
    "ConversionError",
    "LimitError",
    "MissingFile",
    "NotRegularFile",
    "PaletteError",
    "PictureRefused",
    "ReferenceRefused",
    "SampleError",
    "VekImageError",
    "VekLoadError",
    "VekToolsError",
    "as_kind",
]
