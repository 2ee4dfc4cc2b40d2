"""Whether an animation's pictures are up to date: the JSON description
(``animation.json``) keeps a digest of what made them (the animation's
size and the bytes its header and frames announce, the bytes of the palette
it was drawn with that the module reads, the options that shape the
output); converting again with the same digest, and every picture the
description names still there, has nothing to do. What a file holds beyond
what is read costs nothing: a sparse 4 GB file is not read through.

    from vekanim_tools.convert.freshness import inputs_digest, up_to_date
"""

from __future__ import annotations

import hashlib
import json
import os
import struct
from dataclasses import asdict
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vekanim_tools._core.confine import Confinement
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


def up_to_date(out_dir: Path, digest: str | None) -> dict[str, Any] | None:
    """The description in `out_dir` when it was written with `digest` and
    every file that each format says it names is there; None otherwise."""
    from vekanim_tools.convert.description import DESCRIPTION_FILE  # with Pillow, as the formats

    if digest is None:
        return None
    try:
        record = json.loads(read_regular(out_dir / DESCRIPTION_FILE))
    except (OSError, ValueError):
        return None
    if not isinstance(record, dict) or record.get(DIGEST_KEY) != digest:
        return None
    try:
        names = [name for name in formats.names() for name in formats.get(name).files(record)]
    except (AttributeError, TypeError):  # a description edited out of shape
        return None
    if not all((out_dir / name).is_file() for name in names):
        return None
    return record
