"""The confinement folder: where the palette that an animation names may be
looked for and found.

The module looks for an animation's palette from the animation's folder up
to ``/``, and takes the reference as stored: absolute, with ``..``, through
any link. For files from strangers that reads (and copies into what the
tools write) files the user never named. The readers of this package look
instead only inside a confinement folder:

- the folder given as ``--root`` / ``root=``; else
- the folder holding a ``.vekanim-root`` file (a project marks its root so),
  looked for from the folder the user named upwards, never above the
  user's home folder; else
- the folder the user named as input (or the animation's own folder).

A reference that is absolute or has a ``..`` component is refused. The
confinement folder is opened once (see _core.root); the search tries the
animation's folder, then each folder above it up to the confinement folder,
each candidate opened from the confinement folder's descriptor downwards,
never by climbing: a link that leads out is refused, as is a file that is
not a regular file. What is found is used through that descriptor.

Earlier versions confined the search to the current folder when the
animation lay inside it. A palette that only that rule finds is still used,
with a warning naming the ``--root`` to give, except when the current
folder is the home folder or ``/``, where it is refused; a later version
refuses it everywhere. ``allow_outside`` (``--allow-outside-references``)
restores the module's own search, still opening only regular files
without blocking.

An animation found in a folder the user named is opened beneath that
folder (open_animation): a link in it that leads out is refused; a file the
user names is taken as named.

    conf = confinement("mods/a/walk.vek", named="mods")
    with open_palette("mods/a/walk.vek", b"pal/main.pal", conf) as pal:
        ...  # pal is None when nothing was found
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field

from vekanim_tools._core import _native
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.root import OutsideRoot, Root, relative_name
from vekanim_tools._core.safe_open import NotRegularFile, RegularFile, StrPath, is_within, open_regular
from vekanim_tools.errors import ReferenceRefused as ReferenceRefused  # also importable from here
from vekanim_tools._core.voice import say

#: How a refusal names the ways to allow what it refused.
API_OPTIONS = "root=FOLDER, or allow_outside=True,"
COMMAND_OPTIONS = "--root DIR, or --allow-outside-references,"

_MISSING = (errno.ENOENT, errno.ENOTDIR)
#: The characters of a reference or path that a refusal shows at most.
NAME_LIMIT = 200
#: The file that marks a project's root folder.
ROOT_MARK = ".vekanim-root"


def _warn(line: str) -> None:
    say(f"warning: {line}")


@dataclass(frozen=True)
class Confinement:
    #: The confinement folder, absolute (links not resolved).
    root: str
    #: Look for the palette as the module does, anywhere.
    allow_outside: bool = False
    #: The options that allow what is refused, as a refusal names them.
    options: str = API_OPTIONS
    #: The folder input the animation was found in (None: a file named).
    named: str | None = None
    #: The current folder, when earlier versions confined the search to it
    #: and it holds `root` (see the module).
    legacy: str | None = None
    #: Where a warning line goes.
    warn: Callable[[str], None] = field(default=_warn, compare=False)


def marked_root(folder: StrPath) -> str | None:
    """The nearest folder from `folder` upwards that holds ROOT_MARK,
    looked for no higher than the user's home folder (when `folder` lies
    in it) or ``/``; None when there is none."""
    here = os.path.abspath(os.fsdecode(folder))
    home = os.path.expanduser("~")
    top = home if home != "~" and is_within(here, home) else "/"
    while True:
        if os.path.lexists(os.path.join(here, ROOT_MARK)):
            return here
        if here == top or here == os.path.dirname(here):
            return None
        here = os.path.dirname(here)


def confinement(
    animation: StrPath,
    *,
    named: StrPath | None = None,
    root: StrPath | None = None,
    allow_outside: bool = False,
    options: str = API_OPTIONS,
) -> Confinement:
    """The confinement of `animation` (see the module): `root` when given;
    else the folder marked with ROOT_MARK above `named` (the folder input it
    was found in) or above the animation's folder; else that folder."""
    path = os.path.abspath(os.fsdecode(animation))
    given = None if named is None else os.path.abspath(os.fsdecode(named))
    legacy = None
    if root is not None:
        folder = os.path.abspath(os.fsdecode(root))
    else:
        start = given if given is not None else os.path.dirname(path)
        folder = marked_root(start) or start
        here = os.getcwd()
        if is_within(path, here) and here != folder and is_within(folder, here):
            legacy = here
    return Confinement(folder, allow_outside, options, given, legacy)


def open_animation(path: StrPath, conf: Confinement | None) -> RegularFile:
    """The animation at `path` open for reading: beneath the folder input
    it was found in (a link leading out of it is refused: OutsideRoot), or,
    for a file the user named, as named."""
    rel = None if conf is None or conf.named is None else relative_name(path, conf.named)
    if rel is None or conf is None or conf.named is None:
        return open_regular(os.path.abspath(os.fsdecode(path)))
    with Root(conf.named) as top:
        return top.open(rel)


def refusal(reference: bytes, conf: Confinement) -> str | None:
    """Why a stored reference is refused before any search, or None."""
    if conf.allow_outside:
        return None
    shown = display(reference, NAME_LIMIT)
    if reference.startswith(b"/"):
        why = "is an absolute path"
    elif b".." in reference.split(b"/"):
        why = "climbs with '..'"
    else:
        return None
    return (
        f"palette reference '{shown}' {why}: refused, a palette is looked for only inside {display(conf.root)}"
        f" ({conf.options} allows it)"
    )


