"""Turns VEK animations into pictures with Pillow.

The pixels come from ``vekanim.VekF``: every frame image is the module's RGBA
rendering, unchanged. On top of that this module lays frames out in a sprite
sheet, places them on a common canvas for animated GIF/APNG files (a frame's
``offset_x``/``offset_y`` is taken as the position of its top-left pixel
relative to the animation's origin), and describes everything in a JSON
sidecar.

    from vekanim_tools.pictures import load_animation
    anim = load_animation("walk.vek")
    anim.frames[0].image.show()
"""

from __future__ import annotations

import json
import math
import os
import struct
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Literal

from PIL import Image

import vekanim
from vekanim_tools import DEFAULT_FPS, FORMATS

# GIF has one-bit transparency: pixels whose alpha is below this become
# transparent, the others opaque with their colour.
GIF_ALPHA_THRESHOLD = 128
# GIF stores sides and delays (in hundredths of a second) in 16 bits.
GIF_MAX_SIDE = 65535
GIF_MAX_DELAY_CS = 65535
# The largest sprite sheet, and the most pixels of all animation frames
# together (each is a whole canvas): 512 MiB as RGBA.
MAX_PICTURE_PIXELS = 1 << 27

BackgroundMode = Literal["under", "skip"]


class ConversionError(Exception):
    """An animation that cannot be turned into pictures; the message is one
    line saying why."""


@dataclass(frozen=True)
class Frame:
    """One rendered frame: the module's RGBA image and the record's numbers."""

    index: int
    image: Image.Image
    offset_x: int
    offset_y: int
    shadow: bool
    background: bool

    @property
    def width(self) -> int:
        return self.image.width

    @property
    def height(self) -> int:
        return self.image.height

    @property
    def empty(self) -> bool:
        return self.image.width == 0 or self.image.height == 0


@dataclass(frozen=True)
class Animation:
    source: str
    speed: int
    has_background: bool
    palette_reference: str
    palette_file: str | None
    frames: list[Frame]

    @property
    def background(self) -> Frame | None:
        return self.frames[-1] if self.has_background and self.frames else None

    @property
    def foreground(self) -> list[Frame]:
        """The frames that play, the background frame left out."""
        return [f for f in self.frames if not f.background]


@dataclass(frozen=True)
class Options:
    formats: frozenset[str] = frozenset(FORMATS)
    fps: float = DEFAULT_FPS
    columns: int | None = None
    padding: int = 0
    background: BackgroundMode = "under"
    palette: str | None = None


@dataclass(frozen=True)
class SheetLayout:
    columns: int
    rows: int
    cell_width: int
    cell_height: int
    padding: int
    # (x, y) of every frame's top-left pixel in the sheet, in frame order.
    places: list[tuple[int, int]] = field(default_factory=list)

    @property
    def width(self) -> int:
        return self.columns * self.cell_width + max(self.columns - 1, 0) * self.padding

    @property
    def height(self) -> int:
        return self.rows * self.cell_height + max(self.rows - 1, 0) * self.padding


@dataclass(frozen=True)
class Canvas:
    """The common canvas of an animation: size, and where the animation's
    origin (offset 0, 0) lies on it."""

    width: int
    height: int
    origin_x: int
    origin_y: int


def check_header(path: str | os.PathLike[str]) -> str:
    """Refuses files whose header counts cannot fit in the file, before the
    reader allocates what they announce (a file that is not an animation at
    all easily announces gigabytes). Truncated but plausible files pass: the
    reader fills what is missing with zeros. Returns the palette reference
    as stored (up to its first zero byte)."""
    with open(path, "rb") as f:
        head = f.read(17)
        size = f.seek(0, os.SEEK_END)
        start = 9 if head[:4] == b"FKEV" else 0
        if len(head) < start + 8:
            raise ConversionError(f"not a VEK animation: only {size} bytes")
        (ref_length,) = struct.unpack_from("<I", head, start + 4)
        rest = size - (start + 8)
        if ref_length > rest:
            raise ConversionError(
                f"not a VEK animation: palette reference of {ref_length} bytes in a file of {size} bytes"
            )
        f.seek(start + 8)
        reference = f.read(ref_length).split(b"\0", 1)[0]
        count_bytes = f.read(4)
    # A count that the file holds only in part is read as the module reads
    # it: the bytes that are there, the missing high-order ones zero.
    count = int.from_bytes(count_bytes, "little")
    # Every frame record has a 14-byte header.
    if count * 14 > rest - ref_length - 4:
        raise ConversionError(f"not a VEK animation: {count} frames announced in a file of {size} bytes")
    return reference.decode("utf-8", "replace")


