"""The confinement folder: where the palette that an animation names may be
looked for and found.

The module looks for an animation's palette from the animation's folder up
to ``/``, and takes the reference as stored: absolute, with ``..``, through
any link. For files from strangers that reads (and copies into what the
tools write) files the user never named. The readers of this package look
instead only inside a confinement folder:

- the folder given as ``--root`` / ``root=``; else
- the current folder, when the animation lies inside it; else
- the folder the user named as input (or the animation's own folder).

A reference that is absolute or has a ``..`` component is refused; the
search climbs from the animation's folder no higher than the confinement
folder; the file found must lie inside it once every link is resolved, and
be a regular file. It is opened once and used through that descriptor.
``allow_outside`` (``--allow-outside-references``) restores the module's own
search, still opening only regular files without blocking.

    conf = confinement("mods/a/walk.vek")
    with open_palette("mods/a/walk.vek", b"pal/main.pal", conf) as pal:
        ...  # pal is None when nothing was found
"""

from __future__ import annotations

import argparse
import contextlib
import errno
import os
from collections.abc import Iterator
from dataclasses import dataclass

from vekanim_tools._core import _native
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.safe_open import NotRegularFile, RegularFile, StrPath, is_within, open_regular
from vekanim_tools.errors import ReferenceRefused as ReferenceRefused  # also importable from here

#: How a refusal names the ways to allow what it refused.
API_OPTIONS = "root=FOLDER, or allow_outside=True,"
COMMAND_OPTIONS = "--root DIR, or --allow-outside-references,"

_MISSING = (errno.ENOENT, errno.ENOTDIR)
#: The characters of a reference or path that a refusal shows at most.
NAME_LIMIT = 200


@dataclass(frozen=True)
class Confinement:
    #: The confinement folder, absolute (links not resolved).
    root: str
    #: Look for the palette as the module does, anywhere.
    allow_outside: bool = False
    #: The options that allow what is refused, as a refusal names them.
    options: str = API_OPTIONS


def confinement(
    animation: StrPath,
    *,
    named: StrPath | None = None,
    root: StrPath | None = None,
    allow_outside: bool = False,
    options: str = API_OPTIONS,
) -> Confinement:
    """The confinement folder of `animation` (see the module): `root` when
    given; else the current folder when the animation lies inside it; else
    `named` (the folder input it was found in) or the animation's folder."""
    if root is not None:
        folder = os.path.abspath(os.fsdecode(root))
    else:
        here = os.getcwd()
        path = os.path.abspath(os.fsdecode(animation))
        if is_within(path, here):
            folder = here
        elif named is not None:
            folder = os.path.abspath(os.fsdecode(named))
        else:
            folder = os.path.dirname(path)
    return Confinement(folder, allow_outside, options)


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


def _candidates(animation: bytes, reference: bytes, root: bytes) -> Iterator[bytes]:
    """The module's candidates, nearest first, from the animation's folder up
    to `root` and no higher."""
    folder = os.path.dirname(animation)
    if not is_within(folder, root):
        return
    while True:
        yield os.path.join(folder, reference) if reference else folder + b"/"
        if folder == root:
            return
        folder = os.path.dirname(folder)


def _open_found(candidate: bytes, reference: bytes) -> RegularFile | None:
    """The candidate opened, or None when nothing is there."""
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
        root = os.fsencode(conf.root)
        real_root = os.path.realpath(root)
        for candidate in _candidates(path, reference, root):
            found = _open_found(candidate, reference)
            if found is None:
                continue
            real = os.fsencode(found.real_path())
            if not is_within(real, real_root):
                found.close()
                raise ReferenceRefused(
                    f"palette reference '{display(reference, NAME_LIMIT)}' found as"
                    f" {display(candidate, NAME_LIMIT)} leads outside {display(conf.root)}"
                    f" (to {display(real, NAME_LIMIT)}): refused ({conf.options} allows it)"
                )
            break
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
        help="look for the palettes that animations name only inside DIR (default: the current folder when"
        " the input lies inside it, else the folder given as input)",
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
