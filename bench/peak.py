"""One cold load in a fresh interpreter: its time and its peak memory.

Usage: python3 peak.py FILE.vek [--native [--threads N] | --pillow DIR | --read]. Prints one JSON object:
the peak resident set after `import vekanim` (baseline) and after the first load (both
VmHWM, in bytes), the resident set after the load, the seconds the load took, the
CPU seconds it used (user + system) and its minor and major page faults. With
--native the load is
vekanim_tools.load_arrays (baseline after importing it and numpy, which
the arrays need), with --threads N its frames painted on N threads; with --pillow it is Pillow decoding DIR's TGA files (in
name order) to RGBA (bench.pillow_decode; baseline after importing bench.py);
with --read it is reading FILE once through a reused 1 MiB buffer, what any
decoder of the file must do at least. Run by bench.py
and first_load.py in a new process per measurement, so the load
writes its images into memory that this process has never touched.
"""

import json
import resource
import sys
import time

import vekanim


def maxrss() -> int:
    # The high-water mark of this process's own memory. getrusage's maxrss
    # would do, but Linux carries it over from the parent across exec.
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def usage() -> tuple[float, int, int]:
    """CPU seconds (user + system), minor and major page faults so far."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime, r.ru_minflt, r.ru_majflt


def read_once(path: str) -> int:
    buf = bytearray(1 << 20)
    total = 0
    with open(path, "rb", buffering=0) as f:
        while n := f.readinto(buf):
            total += n
    return total


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()


def main() -> None:
    path = sys.argv[1]
    if sys.argv[2:3] == ["--pillow"]:
        from pathlib import Path

        from bench import pillow_decode

        tgas = sorted(Path(sys.argv[3]).glob("*.tga"))

        def load(_path: str) -> list:
            return pillow_decode(tgas)

    elif sys.argv[2:] == ["--read"]:
        load = read_once
    elif sys.argv[2:3] == ["--native"]:
        # A numpy user has numpy imported already; the arrays need it.
        import numpy  # noqa: F401

        from vekanim_tools.native import load_arrays

        threads = int(sys.argv[4]) if sys.argv[3:4] == ["--threads"] else 1

        def load(path: str) -> list:
            return load_arrays(path, threads=threads)
    else:
        load = vekanim.VekF().load
    baseline = maxrss()
    u0 = usage()
    t0 = time.perf_counter()
    data = load(path)
    t1 = time.perf_counter()
    u1 = usage()
    assert data is not None, path
    print(
        json.dumps(
            {
                "baseline": baseline,
                "peak": maxrss(),
                "after": rss(),
                "seconds": t1 - t0,
                "cpu": u1[0] - u0[0],
                "faults": u1[1] - u0[1],
                "major_faults": u1[2] - u0[2],
            }
        )
    )


if __name__ == "__main__":
    main()
