"""Turns VEK animations into pictures with Pillow: one PNG per frame, a
sprite sheet (with its JSON for engines if asked), animated GIF and APNG
files and a JSON description.

The pixels come from ``vekanim.VekF`` (vekanim_tools.animation); where frames
go is worked out in vekanim_tools.geometry and vekanim_tools.packing, the
pictures are made in vekanim_tools.encoders and described in
vekanim_tools.describe and vekanim_tools.engine_sheet. This module writes
them.

    from vekanim_tools.convert.pictures import Options, convert, load_animation
    convert(load_animation("walk.vek"), "pictures/walk", Options(fps=12))
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from PIL import Image

from vekanim_tools import DEFAULT_FPS, DEFAULT_SHADOW_OPACITY, FORMATS, SheetJsonLayout
from vekanim_tools.build.digests import image_digest
from vekanim_tools.build.frames import BuildError
from vekanim_tools.convert.loading import Animation, ConversionError, Frame, load_animation
from vekanim_tools._core.atomic import written
from vekanim_tools.convert.description import describe, write_description
from vekanim_tools.convert.encoders import GIF_MAX_SIDE, animation_frames, make_sheet, save_apng, save_gif
from vekanim_tools.convert.engine_sheet import ENGINE_SHEET_FILE, engine_sheet, sheet_canvas
from vekanim_tools.convert.canvas import BackgroundMode, Canvas, Playback, ShadowMode, animation_canvas, playback
from vekanim_tools.convert.packing import Layout, plan_sheet

__all__ = ["Animation", "ConversionError", "Frame", "MAX_PICTURE_PIXELS", "Options", "convert", "load_animation"]

# The largest sprite sheet, and the most pixels of all animation frames
# together (each is a whole canvas): 512 MiB as RGBA.
MAX_PICTURE_PIXELS = 1 << 27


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


def check_sizes(layout: Layout, canvas: Canvas, play: Playback, wanted: frozenset[str]) -> None:
    """Refuses, before anything is written, pictures that a small file can
    make enormous through its offsets and sizes, and what GIF cannot hold."""
    if "sheet" in wanted and layout.width * layout.height > MAX_PICTURE_PIXELS:
        raise ConversionError(
            f"a sprite sheet of {layout.width}x{layout.height} pixels is too large "
            f"(at most {MAX_PICTURE_PIXELS} pixels); choose other formats"
        )
    if wanted & {"gif", "apng"}:
        playing = len(play.frames)
        if canvas.width * canvas.height * playing > MAX_PICTURE_PIXELS:
            raise ConversionError(
                f"{playing} animation frames on a canvas of {canvas.width}x{canvas.height} pixels are too large "
                f"(at most {MAX_PICTURE_PIXELS} pixels in all); choose other formats"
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


def convert(anim: Animation, out_dir: str | os.PathLike[str], options: Options = Options()) -> dict[str, Any]:
    """Writes the pictures of one animation into out_dir and returns the
    description that the JSON sidecar holds (also when no JSON is asked
    for)."""
    out = Path(out_dir)
    wanted = options.formats
    sheet_frames, layout = plan_sheet(
        anim.frames, options.columns, options.padding, trim=options.trim, pack=options.pack
    )
    play = playback(anim, options.background, options.shadows)
    canvas = animation_canvas(play)
    check_sizes(layout, canvas, play, wanted)
    whole = sheet_canvas(anim) if options.canvas else None
    if whole is not None and "frames" in wanted and whole.width * whole.height * len(anim.frames) > MAX_PICTURE_PIXELS:
        raise ConversionError(
            f"{len(anim.frames)} frames on a canvas of {whole.width}x{whole.height} pixels are too large "
            f"(at most {MAX_PICTURE_PIXELS} pixels in all); leave out --canvas"
        )
    out.mkdir(parents=True, exist_ok=True)

    frame_files: list[str | None] = []
    frame_digests: list[str | None] = []
    for f in anim.frames:
        name = anim.frame_name(f.index)
        if "frames" in wanted and not f.empty:
            picture = frame_picture(f, whole)
            with written(out / name) as tmp:
                picture.save(tmp, format="PNG")
            frame_files.append(name)
            frame_digests.append(image_digest(picture))
        else:
            frame_files.append(None)
            frame_digests.append(None)

    sheet_file = sheet_json = None
    if "sheet" in wanted and layout.width and layout.height:
        sheet_file = "sheet.png"
        with written(out / sheet_file) as tmp:
            make_sheet(sheet_frames, layout).save(tmp, format="PNG")
        if options.sheet_json:
            sheet_json = ENGINE_SHEET_FILE
            engine = engine_sheet(
                anim, sheet_frames=sheet_frames, layout=layout, image=sheet_file, fps=options.fps, kind=options.sheet_json
            )
            with written(out / sheet_json) as tmp:
                write_description(engine, tmp)
    remove_stale(out, wanted, frame_files, sheet_file, sheet_json)

    # Every animation frame is a whole canvas: made only for GIF and APNG.
    images = animation_frames(play, canvas, options.shadow_opacity) if wanted & {"gif", "apng"} else []
    anim_files = []
    if "gif" in wanted:
        with written(out / "animation.gif") as tmp:
            save_gif(images, tmp, options.fps)
        anim_files.append("animation.gif")
    if "apng" in wanted:
        with written(out / "animation.apng") as tmp:
            save_apng(images, tmp, options.fps)
        anim_files.append("animation.apng")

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
            lossless, palette_file = indexed.load_indexed(anim.source, options.palette or anim.palette_used)
        except BuildError as e:
            raise ConversionError(str(e)) from None
        indexed.write_indexed(lossless, out / indexed.FOLDER, palette_file)
        record["indexed"] = f"{indexed.FOLDER}/{indexed.DESCRIPTION}"
    if "json" in wanted:
        with written(out / "animation.json") as tmp:
            write_description(record, tmp)
    return record


def frame_picture(frame: Frame, canvas: Canvas | None) -> Image.Image:
    """A frame's PNG: its own image, or, given a canvas, the canvas with the
    frame's pixels placed by its offsets."""
    if canvas is None:
        return frame.image
    picture = Image.new("RGBA", (canvas.width, canvas.height), (0, 0, 0, 0))
    picture.paste(frame.image, canvas.place(frame))
    return picture
