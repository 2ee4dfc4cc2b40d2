"""Side-by-side benchmark of loading VEK animations (not a test).

For each workload of workloads.py, in one run: VekF.load (parse and render),
get_frame_buffer, reading every .pixels, the numpy user's way through the
module (load, get_frame_buffer, an array from each .pixels) against
vekanim_tools.load_arrays, two numpy decoders written as a
Python user would write them, Pillow decoding the same frames from
run-length-coded colour-mapped TGA files and converting them to RGBA, and the
machine's limits from the native vekanim_limits tool (allocate-and-zero
floor, writing into never-touched memory, copying). Every decoder's output is
checked against vekanim's bytes before anything is timed. Times are medians
of several repetitions; the targets are ratios measured in the same run.

Usage: python3 bench.py --limits PATH/TO/vekanim_limits [--reps N] [--slow-reps N]
       [--workloads W1,W3] [--json OUT]
"""

from __future__ import annotations

import argparse
import gc
import io
import json
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image

import vekanim
import workloads as wl
from vekanim_tools._core.fileformat import FRAME_HEADER, SHADOW_BIT, height_read, read_header
from vekanim_tools.native import load_arrays

HERE = Path(__file__).resolve().parent


def timed(fn, reps: int, setup=None, teardown=None) -> float:
    """Median seconds of `reps` calls of fn(state), garbage collector off."""
    times = []
    for _ in range(reps):
        state = setup() if setup else None
        gc.collect()
        gc.disable()
        try:
            t0 = time.perf_counter()
            result = fn(state)
            t1 = time.perf_counter()
        finally:
            gc.enable()
        if teardown:
            teardown(state, result)
        del result, state
        times.append(t1 - t0)
    return statistics.median(times)


# ---------------------------------------------------------------- decoders


def _header(data: bytes) -> tuple[int, int]:
    """(frames including the background frame, offset of the first frame)."""
    header = read_header(io.BytesIO(data))
    return header.frames_announced, header.frames_offset


def _frame_header(data: bytes, pos: int, shadow_mode: bool) -> tuple[int, int, bool, bool, int]:
    _size, hw, w, _y, _x, _u1, _u2 = FRAME_HEADER.unpack_from(data, pos)
    shadow = bool(hw & SHADOW_BIT)
    h = height_read(hw, shadow_mode)
    shadow_mode = shadow_mode or shadow
    return w, h, shadow, shadow_mode, pos + FRAME_HEADER.size


def numpy_per_run(path: Path, pal: np.ndarray) -> list[np.ndarray]:
    """Parses in Python and paints each run through the palette."""
    data = path.read_bytes()
    count, pos = _header(data)
    black = np.array([0, 0, 0, 255], np.uint8)
    images, shadow_mode = [], False
    for _ in range(count):
        w, h, shadow, shadow_mode, pos = _frame_header(data, pos, shadow_mode)
        img = np.zeros((h, w, 4), np.uint8)
        for y in range(h):
            n = data[pos]
            pos += 1
            row, x = img[y], 0
            for _ in range(n):
                x += data[pos]
                cnt = data[pos + 1]
                pos += 2
                k = min(cnt, max(w - x, 0))
                if shadow:
                    if k:
                        row[x : x + k] = black
                else:
                    if k:
                        row[x : x + k] = pal[np.frombuffer(data, np.uint8, k, pos)]
                    pos += cnt
                x += k
        images.append(img)
    return images


def numpy_gather(path: Path, pal: np.ndarray) -> list[np.ndarray]:
    """Parses in Python into an index image, then one gather per frame."""
    data = path.read_bytes()
    count, pos = _header(data)
    pal257 = np.vstack([pal, np.zeros((1, 4), np.uint8)])  # 256: uncovered
    shadow_pal = np.zeros((257, 4), np.uint8)
    shadow_pal[0] = (0, 0, 0, 255)
    images, shadow_mode = [], False
    for _ in range(count):
        w, h, shadow, shadow_mode, pos = _frame_header(data, pos, shadow_mode)
        idx = np.full((h, w), 256, np.uint16)
        for y in range(h):
            n = data[pos]
            pos += 1
            row, x = idx[y], 0
            for _ in range(n):
                x += data[pos]
                cnt = data[pos + 1]
                pos += 2
                k = min(cnt, max(w - x, 0))
                if shadow:
                    if k:
                        row[x : x + k] = 0
                else:
                    if k:
                        row[x : x + k] = np.frombuffer(data, np.uint8, k, pos)
                    pos += cnt
                x += k
        images.append((shadow_pal if shadow else pal257)[idx])
    return images


def module_arrays(path: str) -> list[np.ndarray]:
    """What a numpy user of the module does: load, get_frame_buffer, and an
    array from each image's pixels."""
    vek = vekanim.VekF()
    vek.load(path)
    return [np.frombuffer(b.pixels, np.uint8).reshape(b.height, b.width, 4) for b in vek.get_frame_buffer()]


