"""Whether an animation's pictures are up to date: the JSON description
(``animation.json``) keeps a digest of what made them (the animation's
size and the bytes its header and frames announce, the bytes of the palette
it was drawn with that the module reads, the options that shape the
output); converting again with the same digest has nothing to do when
the files are those the tools wrote: the user's cache keeps the digests of
every file written, for that very folder (by its device and inode), so
that a stranger's folder, or a file replaced in it, is never taken as up
to date. What a file holds beyond what is read costs nothing: a sparse
4 GB file is not read through.

    from vekanim_tools.convert.freshness import inputs_digest, remember, up_to_date
"""

from __future__ import annotations

import contextlib
import hashlib
import itertools
import json
import os
import struct
from dataclasses import asdict
from typing import TYPE_CHECKING, Any

from vekanim_tools._core.atomic import write_whole
from vekanim_tools._core.confine import Confinement
from vekanim_tools._core.jsonbytes import loads_description
from vekanim_tools._core.root import Root
from vekanim_tools._core.fileformat import PALETTE_HEADER, palette_header
from vekanim_tools._core.safe_open import RegularFile, read_regular
import vekanim_tools.convert.formats as formats
from vekanim_tools.native.opened import OpenedAnimation, opened_animation

if TYPE_CHECKING:
    from vekanim_tools.convert.pictures import Options

#: The key of the digest in the description.
DIGEST_KEY = "inputs_sha256"
#: Bytes read at a time for the digest.
_PART = 1 << 24


def inputs_digest(
    source: str | os.PathLike[str] | OpenedAnimation, options: Options, confinement: Confinement | None = None
) -> str | None:
    """The digest of the animation `source` (a name, or the animation
    opened already, whose palette is then the one it holds), its palette
    file (given, or found inside `confinement`) and the shaping options;
    None when a file cannot be read or the palette is refused (the
    conversion then reports why)."""
    try:
        with opened_animation(source, options.palette, confinement) as opened:
            read = _inputs(opened)
    except (OSError, ValueError, struct.error):
        return None
    if read is None:
        return None
    # The formats chosen, and the options that change their files.
    shaped = formats.shaping_options(options.formats) | {"formats"}
    shaping = {k: sorted(v) if isinstance(v, frozenset) else v for k, v in asdict(options).items() if k in shaped}
    read.update(json.dumps(shaping, sort_keys=True, default=str).encode())
    return read.hexdigest()


def _inputs(opened: OpenedAnimation) -> hashlib._Hash | None:
    """The digest of what `opened` reads of its animation and palette
    files; None for a file that is no animation (the conversion says why)."""
    found = opened.structure
    if found.header.misfit() is not None:
        return None
    palette = opened.palette()
    digest = hashlib.sha256()
    digest.update(opened.file.size.to_bytes(8, "little"))
    _update(digest, opened.file, found.data_end)
    if palette is not None:
        # Any other format is read whole; a VEK palette as the module reads it.
        used = palette.size if opened.palette_given is not None else palette_header(palette.read_at(0, PALETTE_HEADER.size)).file_size
        digest.update(palette.size.to_bytes(8, "little"))
        _update(digest, palette, used)
    return digest


def _update(digest: hashlib._Hash, f: RegularFile, end: int) -> None:
    """`digest` updated with the first `end` bytes of `f` (fewer when it
    holds fewer), read a part at a time."""
    for offset in range(0, min(end, f.size), _PART):
        digest.update(f.read_at(offset, min(_PART, end - offset)))


def up_to_date(out_dir: str | os.PathLike[str], digest: str | None) -> dict[str, Any] | None:
    """The description in `out_dir` when it was written with `digest`, by
    these tools for this user: the user's cache keeps the digests of every
    file that conversion wrote into that very folder (remember()), and each
    file the description names is still there inside the folder with those
    bytes; None otherwise (a folder from elsewhere is converted again)."""
    if digest is None:
        return None
    try:
        with Root(out_dir) as top:
            record = loads_description(top.read(_description_name()))
            if not isinstance(record, dict) or record.get(DIGEST_KEY) != digest:
                return None
            kept = _kept(top.identity)
            if kept is None or kept.get(DIGEST_KEY) != digest or kept.get("files") != _digests(top, record):
                return None
    except (OSError, ValueError, AttributeError, TypeError):  # a description edited out of shape
        return None
    return record


def remember(out_dir: str | os.PathLike[str], record: dict[str, Any]) -> None:
    """Keeps in the user's cache, for the folder `out_dir` (by its device
    and inode), the digest of the inputs in `record` (the description just
    written there) and the digests of the files it names; without it the
    next run converts again. convert() calls it for every folder it writes."""
    if record.get(DIGEST_KEY) is None:
        return
    with contextlib.suppress(OSError, ValueError):
        with Root(out_dir) as top:
            files = _digests(top, record)
            kept = kept_file(top.identity)
        os.makedirs(os.path.dirname(kept), mode=0o700, exist_ok=True)
        write_whole(kept, json.dumps({DIGEST_KEY: record[DIGEST_KEY], "files": files}).encode())


def kept_file(identity: tuple[int, int]) -> str:
    """Where the user's cache keeps the digests of the folder of this
    (device, inode)."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vekanim", "outputs", f"{identity[0]}-{identity[1]}.json")


def _kept(identity: tuple[int, int]) -> dict[str, Any] | None:
    try:
        kept = loads_description(read_regular(kept_file(identity)))
    except (OSError, ValueError):
        return None
    return kept if isinstance(kept, dict) else None


def _digests(top: Root, record: dict[str, Any]) -> str:
    """One SHA-256 of the names and SHA-256s of the description in the
    folder `top` and of every file that each format says `record` names,
    each opened beneath the folder (a name or link leading out of it is
    refused: OutsideRoot); a few bytes, however many files there are."""
    names = itertools.chain(
        [_description_name()], (name for fmt in formats.names() for name in formats.get(fmt).files(record))
    )
    every = hashlib.sha256()
    for name in names:
        if not isinstance(name, str):
            raise TypeError(f"a file name, not {type(name).__name__}")
        with top.open(name) as f:
            digest = hashlib.sha256()
            _update(digest, f, f.size)
        every.update(os.fsencode(name) + b"\0" + digest.digest())
    return every.hexdigest()


def _description_name() -> str:
    from vekanim_tools.convert.description import DESCRIPTION_FILE  # with Pillow, as the formats

    return DESCRIPTION_FILE
