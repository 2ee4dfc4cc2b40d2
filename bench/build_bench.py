"""The builder against Pillow's PNG encoder, in one run.

Builds W1's frames (200 RGBA frames of 256x256, from the workload file as
the module renders it) into VEK bytes with vekanim_tools.builder, given the
workload's palette, and saves the same frames as PNG files into memory with
Pillow (default settings). Reports the median of several repetitions of
each and the ratio (Pillow's time over the builder's: above 1 means the
builder is faster).

    tools/toolchain run sh -c 'tools/install && build/venv/bin/python bench/build_bench.py'
"""

from __future__ import annotations

import argparse
import io
import statistics
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parent))
import workloads as wl  # noqa: E402

import vekanim  # noqa: E402
from vekanim_tools.build import Picture, build_animation  # noqa: E402


def median_time(fn, reps: int) -> float:
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reps", type=int, default=5)
    args = p.parse_args()
    w = next(x for x in wl.WORKLOADS if x.name == "W1")
    wl.ensure(w)
    vek = vekanim.VekF()
    data = vek.load(str(w.vek_path))
    assert data is not None
    arrays = [np.frombuffer(b.pixels, np.uint8).reshape(b.height, b.width, 4).copy() for b in vek.get_frame_buffer()]
    palette = [(c.r, c.g, c.b, c.a) for c in data.palette.colors()]
    pictures = [Picture(a, f.x_offset, f.y_offset) for a, f in zip(arrays, data.frames)]

    def builder() -> bytes:
        return build_animation(pictures, palette=palette, speed=100).to_bytes()

    def pillow() -> None:
        for a in arrays:
            Image.fromarray(a, "RGBA").save(io.BytesIO(), format="PNG")

    built = builder()
    # The frames come back exactly.
    check = vekanim.VekF()
    tmp = w.dir / "built.vek"
    tmp.write_bytes(built)
    assert check.load(str(tmp), 0, str(w.dir / f"{w.name.lower()}.pal")) is not None
    assert all(b.pixels == a.tobytes() for b, a in zip(check.get_frame_buffer(), arrays))
    tmp.unlink()
    t_build = median_time(builder, args.reps)
    t_png = median_time(pillow, args.reps)
    mp = sum(a.shape[0] * a.shape[1] for a in arrays) / 1e6
    print(f"W1 build from RGBA arrays ({len(arrays)} frames, {mp:.1f} MP):")
    print(f"  vekanim_tools.builder   {t_build * 1000:8.1f} ms  ({mp / t_build:6.1f} MP/s, {len(built)} bytes)")
    print(f"  Pillow PNG (default)    {t_png * 1000:8.1f} ms  ({mp / t_png:6.1f} MP/s)")
    print(f"  ratio Pillow / builder  {t_png / t_build:8.2f}x  (target: at least 1)")


if __name__ == "__main__":
    main()