def pillow_decode(paths: list[Path]) -> list[Image.Image]:
    out = []
    for p in paths:
        with Image.open(p) as im:
            out.append(im.convert("RGBA"))
    return out


# ---------------------------------------------------------------- checks


def check_outputs(w: wl.Workload, pixels: list[bytes], pal: np.ndarray) -> None:
    """Every decoder yields the bytes of vekanim (Pillow: see below)."""
    for name, fn in (("numpy per run", numpy_per_run), ("numpy gather", numpy_gather)):
        imgs = fn(w.vek_path, pal)
        assert len(imgs) == len(pixels), name
        for i, (a, b) in enumerate(zip(imgs, pixels)):
            assert a.tobytes() == b, f"{w.name}: {name} differs from vekanim in frame {i}"
    # Pillow reads the TGA colour map as opaque: compare R, G, B, and that the
    # key index marks exactly the pixels that vekanim leaves transparent.
    for i, b in enumerate(pixels):
        ref = np.frombuffer(b, np.uint8).reshape(w.height, w.width, 4)
        with Image.open(w.tga_path(i)) as im:
            idx = np.asarray(im)
            rgba = np.asarray(im.convert("RGBA"))
        assert np.array_equal(rgba[..., :3], ref[..., :3]), f"{w.name}: Pillow RGB differs in frame {i}"
        assert np.array_equal(idx == wl.KEY, ref[..., 3] == 0), f"{w.name}: Pillow coverage differs in frame {i}"


# ---------------------------------------------------------------- runs


def limits(tool: str, w: wl.Workload, reps: int) -> dict:
    out = subprocess.run(
        [tool, str(w.frames), str(w.width * w.height * 4), str(reps)], check=True, capture_output=True, text=True
    )
    return json.loads(out.stdout)


def cold_loads(w: wl.Workload, runs: int, mode: tuple[str, ...] = (), before=None) -> dict:
    """Median over fresh interpreters of the first load's time and peak RSS
    (VekF.load, or what peak.py's `mode` options load: --native, --pillow
    DIR); `before` is called before each run."""
    results = []
    for _ in range(runs):
        if before is not None:
            before()
        out = subprocess.run(
            [sys.executable, str(HERE / "peak.py"), str(w.vek_path), *mode],
            check=True,
            capture_output=True,
            text=True,
        )
        results.append(json.loads(out.stdout))
    return {
        "first_load": statistics.median(r["seconds"] for r in results),
        "peak_over_baseline": statistics.median(r["peak"] - r["baseline"] for r in results),
        "after_over_baseline": statistics.median(r["after"] - r["baseline"] for r in results),
        "baseline": statistics.median(r["baseline"] for r in results),
        "first_load_faults": statistics.median(r["faults"] for r in results),
        "first_load_cpu": statistics.median(r["cpu"] for r in results),
        "first_load_major_faults": statistics.median(r["major_faults"] for r in results),
    }


def run_workload(w: wl.Workload, tool: str, reps: int, slow_reps: int) -> dict:
    wl.ensure(w)
    pal = wl.palette()
    path = str(w.vek_path)

    vek = vekanim.VekF()
    assert vek.load(path) is not None
    images = vek.get_frame_buffer()
    pixels = [im.pixels for im in images]
    assert len(pixels) == w.frames and all(len(p) == w.width * w.height * 4 for p in pixels)
    check_outputs(w, pixels, pal)
    assert [a.tobytes() for a in load_arrays(path)] == pixels, f"{w.name}: load_arrays differs from vekanim"
    del pixels

    def load(v):
        return v.load(path)

    r: dict = {"workload": w.name, "frames": w.frames, "size": f"{w.width}x{w.height}"}
    r["output_bytes"] = w.output_bytes
    r["file_bytes"] = w.vek_path.stat().st_size
    r["load"] = timed(load, reps, setup=vekanim.VekF)
    r["get_frame_buffer"] = timed(lambda _: vek.get_frame_buffer(), reps)
    r["pixels"] = timed(lambda _: [im.pixels for im in images], reps)
    r["module_arrays"] = timed(lambda _: module_arrays(path), reps)
    r["load_arrays"] = timed(lambda _: load_arrays(path), reps)
    r["numpy_per_run"] = timed(lambda _: numpy_per_run(w.vek_path, pal), slow_reps)
    r["numpy_gather"] = timed(lambda _: numpy_gather(w.vek_path, pal), slow_reps)
    tgas = [w.tga_path(i) for i in range(w.frames)]
    r["pillow"] = timed(lambda _: pillow_decode(tgas), slow_reps)
    r.update(limits(tool, w, reps))
    r.update(cold_loads(w, slow_reps))
    r.update({f"native_{k}": v for k, v in cold_loads(w, slow_reps, mode=("--native",)).items()})
    return r


