"""Turns VEK animations into pictures with Pillow: one PNG per frame, a
sprite sheet (with its JSON for engines if asked), animated GIF and APNG
files and a JSON description.

The pixels come from the native decoder (``loading``); where frames go is
worked out in ``canvas`` and ``packing``, the pictures are made in
``encoders`` and ``gif`` and described in ``description`` and
``engine_sheet``. This module writes them, the pictures of one animation
encoded side by side on ``Options.threads`` threads (Pillow lets go of the
interpreter while it compresses).

    from vekanim_tools.convert.pictures import Options, convert, load_animation
    convert(load_animation("walk.vek"), "pictures/walk", Options(fps=12))
"""

from __future__ import annotations

import functools
import itertools
import os
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ThreadPoolExecutor, as_completed, wait
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np

from vekanim_tools import DEFAULT_FPS, DEFAULT_SHADOW_OPACITY, FORMATS, SheetJsonLayout
from vekanim_tools.build.digests import rgba_digest
from vekanim_tools.build.frames import BuildError
from vekanim_tools.convert.loading import Animation, ConversionError, Frame, load_animation
from vekanim_tools._core import limits
from vekanim_tools._core.atomic import written
from vekanim_tools.convert.description import describe, write_description
from vekanim_tools.convert.encoders import SharedData, animation_frames, save_apng, save_sheet, save_whole_png
from vekanim_tools.convert.gif import GIF_MAX_SIDE, save_gif
from vekanim_tools.convert.engine_sheet import ENGINE_SHEET_FILE, engine_sheet, sheet_canvas
from vekanim_tools.convert.canvas import BackgroundMode, Canvas, Playback, ShadowMode, animation_canvas, playback
from vekanim_tools.convert.packing import Layout, plan_sheet

__all__ = ["Animation", "ConversionError", "Frame", "Options", "convert", "load_animation"]


@dataclass(frozen=True)
class Options:
    formats: frozenset[str] = frozenset(FORMATS)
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
    #: Pictures of one animation encoded at once (the files do not depend
    #: on it).
    threads: int = 1


def check_sizes(layout: Layout, canvas: Canvas, play: Playback, wanted: frozenset[str]) -> None:
    """Refuses, before anything is written, pictures that a small file can
    make enormous through its offsets and sizes (the largest sprite sheet,
    and the most pixels of all animation frames together: the picture limit
    of vekanim_tools.limits), and what GIF cannot hold."""
    most = limits.current().picture_pixels
    if "sheet" in wanted and layout.width * layout.height > most:
        raise ConversionError(
            f"a sprite sheet of {layout.width}x{layout.height} pixels is too large "
            f"(at most {most} pixels); choose other formats"
        )
    if wanted & {"gif", "apng"}:
        playing = len(play.frames)
        if canvas.width * canvas.height * playing > most:
            raise ConversionError(
                f"{playing} animation frames on a canvas of {canvas.width}x{canvas.height} pixels are too large "
                f"(at most {most} pixels in all); choose other formats"
            )
    if "gif" in wanted and max(canvas.width, canvas.height) > GIF_MAX_SIDE:
        raise ConversionError(
            f"a canvas of {canvas.width}x{canvas.height} pixels does not fit in a GIF (at most {GIF_MAX_SIDE} a side)"
        )


