"""vekanim-convert: VEK animations to PNG frames, sprite sheets, GIF/APNG and JSON.

Run as ``vekanim-convert`` or ``python -m vekanim_tools``; ``--help`` lists
the options (vekanim_tools.convert.arguments). Exit status: 0 when every
animation was converted (damaged ones with a warning line each), 1 when any
input could not be read or, with ``--strict``, was damaged (each gets one
error line and the rest go on), 2 for a wrong command line or when Pillow
is missing.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import functools
import importlib
import os
import sys
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, TextIO

from vekanim_tools._core.output import usable_cpus
from vekanim_tools._core.reports import emit
from vekanim_tools._core.wording import counted, needs, unlisted
from vekanim_tools.convert.report import file_entry, summary
from vekanim_tools.batch import run_jobs
from vekanim_tools.check.findings import check_file
from vekanim_tools.convert.arguments import PROG, build_parser
from vekanim_tools.convert.freshness import DIGEST_KEY, inputs_digest, up_to_date
from vekanim_tools.convert.gallery import Entry, write_gallery
from vekanim_tools.inputs import find_animations
from vekanim_tools._core import confine
from vekanim_tools._core.confine import Confinement
from vekanim_tools._core.jsonbytes import display, to_json
from vekanim_tools._core.messages import collecting
from vekanim_tools._core.voice import say, warnings_said
from vekanim_tools.native.opened import OpenedAnimation

#: A single file's progress shows once converting it takes this long.
PROGRESS_AFTER_S = 2.0

if TYPE_CHECKING:  # Pillow is needed only when converting
    from vekanim_tools.convert.pictures import Options

@dataclass(frozen=True)
class Job:
    source: Path
    out_dir: Path
    #: Where the animation's palette may be found (None: the default).
    confinement: Confinement | None = None


class Reporter:
    """Prints messages without breaking a progress bar."""

    def __init__(self, bar: Any = None) -> None:
        self.bar = bar

    def _write(self, line: str, stream: TextIO) -> None:
        say(line, stream, bar=self.bar)

    def error(self, line: str) -> None:
        self._write(f"{PROG}: error: {line}", sys.stderr)

    def warning(self, line: str) -> None:
        self._write(f"{PROG}: warning: {line}", sys.stderr)

    def note(self, line: str) -> None:
        self._write(line, sys.stderr)

    def info(self, line: str) -> None:
        self._write(line, sys.stdout)


def find_jobs(
    inputs: Sequence[str], output: Path, report: Reporter, args: argparse.Namespace | None = None
) -> tuple[list[Job], int]:
    """The files to convert with their output folders, and the number of
    inputs that gave nothing to convert (already reported). Output folders
    never overlap: a file whose folder would be, contain or lie inside
    another's is refused, naming both. `args` gives the confinement options."""
    found, failed = find_animations(inputs, report.error)
    jobs: list[Job] = []
    used: dict[Path, Path] = {}
    within: dict[Path, Path] = {}  # folders that hold an output folder: one of them
    for item in found:
        src = item.path
        dst = output / (src.relative_to(item.root).with_suffix("") if item.root is not None else src.stem)
        key = Path(os.path.abspath(dst))
        if key in used and _same_file(src, used[key]):
            continue  # the same file reached twice is converted once
        clash = next((k for k in (key, *key.parents) if k in used), None) or within.get(key)
        if clash is not None:
            report.error(
                f"{display(src)}: skipped: its output folder {display(dst)} overlaps {display(clash)},"
                f" the output folder of {display(used[clash])}"
            )
            failed += 1
            continue
        used[key] = src
        within.update(dict.fromkeys(key.parents, key))
        conf = None if args is None else confine.for_command(src, args, named=item.root)
        jobs.append(Job(src, dst, conf))
    return jobs, failed


def _same_file(a: Path, b: Path) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return os.path.abspath(a) == os.path.abspath(b)


def _progress_bar(total: int, wanted: bool | None) -> Any:
    enabled = wanted if wanted is not None else (total > 1 and sys.stderr.isatty())
    if not enabled:
        return None
    try:
        tqdm = importlib.import_module("tqdm")
    except ImportError:
        return None
    return tqdm.tqdm(total=total, unit="file", desc=PROG, file=sys.stderr, dynamic_ncols=True)


