"""First decode in a fresh process, frames read from disk (not a test).

For each workload: load_arrays on the VEK file and Pillow decoding the same
frames from run-length-coded TGA files (to RGBA), each the first call in a
new interpreter (peak.py), against writing the output bytes once into
never-touched memory (the "cold" figures of the native vekanim_limits tool:
in 4 KiB pages, and in transparent huge pages as the loader asks for them;
the target is judged against the faster, huge-page one), and against reading
the file once from the same cold cache (through a reused buffer, in a fresh
interpreter). Reading and writing overlap in a decoder that streams the
file, as the kernel reads ahead while it paints, so the least any decoder
needs is max(read once, write once); without overlap, their sum. The target
stays against the write alone; the report shows the other two beside it.
The first call with the frames painted on THREADS threads (threads=2) is
shown in a column of its own, against the same floor; the judged figure is
the default, one thread.
CPU seconds (user + system) and page faults of each first call are shown
as well: they swing less than wall time on a loaded machine.
Before every fresh process the page cache is dropped when this process may
(root, writable /proc/sys/vm/drop_caches); otherwise every file of the
workload is read once beforehand, so both decoders find it in the cache, and
the report says which. The in-process medians (bench.py's figures, files
cached, memory reused) are shown beside them.

Usage: python3 first_load.py --limits PATH/TO/vekanim_limits [--reps 3]
       [--workloads W1,W2,W3,W4] [--json OUT]
       (vekanim must be importable, e.g. PYTHONPATH=build/h-bench)
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from collections.abc import Callable
from pathlib import Path

import workloads as wl
from bench import check_outputs, cold_loads, limits, pillow_decode, timed
from vekanim_tools.native import load_arrays

# Targets: load_arrays at least this many times faster than Pillow, and at
# most this many times the time of writing the output bytes once.
PILLOW_TARGET = 3.0
FLOOR_TARGET = 2.0
# The threads of the extra column: load_arrays(..., threads=THREADS).
THREADS = 2
DROP_CACHES = Path("/proc/sys/vm/drop_caches")


def drop_caches() -> None:
    os.sync()
    DROP_CACHES.write_text("3\n")


def files_of(w: wl.Workload) -> list[Path]:
    return [w.vek_path, *(w.tga_path(i) for i in range(w.frames))]


def cache_step(w: wl.Workload) -> tuple[Callable[[], None], str]:
    """What runs before each fresh process, and how the report names it."""
    try:
        drop_caches()
        return drop_caches, "page cache dropped before each run"
    except OSError as e:
        reason = e.strerror or str(e)

    def warm() -> None:
        for p in files_of(w):
            p.read_bytes()

    return warm, f"page cache not dropped ({reason}): files read once beforehand"


def run_workload(w: wl.Workload, tool: str, reps: int) -> dict:
    wl.ensure(w)
    # Both decoders give the same frames (as bench.py checks them).
    check_outputs(w, [a.tobytes() for a in load_arrays(str(w.vek_path))], wl.palette())
    before, how = cache_step(w)
    r: dict = {"workload": w.name, "frames": w.frames, "size": f"{w.width}x{w.height}", "cache": how}
    r["load_arrays"] = cold_loads(w, reps, mode=("--native",), before=before)
    r["load_arrays_threads"] = cold_loads(w, reps, mode=("--native", "--threads", str(THREADS)), before=before)
    r["pillow"] = cold_loads(w, reps, mode=("--pillow", str(w.tga_path(0).parent)), before=before)
    r["read_once"] = cold_loads(w, reps, mode=("--read",), before=before)["first_load"]
    floors = limits(tool, w, reps)
    r["cold_write"], r["cold_write_huge"] = floors["cold"], floors["cold_huge"]
    path = str(w.vek_path)
    tgas = [w.tga_path(i) for i in range(w.frames)]
    r["load_arrays_warm"] = timed(lambda _: load_arrays(path), reps)
    r["pillow_warm"] = timed(lambda _: pillow_decode(tgas), reps)
    return r


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.1f}"


def report(results: list[dict]) -> str:
    lines = [
        "Milliseconds, median; first = first call in a fresh process (wall, CPU user + system, minor / major"
        " page faults); warm = in-process, repeated:",
        "",
        "| workload | load_arrays first: wall / CPU / faults | Pillow TGA-RLE first: wall / CPU / faults"
        " | write output once: 4 KiB pages / huge pages | read file once | Pillow/load_arrays (first)"
        " | load_arrays/write once (huge pages) | load_arrays/max(read, write) / sum"
        f" | threads={THREADS} first: wall / CPU / faults, /write once | load_arrays warm"
        " | Pillow warm | Pillow/load_arrays (warm) | cache |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for r in results:
        la, pil, th = r["load_arrays"], r["pillow"], r["load_arrays_threads"]
        first = la["first_load"]
        vs_pillow = pil["first_load"] / first
        write, read = r["cold_write_huge"], r["read_once"]
        vs_floor = first / write
        cells = [
            f"{r['workload']} {r['frames']}x{r['size']}",
            *(
                f"{ms(c['first_load'])} / {ms(c['first_load_cpu'])} / {c['first_load_faults']:.0f}"
                f" / {c['first_load_major_faults']:.0f}"
                for c in (la, pil)
            ),
            f"{ms(r['cold_write'])} / {ms(write)}",
            ms(read),
            f"{vs_pillow:.2f}x ({'yes' if vs_pillow >= PILLOW_TARGET else 'NO'}, target {PILLOW_TARGET:g}x)",
            f"{vs_floor:.2f}x ({'yes' if vs_floor <= FLOOR_TARGET else 'NO'}, target <= {FLOOR_TARGET:g}x)",
            f"{first / max(read, write):.2f}x / {first / (read + write):.2f}x",
            f"{ms(th['first_load'])} / {ms(th['first_load_cpu'])} / {th['first_load_faults']:.0f}"
            f" / {th['first_load_major_faults']:.0f}, {th['first_load'] / write:.2f}x",
            ms(r["load_arrays_warm"]),
            ms(r["pillow_warm"]),
            f"{r['pillow_warm'] / r['load_arrays_warm']:.2f}x",
            r["cache"],
        ]
        lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--limits", required=True, help="path of the vekanim_limits tool")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--workloads", default="W1,W2,W3,W4")
    ap.add_argument("--json", type=Path, help="also write the raw results here")
    args = ap.parse_args()
    results = []
    for name in args.workloads.split(","):
        print(f"== {name}", file=sys.stderr, flush=True)
        results.append(run_workload(wl.named(name), args.limits, args.reps))
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))
    print(report(results))
    return 0


if __name__ == "__main__":
    sys.exit(main())
