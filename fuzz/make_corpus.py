#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Small, valid or nearly valid files that reach every branch of the readers:
plain and extended headers, background and shadow frames, runs at and past
the right edge, palette counts at their limits. Regression inputs found by
fuzzing live beside them as crash-* files and are kept when this reruns.
"""

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE.parent / "tests"), str(HERE.parent / "tests" / "support"), str(HERE.parent / "python")]

from vekwriter import palette_bytes, vek_bytes  # noqa: E402
from worked_example import EXAMPLE_VEK  # noqa: E402


def vek_seeds() -> dict[str, bytes]:
    plain = dict(width=4, y_offset=-1, x_offset=-2, rows=[[(1, [1, 2])], [(0, [0]), (2, [1, 2, 2])]])
    shadow = dict(shadow=True, width=3, rows=[[(1, 5)], [], [(0, 2), (1, 1)]])
    tall = dict(height_word=276, width=2, rows=[[(0, [3])]] + [[]] * 275)
    return {
        "example.vek": EXAMPLE_VEK,
        "background.vek": vek_bytes([plain, shadow], speed=7, background=True),
        "no-background.vek": vek_bytes([plain], background=False),
        "shadow-then-tall.vek": vek_bytes([shadow, dict(height_word=0x0103, width=1, rows=[[(0, [9])]] * 3)]),
        "tall-then-shadow.vek": vek_bytes([tall, shadow], reference=b"pal/x.pal\0"),
        "edges.vek": vek_bytes([dict(width=3, rows=[[(2, [1, 2, 3]), (0, [4])], [(255, [1]), (0, [])]])]),
        "cut.vek": vek_bytes([plain, plain, plain])[:57],
        # longer than the bound that fuzz_native takes from the last byte
        "long-reference.vek": vek_bytes([plain], reference=b"d/" * 150 + b"x.pal\0"),
    }


def palette_seeds() -> dict[str, bytes]:
    two = [(10, 20, 30, 255), (40, 50, 60, 128)]
    return {
        "two.pal": palette_bytes(two),
        "full.pal": palette_bytes([(i, 255 - i, i // 2, 255) for i in range(256)], model=1),
        "short.pal": palette_bytes(two, count=5),
        "count-257.pal": palette_bytes(two, count=257),
        "empty-count.pal": palette_bytes([], count=0),
    }


def main() -> None:
    seeds = {"palette": palette_seeds(), "vek": vek_seeds(), "roundtrip": vek_seeds(), "native": vek_seeds()}
    for target, files in seeds.items():
        out = HERE / "corpus" / target
        out.mkdir(parents=True, exist_ok=True)
        for name, data in files.items():
            (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