@dataclass(frozen=True)
class FileResult:
    """What converting one file gave: the error (None when converted), the
    messages that the module printed meanwhile, the number of frames and
    the description of what was written."""

    job: Job
    error: str | None
    messages: list[str]
    frames: int = 0
    record: dict[str, Any] | None = None
    #: What the checker found in the file, as far as it lists problems.
    problems: list[str] = field(default_factory=list)
    #: Problems that the checker found beyond those listed.
    unlisted: int = 0
    #: Its pictures were up to date: nothing was written.
    skipped: bool = False

    def damage(self) -> str | None:
        """One sentence on what the checker found, for a file converted in
        spite of it (None: nothing found)."""
        if self.error is not None or not self.problems:
            return None
        more = len(self.problems) - 1 + self.unlisted
        return f"damaged: {self.problems[0]}" + (f" (and {more} more problems)" if more else "")

    def problem_lines(self) -> list[str]:
        """What the checker found, one line a problem listed, closed by the
        count of those unlisted."""
        return self.problems + ([unlisted(self.unlisted)] if self.unlisted else [])


def convert_file(
    job: Job, options: Options, strict: bool = False, again: bool = False, progress: Ticker | None = None
) -> FileResult:
    """Converts one animation, checked first as vekanim-check does (with
    `strict`, only when the checker finds no problem in it); the checker's
    findings come with the result. Pictures that are up to date (see
    freshness) are kept as they are unless `again`. Never raises for a
    problem of the file."""
    from vekanim_tools.convert import pictures

    error: str | None = None
    frames = 0
    record = None
    # What the native code says on the way, shown with the file's result;
    # the progress shows meanwhile.
    with collecting() as messages, contextlib.ExitStack() as stack:
        # Opened once for every step, its palette with it.
        source: Path | OpenedAnimation = job.source
        with contextlib.suppress(OSError):  # each step says why it cannot be read
            source = stack.enter_context(OpenedAnimation(job.source, options.palette, job.confinement))
        found = check_file(source, palette=options.palette, confinement=job.confinement)
        problems = [p.message for p in found.problems]
        if strict and not found.ok:
            refused = FileResult(job, None, messages, problems=problems, unlisted=found.unlisted)
            return dataclasses.replace(refused, error=f"not converted (--strict): {'; '.join(refused.problem_lines())}")
        digest = inputs_digest(source, options, job.confinement) if "json" in options.formats else None
        kept = None if again else up_to_date(job.out_dir, digest)
        if kept is not None:
            return FileResult(
                job, None, messages, len(kept.get("frames") or []), kept, problems, found.unlisted, skipped=True
            )
        try:
            anim = pictures.load_animation(source, options.palette, job.confinement, indices="gif" in options.formats)
            frames = len(anim.frames)
            stamp = {DIGEST_KEY: digest} if digest is not None else None
            # Written whole: the previous output stays as it was until this one is complete.
            record = pictures.convert(anim, job.out_dir, options, stamp=stamp, progress=progress)
        except pictures.ConversionError as e:
            # The result names the animation; an error about another file names that one.
            about_it = e.filename is not None and os.path.abspath(e.filename) == os.path.abspath(job.source)
            error = e.reason if about_it else str(e)
        except OSError as e:
            error = f"cannot write {display(e.filename or job.out_dir)}: {e.strerror or e}"
        except MemoryError:
            error = "not enough memory to convert it"
        except Exception as e:  # one file's failure must not stop the others
            error = f"failed: {display(str(e))}"
        finally:
            if progress is not None:
                progress.close()
    return FileResult(job, error, messages, frames, record, problems, found.unlisted)


class Ticker:
    """Shows how many pictures of one file are written, on one line of a
    terminal, once converting it has taken PROGRESS_AFTER_S seconds."""

    def __init__(self, name: Path) -> None:
        self.name = name
        self.start = time.monotonic()
        self.shown = False

    def __call__(self, done: int, total: int) -> None:
        if time.monotonic() - self.start >= PROGRESS_AFTER_S:
            say(f"{PROG}: {display(self.name)}: {done} of {total} pictures written", again=True)
            self.shown = True

    def close(self) -> None:
        if self.shown:
            say("")
            self.shown = False


