"""Pillow images saved as VEK animations.

Frames that come unchanged from a VEK image (see vekanim_tools.pillow.origin)
keep what their file holds: palette indices, offsets, shadow flags, the
numbers of their records, and the animation's palette reference; no palette
is written then, and an unchanged animation is written byte for byte as the
builder writes it back (``load_indexed(path)[0].to_bytes()``). Every other
frame is a picture placed by `offsets`, through the builder."""

from __future__ import annotations

import os
import warnings
from collections.abc import Sequence
from typing import IO, Any

from PIL import Image, ImageSequence

from vekanim_tools._core.atomic import write_beside
from vekanim_tools.pillow.origin import FrameOrigin, Source, origin_of
from vekanim_tools.pillow.settings import registered_confinement


def _places(offsets: Sequence[tuple[int, int]] | tuple[int, int] | None, n: int) -> list[tuple[int, int]]:
    if offsets is None:
        return [(0, 0)] * n
    if len(offsets) == 2 and all(isinstance(v, int) for v in offsets):
        return [offsets] * n  # type: ignore[list-item]
    places = list(offsets)
    if len(places) != n:
        raise ValueError(f"{len(places)} offsets for {n} images")
    return places  # type: ignore[return-value]


def _flags(shadows: Sequence[bool] | None, n: int) -> list[bool]:
    flags = list(shadows) if shadows is not None else [False] * n
    if len(flags) != n:
        raise ValueError(f"{len(flags)} shadow flags for {n} images")
    return flags


def save(
    images: Sequence[Image.Image],
    path: str | os.PathLike[str],
    *,
    offsets: Sequence[tuple[int, int]] | tuple[int, int] | None = None,
    palette: Any = None,
    speed: int | None = None,
    shadows: Sequence[bool] | None = None,
    background: bool | None = None,
    root: str | os.PathLike[str] | None = None,
    palette_out: str | os.PathLike[str] | None = None,
    palette_change: str = "keep",
) -> Any:
    """Writes `images` as a VEK animation: refused before anything is
    written when the format cannot hold it, verified by loading before it
    replaces a file.

    Frames unchanged from a VEK image keep their indices, offsets, shadow
    flags and record numbers, and the animation keeps that image's palette
    reference and speed; no palette is written (unless `palette`, `root` or
    `palette_out` is given: then every frame is a picture). Other images
    are pictures, drawn in that palette.

    `offsets`: one (offset_x, offset_y) per image, or one for all (default
    (0, 0)), for the pictures; `palette`: a palette file (any format
    vekanim_tools.palettes reads) or colours, else one is made from the
    images; `speed`: the header's speed (default: the VEK image's, else 0);
    `shadows`: which pictures are shadow frames; `background`: the last
    image is the background frame (default: when it is the VEK image's);
    `root` and `palette_out`: where the palette goes and what the animation
    names, as for ``vekanim-build``; `palette_change`: what may happen to an
    existing palette file with other contents ("keep", "add", "replace": see
    vekanim_tools.build.saving). Returns the builder's SaveResult."""
    n = len(images)
    places = _places(offsets, n)
    flags = _flags(shadows, n)
    origins = [origin_of(img) for img in images]
    source = next((o.source for o in origins if o is not None), None)
    if source is not None and palette is None and root is None and palette_out is None:
        return _save_keeping(images, origins, source, path, places, flags, speed, background)
    from vekanim_tools.build import Picture, build_animation, build_indexed, save_animation

    colors = _image_palette(images) if palette is None else None
    if colors is not None:
        frames = [_indexed(img, x, y, s) for img, (x, y), s in zip(images, places, flags)]
        anim = build_indexed(frames, colors, speed=speed or 0, background=bool(background))
        return save_animation(anim, path, root=root, palette_out=palette_out, palette_change=palette_change)
    pictures = [
        Picture(img.convert("RGBA"), offset_x=x, offset_y=y, shadow=s, name=f"image {i}")
        for i, (img, (x, y), s) in enumerate(zip(images, places, flags))
    ]
    anim = build_animation(pictures, palette=_palette_colors(palette), speed=speed or 0, background=bool(background))
    return save_animation(anim, path, root=root, palette_out=palette_out, palette_change=palette_change)


def _image_palette(images: Sequence[Image.Image]) -> list[tuple[int, int, int, int]] | None:
    """The one palette of `images` when every one is a "P" or "PA" picture
    with that palette (its colours as RGBA), else None."""
    if not images or any(img.mode not in ("P", "PA") for img in images):
        return None
    palettes = {bytes(img.getpalette("RGBA") or b"") for img in images}
    if len(palettes) != 1:
        return None
    c = palettes.pop()
    return [(c[i], c[i + 1], c[i + 2], c[i + 3]) for i in range(0, len(c), 4)] or None


def _indexed(img: Image.Image, x: int, y: int, shadow: bool) -> Any:
    """A "P" or "PA" picture as palette indices: uncovered where "P" holds
    its transparency index, where "PA" has alpha 0."""
    import numpy as np

    from vekanim_tools.build import IndexedFrame
    from vekanim_tools.native.frames import UNCOVERED

    pixels = np.asarray(img)
    if img.mode == "PA":
        indices, covered = pixels[..., 0], pixels[..., 1] > 0
    else:
        clear = img.info.get("transparency")
        indices = pixels
        covered = pixels != clear if isinstance(clear, int) else np.ones(pixels.shape, bool)
    return IndexedFrame(np.where(covered, indices, UNCOVERED).astype(np.int16), offset_x=x, offset_y=y, shadow=shadow)


