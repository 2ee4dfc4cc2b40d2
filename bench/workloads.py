"""Deterministic benchmark workloads, written as real files.

Each workload is one VEK file, its palette file beside it, and the same
frames as run-length-coded colour-mapped TGA files (one per frame) for the
Pillow comparison. Files are made once per parameter set under DATA_DIR and
reused; a stamp file records the parameters they were made with.
"""

from __future__ import annotations

import json
import os
import sys
from dataclasses import asdict, dataclass
from pathlib import Path

import numpy as np
from PIL import Image

# The tree's own package, which describes the file layout: after a build
# directory on the path, whose vekanim_tools holds the native module too.
sys.path.append(str(Path(__file__).resolve().parent.parent / "python"))
# The frame writer that makes the workloads lives with the tests.
sys.path.append(str(Path(__file__).resolve().parent.parent / "tests" / "support"))
from vekanim_tools._core.fileformat import FRAME_HEADER, header_bytes, height_word, palette_bytes  # noqa: E402

DATA_DIR = Path(os.environ.get("VEKANIM_BENCH_DATA", Path(__file__).resolve().parent.parent / "build" / "bench-data"))

# Palette index that no run uses; the TGA files mark uncovered pixels with it.
KEY = 255


@dataclass(frozen=True)
class Workload:
    name: str
    frames: int
    width: int
    height: int
    coverage: float  # share of pixels inside runs
    run_mean: float  # mean run length in pixels (at most 255 each)
    shadow: bool = False
    seed: int = 1

    @property
    def gap_mean(self) -> float:
        return self.run_mean * (1.0 - self.coverage) / self.coverage

    @property
    def output_bytes(self) -> int:
        return self.frames * self.width * self.height * 4

    @property
    def dir(self) -> Path:
        return DATA_DIR / self.name

    @property
    def vek_path(self) -> Path:
        return self.dir / f"{self.name.lower()}.vek"

    def tga_path(self, i: int) -> Path:
        return self.dir / "tga" / f"{i:05d}.tga"


WORKLOADS = [
    Workload("W1", frames=200, width=256, height=256, coverage=0.6, run_mean=24),
    Workload("W2", frames=8, width=2048, height=2048, coverage=0.8, run_mean=60, seed=2),
    Workload("W3", frames=20000, width=16, height=16, coverage=0.6, run_mean=6, seed=3),
    Workload("W4", frames=200, width=200, height=200, coverage=0.6, run_mean=24, shadow=True, seed=4),
]

# Larger frames for the converter's benchmark (convert_bench.py), made only
# when that benchmark runs.
W5 = Workload("W5", frames=60, width=512, height=512, coverage=0.6, run_mean=24, seed=5)


def named(name: str) -> Workload:
    """The workload called `name`, from WORKLOADS or W5."""
    for w in [*WORKLOADS, W5]:
        if w.name == name:
            return w
    raise KeyError(f"no workload {name}")


def palette(seed: int = 7) -> np.ndarray:
    """256 RGBA colours; a few translucent ones, and the key colour last."""
    rng = np.random.default_rng(seed)
    pal = rng.integers(0, 256, size=(256, 4), dtype=np.uint8)
    pal[:, 3] = 255
    pal[rng.integers(0, 255, size=16), 3] = 128
    pal[KEY] = (0, 0, 0, 0)
    return pal


def _lengths(rng: np.random.Generator, mean: float, n: int, lo: int) -> np.ndarray:
    """Geometric lengths >= lo with the given mean, capped at 255."""
    p = 1.0 / max(mean - lo + 1.0, 1.0)
    return np.minimum(rng.geometric(p, size=n) - 1 + lo, 255)


def frame_rows(w: Workload, rng: np.random.Generator) -> list[list[tuple[int, int]]]:
    """Runs of one frame as (offset, length) per row, every run inside the row."""
    rows = []
    n_guess = int(w.width / (w.run_mean + w.gap_mean)) * 2 + 8
    for _ in range(w.height):
        gaps = _lengths(rng, w.gap_mean, n_guess, 0)
        runs = _lengths(rng, w.run_mean, n_guess, 1)
        row = []
        x = 0
        for g, r in zip(gaps.tolist(), runs.tolist()):
            if x + g >= w.width or len(row) == 255:
                break
            r = min(r, w.width - x - g)
            row.append((g, r))
            x += g + r
        rows.append(row)
    return rows


def _stamp(w: Workload) -> str:
    return json.dumps({"workload": asdict(w), "format": 3}, sort_keys=True)


def ensure(w: Workload) -> None:
    """Writes the files of `w` unless they exist for the same parameters."""
    stamp = w.dir / "stamp.json"
    if stamp.exists() and stamp.read_text() == _stamp(w):
        return
    (w.dir / "tga").mkdir(parents=True, exist_ok=True)
    for old in (w.dir / "tga").glob("*.tga"):
        old.unlink()
    rng = np.random.default_rng(w.seed)
    pal = palette()
    pal_name = f"{w.name.lower()}.pal"
    (w.dir / pal_name).write_bytes(palette_bytes([tuple(c) for c in pal.tolist()]))
    ref = pal_name.encode() + b"\0"
    out = bytearray(header_bytes(100, ref, w.frames, extended=False))
    # TGA colour map as Pillow writes it: RGB entries, the key colour black.
    tga_pal = pal[:, :3].reshape(-1).tobytes()
    for i in range(w.frames):
        rows = frame_rows(w, rng)
        total = sum(r for row in rows for _, r in row)
        # Colours come in short spans of one index, as in drawn sprites.
        spans = _lengths(rng, 3.0, total + 1, 1)
        colors = np.repeat(rng.integers(0, KEY, size=spans.size, dtype=np.uint8), spans)[:total]
        idx = np.full((w.height, w.width), KEY, dtype=np.uint8)
        body = bytearray()
        at = 0
        for y, row in enumerate(rows):
            body.append(len(row))
            x = 0
            for g, r in row:
                x += g
                body += bytes((g, r))
                if w.shadow:
                    idx[y, x : x + r] = 0
                else:
                    c = colors[at : at + r]
                    body += c.tobytes()
                    idx[y, x : x + r] = c
                    at += r
                x += r
        word = height_word(w.height, w.shadow)
        out += FRAME_HEADER.pack(FRAME_HEADER.size + len(body), word, w.width, -(w.height // 2), -(w.width // 2), 0, 1)
        out += body
        im = Image.frombytes("P", (w.width, w.height), idx.tobytes())
        im.putpalette(tga_pal if not w.shadow else bytes(3 * 256))
        im.save(w.tga_path(i), compression="tga_rle")
    w.vek_path.write_bytes(bytes(out))
    stamp.write_text(_stamp(w))


if __name__ == "__main__":
    for w in WORKLOADS:
        ensure(w)
        print(w.name, w.vek_path, w.vek_path.stat().st_size)
