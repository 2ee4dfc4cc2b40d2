"""The converter's peak memory on a long animation (not a test).

The animation: 300 frames of 512x512, a 16x16 square moving over each clear
frame, so that its frames decoded take 315 MB of RGBA while its file takes
244 kB. ``python -m vekanim_tools FILE -o OUT --formats
frames,sheet,gif,apng --no-progress -j 1`` (so as many threads as the
machine has cores) converts it in a fresh process, --reps times; a process
that only imports the converter gives what Python, numpy and Pillow take.
Reported: wall and CPU time and peak memory (VmHWM) of the conversion, and
its peak less the import's: what converting holds.

Usage: python3 long_peak.py [--reps 3]
       (vekanim and vekanim_tools must be importable, e.g. PYTHONPATH=build/h-bench:python)
"""

from __future__ import annotations

import argparse
import os
import statistics
import tempfile
from pathlib import Path

import workloads as wl
from convert_bench import FORMATS, measure
from vekwriter import palette_bytes, vek_bytes

FRAMES, SIDE, SQUARE = 300, 512, 16


def long_animation() -> Path:
    """The animation's file (its palette beside it), made once."""
    folder = wl.DATA_DIR / "long"
    path = folder / "long.vek"
    if path.is_file():
        return path
    frames = []
    for i in range(FRAMES):
        x, y = 5 * i % 240, 11 * i % (SIDE - SQUARE)
        rows: list[list[tuple[int, list[int]]]] = [[] for _ in range(SIDE)]
        rows[y : y + SQUARE] = [[(x, [1 + i % 200] * SQUARE)]] * SQUARE
        frames.append({"width": SIDE, "rows": rows})
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "p.pal").write_bytes(palette_bytes([(i, 255 - i, 7 * i % 256, 255) for i in range(256)]))
    path.write_bytes(vek_bytes(frames))
    return path


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    path = long_animation()
    rgba = FRAMES * SIDE * SIDE * 4
    print(f"CPUs usable: {len(os.sched_getaffinity(0))}; load average before: {os.getloadavg()[0]:.2f}")
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "out"
        runs = [
            measure(["-m", "vekanim_tools", str(path), "-o", str(out), "--formats", FORMATS, "--no-progress", "-j", "1"],
                    Path(tmp) / "converter.log")
            for _ in range(args.reps)
        ]
        imported = measure(["-m", "vekanim_tools.convert.pictures"], Path(tmp) / "import.log")
    print(f"load average after: {os.getloadavg()[0]:.2f}")
    wall, cpu, peak = (statistics.median(r[k] for r in runs) for k in ("wall", "cpu", "peak"))
    print(
        f"{FRAMES} frames of {SIDE}x{SIDE} ({rgba / 1e6:.0f} MB of RGBA, file {path.stat().st_size / 1e3:.0f} kB):"
        f" wall {wall:.2f} s, CPU {cpu:.2f} s, peak {peak / 1e6:.0f} MB;"
        f" importing alone {imported['peak'] / 1e6:.0f} MB, so converting holds {(peak - imported['peak']) / 1e6:.0f} MB"
    )


if __name__ == "__main__":
    main()
