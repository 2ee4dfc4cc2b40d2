"""Turns VEK animations into pictures with Pillow: one PNG per frame, a
sprite sheet (with its JSON for engines if asked), animated GIF and APNG
files and a JSON description.

The pixels come from the native decoder (``loading``); where frames go is
worked out in ``canvas`` and ``packing``; each output format is a writer in
the table of ``formats``. This module plans the conversion, has each
format asked for write its files, the pictures of one animation encoded
side by side on ``Options.threads`` threads (the compressors let go of the
interpreter while they compress), and describes them (``description``).

    from vekanim_tools.convert.pictures import Options, convert, load_animation
    convert(load_animation("walk.vek"), "pictures/walk", Options(fps=12))
"""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from vekanim_tools import DEFAULT_FPS, DEFAULT_SHADOW_OPACITY, Compression, SheetJsonLayout
from vekanim_tools._core.output import FolderOutput
from vekanim_tools._core.staging import staged_output
import vekanim_tools.convert.formats as formats
from vekanim_tools.convert.canvas import BackgroundMode, ShadowMode, animation_canvas, playback
from vekanim_tools.convert.description import describe
from vekanim_tools.convert.engine_sheet import sheet_canvas
from vekanim_tools.convert.formats.base import Conversion, Format
from vekanim_tools.convert.freshness import remember
from vekanim_tools.convert.loading import Animation, ConversionError, Frame, load_animation
from vekanim_tools.convert.packing import plan_sheet

__all__ = ["Animation", "ConversionError", "Frame", "Options", "convert", "load_animation"]


def every_format() -> frozenset[str]:
    return frozenset(formats.names())


@dataclass(frozen=True)
class Options:
    formats: frozenset[str] = field(default_factory=every_format)
    fps: float = DEFAULT_FPS
    columns: int | None = None
    padding: int = 0
    background: BackgroundMode = "under"
    palette: str | None = None
    sheet_json: SheetJsonLayout | None = None
    trim: bool = False
    pack: bool = False
    shadows: ShadowMode = "frames"
    #: Opacity (0 to 1) of a shadow frame drawn beneath a sprite frame.
    shadow_opacity: float = DEFAULT_SHADOW_OPACITY
    #: Frame PNGs on the common canvas of all frames, not cut to each frame.
    canvas: bool = False
    #: How often GIF, APNG and the engines' files play the animation (0:
    #: forever).
    loop: int = 0
    #: Names in the sheet JSON's frameTags led by the animation's name.
    unique_tags: bool = False
    #: Pictures of one animation encoded at once (the files do not depend
    #: on it).
    threads: int = 1
    #: How hard the PNG and APNG pictures are compressed (the pixels do not
    #: depend on it): see vekanim_tools.convert.png.COMPRESSION.
    compression: Compression = "default"


def plan(anim: Animation, options: Options) -> Conversion:
    """Where the frames of `anim` go, for every format alike."""
    sheet_frames, layout = plan_sheet(
        anim.frames, options.columns, options.padding, trim=options.trim, pack=options.pack
    )
    play = playback(anim, options.background, options.shadows)
    return Conversion(
        anim, options, sheet_frames, layout, play, animation_canvas(play),
        sheet_canvas(anim) if options.canvas else None,
    )


def convert(
    anim: Animation,
    out_dir: str | os.PathLike[str],
    options: Options = Options(),
    *,
    stamp: dict[str, Any] | None = None,
    progress: Callable[[int, int], None] | None = None,
) -> dict[str, Any]:
    """Writes the pictures of one animation into out_dir and returns the
    description that the JSON sidecar holds (also when no JSON is asked
    for), with the entries of `stamp` added. `progress(done, total)` is
    called each time a picture is written. Files of formats not asked for
    are kept, so that formats can be made in separate runs; those of the
    formats written that this conversion did not write again (an animation
    with fewer frames now) are removed."""
    job = plan(anim, options)
    chosen = formats.in_order(options.formats)
    for fmt in chosen:  # before anything is written
        fmt.check(job)
    # The folder is replaced whole when every file is written: a failure
    # leaves it as it was.
    with staged_output(out_dir) as staged:
        record = _write(job, chosen, FolderOutput(staged, options.threads, progress), stamp)
    # What was written, for the next run's up-to-date check.
    remember(out_dir, record)
    return record


def _write(
    job: Conversion, chosen: list[Format], out: FolderOutput, stamp: dict[str, Any] | None
) -> dict[str, Any]:
    anim, options = job.anim, job.options
    written = [fmt.write(job, out) for fmt in chosen]
    out.finish()
    for fmt, what in zip(chosen, written):
        out.remove(fmt.stale(job, what, out))
    record = describe(
        anim,
        fps=options.fps,
        loop=options.loop,
        shadow_opacity=options.shadow_opacity,
        layout=job.layout,
        canvas=job.canvas,
        play=job.play,
        sheet_frames=job.sheet_frames if options.trim else None,
    )
    record |= stamp or {}
    for fmt, what in zip(chosen, written):
        fmt.describe(job, what, record)
    for fmt, what in zip(chosen, written):
        fmt.publish(job, what, record, out)
    out.finish()
    return record