def ratios(r: dict) -> dict:
    numpy_best = min(r["numpy_per_run"], r["numpy_gather"])
    return {
        "load/floor": r["load"] / r["floor"],
        "pillow/load": r["pillow"] / r["load"],
        "numpy/load": numpy_best / r["load"],
        "first load/cold": r["first_load"] / r["cold"],
        "get_frame_buffer/copy": r["get_frame_buffer"] / r["copy"],
        "pixels/copy": r["pixels"] / r["copy"],
        "peak/(output+file)": r["peak_over_baseline"] / (r["output_bytes"] + r["file_bytes"]),
        "arrays: pillow/native": r["pillow"] / r["load_arrays"],
        "arrays: numpy/native": numpy_best / r["load_arrays"],
        "arrays: module/native": r["module_arrays"] / r["load_arrays"],
        "arrays: peak/(output+file)": r["native_peak_over_baseline"] / (r["output_bytes"] + r["file_bytes"]),
    }


TARGETS = {
    "load/floor": lambda w, v: v <= (5 if w == "W3" else 3),
    "pillow/load": lambda w, v: v >= (50 if w == "W3" else 5),
    "numpy/load": lambda w, v: v >= 10,
    "first load/cold": lambda w, v: v <= 1.2,
    "get_frame_buffer/copy": lambda w, v: v <= 2,
    "pixels/copy": lambda w, v: v <= 2,
    "peak/(output+file)": lambda w, v: v <= 1.2,
    "arrays: pillow/native": lambda w, v: v >= (20 if w == "W3" else 2),
    "arrays: numpy/native": lambda w, v: v >= 5,
    "arrays: module/native": lambda w, v: v >= 1,
    "arrays: peak/(output+file)": lambda w, v: v <= 1.1,
}


def report(results: list[dict]) -> str:
    cols = [
        ("load", "VekF.load"),
        ("get_frame_buffer", "get_frame_buffer"),
        ("pixels", ".pixels"),
        ("module_arrays", "VekF.load + arrays"),
        ("load_arrays", "load_arrays"),
        ("numpy_per_run", "numpy per run"),
        ("numpy_gather", "numpy gather"),
        ("pillow", "Pillow TGA-RLE"),
        ("floor", "floor"),
        ("cold", "cold write"),
        ("copy", "copy"),
        ("first_load", "first load"),
        ("native_first_load", "first load_arrays"),
    ]
    lines = ["Output megapixels per second (median time in ms):", ""]
    lines.append("| workload | " + " | ".join(t for _, t in cols) + " |")
    lines.append("|---" * (len(cols) + 1) + "|")
    for r in results:
        mpix = r["output_bytes"] / 4 / 1e6
        cells = [f"{mpix / r[k]:.0f} ({1e3 * r[k]:.1f})" for k, _ in cols]
        lines.append(f"| {r['workload']} {r['frames']}x{r['size']} | " + " | ".join(cells) + " |")
    names = list(TARGETS)
    lines += ["", "Ratios (target met: yes/NO):", ""]
    lines.append("| workload | " + " | ".join(names) + " |")
    lines.append("|---" * (len(names) + 1) + "|")
    for r in results:
        q = ratios(r)
        cells = [f"{q[n]:.2f} {'yes' if TARGETS[n](r['workload'], q[n]) else 'NO'}" for n in names]
        lines.append(f"| {r['workload']} | " + " | ".join(cells) + " |")
    lines += ["", "Memory (MB, 1e6 bytes):", ""]
    lines.append(
        "| workload | output | file | peak RSS of load over baseline | RSS after load over baseline | baseline"
        " | page faults of first load / output pages | load_arrays: peak RSS over baseline |"
    )
    lines.append("|---|---|---|---|---|---|---|---|")
    for r in results:
        keys = ("output_bytes", "file_bytes", "peak_over_baseline", "after_over_baseline", "baseline")
        native = r["native_peak_over_baseline"] / 1e6
        mb = [r[k] / 1e6 for k in keys]
        pages = r["output_bytes"] / 4096
        lines.append(
            f"| {r['workload']} | "
            + " | ".join(f"{v:.1f}" for v in mb)
            + f" | {r['first_load_faults']:.0f} / {pages:.0f} | {native:.1f} |"
        )
    return "\n".join(lines)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--limits", required=True, help="path of the vekanim_limits tool")
    ap.add_argument("--reps", type=int, default=7, help="repetitions of the fast columns")
    ap.add_argument("--slow-reps", type=int, default=3, help="repetitions of numpy, Pillow and cold loads")
    ap.add_argument("--workloads", default=",".join(w.name for w in wl.WORKLOADS))
    ap.add_argument("--json", help="also write the raw results here")
    args = ap.parse_args()
    chosen = set(args.workloads.split(","))
    results = []
    for w in wl.WORKLOADS:
        if w.name in chosen:
            print(f"== {w.name}", file=sys.stderr, flush=True)
            results.append(run_workload(w, args.limits, args.reps, args.slow_reps))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    print(report(results))


if __name__ == "__main__":
    main()