def remove_stale(
    out: Path, wanted: frozenset[str], frame_files: Sequence[str | None], sheet_file: str | None, sheet_json: str | None
) -> None:
    """Removes pictures that an earlier conversion into the same folder left
    and this one did not write again (an animation with fewer frames now),
    for the formats that this conversion makes; other formats' files are
    kept, so that formats can be made in separate runs."""
    stale: list[Path] = []
    if "frames" in wanted:
        keep = {name for name in frame_files if name}
        stale += [p for p in out.glob("frame_*.png") if p.name not in keep and p.stem[6:].isdigit()]
    if "sheet" in wanted and sheet_file is None:
        stale.append(out / "sheet.png")
    if "sheet" in wanted and sheet_json is None:
        stale.append(out / ENGINE_SHEET_FILE)
    for path in stale:
        path.unlink(missing_ok=True)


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
    called each time a picture is written."""
    out = Path(out_dir)
    wanted = options.formats
    sheet_frames, layout = plan_sheet(
        anim.frames, options.columns, options.padding, trim=options.trim, pack=options.pack
    )
    play = playback(anim, options.background, options.shadows)
    canvas = animation_canvas(play)
    check_sizes(layout, canvas, play, wanted)
    whole = sheet_canvas(anim) if options.canvas else None
    most = limits.current().picture_pixels
    if whole is not None and "frames" in wanted and whole.width * whole.height * len(anim.frames) > most:
        raise ConversionError(
            f"{len(anim.frames)} frames on a canvas of {whole.width}x{whole.height} pixels are too large "
            f"(at most {most} pixels in all); leave out --canvas"
        )
    out.mkdir(parents=True, exist_ok=True)

    frame_files = [
        anim.frame_name(f.index) if "frames" in wanted and not f.empty else None for f in anim.frames
    ]
    sheet_file = "sheet.png" if "sheet" in wanted and layout.width and layout.height else None
    sheet_json = ENGINE_SHEET_FILE if sheet_file and options.sheet_json else None
    anim_files = [name for kind, name in ANIMATION_FILES.items() if kind in wanted]
    frame_digests: list[str | None] = [None] * len(anim.frames)
    # Frames that the APNG shows alone and whole are compressed once for it
    # and for their PNGs.
    shared = SharedData() if {"frames", "apng"} <= wanted and whole is None else None
    gif_quantised: list[int] = []
    writes: list[tuple[str, Callable[[Path], Any]]] = []
    # The longest pictures first, so that none of them is left to finish
    # alone while the other threads have nothing to do; the frame PNGs
    # last, as the APNG has made the data of many of them by then.
    # Whole canvases, each made when a writer asks for it: the APNG
    # takes every one, the GIF those that its indices cannot make.
    images = animation_frames(play, canvas, options.shadow_opacity) if anim_files else None
    if images is not None and "apng" in wanted:
        alone = [images.alone(i) for i in range(len(images))] if shared is not None else []
        writes.append(("animation.apng", lambda tmp: save_apng(images, tmp, options.fps, shared, alone)))
    if sheet_file is not None:
        writes.append((sheet_file, functools.partial(save_sheet, sheet_frames, layout)))
        if options.sheet_json is not None:
            engine = engine_sheet(
                anim, sheet_frames=sheet_frames, layout=layout, image=sheet_file, fps=options.fps,
                kind=options.sheet_json,
            )
            writes.append((ENGINE_SHEET_FILE, functools.partial(write_description, engine)))
    if images is not None and "gif" in wanted:
        writes.append(("animation.gif", lambda tmp: gif_quantised.append(
            save_gif(play, canvas, images, tmp, options.fps, anim.colors)
        )))
    # Each frame's task made when a thread can take it: a few of them wait
    # at a time, however many frames there are.
    frame_writes = (
        (name, functools.partial(_save_frame, f, whole, frame_digests, k, shared))
        for k, (f, name) in enumerate(zip(anim.frames, frame_files))
        if name is not None
    )
    total = len(writes) + sum(name is not None for name in frame_files)
    _write_all(out, itertools.chain(writes, frame_writes), total, max(1, options.threads), progress)
    remove_stale(out, wanted, frame_files, sheet_file, sheet_json)

    record = describe(
        anim,
        fps=options.fps,
        shadow_opacity=options.shadow_opacity,
        layout=layout,
        canvas=canvas,
        play=play,
        frame_files=frame_files,
        frame_digests=frame_digests,
        sheet_file=sheet_file,
        animation_files=anim_files,
        sheet_frames=sheet_frames if options.trim else None,
        sheet_json=sheet_json,
    )
    record |= stamp or {}
    if gif_quantised:
        record["animation"]["gif_quantised_frames"] = gif_quantised[0]
    if whole is not None:
        record["frame_canvas"] = {
            "width": whole.width,
            "height": whole.height,
            "origin_x": whole.origin_x,
            "origin_y": whole.origin_y,
        }
    if "indexed" in wanted:
        from vekanim_tools.build import indexed

        try:
            # One frame's indices at a time, as the other pictures.
            indexed.export_indexed(anim.source, out / indexed.FOLDER, options.palette or anim.palette_used)
        except BuildError as e:
            raise ConversionError(str(e)) from None
        record["indexed"] = f"{indexed.FOLDER}/{indexed.DESCRIPTION}"
    if "json" in wanted:
        with written(out / "animation.json") as tmp:
            write_description(record, tmp)
    return record


def frame_picture(frame: Frame, canvas: Canvas | None) -> np.ndarray:
    """A frame's PNG as RGBA pixels: its own, or, given a canvas, the
    canvas with the frame's pixels placed by its offsets."""
    if canvas is None:
        return frame.pixels
    picture = np.zeros((canvas.height, canvas.width, 4), np.uint8)
    x, y = canvas.place(frame)
    picture[y : y + frame.height, x : x + frame.width] = frame.pixels
    return picture


def _save_frame(
    frame: Frame, canvas: Canvas | None, digests: list[str | None], k: int, shared: SharedData | None, path: Path
) -> None:
    """Writes a frame's PNG to `path` (its compressed data from `shared`
    when the APNG made them) and sets digests[k] to what it shows, for a
    build to tell edited pictures."""
    picture = frame_picture(frame, canvas)
    digests[k] = rgba_digest(picture)
    save_whole_png(picture, path, shared, frame.index)


#: The animated files, by format.
ANIMATION_FILES = {"gif": "animation.gif", "apng": "animation.apng"}


#: Tasks that wait for a thread, per thread.
WAITING_PER_THREAD = 4


def _write_all(
    out: Path,
    writes: Iterable[tuple[str, Callable[[Path], Any]]],
    total: int,
    threads: int,
    progress: Callable[[int, int], None] | None,
) -> None:
    """Writes every (name, save) of `writes` into `out` on `threads`
    threads, taking them from `writes` as threads come free; then raises
    the failure of the first that failed, once every picture is whole or
    gone."""
    failures: list[tuple[int, BaseException]] = []
    done = 0

    def finish(futures: Iterable[Future[Any]]) -> None:
        nonlocal done
        for future in futures:
            error = future.exception()
            if error is not None:
                failures.append((order[future], error))
            del order[future]
            done += 1
            if progress is not None:
                progress(done, total)

    order: dict[Future[Any], int] = {}
    with ThreadPoolExecutor(max_workers=threads) as pool:
        for k, (name, save) in enumerate(writes):
            if len(order) >= WAITING_PER_THREAD * threads:
                finish(wait(order, return_when=FIRST_COMPLETED).done)
            order[pool.submit(_write_whole, out / name, save)] = k
        finish(as_completed(list(order)))
    if failures:
        raise min(failures, key=lambda failure: failure[0])[1]


def _write_whole(path: Path, save: Callable[[Path], Any]) -> None:
    with written(path) as tmp:
        save(tmp)
