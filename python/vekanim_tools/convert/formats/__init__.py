"""The table of output formats: every format the converter writes is one
row here, a name and the module that holds its writer (a
vekanim_tools.convert.formats.base.Format named FORMAT), in the order the
converter writes and describes them. vekanim_tools.FORMATS, the choices of
``--formats``, the up-to-date check and the removal of stale files all come
from this table; a format's module is imported only when it is used, so
that the names cost nothing to list.

Adding a format is one module and one row (or, from outside the package,
one register() call):

    from vekanim_tools.convert.formats import register
    register(CountFormat())            # a Format instance; unregister("count")
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from vekanim_tools.convert.formats.base import Format

_HERE = __name__

#: Name -> the module holding its Format (or, once registered or loaded,
#: the Format itself), in order.
_TABLE: dict[str, str | Format] = {
    "frames": f"{_HERE}.frames",
    "sheet": f"{_HERE}.sheet",
    "gif": f"{_HERE}.gif",
    "apng": f"{_HERE}.apng",
    "json": f"{_HERE}.json",
    "indexed": f"{_HERE}.indexed",
    "godot": f"{_HERE}.godot",
}


def names() -> tuple[str, ...]:
    """Every format's name, in table order."""
    return tuple(_TABLE)


def get(name: str) -> Format:
    """The format called `name` (KeyError for an unknown name)."""
    row = _TABLE[name]
    if isinstance(row, str):
        row = _TABLE[name] = importlib.import_module(row).FORMAT
    return row


def in_order(wanted: frozenset[str] | set[str]) -> list[Format]:
    """The formats `wanted`, in table order (unknown names left out)."""
    return [get(name) for name in _TABLE if name in wanted]


def shaping_options(wanted: frozenset[str] | set[str]) -> frozenset[str]:
    """The fields of Options that change the files of the formats `wanted`."""
    return frozenset().union(*(f.shaped_by for f in in_order(wanted)))


def register(fmt: Format) -> None:
    """Adds `fmt` at the end of the table (ValueError when its name is taken)."""
    if fmt.name in _TABLE:
        raise ValueError(f"an output format is already called {fmt.name!r}")
    _TABLE[fmt.name] = fmt


def unregister(name: str) -> None:
    """Takes the format called `name` out of the table."""
    del _TABLE[name]
