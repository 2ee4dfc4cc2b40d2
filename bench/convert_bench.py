"""vekanim-convert against the plain script a user would write (not a test).

For each workload (W1: 200 frames of 256x256, W5: 60 of 512x512, W4: 200
shadow frames of 200x200), in one run: ``python -m vekanim_tools FILE -o OUT
--formats frames,sheet,gif,apng`` (default -j, so as many jobs as the machine
has cores) and plain_convert.py (one thread, load_arrays and Pillow), each
in a fresh process, alternating, --reps times. Wall time includes the
interpreter's start-up, as it does for a user; CPU time is the child's user
plus system time (os.wait4); peak memory is the child's VmHWM (hwm.py).

Before anything is reported the outputs are checked: the frame PNGs, the
sheet and every APNG frame of the two equal pixel for pixel (and the frames
equal load_arrays' arrays), and every frame of both GIFs equals the RGBA
frame under the one-bit rule (alpha below 128 transparent, else opaque in
the frame's colour).

Usage: python3 convert_bench.py [--reps 3] [--workloads W1,W5,W4] [--json OUT]
       (vekanim and vekanim_tools must be importable, e.g. PYTHONPATH=build/h-bench:python)
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from PIL import Image

import workloads as wl
from vekanim_tools import load_arrays

HERE = Path(__file__).resolve().parent
FORMATS = "frames,sheet,gif,apng"
GIF_ALPHA_THRESHOLD = 128
# Targets: the converter this many times faster than the script on these
# workloads; its peak memory at most the script's everywhere and below
# PEAK_LIMIT on W5.
SPEED_TARGET = {"W1": 2.0, "W5": 2.0}
PEAK_LIMIT = {"W5": 400e6}
OUTPUTS = ("frames", "sheet.png", "animation.gif", "animation.apng")


def measure(cmd: list[str], log: Path) -> dict:
    """Runs cmd (a program run by hwm.py) in a fresh process: wall and CPU
    seconds and peak memory; exits naming the command if it fails."""
    result = log.with_suffix(".json")
    with open(log, "w") as err:
        t0 = time.perf_counter()
        child = subprocess.Popen([sys.executable, str(HERE / "hwm.py"), str(result), *cmd], stdout=err, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - t0
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        sys.exit(f"failed ({child.returncode}): {' '.join(cmd)}\n{log.read_text()}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "peak": json.loads(result.read_text())["peak"]}


def rgba(path: Path) -> np.ndarray:
    with Image.open(path) as im:
        return np.asarray(im.convert("RGBA"))


def animation(path: Path, kind: str) -> list[np.ndarray]:
    """Every frame of a GIF or APNG (`kind`: Pillow's name of the format) as
    Pillow plays it, as RGBA."""
    out = []
    with Image.open(path) as im:
        if im.format != kind:
            sys.exit(f"{path}: a {im.format} file, not {kind}")
        for i in range(getattr(im, "n_frames", 1)):
            im.seek(i)
            out.append(np.asarray(im.convert("RGBA")))
    return out


def check_gif(path: Path, frames: list[np.ndarray], who: str) -> None:
    played = animation(path, "GIF")
    if len(played) != len(frames):
        sys.exit(f"{path}: {who}'s GIF has {len(played)} frames, not {len(frames)}")
    for i, (got, want) in enumerate(zip(played, frames)):
        opaque = want[..., 3] >= GIF_ALPHA_THRESHOLD
        if not np.array_equal(got[..., 3] == 255, opaque) or not np.array_equal(got[..., 3] == 0, ~opaque):
            sys.exit(f"{path}: {who}'s GIF frame {i}: transparency differs from the alpha cut of the frame")
        if not np.array_equal(got[opaque][:, :3], want[opaque][:, :3]):
            sys.exit(f"{path}: {who}'s GIF frame {i}: colours differ from the frame")


def verify(w: wl.Workload, conv: Path, plain: Path) -> None:
    """The checks of the module's description; exits naming the first
    difference."""
    frames = load_arrays(str(w.vek_path))
    names = sorted(p.name for p in conv.glob("frame_*.png"))
    if names != sorted(p.name for p in plain.glob("frame_*.png")) or len(names) != len(frames):
        sys.exit(f"{w.name}: the converter wrote {len(names)} frame PNGs, the script others or another number")
    for name, want in zip(names, frames):
        a, b = rgba(conv / name), rgba(plain / name)
        if not np.array_equal(a, b) or not np.array_equal(a, want):
            sys.exit(f"{w.name}: {name} differs between the converter, the script and load_arrays")
    if not np.array_equal(rgba(conv / "sheet.png"), rgba(plain / "sheet.png")):
        sys.exit(f"{w.name}: sheet.png differs between the converter and the script")
    a, b = animation(conv / "animation.apng", "PNG"), animation(plain / "animation.apng", "PNG")
    if len(a) != len(frames) or len(b) != len(frames):
        sys.exit(f"{w.name}: APNG frame counts {len(a)} (converter), {len(b)} (script), not {len(frames)}")
    for i, (x, y) in enumerate(zip(a, b)):
        if not np.array_equal(x, y):
            sys.exit(f"{w.name}: APNG frame {i} differs between the converter and the script")
    check_gif(conv / "animation.gif", frames, "the converter")
    check_gif(plain / "animation.gif", frames, "the script")


def sizes(folder: Path) -> dict[str, int]:
    """Bytes written per output (all frame PNGs together)."""
    out = {name: (folder / name).stat().st_size for name in OUTPUTS[1:]}
    out["frames"] = sum(p.stat().st_size for p in folder.glob("frame_*.png"))
    return out


def run_workload(w: wl.Workload, reps: int, tmp: Path) -> dict:
    wl.ensure(w)
    runs: dict[str, list[dict]] = {"converter": [], "script": []}
    conv_root, plain = tmp / f"{w.name}-converter", tmp / f"{w.name}-script"
    for rep in range(reps):
        conv_cmd = ["-m", "vekanim_tools", str(w.vek_path), "-o", str(conv_root), "--formats", FORMATS, "--no-progress"]
        runs["converter"].append(measure(conv_cmd, tmp / "converter.log"))
        plain_cmd = [str(HERE / "plain_convert.py"), str(w.vek_path), str(plain)]
        runs["script"].append(measure(plain_cmd, tmp / "script.log"))
        if rep == 0:
            verify(w, conv_root / w.vek_path.stem, plain)
    r: dict = {"workload": w.name, "frames": w.frames, "size": f"{w.width}x{w.height}", "shadow": w.shadow}
    for who, got in runs.items():
        for k in ("wall", "cpu", "peak"):
            r[f"{who}_{k}"] = statistics.median(x[k] for x in got)
    r["converter_bytes"] = sizes(conv_root / w.vek_path.stem)
    r["script_bytes"] = sizes(plain)
    return r


def report(results: list[dict], cpus: int) -> str:
    lines = [
        f"Median of the runs; wall includes start-up; {cpus} CPUs usable; peak = VmHWM (MB = 1e6 bytes).",
        "",
        "| workload | converter wall / CPU / peak | script wall / CPU / peak | speed: script/converter"
        " | peak: converter/script | outputs verified |",
        "|---|---|---|---|---|---|",
    ]
    for r in results:
        speed = r["script_wall"] / r["converter_wall"]
        peak = r["converter_peak"] / r["script_peak"]
        target = SPEED_TARGET.get(r["workload"])
        speed_cell = f"{speed:.2f}x"
        if target:
            speed_cell += f" ({'yes' if speed >= target else 'NO'}, target {target:g}x)"
        limit = PEAK_LIMIT.get(r["workload"])
        ok = peak <= 1 and (limit is None or r["converter_peak"] < limit)
        peak_cell = f"{peak:.2f}x ({'yes' if ok else 'NO'}, target <= 1" + (
            f" and < {limit / 1e6:.0f} MB)" if limit else ")"
        )
        cells = [
            f"{r['workload']} {r['frames']}x{r['size']}{' shadow' if r['shadow'] else ''}",
            f"{r['converter_wall']:.2f} s / {r['converter_cpu']:.2f} s / {r['converter_peak'] / 1e6:.0f} MB",
            f"{r['script_wall']:.2f} s / {r['script_cpu']:.2f} s / {r['script_peak'] / 1e6:.0f} MB",
            speed_cell,
            peak_cell,
            "yes",
        ]
        lines.append("| " + " | ".join(cells) + " |")
    lines += ["", "Output sizes (kB = 1e3 bytes), converter / script:", ""]
    lines.append("| workload | " + " | ".join(OUTPUTS) + " |")
    lines.append("|---" * (len(OUTPUTS) + 1) + "|")
    for r in results:
        cells = [f"{r['converter_bytes'][o] / 1e3:.0f} / {r['script_bytes'][o] / 1e3:.0f}" for o in OUTPUTS]
        lines.append(f"| {r['workload']} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--workloads", default="W1,W5,W4")
    ap.add_argument("--json", type=Path, help="also write the raw results here")
    args = ap.parse_args()
    cpus = len(os.sched_getaffinity(0))
    print(f"CPUs usable: {cpus}; load average before: {os.getloadavg()[0]:.2f}", flush=True)
    results = []
    with tempfile.TemporaryDirectory() as tmp:
        for name in args.workloads.split(","):
            w = wl.named(name)
            print(f"== {w.name}", file=sys.stderr, flush=True)
            results.append(run_workload(w, args.reps, Path(tmp)))
    print(f"load average after: {os.getloadavg()[0]:.2f}\n")
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))
    print(report(results, cpus))
    return 0


if __name__ == "__main__":
    sys.exit(main())