def _open_found(candidate: bytes, reference: bytes) -> RegularFile | None:
    """The candidate the module's search gave opened, or None when nothing
    is there."""
    try:
        return open_regular(candidate)
    except NotRegularFile as e:
        raise ReferenceRefused(
            f"palette reference '{display(reference, NAME_LIMIT)}' found as {display(candidate, NAME_LIMIT)},"
            f" {e.strerror}"
        ) from None
    except OSError as e:
        if e.errno in _MISSING:
            return None
        raise ReferenceRefused(
            f"palette reference '{display(reference, NAME_LIMIT)}': {display(candidate, NAME_LIMIT)}: {e.strerror or e}"
        ) from None


def _search(folder: str, start: str, reference: bytes, options: str) -> RegularFile | None:
    """Root.search of `reference` from the folder `start` (absolute) up to
    `folder`, refusals as ReferenceRefused."""
    rel = relative_name(start, folder)
    if rel is None:
        return None
    shown = display(reference, NAME_LIMIT)
    try:
        with Root(folder) as top:
            return top.search(rel, reference)
    except OutsideRoot as e:
        raise ReferenceRefused(f"palette reference '{shown}' found as {e.strerror} ({options} allows it)") from None
    except NotRegularFile as e:
        raise ReferenceRefused(f"palette reference '{shown}' found as {display(e.filename or folder)}, {e.strerror}") from None
    except OSError as e:
        if e.errno in _MISSING:
            return None
        raise ReferenceRefused(f"palette reference '{shown}': {display(e.filename or folder)}: {e.strerror or e}") from None


def _legacy(path: bytes, reference: bytes, conf: Confinement) -> RegularFile | None:
    """The palette that only the earlier rule (the current folder) finds:
    used with a warning, refused when that folder is the home folder or
    '/'."""
    if conf.legacy is None:
        return None
    found = _search(conf.legacy, os.path.dirname(conf.root), reference, conf.options)
    if found is None:
        return None
    shown = f"palette reference '{display(reference, NAME_LIMIT)}' found as {display(found.name)}"
    if conf.legacy in ("/", os.path.expanduser("~")):
        found.close()
        raise ReferenceRefused(
            f"{shown}, outside {display(conf.root)}: refused, a palette is looked for only inside it"
            f" (--root {display(conf.legacy)}, or a {ROOT_MARK} file, allows it)"
        )
    conf.warn(
        f"{display(path)}: {shown}, outside {display(conf.root)}, because the current folder holds it: used for"
        f" now; add --root {display(conf.legacy)} (or a {ROOT_MARK} file there), a later version refuses it"
    )
    return found


@contextlib.contextmanager
def open_palette(animation: StrPath, reference: bytes, conf: Confinement | None = None) -> Iterator[RegularFile | None]:
    """The palette file that `reference` (as stored, up to its first zero
    byte) names for `animation`, open, or None when there is none. Raises
    ReferenceRefused (one line) for a reference or a file found that leads
    outside the confinement folder, or that is not a regular file. An empty
    reference names no palette (None)."""
    conf = conf or confinement(animation)
    reference = reference.split(b"\0", 1)[0]
    if not reference:
        yield None
        return
    why = refusal(reference, conf)
    if why is not None:
        raise ReferenceRefused(why)
    path = os.fsencode(os.path.abspath(os.fsdecode(animation)))
    found: RegularFile | None = None
    if conf.allow_outside:
        try:
            name = _native.find_palette(path, reference)
        except RuntimeError as e:  # the module's search stopped on a file system error
            shown = f"'{display(reference, NAME_LIMIT)}': {display(str(e), NAME_LIMIT)}"
            raise ReferenceRefused(f"palette reference {shown}") from None
        found = None if name is None else _open_found(name, reference)
    else:
        found = _search(conf.root, os.fsdecode(os.path.dirname(path)), reference, conf.options)
        if found is None:
            found = _legacy(path, reference, conf)
    try:
        yield found
    finally:
        if found is not None:
            found.close()


def add_confinement_options(parser: argparse.ArgumentParser) -> None:
    """--root and --allow-outside-references of a command that reads
    animations."""
    parser.add_argument(
        "--root",
        metavar="DIR",
        help=f"look for the palettes that animations name only inside DIR (default: the nearest folder above"
        f" the input that holds a {ROOT_MARK} file, else the folder given as input)",
    )
    parser.add_argument(
        "--allow-outside-references",
        action="store_true",
        help="RISKY with files from others: follow palette references that are absolute, climb with '..' or"
        " lead outside the root, and search up to '/', as the vekanim module does",
    )


def for_command(animation: StrPath, args: argparse.Namespace, named: StrPath | None = None) -> Confinement:
    """The confinement of `animation` under a command's --root and
    --allow-outside-references."""
    return confinement(
        animation, named=named, root=args.root, allow_outside=args.allow_outside_references, options=COMMAND_OPTIONS
    )


def inside(folder: StrPath, name: str | bytes, what: str) -> str:
    """`folder` joined with `name`, a file name that a description in it
    gives: refused (ReferenceRefused, naming `what`) when the name is
    absolute, climbs with '..' or leads outside the folder once links are
    resolved."""
    raw = os.fsencode(name)
    path = os.path.join(os.fsencode(folder), raw)
    if raw.startswith(b"/") or b".." in raw.split(b"/"):
        why = "is absolute" if raw.startswith(b"/") else "climbs with '..'"
    elif not is_within(os.path.realpath(path), os.path.realpath(os.fsencode(folder))):
        why = f"leads outside {display(folder)} (to {display(os.path.realpath(path))})"
    else:
        return os.fsdecode(path)
    raise ReferenceRefused(
        f"{what}: '{display(raw, NAME_LIMIT)}' {why}: refused, only files inside {display(folder)} are read"
    )
