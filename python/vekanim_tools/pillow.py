"""A Pillow plug-in for VEK animations.

    from PIL import Image, ImageSequence
    import vekanim_tools.pillow

    vekanim_tools.pillow.register()                  # once; palette=... for files whose palette is elsewhere
    with Image.open("walk.vek") as im:
        print(im.format, im.mode, im.size, im.n_frames)
        for frame in ImageSequence.Iterator(im):
            print(frame.info["offset"], frame.info["box"], frame.info["shadow"])

Importing this module registers nothing; :func:`register` does, once. Every
frame lies on the animation's canvas (the smallest box that holds every
frame at its offsets, as the converter's), so that ``size`` is the same for
all frames, as for Pillow's GIF and APNG. ``info`` of the current frame
holds ``speed``, ``box`` (the frame's own (x, y, width, height) on the
canvas), ``offset`` (its (offset_x, offset_y)), ``origin`` (where offset
(0, 0) lies on the canvas), ``shadow`` and ``background``.

Frames are decoded by the native decoder of vekanim_tools.native, each
frame once, when its pixels are first asked for, with the limits of vekanim_tools.limits (Pillow's ``Image.MAX_IMAGE_PIXELS``)
checked before anything is decoded. The palette is the file the animation
names, searched from its folder upwards as the module searches; else the
one given to :func:`register`; :func:`open` takes one for a single file, and
also reads bytes and file objects.

Saving (``im.save("new.vek", save_all=True, append_images=[...])``) goes
through the builder (vekanim_tools.builder): see :func:`save` for the
parameters. The format has no field for a frame's time, so Pillow's
``duration`` is not stored.
"""

from __future__ import annotations

import io
import os
import stat
import warnings
from collections.abc import Sequence
from typing import IO, Any

from PIL import Image, ImageFile, ImageSequence

from vekanim_tools._core import limits
from vekanim_tools._core.fileformat import MAGIC, Header, read_header
from vekanim_tools._core.confine import Confinement, ReferenceRefused, confinement, open_palette
from vekanim_tools._core.geometry import canvas_of
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools._core.wording import no_palette, not_vek, palette_not_loaded
from vekanim_tools.native import (
    Palette,
    VekLoadError,
    check_limits,
    decode_frame,
    Scan,
    palette_table,
    read_announced,
    scan,
)
from vekanim_tools.native.palette import other_format_colors
from vekanim_tools.palettes import PaletteError

FORMAT = "VEK"
FORMAT_DESCRIPTION = "VK1 animation"
EXTENSIONS = (".vek",)

_state: dict[str, Any] = {"registered": False, "palette": None, "root": None, "allow_outside": False}


def _accept(prefix: bytes) -> bool:
    """The magic, or a plain header whose palette reference looks like a
    path: a length from 1 to the limit of references, and text bytes."""
    if prefix[:4] == MAGIC:
        return True
    if len(prefix) < 9:
        return False
    length = int.from_bytes(prefix[4:8], "little")
    if not 1 <= length <= limits.current().reference_bytes:
        return False
    reference = prefix[8 : 8 + length]
    return 32 <= reference[0] < 127 and all(32 <= b < 127 or b == 0 for b in reference)


class VekImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = FORMAT_DESCRIPTION

    #: A palette for the next file opened by :func:`open`.
    _given_palette: Palette = None

    def _open(self) -> None:
        assert self.fp is not None
        header, found, data = self._read()
        misfit = header.misfit()
        if misfit is not None:
            raise SyntaxError(not_vek(misfit))
        assert found is not None
        name = self._name()
        try:
            check_limits(found, name)
        except limits.LimitError:
            if not header.extended:
                # Without the magic, counts beyond the file mean another format.
                raise SyntaxError(not_vek("counts beyond the file without the magic")) from None
            raise
        self._data = data
        self._scan = found
        self._colors = palette_table(self._choose_palette(name, header), name)
        canvas = canvas_of((f.x_offset, f.y_offset, f.width, f.height) for f in found.frames)
        self._origin = (canvas.origin_x, canvas.origin_y)
        self._size = (canvas.width, canvas.height)
        self._mode = "RGBA"
        self.n_frames = found.header.frames_read
        self.is_animated = self.n_frames > 1
        self.tile = []
        self._frame = 0
        self._loaded_frame = -1
        self._set_info()

    def _read(self) -> tuple[Header, Scan | None, bytes]:
        """The header, the scan and the announced bytes of the file: from a
        regular file only what its header and frames announce is read."""
        assert self.fp is not None
        try:
            fd = self.fp.fileno()
            regular = self.fp.tell() == 0 and stat.S_ISREG(os.fstat(fd).st_mode)
        except (AttributeError, OSError, io.UnsupportedOperation):
            regular = False
        if regular:
            with RegularFile(os.dup(fd), self._name()) as f:
                return read_announced(f)
        data = self.fp.read()
        header = read_header(io.BytesIO(data))
        if header.misfit() is not None:
            return header, None, b""
        return header, scan(memoryview(data), max_problems=0, max_frames=None), data

    def _name(self) -> str:
        filename = getattr(self, "filename", "") or getattr(self.fp, "name", "")
        return os.fsdecode(filename) if isinstance(filename, (str, bytes)) and filename else "<VEK data>"

    def _choose_palette(self, name: str, header: Header) -> Palette:
        if self._given_palette is not None:
            return self._given_palette
        filename = getattr(self, "filename", "") or getattr(self.fp, "name", "")
        up_to: str | None = None  # the search climbs to the top
        if isinstance(filename, (str, bytes)) and filename and os.path.isfile(filename):
            # Looked for within the confinement folder (see
            # vekanim_tools._core.confine), read now, used as colours.
            conf = self._confinement(filename)
            up_to = None if conf.allow_outside else conf.root
            try:
                with open_palette(filename, header.reference, conf) as found:
                    if found is not None:
                        import numpy as np

                        try:
                            colors = other_format_colors(found)
                        except PaletteError as e:
                            raise VekLoadError(f"{name}: {palette_not_loaded(found.name)}: {e.reason}") from None
                        if colors is not None:
                            return colors
                        return np.frombuffer(palette_table(found.native_name, name), np.uint8).reshape(-1, 4)
            except ReferenceRefused as e:
                raise VekLoadError(f"{name}: {e}") from None
        registered: Palette = _state["palette"]
        if registered is not None:
            return registered
        raise VekLoadError(
            f"{name}: {no_palette(header.palette_reference, up_to)}"
            " (give one to vekanim_tools.pillow.register(palette=...) or open(..., palette=...))"
        )

    @staticmethod
    def _confinement(filename: str | bytes) -> Confinement:
        return confinement(filename, root=_state["root"], allow_outside=_state["allow_outside"])

    def _set_info(self) -> None:
        i = self._frame
        headers = self._scan.frames
        h = headers[i] if i < len(headers) else None
        x, y = (h.x_offset, h.y_offset) if h else (0, 0)
        w, hh = (h.width, h.height) if h else (0, 0)
        ox, oy = self._origin
        self.info = {
            "speed": self._scan.header.speed,
            "offset": (x, y),
            "origin": self._origin,
            "box": (ox + x, oy + y, w, hh),
            "shadow": bool(h and h.shadow),
            "background": self._scan.header.has_background and i == self.n_frames - 1,
        }

    def seek(self, frame: int) -> None:
        if not self._seek_check(frame):
            return
        self._frame = frame
        self._set_info()

    def tell(self) -> int:
        return self._frame

    def load(self) -> Any:
        if self._loaded_frame != self._frame:
            # Each frame is decoded when its pixels are first asked for; the
            # limits were checked when the file was opened.
            headers = self._scan.frames
            canvas = Image.new("RGBA", self.size, (0, 0, 0, 0))
            if self._frame < len(headers):
                pixels = decode_frame(self._data, headers[self._frame], self._colors)
                if pixels.size:
                    height, width = pixels.shape[:2]
                    picture = Image.frombuffer("RGBA", (width, height), pixels, "raw", "RGBA", 0, 1)
                    canvas.paste(picture, self.info["box"][:2])
            self.im = canvas.im
            self._loaded_frame = self._frame
        return Image.Image.load(self)


def open(source: str | bytes | os.PathLike[str] | IO[bytes], palette: Palette = None) -> Image.Image:
    """Opens one VEK animation as a Pillow image: `source` a path, the
    file's bytes, or a binary file object; `palette` a palette file or
    colours, used instead of the one the animation names."""
    name: str | None = None
    if isinstance(source, bytes):
        fp: IO[bytes] = io.BytesIO(source)
    elif isinstance(source, (str, os.PathLike)):
        name = os.fspath(source)
        with open_regular(name) as f:
            fp = os.fdopen(os.dup(f.fd), "rb")
    else:
        fp = source
    try:
        VekImageFile._given_palette = palette
        im = VekImageFile(fp, name)
    finally:
        VekImageFile._given_palette = None
        if fp is not source:
            fp.close()  # what the image needs was read when it was opened
    Image._decompression_bomb_check(im.size)
    return im