def _palette_follows(target: str, source: Source) -> None:
    """Refuses, before anything is written, to keep a palette reference
    that from `target` would lead to no palette or to other colours."""
    from vekanim_tools.build import BuildError
    from vekanim_tools.native import palette_table
    from vekanim_tools.pillow.image import VekImageError, named_palette

    try:
        found = named_palette(target, target, source.reference, registered_confinement(target))
    except VekImageError:
        found = None
    if found is None or palette_table(found, target) != source.colors:
        shown = source.reference.split(b"\0", 1)[0].decode("utf-8", "replace")
        raise BuildError(
            f"its palette reference '{shown}' leads to no palette with these colours from there"
            " (give palette_out= or root= to write the palette too); nothing was written",
            target,
        )


def _save_keeping(
    images: Sequence[Image.Image],
    origins: Sequence[FrameOrigin | None],
    source: Source,
    path: str | os.PathLike[str],
    places: Sequence[tuple[int, int]],
    flags: Sequence[bool],
    speed: int | None,
    background: bool | None,
) -> Any:
    """Writes the frames in the palette of `source` under its reference:
    its own frames as they are, the others as pictures."""
    import numpy as np

    from vekanim_tools.build import BuildError, Picture, SaveResult, build_indexed
    from vekanim_tools.build import index_pictures, visible
    from vekanim_tools.native import load_arrays
    from vekanim_tools._core.confine import open_palette

    colors = source.palette()
    frames = []
    for i, (img, origin, (x, y), s) in enumerate(zip(images, origins, places, flags)):
        if origin is not None and origin.source.colors == source.colors:
            frames.append(origin.indexed())
        else:
            picture = Picture(img.convert("RGBA"), offset_x=x, offset_y=y, shadow=s, name=f"image {i}")
            frames += index_pictures([picture], colors)[0]
    last = origins[-1] if origins else None
    if background is None:
        background = last is not None and last.background
    anim = build_indexed(
        frames,
        colors,
        speed=source.speed if speed is None else speed,
        background=background,
        reference=source.reference,
    )
    data = anim.to_bytes()
    target = os.path.abspath(os.fspath(path))
    if os.path.isdir(target):
        raise BuildError("is a folder", target)
    _palette_follows(target, source)
    temp = write_beside(target, data)
    try:
        # The written file, read back in the same colours, draws the frames.
        drawn = load_arrays(temp, palette=np.frombuffer(source.colors, np.uint8).reshape(-1, 4))
        expected = anim.rendered()
        if len(drawn) != len(expected) or any(
            a.shape != b.shape or not np.array_equal(visible(a), visible(b)) for a, b in zip(drawn, expected)
        ):
            raise BuildError("the written file does not read back as its frames; nothing was written", target)
        os.replace(temp, os.path.realpath(target))
    except BaseException:
        os.unlink(temp)
        raise
    # The palette the saved file uses, looked for as it is when read: inside
    # the confinement folder only (none when refused or not there).
    try:
        with open_palette(target, source.reference, registered_confinement(target)) as pal:
            found = None if pal is None else pal.name
    except OSError:
        found = None
    return SaveResult(
        path=target,
        palette_path=os.fsdecode(found) if found is not None else "",
        reference=source.reference.split(b"\0", 1)[0],
        palette_written=False,
        max_error=0,
        palette_change="unchanged",
    )


def _palette_colors(palette: Any) -> Any:
    """Colours for the builder: a palette file in any format that
    vekanim_tools.palettes reads, or colours as given."""
    if palette is None:
        return None
    if not isinstance(palette, (str, bytes, os.PathLike)):
        return [tuple(c) for c in palette]
    from vekanim_tools.palettes import read_palette

    return list(read_palette(os.fsdecode(palette)).colors)


def _frames_of(im: Image.Image, save_all: bool) -> list[Image.Image]:
    frames: list[Image.Image] = []
    images = [im, *im.encoderinfo.get("append_images", [])] if save_all else [im]
    for each in images:
        if save_all and getattr(each, "n_frames", 1) > 1:
            frames += [f.copy() for f in ImageSequence.Iterator(each)]
        else:
            frames.append(each.copy())
    return frames


def save_all_handler(im: Image.Image, fp: IO[bytes], filename: str | bytes) -> None:
    save_handler(im, fp, filename, save_all=True)


def save_handler(im: Image.Image, fp: IO[bytes], filename: str | bytes, save_all: bool = False) -> None:
    info = im.encoderinfo
    if not filename:
        msg = "VEK files are saved to a path (the palette file goes beside them)"
        raise ValueError(msg)
    if "duration" in info:
        warnings.warn("VEK files have no field for a frame's time: duration is not stored", stacklevel=3)
    if "force" in info:
        from vekanim_tools.build.saving import FORCE_GONE

        raise TypeError(f"VEK save: {FORCE_GONE}")
    frames = _frames_of(im, save_all)
    # Pillow has emptied the file it opened; the animation is written
    # beside it and renamed into place once verified.
    save(
        frames,
        os.fsdecode(filename),
        offsets=info.get("offsets"),
        palette=info.get("palette"),
        speed=info.get("speed"),
        shadows=info.get("shadows"),
        background=info.get("background"),
        root=info.get("root"),
        palette_out=info.get("palette_out"),
        palette_change=info.get("palette_change", "keep"),
    )
