"""Benchmark of vekanim-convert over many files: serial against -j N (not a test).

Two folders, written once under DATA_DIR: 2,000 small animations (4 frames
of 32x32, one palette) and 20 animations of the size of workload W1 (200
frames 256x256, copies of W1's file). Each is converted with formats
frames,json by ``python -m vekanim_tools`` in a fresh process, serially
(-j 1) and with -j N, alternating, the median of --reps runs each; the
process start-up is part of the time, as it is for a user. The outputs of
the two runs are compared byte for byte before anything is reported.

Usage: python3 batch.py [--jobs 2] [--reps 3] [--sets small,w1] [--json OUT]
       (vekanim and vekanim_tools must be importable, e.g. PYTHONPATH=build/h-bench:python)
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import workloads as wl

from vekwriter import palette_bytes, rows_from_pixels, vek_bytes

SMALL_FILES = 2000
W1_FILES = 20
TARGET = 1.7
FORMATS = "frames,json"


def small_animation(seed: int) -> bytes:
    """4 frames of 32x32: a disc moving, its colours shifted by `seed`."""
    frames = []
    for k in range(4):
        cx = 10 + 4 * k
        pixels = [
            [((x + y + seed) % 250) + 1 if (x - cx) ** 2 + (y - 16) ** 2 < 100 else None for x in range(32)]
            for y in range(32)
        ]
        frames.append({"width": 32, "x_offset": -16, "y_offset": -32, "rows": rows_from_pixels(pixels)})
    return vek_bytes(frames, speed=100, reference=b"small.pal\0")


def ensure_small(root: Path) -> Path:
    folder = root / "small"
    stamp = folder / "stamp"
    if stamp.exists() and stamp.read_text() == str(SMALL_FILES):
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    colors = [(i, 255 - i, (i * 7) % 256, 255) for i in range(256)]
    (folder / "small.pal").write_bytes(palette_bytes(colors))
    for i in range(SMALL_FILES):
        sub = folder / f"d{i // 100:02d}"
        sub.mkdir(exist_ok=True)
        (sub / f"a{i:04d}.vek").write_bytes(small_animation(i))
    stamp.write_text(str(SMALL_FILES))
    return folder


def ensure_w1(root: Path) -> Path:
    w = next(w for w in wl.WORKLOADS if w.name == "W1")
    wl.ensure(w)
    folder = root / "w1x20"
    folder.mkdir(parents=True, exist_ok=True)
    pal = next(w.dir.glob("*.pal"))
    shutil.copy(pal, folder / pal.name)
    for i in range(W1_FILES):
        target = folder / f"w1_{i:02d}.vek"
        if not target.exists():
            shutil.copy(w.vek_path, target)
    return folder


def convert(folder: Path, out: Path, jobs: int) -> float:
    shutil.rmtree(out, ignore_errors=True)
    cmd = [sys.executable, "-m", "vekanim_tools", str(folder), "-o", str(out), "-f", FORMATS, "--no-progress", "-j", str(jobs)]
    t0 = time.perf_counter()
    done = subprocess.run(cmd, capture_output=True, text=True)
    elapsed = time.perf_counter() - t0
    if done.returncode != 0:
        sys.exit(f"failed: {' '.join(cmd)}\n{done.stderr}")
    return elapsed


def digest(root: Path) -> str:
    h = hashlib.sha256()
    for p in sorted(root.rglob("*")):
        if p.is_file():
            h.update(str(p.relative_to(root)).encode() + b"\0" + p.read_bytes())
    return h.hexdigest()


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--json", type=Path)
    ap.add_argument("--sets", default="small,w1", help="which folders: small, w1 or both (default)")
    args = ap.parse_args()
    root = wl.DATA_DIR / "batch"
    wanted = set(args.sets.split(","))
    sets = []
    if "small" in wanted:
        sets.append(("2,000 small (4 frames 32x32)", ensure_small(root), SMALL_FILES))
    if "w1" in wanted:
        sets.append(("20 W1-sized (200 frames 256x256)", ensure_w1(root), W1_FILES))
    print(f"CPUs usable: {len(os.sched_getaffinity(0))}; load average before: {os.getloadavg()[0]:.2f}")
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for label, folder, n in sets:
            times: dict[int, list[float]] = {1: [], args.jobs: []}
            for _ in range(args.reps):
                for jobs in times:
                    times[jobs].append(convert(folder, Path(tmp) / f"j{jobs}", jobs))
            same = digest(Path(tmp) / "j1") == digest(Path(tmp) / f"j{args.jobs}")
            serial, parallel = (statistics.median(times[j]) for j in times)
            results.append({
                "set": label, "files": n, "serial_s": serial, "parallel_s": parallel, "jobs": args.jobs,
                "serial_files_per_s": n / serial, "parallel_files_per_s": n / parallel,
                "ratio": serial / parallel, "identical_outputs": same,
            })
    print(f"load average after: {os.getloadavg()[0]:.2f}\n")
    print(f"| files | serial (-j 1) | -j {args.jobs} | ratio | target {TARGET}x | outputs identical |")
    print("|---|---|---|---|---|---|")
    for r in results:
        print(f"| {r['set']} | {r['serial_files_per_s']:.3g} files/s ({r['serial_s']:.2f} s) "
              f"| {r['parallel_files_per_s']:.3g} files/s ({r['parallel_s']:.2f} s) | {r['ratio']:.2f}x "
              f"| {'yes' if r['ratio'] >= TARGET else 'NO'} | {'yes' if r['identical_outputs'] else 'NO'} |")
    if args.json:
        args.json.write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
