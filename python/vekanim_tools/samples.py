"""A small set of VEK animations drawn by code, with their palettes.

    python -m vekanim_tools.samples OUTDIR

writes

    OUTDIR/pal/main.pal          256 colours: ramps, opaque and translucent
    OUTDIR/pal/sky.pal           sky, hills, sun, bird and translucent clouds
    OUTDIR/ball.vek              a bouncing, squashing ball with a translucent
                                 glow, then its shadow as a shadow frame
    OUTDIR/effects/spinner.vek   a rotating star with a translucent halo
    OUTDIR/scene.vek             a bird and a cloud crossing a background frame

Every animation is run-length coded from index images by
vekanim_tools.builder, loaded with vekanim.VekF and compared pixel by pixel
with what was drawn, then saved with VekF.save, which stores the palette
reference relative to OUTDIR (pal/main.pal, found again by the palette
search from the animation's folder upwards), and checked once more.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

import vekanim
from vekanim_tools.build import IndexedFrame, build_indexed
from vekanim_tools._core.fileformat import PALETTE_SLOTS, Color, palette_bytes
from vekanim_tools.errors import SampleError as SampleError  # also importable from here

Pixels = list[list[int | None]]
SPEED = 100  # copied into the files; the format gives it no settled meaning


@dataclass(frozen=True)
class SampleFrame:
    pixels: Pixels
    x_offset: int
    y_offset: int
    shadow: bool = False

    @property
    def width(self) -> int:
        return len(self.pixels[0]) if self.pixels else 0

    @property
    def height(self) -> int:
        return len(self.pixels)


@dataclass(frozen=True)
class Sample:
    path: str  # relative to the output folder
    palette: str  # relative to the output folder
    frames: list[SampleFrame]
    background: SampleFrame | None = None


# -- palettes ---------------------------------------------------------------


def _ramp(a: Color, b: Color, n: int) -> list[Color]:
    out: list[Color] = []
    for i in range(n):
        t = i / (n - 1) if n > 1 else 0.0
        r, g, bl, al = (round(x + (y - x) * t) for x, y in zip(a, b))
        out.append((r, g, bl, al))
    return out


def _fill(colors: list[Color]) -> list[Color]:
    """Fills a palette up to 256 colours with an opaque grey ramp."""
    rest = PALETTE_SLOTS - len(colors)
    return colors + _ramp((16, 16, 16, 255), (240, 240, 240, 255), rest)


# main.pal: 0 black; 1-63 warm ramp; 64-127 hues; 128-143 warm glow and
# 144-159 cool glow, translucent (alpha rising with the index).
WARM, HUES, WARM_GLOW, COOL_GLOW = 1, 64, 128, 144
MAIN_PALETTE = _fill(
    [(0, 0, 0, 255)]
    + _ramp((70, 8, 12, 255), (255, 214, 140, 255), 63)
    + [
        (
            round(127.5 + 127.5 * math.cos(2 * math.pi * (h / 64))),
            round(127.5 + 127.5 * math.cos(2 * math.pi * (h / 64 - 1 / 3))),
            round(127.5 + 127.5 * math.cos(2 * math.pi * (h / 64 - 2 / 3))),
            255,
        )
        for h in range(64)
    ]
    + _ramp((255, 220, 120, 24), (255, 240, 190, 232), 16)
    + _ramp((120, 200, 255, 24), (200, 240, 255, 232), 16)
)

# sky.pal: 0-47 sky, top to horizon; 48-79 hills; 80-87 sun; 88-95 bird;
# 96-111 cloud, translucent.
SKY, HILL, SUN, BIRD, CLOUD = 0, 48, 80, 88, 96
SKY_PALETTE = _fill(
    _ramp((24, 48, 128, 255), (170, 210, 245, 255), 48)
    + _ramp((34, 110, 40, 255), (120, 190, 80, 255), 32)
    + _ramp((255, 190, 40, 255), (255, 250, 200, 255), 8)
    + _ramp((20, 20, 28, 255), (90, 90, 110, 255), 8)
    + _ramp((255, 255, 255, 40), (255, 255, 255, 210), 16)
)


# -- drawing ----------------------------------------------------------------


def _draw(width: int, height: int, paint: Callable[[float, float], int | None]) -> Pixels:
    """Samples paint(x, y) at every pixel centre."""
    return [[paint(x + 0.5, y + 0.5) for x in range(width)] for y in range(height)]


def _clamp(v: float, lo: int, hi: int) -> int:
    return max(lo, min(hi, int(v)))


def ball_frames() -> list[SampleFrame]:
    """A shaded ball bouncing to the right, squashed when it lands, with a
    glowing rim; then one shadow frame for the spot it lands on."""
    frames = []
    steps = 8
    for i in range(steps):
        lift = 28 * math.sin(math.pi * i / steps)
        squash = 1.0 if i else 0.75
        rx, ry = 11 / squash**0.5, 11 * squash
        w, h = math.ceil(2 * rx) + 4, math.ceil(2 * ry) + 4
        cx, cy = w / 2, h / 2

        def paint(x: float, y: float, cx: float = cx, cy: float = cy, rx: float = rx, ry: float = ry) -> int | None:
            d = math.hypot((x - cx) / rx, (y - cy) / ry)
            if d <= 1:
                light = math.hypot((x - cx) / rx + 0.4, (y - cy) / ry + 0.45)
                return WARM + _clamp(62 * (1 - light / 1.6), 0, 62)
            if d <= 1.18:
                return WARM_GLOW + _clamp(16 * (1.18 - d) / 0.18, 0, 15)
            return None

        frames.append(SampleFrame(_draw(w, h, paint), x_offset=-w // 2 + 5 * i, y_offset=-h - round(lift)))

    def shadow(x: float, y: float) -> int | None:
        return 1 if ((x - 13) / 13) ** 2 + ((y - 3) / 3) ** 2 <= 1 else None

    frames.append(SampleFrame(_draw(26, 6, shadow), x_offset=-13, y_offset=-3, shadow=True))
    return frames


def spinner_frames() -> list[SampleFrame]:
    """A four-pointed star in rainbow colours turning a quarter turn, with a
    translucent halo."""
    frames = []
    size = 37
    c = size / 2
    steps = 12
    for i in range(steps):
        turn = (math.pi / 2) * i / steps

        def paint(x: float, y: float, turn: float = turn) -> int | None:
            r = math.hypot(x - c, y - c)
            a = math.atan2(y - c, x - c)
            edge = 9 + 7 * math.cos(4 * (a - turn))
            if r <= edge:
                hue = (a - turn) / (2 * math.pi) % 1.0
                return HUES + int(hue * 64) % 64
            if r <= edge + 2.5:
                return COOL_GLOW + _clamp(16 * (edge + 2.5 - r) / 2.5, 0, 15)
            return None

        frames.append(SampleFrame(_draw(size, size, paint), x_offset=-(size // 2), y_offset=-(size // 2)))
    return frames


def scene_frames() -> tuple[list[SampleFrame], SampleFrame]:
    """A bird flapping under a translucent cloud, both drifting right, over
    a background frame of sky, sun and hills."""
    bw, bh = 96, 64

    def background(x: float, y: float) -> int | None:
        if math.hypot(x - 72, y - 16) <= 7:
            return SUN + _clamp(8 * (1 - math.hypot(x - 70, y - 14) / 9), 0, 7)
        ground = 46 + 6 * math.sin(x / 11) + 3 * math.sin(x / 5 + 1)
        if y >= ground:
            return HILL + _clamp(31 * (1 - (y - ground) / 20), 0, 31)
        return SKY + _clamp(47 * y / ground, 0, 47)

    frames = []
    fw, fh = 30, 20
    for i in range(6):
        flap = math.sin(math.pi * i / 3)

        def paint(x: float, y: float, flap: float = flap) -> int | None:
            d = math.hypot((x - 15) / 14, (y - 6) / 5.5)
            if d <= 1:
                return CLOUD + _clamp(16 * (1 - d) * 1.4, 0, 15)
            # The bird: two wings meeting below the cloud.
            dx = abs(x - 15)
            wing = 15.5 - flap * 0.7 * dx + 0.1 * dx
            if dx <= 6 and abs(y - wing) <= 1.0 + 0.5 * abs(flap):
                return BIRD + _clamp(dx, 0, 7)
            return None

        frames.append(SampleFrame(_draw(fw, fh, paint), x_offset=4 + 11 * i, y_offset=8 + (i % 2)))
    return frames, SampleFrame(_draw(bw, bh, background), x_offset=0, y_offset=0)


def samples() -> list[Sample]:
    scene, backdrop = scene_frames()
    return [
        Sample("ball.vek", "pal/main.pal", ball_frames()),
        Sample("effects/spinner.vek", "pal/main.pal", spinner_frames()),
        Sample("scene.vek", "pal/sky.pal", scene, backdrop),
    ]


# -- writing and checking ---------------------------------------------------


def indexed_frame(frame: SampleFrame) -> IndexedFrame:
    """A drawn frame as the builder takes it: palette indices, -1 where
    nothing is drawn (the record's frame_size is its own length)."""
    indices = np.array(
        [[-1 if v is None else v for v in row] for row in frame.pixels], np.int16
    ).reshape(frame.height, frame.width)
    return IndexedFrame(indices, frame.x_offset, frame.y_offset, shadow=frame.shadow)


def expected_rgba(frame: SampleFrame, palette: Sequence[Color]) -> bytes:
    out = bytearray()
    for row in frame.pixels:
        for v in row:
            if v is None:
                out += b"\0\0\0\0"
            elif frame.shadow:
                out += b"\0\0\0\xff"
            else:
                out += bytes(palette[v])
    return bytes(out)


PALETTES: dict[str, list[Color]] = {"pal/main.pal": MAIN_PALETTE, "pal/sky.pal": SKY_PALETTE}


def _check(path: Path, sample: Sample, palette: Sequence[Color], stage: str) -> None:
    vek = vekanim.VekF()
    data = vek.load(str(path))
    if data is None:
        raise SampleError(f"{path}: {stage}: the module could not load it")
    drawn = sample.frames + ([sample.background] if sample.background else [])
    images = vek.get_frame_buffer()
    if data.has_background != (sample.background is not None) or len(images) != len(drawn):
        raise SampleError(f"{path}: {stage}: {len(images)} frames read, {len(drawn)} drawn")
    if data.palette.location() != sample.palette:
        raise SampleError(f"{path}: {stage}: palette reference {data.palette.location()!r}")
    for i, (img, frame) in enumerate(zip(images, drawn)):
        place = (img.width, img.height, img.offset_x, img.offset_y)
        if place != (frame.width, frame.height, frame.x_offset, frame.y_offset):
            raise SampleError(f"{path}: {stage}: frame {i} read as {place}")
        if img.pixels != expected_rgba(frame, palette):
            raise SampleError(f"{path}: {stage}: frame {i} renders differently from how it was drawn")


def write_sample(out_dir: Path, sample: Sample) -> Path:
    """Writes one animation (and its palette), checks it with vekanim and
    saves it again through VekF.save."""
    palette = PALETTES[sample.palette]
    pal_path = out_dir / sample.palette
    pal_path.parent.mkdir(parents=True, exist_ok=True)
    pal_path.write_bytes(palette_bytes(palette))
    path = out_dir / sample.path
    path.parent.mkdir(parents=True, exist_ok=True)
    drawn = sample.frames + ([sample.background] if sample.background is not None else [])
    anim = build_indexed(
        [indexed_frame(f) for f in drawn],
        palette,
        speed=SPEED,
        background=sample.background is not None,
        reference=sample.palette,
    )
    path.write_bytes(anim.to_bytes())
    _check(path, sample, palette, "as written")
    vek = vekanim.VekF()
    if vek.load(str(path)) is None:
        raise SampleError(f"{path}: the module could not load it")
    vek.save(str(path), str(out_dir.resolve()), str(pal_path.resolve()))
    _check(path, sample, palette, "after VekF.save")
    return path


def write_samples(out_dir: str | os.PathLike[str]) -> list[Path]:
    out = Path(out_dir)
    return [write_sample(out, s) for s in samples()]


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m vekanim_tools.samples",
        description="Writes a small set of VEK animations and palettes drawn by code into OUTDIR.",
    )
    parser.add_argument("outdir", metavar="OUTDIR")
    args = parser.parse_args(argv)
    try:
        paths = write_samples(args.outdir)
    except (SampleError, OSError) as e:
        print(f"samples: error: {e}", file=sys.stderr)
        return 1
    for p in paths:
        print(p)
    return 0


if __name__ == "__main__":
    sys.exit(main())
