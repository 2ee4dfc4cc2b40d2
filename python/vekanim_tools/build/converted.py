"""What vekanim-build reads from a folder that vekanim-convert wrote: its
animation.json and frame pictures, and the lossless indexed/ folder when it
is there, every file opened beneath the folder's descriptor (see
_core.root), into a Plan."""

from __future__ import annotations

import contextlib
import dataclasses
import fnmatch
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.root import Root
from vekanim_tools.build.sources import FRAME_PICTURES, CommandError, Held, Plan, whole_number, read_description, read_picture

if TYPE_CHECKING:
    from vekanim_tools.build.animation import BuiltAnimation
    from vekanim_tools.build.frames import Picture


def from_folder(folder: Path, source: str, palette_given: bool, *, nearest: bool = False) -> Plan:
    """A folder that vekanim-convert wrote. Every file in it is read beneath
    the folder's descriptor (see _core.root): names in its descriptions and
    links that lead out of it are refused."""
    try:
        top = Root(folder)
    except OSError as e:
        raise CommandError(f"cannot read: {e.strerror or e}", folder) from None
    with top:
        plan = _from_folder(top, folder, source, palette_given, nearest)
    return dataclasses.replace(plan, reads=dict(top.seen), folder=top.path)


def _indexed_folder(top: Root) -> Root | None:
    from vekanim_tools.build import indexed

    try:
        idx = top.folder(indexed.FOLDER)
    except (FileNotFoundError, NotADirectoryError):
        return None
    except OSError as e:
        raise CommandError(e.strerror or str(e), top.shown(indexed.FOLDER)) from None
    if idx.lstat(indexed.DESCRIPTION) is None:
        idx.close()
        return None
    return idx


def _from_folder(top: Root, folder: Path, source: str, palette_given: bool, nearest: bool) -> Plan:
    import numpy as np

    from vekanim_tools.build import indexed
    from vekanim_tools.build.digests import recorded
    from vekanim_tools.build.frames import Picture
    from vekanim_tools._core.jsonbytes import from_json

    idx_dir = folder / indexed.FOLDER
    idx = _indexed_folder(top)
    lossless: BuiltAnimation | None = None
    pal_kept: dict[str, Any] = {}
    with contextlib.ExitStack() as stack:
        if idx is not None:
            stack.enter_context(idx)
        if source != "frames" and idx is not None:
            lossless, pal_name = indexed.read_indexed_folder(idx, nearest=nearest)
            if not palette_given:
                pal_kept = {"palette": pal_name, "palette_read": (lossless.palette, lossless.palette_model)}
        desc = folder / "animation.json"
        if source == "indexed" or (lossless is not None and top.lstat(desc.name) is None):
            if lossless is None:
                raise CommandError("not found (convert with --formats indexed)", idx_dir / indexed.DESCRIPTION)
            blank = [Picture(np.zeros((f.height, f.width, 4), np.uint8), f.offset_x, f.offset_y, f.shadow, f.name)
                     for f in lossless.frames]
            return Plan(blank, list(lossless.frames), lossless.speed, lossless.background, lossless.reference,
                        lossless_only=True, **pal_kept)
        record = read_description(desc, top)
        whole = record.get("frame_canvas")
        origin = (whole_number(whole, "origin_x", str(desc)), whole_number(whole, "origin_y", str(desc))) if isinstance(whole, dict) else None
        entries = record["frames"]
        digested = any(recorded(e) for e in entries)
        pictures: list[Picture] = []
        changed: list[bool | None] = []
        held = Held(len(entries))
        for i, entry in enumerate(entries):
            where = f"{desc}: frame {i}"
            if not isinstance(entry, dict):
                raise CommandError(f"{where}: not an object")
            shadow = bool(entry.get("shadow"))
            name = entry.get("file")
            if name:
                shown = top.shown(str(name))
                try:
                    f = top.open(str(name))
                except FileNotFoundError:
                    if digested:
                        raise CommandError(f"listed in {desc.name} as frame {i} but not there (removed?)", shown) from None
                    raise CommandError("cannot read the picture: not there", shown) from None
                except OSError as e:
                    raise CommandError(f"{where}: file: {e.strerror or e}") from None
                was = recorded(entry)
                with f:
                    image, x, y, digest = read_picture(f, origin, held=held, digest=was is not None)
                changed.append(None if was is None else digest != was)
                if origin is None:
                    x, y = whole_number(entry, "offset_x", where), whole_number(entry, "offset_y", where)
                pictures.append(Picture(image, x, y, shadow, shown))
            else:
                w, h = whole_number(entry, "width", where), whole_number(entry, "height", where)
                x, y = whole_number(entry, "offset_x", where), whole_number(entry, "offset_y", where)
                if w < 0 or h < 0 or (w and h):
                    raise CommandError(f"{where}: no picture for a frame of {w}x{h} pixels")
                pictures.append(Picture(np.zeros((h, w, 4), np.uint8), x, y, shadow, f"{desc}: frame {i}"))
                changed.append(None)
        if digested:
            _refuse_unlisted(top, entries, desc)
        background = bool(record.get("has_background"))
        notes = () if digested else (
            f"{desc}: no picture digests (converted by an earlier version): changed frames are found by their "
            "pixels, and pictures added to the folder are not noticed",
        )
        if lossless is not None:
            assert idx is not None
            if len(lossless.frames) != len(pictures) or lossless.background != background:
                raise CommandError(f"{indexed.FOLDER}/ and animation.json describe different frames", folder)
            forms = _forms(changed, pictures, idx, lossless) if digested else None
            return Plan(pictures, list(lossless.frames), lossless.speed, background, lossless.reference,
                        forms=forms, notes=notes, **pal_kept)
    pal = record.get("palette")
    reference = None
    if isinstance(pal, dict) and pal.get("reference") is not None:
        reference = from_json(pal["reference"]) + b"\0"
    return Plan(pictures, [None] * len(pictures), whole_number(record, "speed", str(desc), 0), background, reference,
                notes=notes)


