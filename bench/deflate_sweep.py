"""The sweep behind the converter's compression levels: the filtered rows
of every frame of a workload (each its own stream, as the frame PNGs and
the APNG frames are) and of its sprite sheet (one stream, strip by strip),
compressed at each candidate setting; seconds (the least of the
interleaved rounds) and bytes.

    tools/toolchain run build/venv/bin/python bench/deflate_sweep.py [W1,W5,W4] [rounds]
"""

from __future__ import annotations

import sys
import time
import zlib

import numpy as np

import workloads as wl
from vekanim_tools._core import _native
from vekanim_tools.convert import encoders, pictures
from vekanim_tools.convert.packing import plan_sheet

WHOLE_LEVELS = [1, 2, 3, 4, 6, 9, 12]
STREAM_LEVELS = [1, 3, 6, 9]


def rows_of(name: str) -> tuple[list[np.ndarray], list[np.ndarray]]:
    """The filtered rows of each frame, and of the sheet strip by strip."""
    w = wl.named(name)
    wl.ensure(w)
    anim = pictures.load_animation(w.vek_path)
    frames = [_native.filter_png_rows(np.ascontiguousarray(f.pixels)) for f in anim.frames if not f.empty]
    sheet_frames, layout = plan_sheet(anim.frames, None, 0)
    strips, above = [], None
    for strip in encoders.sheet_strips(sheet_frames, layout):
        strips.append(_native.filter_png_rows(strip, above))
        above = strip[-1].reshape(-1).copy()
    return frames, strips


def stream(strips: list[np.ndarray], level: int, strategy: int) -> int:
    z = zlib.compressobj(level, zlib.DEFLATED, 15, 9, strategy)
    return sum(len(z.compress(s)) for s in strips) + len(z.flush())


def main() -> int:
    names = (sys.argv[1] if len(sys.argv) > 1 else "W1,W5,W4").split(",")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    print(f"deflate: {_native.DEFLATE_LIBRARY}, zlib {zlib.ZLIB_RUNTIME_VERSION}; least of {rounds} rounds")
    for name in names:
        frames, strips = rows_of(name)
        mb = sum(f.nbytes for f in frames) / 1e6
        cases = {"frames: zlib 6 filtered (Pillow's)": lambda: sum(stream([f], 6, zlib.Z_FILTERED) for f in frames)}
        for level in WHOLE_LEVELS:
            cases[f"frames: {_native.DEFLATE_LIBRARY.split()[0]} {level}"] = (
                lambda level=level: sum(len(_native.deflate_zlib(f.reshape(-1), level)) for f in frames))
        cases["sheet: zlib 6 filtered (Pillow's)"] = lambda: stream(strips, 6, zlib.Z_FILTERED)
        for level in STREAM_LEVELS:
            cases[f"sheet: zlib {level} default strategy"] = (
                lambda level=level: stream(strips, level, zlib.Z_DEFAULT_STRATEGY))
        best: dict[str, float] = {}
        size: dict[str, int] = {}
        for _ in range(rounds):
            for label, run in cases.items():
                t = time.perf_counter()
                size[label] = run()
                best[label] = min(best.get(label, 1e9), time.perf_counter() - t)
        print(f"\n{name}: {len(frames)} frames, {mb:.1f} MB of filtered frame rows\n")
        print("| stream | seconds | MB written |\n|---|---|---|")
        for label in cases:
            print(f"| {label} | {best[label]:.3f} | {size[label] / 1e6:.2f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