def lost_file(job: Job, reason: str) -> FileResult:
    """The result of a file whose worker process died converting it."""
    return FileResult(job, reason, [])


def run(args: argparse.Namespace) -> int:
    try:
        from vekanim_tools.convert import pictures, timing
    except ImportError as e:
        say(f"{PROG}: error: {needs(e.name or str(e))}")
        return 2
    options = pictures.Options(
        formats=args.formats,
        fps=args.fps,
        columns=args.columns,
        padding=args.padding,
        background=args.background,
        palette=args.palette,
        canvas=args.canvas,
        sheet_json=args.sheet_json,
        trim=args.trim,
        pack=args.pack,
        shadows=args.shadows,
        shadow_opacity=args.shadow_opacity / 100,
        loop=args.loop,
        unique_tags=args.unique_tags,
        compression=args.compression,
    )
    report = Reporter()
    if args.palette is not None and not os.path.isfile(args.palette):
        report.error(f"{display(args.palette)}: palette file not found")
        return 1
    if "gif" in options.formats and timing.gif_too_fast(args.fps):
        rate = 100 / timing.GIF_MIN_DELAY_CS
        report.note(
            f"{PROG}: warning: browsers do not play GIF frames faster than {rate:g} per second;"
            f" the GIF is written at {rate:g} frames per second, the APNG at {args.fps:g}"
        )
    output = Path(args.output)
    jobs, failed = find_jobs(args.inputs, output, report, args)
    workers = max(1, min(args.jobs, len(jobs)))
    # Threads per file share the cores with the other worker processes.
    options = dataclasses.replace(options, threads=max(1, usable_cpus() // workers))
    bar = _progress_bar(len(jobs), args.progress)
    report.bar = bar
    done = damaged = skipped = 0
    entries: list[Entry] = []
    files: list[dict[str, Any]] = []
    # One file shows its own progress; many show the bar.
    ticker = Ticker(jobs[0].source) if len(jobs) == 1 and args.progress is not False and sys.stderr.isatty() else None
    results = run_jobs(
        functools.partial(convert_file, options=options, strict=args.strict, again=args.again, progress=ticker),
        jobs,
        args.jobs,
        lost=lost_file,
        progress=None if bar is None else functools.partial(bar.update, 1),
        doing="converting",
    )
    try:
        for result in results:
            job = result.job
            for line in result.messages:
                report.note(f"{display(job.source)}: {line}")
            if result.error is not None:
                report.error(f"{display(job.source)}: {result.error}")
                failed += 1
            else:
                done += 1
                skipped += result.skipped
                damage = result.damage()
                if damage is not None:
                    report.warning(f"{display(job.source)}: {damage}")
                    damaged += 1
                if args.verbose:
                    report.info(f"{display(job.source)} -> {display(job.out_dir)}{os.sep} ({counted(result.frames, "frame")})")
            problems = [*result.problem_lines(), *result.messages, *([result.error] if result.error is not None else [])]
            entries.append(Entry(job.source, os.path.relpath(job.out_dir, output), result.record, problems))
            files.append(file_entry(result))
    except KeyboardInterrupt:
        # Closing the results ends the workers; every picture is whole or
        # not there at all.
        report.note(f"{PROG}: interrupted; converted {done} of {len(jobs)} files")
        return 130
    finally:
        results.close()
        if bar is not None:
            bar.close()
    gallery_failed = False
    if args.gallery:
        try:
            output.mkdir(parents=True, exist_ok=True)
            page = write_gallery(output, entries)
        except OSError as e:
            report.error(f"cannot write the gallery {display(e.filename or output)}: {e.strerror or e}")
            gallery_failed = True
        else:
            if args.verbose:
                report.info(f"gallery: {page}")
    total = done + failed
    if args.json:
        emit({"output": to_json(output), "converted": done, "failed": failed, "kept": skipped,
              "damaged": damaged, "files": files, "gallery": args.gallery and not gallery_failed})
    elif not args.quiet:
        say(f"{PROG}: {summary(done, total, output, skipped, damaged)}")
    return 1 if failed or gallery_failed else 0


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    with warnings_said(PROG):
        return run(args)


if __name__ == "__main__":
    sys.exit(main())