def load_animation(path: str | os.PathLike[str], palette: str | os.PathLike[str] | None = None) -> Animation:
    """Loads and renders one animation with ``vekanim.VekF``; ``palette``
    replaces the palette file that the animation names. Raises
    ConversionError when no image results."""
    name = os.fspath(path)
    pal = os.path.abspath(palette) if palette is not None else ""
    try:
        open(name, "rb").close()
    except OSError as e:
        raise ConversionError(f"cannot open: {e.strerror or e}") from None
    reference = check_header(name)
    vek = vekanim.VekF()
    try:
        # An absolute name, so that the palette search climbs from the
        # animation's folder whatever the working folder; as bytes, so that
        # any name the file system holds reaches the module unchanged.
        data = vek.load(os.fsencode(os.path.abspath(name)), 0, pal)
    except MemoryError:
        raise ConversionError("not enough memory for what the file announces") from None
    except (RuntimeError, UnicodeError) as e:
        raise ConversionError(f"cannot read: {e}") from None
    if data is None:
        raw = vek.data()
        if not raw.frames:
            raise ConversionError("no frames")
        if not raw.palette.colors():
            if pal:
                raise ConversionError(f"palette file {pal} could not be loaded")
            raise ConversionError(
                f"no palette: {raw.palette.location()!r} not found from the animation's folder upwards"
            )
        raise ConversionError("no image")
    records = data.frames
    buffers = vek.get_frame_buffer()
    if len(records) != len(buffers):
        raise ConversionError(f"{len(records)} frames but {len(buffers)} images")
    last = len(records) - 1
    frames = [
        Frame(
            index=i,
            image=frame_image(buf),
            offset_x=buf.offset_x,
            offset_y=buf.offset_y,
            shadow=rec.is_shadow != 0,
            background=data.has_background and i == last,
        )
        for i, (rec, buf) in enumerate(zip(records, buffers))
    ]
    return Animation(
        source=name,
        speed=data.info.speed,
        has_background=data.has_background,
        palette_reference=reference,
        palette_file=pal or None,
        frames=frames,
    )


def frame_image(buf: vekanim.VekFrameBufferObject) -> Image.Image:
    """A Pillow RGBA image holding exactly the bytes of a rendered frame."""
    return Image.frombytes("RGBA", (buf.width, buf.height), buf.pixels)


