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
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from vekanim_tools._core.geometry import frame_file_name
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
        background = bool(record.get("has_background"))
        pictures: list[Picture] = []
        changed: list[bool | None] = []
        kept: list[int] = []
        notes: list[str] = []
        held = Held(len(entries))

        def listed_then_added() -> Iterator[Any]:
            # The added pictures are looked for once the listed ones are read.
            yield from entries
            if digested:
                yield from ({"file": name} for name in _added(top, entries, desc, background))

        for i, entry in enumerate(listed_then_added()):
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
                    if digested and not (background and i == len(entries) - 1):
                        notes.append(f"{display(shown)}: removed, frame {i} left out")
                        continue
                    raise CommandError("cannot read the picture: not there", shown) from None
                except OSError as e:
                    raise CommandError(f"{where}: file: {e.strerror or e}") from None
                was = recorded(entry)
                with f:
                    image, x, y, digest = read_picture(f, origin, held=held, digest=was is not None)
                changed.append(None if was is None else digest != was)
                if i >= len(entries):
                    # A frame added: placed on the canvas it was drawn on, or as the frame before it.
                    if origin is None:
                        before = pictures[-1] if pictures else None
                        x, y = (before.offset_x, before.offset_y) if before is not None else (0, 0)
                    notes.append(f"{display(shown)}: added as frame {len(pictures)}")
                elif origin is None:
                    x, y = whole_number(entry, "offset_x", where), whole_number(entry, "offset_y", where)
                pictures.append(Picture(image, x, y, shadow, shown))
            else:
                w, h = whole_number(entry, "width", where), whole_number(entry, "height", where)
                x, y = whole_number(entry, "offset_x", where), whole_number(entry, "offset_y", where)
                if w < 0 or h < 0 or (w and h):
                    raise CommandError(f"{where}: no picture for a frame of {w}x{h} pixels")
                pictures.append(Picture(np.zeros((h, w, 4), np.uint8), x, y, shadow, f"{desc}: frame {i}"))
                changed.append(None)
            kept.append(i)
        if not digested:
            notes.append(
                f"{desc}: no picture digests (converted by an earlier version): changed frames are found by their "
                "pixels, and pictures added to the folder are not noticed"
            )
        if lossless is not None:
            assert idx is not None
            if len(lossless.frames) != len(entries) or lossless.background != background:
                raise CommandError(f"{indexed.FOLDER}/ and animation.json describe different frames", folder)
            frames = [lossless.frames[i] if i < len(entries) else None for i in kept]
            forms = _forms(changed, pictures, idx, lossless, kept) if digested else None
            return Plan(pictures, frames, lossless.speed, background, lossless.reference,
                        forms=forms, notes=tuple(notes), **pal_kept)
    pal = record.get("palette")
    reference = None
    if isinstance(pal, dict) and pal.get("reference") is not None:
        reference = from_json(pal["reference"]) + b"\0"
    return Plan(pictures, [None] * len(pictures), whole_number(record, "speed", str(desc), 0), background, reference,
                notes=tuple(notes))


def _unlisted(top: Root, entries: list[Any], keys: tuple[str, ...]) -> list[str]:
    """The frame pictures in the folder that the description's entries do
    not name under `keys`."""
    listed = {str(e.get(k)) for e in entries if isinstance(e, dict) for k in keys if e.get(k)}
    return [n for n in top.names() if fnmatch.fnmatchcase(n, FRAME_PICTURES) and n not in listed]


def _added(top: Root, entries: list[Any], desc: Path, background: bool) -> list[str]:
    """The frame pictures added to the folder since the conversion: those
    its description does not list, which must go on from its last frame's
    number (frame_009.png after 9 frames, ...). Others are refused, named."""
    extra = sorted(_unlisted(top, entries, ("file",)), key=_number)
    want = list(range(len(entries), len(entries) + len(extra)))
    if not extra:
        return []
    if background:
        raise CommandError(
            f"{', '.join(map(display, extra))} not listed in {desc.name}: the last frame is the background, so "
            "frames are added by building from PNG frames with --offsets and --background",
            top.given,
        )
    if [_number(n) for n in extra] != want:
        raise CommandError(
            f"{', '.join(map(display, extra))} not listed in {desc.name} (added after converting?); an added frame "
            f"goes on from the last one: name them {', '.join(frame_file_name(i, want[-1] + 1) for i in want)}",
            top.given,
        )
    return extra


def _number(name: str) -> int:
    digits = name.removeprefix("frame_").removesuffix(".png")
    return int(digits) if digits.isdigit() else -1


def _forms(
    changed: list[bool | None], pictures: list[Picture], idx: Root, lossless: BuiltAnimation, kept: list[int]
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
                           idx.given)
    forms: list[str | None] = []
    both = []
    for i, rgba_changed, pic in zip(kept, changed, pictures):
        if i >= len(lossless.frames):
            forms.append("rgba")  # added: there is only its picture
            continue
        entry, frame = record["frames"][i], lossless.frames[i]
        was = recorded(entry)
        idx_changed = None if was is None else indexed_digest(frame) != was
        if rgba_changed and idx_changed:
            both.append(f"{display(pic.name)} and {display(idx.shown(str(entry.get('file'))))} (frame {i})")
        forms.append("indexed" if idx_changed or rgba_changed is False else "rgba" if rgba_changed else None)
    if both:
        raise CommandError(
            f"both forms of a frame were changed, so neither can be taken: {'; '.join(both)}",
            os.path.dirname(idx.given),
        )
    return forms