def _frames_of(im: Image.Image, save_all: bool) -> list[Image.Image]:
    frames: list[Image.Image] = []
    images = [im, *im.encoderinfo.get("append_images", [])] if save_all else [im]
    for each in images:
        if save_all and getattr(each, "n_frames", 1) > 1:
            frames += [f.copy() for f in ImageSequence.Iterator(each)]
        else:
            frames.append(each.copy())
    return frames


def save(
    images: Sequence[Image.Image],
    path: str | os.PathLike[str],
    *,
    offsets: Sequence[tuple[int, int]] | tuple[int, int] | None = None,
    palette: Any = None,
    speed: int = 0,
    shadows: Sequence[bool] | None = None,
    background: bool = False,
    root: str | os.PathLike[str] | None = None,
    palette_out: str | os.PathLike[str] | None = None,
    palette_change: str = "keep",
) -> Any:
    """Writes `images` as a VEK animation through the builder, with its
    guarantees: refused before anything is written when the format cannot
    hold it, verified by loading before it replaces a file.

    `offsets`: one (offset_x, offset_y) per image, or one for all (default
    (0, 0)); `palette`: a palette file (any format vekanim_tools.palettes
    reads) or colours, else one is made from the images; `shadows`: which
    images are shadow frames; `background`: the last image is the background
    frame; `root` and `palette_out`: where the palette goes and what the
    animation names, as for ``vekanim-build``; `palette_change`: what may
    happen to an existing palette file with other contents ("keep", "add",
    "replace": see vekanim_tools.build.saving)."""
    from vekanim_tools.build import Picture, build_animation, save_animation

    n = len(images)
    if offsets is None:
        places = [(0, 0)] * n
    elif len(offsets) == 2 and all(isinstance(v, int) for v in offsets):
        places = [offsets] * n  # type: ignore[list-item]
    else:
        places = list(offsets)  # type: ignore[arg-type]
    if len(places) != n:
        raise ValueError(f"{len(places)} offsets for {n} images")
    flags = list(shadows) if shadows is not None else [False] * n
    if len(flags) != n:
        raise ValueError(f"{len(flags)} shadow flags for {n} images")
    colors = _palette_colors(palette)
    pictures = [
        Picture(img.convert("RGBA"), offset_x=x, offset_y=y, shadow=s, name=f"image {i}")
        for i, (img, (x, y), s) in enumerate(zip(images, places, flags))
    ]
    anim = build_animation(pictures, palette=colors, speed=speed, background=background)
    return save_animation(anim, path, root=root, palette_out=palette_out, palette_change=palette_change)


def _palette_colors(palette: Any) -> Any:
    """Colours for the builder: a palette file in any format that
    vekanim_tools.palettes reads, or colours as given."""
    if palette is None:
        return None
    if not isinstance(palette, (str, bytes, os.PathLike)):
        return [tuple(c) for c in palette]
    from vekanim_tools.palettes import read_palette

    return list(read_palette(os.fsdecode(palette)).colors)


def _save_all(im: Image.Image, fp: IO[bytes], filename: str | bytes) -> None:
    _save(im, fp, filename, save_all=True)


def _save(im: Image.Image, fp: IO[bytes], filename: str | bytes, save_all: bool = False) -> None:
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
    # Pillow has emptied the file it opened; the builder writes the whole
    # animation beside it and renames it into place once verified.
    save(
        frames,
        os.fsdecode(filename),
        offsets=info.get("offsets"),
        palette=info.get("palette"),
        speed=info.get("speed", 0),
        shadows=info.get("shadows"),
        background=info.get("background", False),
        root=info.get("root"),
        palette_out=info.get("palette_out"),
        palette_change=info.get("palette_change", "keep"),
    )


def register(
    *, palette: Palette = None, root: str | os.PathLike[str] | None = None, allow_outside: bool = False
) -> None:
    """Makes Pillow open and save VEK files; `palette` is used for files
    whose own palette is not found. The palette a file names is looked for
    only inside `root` (by default: the current folder for files inside it,
    else the file's folder), unless `allow_outside` (see
    vekanim_tools._core.confine). Calling it again only changes these."""
    _state.update(palette=palette, root=root, allow_outside=allow_outside)
    if _state["registered"]:
        return
    Image.register_open(FORMAT, VekImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_save_all(FORMAT, _save_all)
    for ext in EXTENSIONS:
        Image.register_extension(FORMAT, ext)
    Image.register_mime(FORMAT, "image/x-vek")
    _state["registered"] = True


__all__ = ["FORMAT", "VekImageFile", "open", "register", "save"]