def sheet_layout(frames: Sequence[Frame], columns: int | None = None, padding: int = 0) -> SheetLayout:
    """A grid of equal cells, as large as the largest frame, filled row by
    row; each frame sits at the top-left corner of its cell."""
    n = len(frames)
    cols = columns if columns else max(1, math.ceil(math.sqrt(n)))
    cols = max(1, min(cols, n))
    rows = math.ceil(n / cols) if n else 0
    cw = max((f.width for f in frames), default=0)
    ch = max((f.height for f in frames), default=0)
    places = [((i % cols) * (cw + padding), (i // cols) * (ch + padding)) for i in range(n)]
    return SheetLayout(columns=cols, rows=rows, cell_width=cw, cell_height=ch, padding=padding, places=places)


def make_sheet(frames: Sequence[Frame], layout: SheetLayout) -> Image.Image:
    sheet = Image.new("RGBA", (layout.width, layout.height), (0, 0, 0, 0))
    for frame, place in zip(frames, layout.places):
        if not frame.empty:
            sheet.paste(frame.image, place)
    return sheet


def animation_canvas(anim: Animation, background: BackgroundMode = "under") -> Canvas:
    """The canvas that holds every frame that GIF and APNG play (and the
    background beneath them), each placed by its offsets."""
    playing = anim.foreground or list(anim.frames)
    under = anim.background if background == "under" and anim.foreground else None
    placed = [f for f in [*playing, *([under] if under else [])] if not f.empty]
    if not placed:
        return Canvas(width=1, height=1, origin_x=0, origin_y=0)
    left = min(f.offset_x for f in placed)
    top = min(f.offset_y for f in placed)
    right = max(f.offset_x + f.width for f in placed)
    bottom = max(f.offset_y + f.height for f in placed)
    return Canvas(width=right - left, height=bottom - top, origin_x=-left, origin_y=-top)


def check_sizes(anim: Animation, layout: SheetLayout, canvas: Canvas, wanted: frozenset[str]) -> None:
    """Refuses, before anything is written, pictures that a small file can
    make enormous through its offsets and sizes, and what GIF cannot hold."""
    if "sheet" in wanted and layout.width * layout.height > MAX_PICTURE_PIXELS:
        raise ConversionError(
            f"a sprite sheet of {layout.width}x{layout.height} pixels is too large "
            f"(at most {MAX_PICTURE_PIXELS} pixels); choose other formats"
        )
    if wanted & {"gif", "apng"}:
        playing = len(anim.foreground or anim.frames)
        if canvas.width * canvas.height * playing > MAX_PICTURE_PIXELS:
            raise ConversionError(
                f"{playing} animation frames on a canvas of {canvas.width}x{canvas.height} pixels are too large "
                f"(at most {MAX_PICTURE_PIXELS} pixels in all); choose other formats"
            )
    if "gif" in wanted and max(canvas.width, canvas.height) > GIF_MAX_SIDE:
        raise ConversionError(
            f"a canvas of {canvas.width}x{canvas.height} pixels does not fit in a GIF (at most {GIF_MAX_SIDE} a side)"
        )


def animation_frames(anim: Animation, canvas: Canvas, background: BackgroundMode = "under") -> list[Image.Image]:
    """The frames that GIF and APNG play, each placed by its offsets on
    `canvas` (from animation_canvas); with background "under", the background
    frame is drawn beneath every frame. An animation that has nothing but a
    background frame plays that frame."""
    playing = anim.foreground or list(anim.frames)
    under = anim.background if background == "under" and anim.foreground else None
    left, top = -canvas.origin_x, -canvas.origin_y
    base = Image.new("RGBA", (canvas.width, canvas.height), (0, 0, 0, 0))
    if under is not None and not under.empty:
        base.alpha_composite(under.image, (under.offset_x - left, under.offset_y - top))
    images = []
    for f in playing:
        img = base.copy()
        if f.empty:
            pass
        elif under is None:
            # Nothing beneath: the frame's pixels go onto the canvas unchanged.
            img.paste(f.image, (f.offset_x - left, f.offset_y - top))
        else:
            img.alpha_composite(f.image, (f.offset_x - left, f.offset_y - top))
        images.append(img)
    return images


def frame_duration_ms(fps: float) -> int:
    return max(1, round(1000 / fps))


def save_apng(images: Sequence[Image.Image], path: str | os.PathLike[str], fps: float) -> None:
    """Animated PNG, lossless: every frame is the whole canvas and replaces
    the previous one."""
    first, *rest = images
    first.save(
        path,
        format="PNG",
        save_all=True,
        append_images=rest,
        duration=frame_duration_ms(fps),
        loop=0,
        disposal=0,  # APNG_DISPOSE_OP_NONE
        blend=0,  # APNG_BLEND_OP_SOURCE
    )


def gif_frames(images: Sequence[Image.Image]) -> tuple[list[Image.Image], int]:
    """Paletted versions of RGBA frames on one shared palette, and the index
    of the transparent colour. Alpha below GIF_ALPHA_THRESHOLD becomes
    transparent, anything else opaque. Up to 255 distinct opaque colours are
    kept exactly; beyond that the colours are reduced by median cut."""
    width = max(im.width for im in images)
    strip = Image.new("RGBA", (width, sum(im.height for im in images)), (0, 0, 0, 0))
    y = 0
    for im in images:
        strip.paste(im, (0, y))
        y += im.height
    opaque = strip.getchannel("A").point(lambda a: 255 if a >= GIF_ALPHA_THRESHOLD else 0)
    rgb = Image.new("RGB", strip.size, (0, 0, 0))
    rgb.paste(strip.convert("RGB"), (0, 0), opaque)
    clean = rgb.convert("RGBA")
    clean.putalpha(opaque)
    found = clean.getcolors(256)
    colours = None
    if found is not None:
        colours = sorted({(c[0], c[1], c[2]) for _, c in found if isinstance(c, tuple) and c[3] == 255})
    if colours is not None and len(colours) <= 255:
        # An exact table from each pixel's four bytes, read as one native
        # integer, to its palette index; the transparent pixels are all
        # (0, 0, 0, 0) here and go to the index after the colours.
        key = len(colours)
        table = {int.from_bytes(bytes((*c, 255)), sys.byteorder): i for i, c in enumerate(colours)}
        table[0] = key
        indices = bytes(map(table.__getitem__, memoryview(clean.tobytes()).cast("I")))
        paletted = Image.frombytes("P", clean.size, indices)
        paletted.putpalette([v for c in colours for v in c] + [0, 0, 0] * (256 - key))
    else:
        paletted = rgb.quantize(colors=255, method=Image.Quantize.MEDIANCUT, dither=Image.Dither.NONE)
        key = 255
        transparent = opaque.point(lambda a: 255 - a)
        paletted.paste(key, (0, 0, paletted.width, paletted.height), transparent)
    out = []
    y = 0
    for im in images:
        out.append(paletted.crop((0, y, im.width, y + im.height)))
        y += im.height
    return out, key


def save_gif(images: Sequence[Image.Image], path: str | os.PathLike[str], fps: float) -> None:
    frames, key = gif_frames(images)
    # Identical frames in a row are stored once, shown for their delays
    # together, which must fit the format's 16-bit delay.
    step = frame_duration_ms(fps)
    shown = step
    for previous, frame in zip(frames, frames[1:]):
        shown = shown + step if frame.tobytes() == previous.tobytes() else step
        if shown // 10 > GIF_MAX_DELAY_CS:
            raise ConversionError(
                f"a GIF cannot show one picture for more than {GIF_MAX_DELAY_CS / 100} s; "
                f"identical frames in a row here last {shown / 1000} s (raise --fps or choose other formats)"
            )
    first, *rest = frames
    first.save(
        path,
        format="GIF",
        save_all=True,
        append_images=rest,
        duration=frame_duration_ms(fps),
        loop=0,
        transparency=key,
        disposal=2,  # restore to transparent before the next frame
        optimize=False,
    )


def remove_stale(out: Path, wanted: frozenset[str], frame_files: Sequence[str | None], sheet_file: str | None) -> None:
    """Removes pictures that an earlier conversion into the same folder left
    and this one did not write again (an animation with fewer frames now),
    for the formats that this conversion makes; other formats' files are
    kept, so that formats can be made in separate runs."""
    stale: list[Path] = []
    if "frames" in wanted:
        keep = {name for name in frame_files if name}
        stale += [p for p in out.glob("frame_*.png") if p.name not in keep and p.stem[6:].isdigit()]
    if "sheet" in wanted and sheet_file is None:
        stale.append(out / "sheet.png")
    for path in stale:
        path.unlink(missing_ok=True)


def convert(anim: Animation, out_dir: str | os.PathLike[str], options: Options = Options()) -> dict[str, Any]:
    """Writes the pictures of one animation into out_dir and returns the
    description that the JSON sidecar holds (also when no JSON is asked
    for)."""
    out = Path(out_dir)
    wanted = options.formats
    digits = max(3, len(str(len(anim.frames) - 1)))
    layout = sheet_layout(anim.frames, options.columns, options.padding)
    canvas = animation_canvas(anim, options.background)
    check_sizes(anim, layout, canvas, wanted)
    out.mkdir(parents=True, exist_ok=True)

    frame_files: list[str | None] = []
    for f in anim.frames:
        name = f"frame_{f.index:0{digits}d}.png"
        if "frames" in wanted and not f.empty:
            f.image.save(out / name, format="PNG")
            frame_files.append(name)
        else:
            frame_files.append(None)

    sheet_file = None
    if "sheet" in wanted and layout.width and layout.height:
        sheet_file = "sheet.png"
        make_sheet(anim.frames, layout).save(out / sheet_file, format="PNG")
    remove_stale(out, wanted, frame_files, sheet_file)

    # Every animation frame is a whole canvas: made only for GIF and APNG.
    images = animation_frames(anim, canvas, options.background) if wanted & {"gif", "apng"} else []
    playing = anim.foreground or list(anim.frames)
    anim_files = []
    if "gif" in wanted:
        save_gif(images, out / "animation.gif", options.fps)
        anim_files.append("animation.gif")
    if "apng" in wanted:
        save_apng(images, out / "animation.apng", options.fps)
        anim_files.append("animation.apng")

    under = anim.background if options.background == "under" and anim.foreground else None
    record: dict[str, Any] = {
        "source": anim.source,
        "speed": anim.speed,
        "frame_count": len(anim.frames),
        "has_background": anim.has_background,
        "palette": {"reference": anim.palette_reference, "file": anim.palette_file},
        "fps": options.fps,
        "frame_duration_ms": frame_duration_ms(options.fps),
        "sheet": {
            "file": sheet_file,
            "width": layout.width,
            "height": layout.height,
            "columns": layout.columns,
            "rows": layout.rows,
            "cell_width": layout.cell_width,
            "cell_height": layout.cell_height,
            "padding": layout.padding,
        },
        "animation": {
            "files": anim_files,
            "width": canvas.width,
            "height": canvas.height,
            "origin_x": canvas.origin_x,
            "origin_y": canvas.origin_y,
            "frames": [f.index for f in playing],
            "background_under": under.index if under else None,
        },
        "frames": [
            {
                "index": f.index,
                "file": name,
                "width": f.width,
                "height": f.height,
                "offset_x": f.offset_x,
                "offset_y": f.offset_y,
                "shadow": f.shadow,
                "background": f.background,
                "sheet": {"x": x, "y": y, "width": f.width, "height": f.height},
            }
            for f, name, (x, y) in zip(anim.frames, frame_files, layout.places)
        ],
    }
    if "json" in wanted:
        with open(out / "animation.json", "w", encoding="utf-8") as fh:
            json.dump(record, fh, indent=2)
            fh.write("\n")
    return record