def _unlisted(top: Root, entries: list[Any], keys: tuple[str, ...]) -> list[str]:
    """The frame pictures in the folder that the description's entries do
    not name under `keys`."""
    listed = {str(e.get(k)) for e in entries if isinstance(e, dict) for k in keys if e.get(k)}
    return [n for n in top.names() if fnmatch.fnmatchcase(n, FRAME_PICTURES) and n not in listed]


def _refuse_unlisted(top: Root, entries: list[Any], desc: Path) -> None:
    """Frame pictures in the folder that its description does not list (added
    since the conversion) are refused, named."""
    extra = _unlisted(top, entries, ("file",))
    if extra:
        raise CommandError(
            f"{', '.join(map(display, extra))} not listed in {desc.name} (added after"
            " converting?); a frame is added by building from PNG frames with --offsets, or by converting again",
            top.path,
        )


def _forms(
    changed: list[bool | None], pictures: list[Picture], idx: Root, lossless: BuiltAnimation
) -> list[str | None]:
    """Which form each frame is built from: the indexed pictures when they
    were changed or nothing was, the RGBA picture when only it was. Both
    changed is refused, naming the pictures."""
    from vekanim_tools.build import indexed
    from vekanim_tools.build.digests import indexed_digest, recorded

    desc = Path(idx.shown(indexed.DESCRIPTION))
    record = read_description(desc, idx)
    extra = _unlisted(idx, record["frames"], ("file", "mask"))
    if extra:
        raise CommandError(f"{', '.join(map(display, extra))} not listed in {desc.name} (added after converting?)",
                           idx.path)
    forms: list[str | None] = []
    both = []
    for i, (rgba_changed, entry, frame, pic) in enumerate(zip(changed, record["frames"], lossless.frames, pictures)):
        was = recorded(entry)
        idx_changed = None if was is None else indexed_digest(frame) != was
        if rgba_changed and idx_changed:
            both.append(f"{display(pic.name)} and {display(idx.shown(str(entry.get('file'))))} (frame {i})")
        forms.append("indexed" if idx_changed or rgba_changed is False else "rgba" if rgba_changed else None)
    if both:
        raise CommandError(
            f"both forms of a frame were changed, so neither can be taken: {'; '.join(both)}",
            os.path.dirname(idx.path),
        )
    return forms
