"""What every output format is given and what it does (see Format), and the
conversion of one animation that the formats share (Conversion: the frames
laid out once for all of them)."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from functools import cached_property
from typing import TYPE_CHECKING, Any, ClassVar

from vekanim_tools._core.output import FolderOutput
from vekanim_tools.convert.canvas import Canvas, Playback
from vekanim_tools.convert.loading import Animation, ConversionError, Frame
from vekanim_tools.convert.packing import Layout

if TYPE_CHECKING:
    from vekanim_tools.convert.encoders import AnimationFrames
    from vekanim_tools.convert.pictures import Options
    from vekanim_tools.convert.png import SharedData


@dataclass
class Conversion:
    """One animation being converted with `options`: where its frames go
    (worked out once, whichever formats use it) and what the formats share
    while they write."""

    anim: Animation
    options: Options
    #: The frames as the sheet holds them (trimmed or not) and their places.
    sheet_frames: list[Frame]
    layout: Layout
    #: The frames that GIF and APNG play, and the canvas that holds them.
    play: Playback
    canvas: Canvas
    #: The canvas of every frame PNG (--canvas), None: each frame's own size.
    frame_canvas: Canvas | None

    @property
    def wanted(self) -> frozenset[str]:
        return self.options.formats

    @cached_property
    def images(self) -> AnimationFrames:
        """The canvases that GIF and APNG play, each made when asked for."""
        from vekanim_tools.convert.encoders import animation_frames

        return animation_frames(self.play, self.canvas, self.options.shadow_opacity)

    @cached_property
    def shared(self) -> SharedData | None:
        """Compressed data made once for a frame's PNG and the APNG frame
        that shows that frame alone and whole (None: nothing to share)."""
        from vekanim_tools.convert.png import SharedData

        return SharedData() if {"frames", "apng"} <= self.wanted and self.frame_canvas is None else None


    def check_playing_size(self) -> None:
        """Refuses canvases to play (GIF, APNG) whose pixels together pass
        the picture limit of vekanim_tools.limits: a small file can make
        them enormous through its offsets and sizes."""
        from vekanim_tools import limits

        most, playing, canvas = limits.current().picture_pixels, len(self.play.frames), self.canvas
        if canvas.width * canvas.height * playing > most:
            raise ConversionError(
                f"{playing} animation frames on a canvas of {canvas.width}x{canvas.height} pixels are too large "
                f"(at most {most} pixels in all); choose other formats"
            )

    def playing_cost(self) -> int:
        """About how much work a file of every playing canvas is."""
        return self.canvas.width * self.canvas.height * len(self.play.frames)


#: The options that change what GIF and APNG play: the rate, what lies
#: beneath the frames and the palette.
PLAYING_OPTIONS = frozenset({"fps", "loop", "background", "shadows", "shadow_opacity", "palette"})


class Format:
    """One output format: a row of the table in vekanim_tools.convert.formats.

    A conversion calls, for each format it writes, in table order: check()
    before anything is written, write() to queue its files on the output,
    stale() once they are written, describe() to add them to the
    description, and publish() once the description is complete. Files are
    named relative to the output folder and written through `out.write`;
    whatever write() returns is handed back to the later calls.
    """

    #: Its name in --formats and in vekanim_tools.FORMATS.
    name: ClassVar[str]
    #: The fields of Options that change its files, for the up-to-date
    #: check (the animation, its palette and the formats chosen always do).
    shaped_by: ClassVar[frozenset[str]] = frozenset()

    def check(self, job: Conversion) -> None:
        """Refuses (ConversionError) what this format cannot write, before
        any file of the conversion is written."""

    def write(self, job: Conversion, out: FolderOutput) -> Any:
        """Queues this format's files on `out`; returns what describe(),
        stale() and publish() need to know of them."""
        raise NotImplementedError

    def stale(self, job: Conversion, written: Any, out: FolderOutput) -> Iterable[str]:
        """The files of this format that an earlier conversion left in the
        folder and this one did not write again."""
        return ()

    def describe(self, job: Conversion, written: Any, record: dict[str, Any]) -> None:
        """Adds this format's files to the description `record`."""

    def publish(self, job: Conversion, written: Any, record: dict[str, Any], out: FolderOutput) -> None:
        """Queues the files that are written from the complete description."""

    def files(self, record: dict[str, Any]) -> Iterable[str]:
        """The files of this format that the description `record` names (an
        earlier conversion's), which must all be there for it to be up to
        date."""
        return ()


def named(record: dict[str, Any], *keys: str) -> list[str]:
    """The file name, or the list of names, at `keys` in a description read
    back, as a list (empty when it is missing or not names)."""
    value: Any = record
    for key in keys:
        value = value.get(key) if isinstance(value, dict) else None
    values = value if isinstance(value, list) else [value]
    return [v for v in values if isinstance(v, str)]
