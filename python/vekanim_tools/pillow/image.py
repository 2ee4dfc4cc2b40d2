"""VEK animations opened by Pillow: the image file class, which reads the
header and finds where each frame's record lies, and the decoder that turns
one frame record into pixels when Pillow loads the frame."""

from __future__ import annotations

import io
import os
import stat
from typing import IO, Any, BinaryIO, cast

from PIL import Image, ImageFile, ImagePalette

from vekanim_tools import DEFAULT_FPS
from vekanim_tools import limits
from vekanim_tools._core.fileformat import MAGIC, Header, read_header
from vekanim_tools._core.geometry import canvas_of, frame_duration_ms
from vekanim_tools._core.confine import Confinement, ReferenceRefused, open_palette
from vekanim_tools._core.wording import no_palette, not_vek, palette_not_loaded
from vekanim_tools.errors import VekImageError as VekImageError, as_kind  # also importable from here
from vekanim_tools.native import FrameHeader, Palette, Scan, VekLoadError, decode_frame, palette_table, scan
from vekanim_tools.native.palette import other_format_colors
from vekanim_tools.palettes import PaletteError
from vekanim_tools.pillow.origin import ORIGIN, FrameOrigin, Source
from vekanim_tools.pillow.settings import registered_confinement, registered_mode, registered_palette

FORMAT = "VEK"
FORMAT_DESCRIPTION = "VK1 animation"
#: The name the frame decoder is registered under with Pillow.
DECODER = "VEK"
#: Bytes that _accept looks at.
PREFIX_SIZE = 16
#: What ``info`` gives GIF and APNG writers: the converter's frame time at
#: its default rate, and endless looping.
DEFAULT_DURATION_MS = frame_duration_ms(DEFAULT_FPS)
DEFAULT_LOOP = 0
#: Every frame is drawn on a clear canvas. Pillow's GIF writer reads 2 as
#: "restore to background" (clear), its APNG writer as "restore to previous"
#: (PngImagePlugin.Disposal.OP_PREVIOUS): the canvas before the frame, clear
#: as well when every frame says so. Either way no frame shows the last one.
DISPOSAL = 2
#: The modes a VEK image opens in: colours, or palette indices with the
#: animation's colours as the image's palette ("P": uncovered pixels take
#: the first fully clear colour, named by info["transparency"]; "PA": index
#: 0 there and the alpha band says which pixels a run covers).
MODES = ("RGBA", "P", "PA")


def _accept(prefix: bytes) -> bool:
    """The magic, or a plain header whose palette reference looks like a
    path: a length from 1 to the limit of references, and text bytes."""
    if prefix[:4] == MAGIC:
        return True
    if len(prefix) < 9:
        return False
    length = int.from_bytes(prefix[4:8], "little")
    if not 1 <= length <= limits.current().reference_bytes:
        return False
    reference = prefix[8 : 8 + length]
    return 32 <= reference[0] < 127 and all(32 <= b < 127 or b == 0 for b in reference)


def _scan(fp: IO[bytes]) -> Scan:
    """Where every frame record of the file open in `fp` lies. A regular
    file is read by the native scan itself, through the descriptor already
    open (the same file, whatever its name is now), without keeping its
    contents; other streams are scanned from memory."""
    try:
        fd = fp.fileno()
        regular = stat.S_ISREG(os.fstat(fd).st_mode)
    except (AttributeError, OSError, io.UnsupportedOperation):
        regular = False
    if regular:
        return scan(f"/proc/self/fd/{fd}", max_problems=0, max_frames=None)
    if isinstance(fp, io.BytesIO):
        with fp.getbuffer() as view:
            return scan(view, max_problems=0, max_frames=None)
    fp.seek(0)
    return scan(memoryview(fp.read()), max_problems=0, max_frames=None)


def named_palette(name: str, filename: str | bytes, reference: bytes, conf: Confinement) -> Palette:
    """The colours of the palette that `reference` names for the animation
    `filename`, found inside the confinement folder (None when it is not
    there); `name` is the animation as messages show it."""
    import numpy as np

    try:
        with open_palette(filename, reference, conf) as found:
            if found is None:
                return None
            try:
                colors = other_format_colors(found)
            except PaletteError as e:
                raise VekImageError(f"{name}: {palette_not_loaded(found.name)}: {e.reason}") from None
            if colors is not None:
                return colors
            return np.frombuffer(palette_table(found.native_name, name), np.uint8).reshape(-1, 4)
    except ReferenceRefused as e:
        raise VekImageError(f"{name}: {e}") from None


class VekDecoder(ImageFile.PyDecoder):
    """Draws one frame: args are the frame's FrameOrigin. It reads the
    frame's record from the file (fewer bytes where the file is cut: zeros
    there, as the module reads them) and paints the module's pixels into
    the frame's box on the canvas."""

    _pulls_fd = True

    def decode(self, buffer: Image.DecoderInput) -> tuple[int, int]:
        assert self.fd is not None
        origin: FrameOrigin = self.args[0]
        mode: str = self.args[1]
        origin.record = self.fd.read(origin.length)
        if mode == "RGBA":
            pixels = decode_frame(origin.record, origin.local_header(), origin.source.colors)
            self.set_as_raw(pixels.tobytes(), "RGBA")
        else:
            self.set_as_raw(origin.pixels_in(mode, self.args[2]).tobytes(), mode)
        return -1, 0


def clear_index(colors: bytes) -> int | None:
    """The first index of `colors` (RGBA bytes) whose colour is fully clear."""
    return next((i // 4 for i in range(3, len(colors), 4) if colors[i] == 0), None)


class VekImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = FORMAT_DESCRIPTION
    # Every frame is read from the file when it is shown: the file stays
    # open until the image is closed, as for Pillow's GIF and APNG.
    _close_exclusive_fp_after_loading = False

    def __init__(
        self,
        fp: str | bytes | os.PathLike[str] | IO[bytes],
        filename: str | bytes | None = None,
        *,
        palette: Palette = None,
        mode: str | None = None,
    ) -> None:
        """`palette`: a palette file or colours used instead of the file the
        animation names; `mode`: one of MODES (default: what register() was
        given, else "RGBA"). vekanim_tools.pillow.open passes both."""
        self._palette_given = palette
        self._wanted = registered_mode() if mode is None else mode
        if self._wanted not in MODES:
            raise ValueError(f"VEK images open in the modes {', '.join(MODES)}, not {self._wanted!r}")
        super().__init__(fp, filename)

    def _open(self) -> None:
        assert self.fp is not None
        if not _accept(self.fp.read(PREFIX_SIZE)):
            raise SyntaxError(not_vek("neither the magic nor a palette reference"))
        header = read_header(cast(BinaryIO, self.fp))
        misfit = header.misfit()
        if misfit is not None:
            raise SyntaxError(not_vek(misfit))
        name = self._name()
        found = _scan(self.fp)
        try:
            limits.check(found.announced(), name)
        except limits.LimitError as e:
            if not header.extended:
                # Without the magic, counts beyond the file mean another format.
                raise SyntaxError(not_vek("counts beyond the file without the magic")) from None
            raise as_kind(e, VekImageError) from None
        canvas = canvas_of((f.x_offset, f.y_offset, f.width, f.height) for f in found.frames)
        # Every frame is drawn on the whole canvas: what iterating them costs.
        frames = found.header.frames_read
        limits.check_total(
            canvas.width * canvas.height * frames, name,
            what=f"{frames} frames on a canvas of {canvas.width}x{canvas.height} pixels",
        )
        colors = self._colors(name, header)
        self._source = Source(
            speed=found.header.speed,
            reference=found.header.reference,
            background=found.header.has_background,
            colors=colors,
            frames=found.header.frames_read,
        )
        self._headers = found.frames
        self._data_end = found.data_end
        self._origin = (canvas.origin_x, canvas.origin_y)
        self._size = (canvas.width, canvas.height)
        self._use_mode(self._wanted, name)
        self.n_frames = found.header.frames_read
        self.is_animated = self.n_frames > 1
        self._fp = self.fp
        self._show(0)

    def _use_mode(self, mode: str, name: str) -> None:
        """Opens the frames in `mode` (for "P", finds the clear index)."""
        self._clear = 0
        if mode == "P":
            clear = clear_index(self._source.colors)
            if clear is None:
                raise VekImageError(f"{name}: no fully clear colour in the palette for uncovered pixels; open it as \"PA\"")
            self._clear = clear
        self._mode = mode

    def draft(self, mode: str | None, size: tuple[int, int] | None) -> Any:
        """Pillow's way to ask a loader for another mode: "P" or "PA" before
        a frame is loaded gives palette indices (see MODES)."""
        if mode not in ("P", "PA") or mode == self.mode or self._im is not None:
            return None
        self._use_mode(mode, self._name())
        self._show(self._frame)
        return self.mode, (0, 0, *self.size)

    def _name(self) -> str:
        filename = self.filename or getattr(self.fp, "name", "")
        return os.fsdecode(filename) if isinstance(filename, (str, bytes)) and filename else "<VEK data>"

    def _colors(self, name: str, header: Header) -> bytes:
        """The colours the frames are drawn in: the palette given, else the
        file the animation names searched from its folder upwards, else the
        one given to register()."""
        palette = self._palette_given
        up_to: str | None = None  # where the search stopped; None: at the top
        if palette is None:
            filename = self.filename or getattr(self.fp, "name", "")
            if isinstance(filename, (str, bytes)) and filename and os.path.isfile(filename):
                # Looked for within the confinement folder, read once, used as colours.
                conf = registered_confinement(filename)
                up_to = None if conf.allow_outside else conf.root
                palette = named_palette(name, filename, header.reference, conf)
        if palette is None:
            palette = registered_palette()
        if palette is None:
            raise VekImageError(
                f"{name}: {no_palette(header.palette_reference, up_to)}"
                " (give one to vekanim_tools.pillow.register(palette=...) or open(..., palette=...))"
            )
        try:
            return palette_table(palette, name)
        except VekLoadError as e:
            raise VekImageError(str(e), e.messages) from None

    def _frame_header(self, i: int) -> FrameHeader:
        """Frame i as the scan found it; a frame whose record lies beyond
        the end of the file reads as an empty record."""
        if i < len(self._headers):
            return self._headers[i]
        return FrameHeader(i, self._data_end, 0, 0, 0, 0, 0, 0, 0, 0, False, False)

    def _show(self, i: int) -> None:
        """Makes frame i the current one: its tile and its info."""
        h = self._frame_header(i)
        end = self._headers[i + 1].offset if i + 1 < len(self._headers) else self._data_end
        ox, oy = self._origin
        box = (ox + h.x_offset, oy + h.y_offset, h.width, h.height)
        origin = FrameOrigin(
            source=self._source,
            header=h,
            length=max(0, end - h.offset),
            canvas=self._size,
            box=box,
            background=self._source.background and i == self.n_frames - 1,
        )
        self._frame = i
        # Pillow gives a frame its palette once, when it is loaded.
        self.palette = None
        if self.mode != "RGBA":
            self.palette = ImagePalette.raw("RGBA", self._source.colors)
            self.palette.mode = "RGBA"  # colours with their alpha
        # ImageFile._Tile: Pillow's tile record since 10.2 (the floor of
        # pyproject.toml), private, so a test checks each field is read where it is put.
        self.tile = (
            [ImageFile._Tile(DECODER, (box[0], box[1], box[0] + h.width, box[1] + h.height), h.offset,
                             (origin, self.mode, self._clear))]
            if h.width and h.height
            else []
        )
        self.info = {
            "speed": self._source.speed,
            "offset": (h.x_offset, h.y_offset),
            "origin": self._origin,
            "box": box,
            "shadow": h.shadow,
            "background": origin.background,
            "duration": DEFAULT_DURATION_MS,
            "loop": DEFAULT_LOOP,
            "disposal": DISPOSAL,
            ORIGIN: origin,
        }
        if self.mode == "P":
            self.info["transparency"] = self._clear

    def seek(self, frame: int) -> None:
        if not self._seek_check(frame):
            return
        self.fp = cast(IO[bytes], self._fp)
        self._im = None
        self._show(frame)

    def tell(self) -> int:
        return self._frame

    def load_prepare(self) -> None:
        # Each frame is drawn on a clear canvas of its own.
        clear = self._clear if self.mode == "P" else 0
        canvas = Image.new(self.mode, self.size, clear if self.mode == "P" else (0,) * len(self.mode))
        self.im = canvas.im

    def load(self) -> Any:
        if self._im is None and not self.tile:
            self.load_prepare()  # a frame without pixels: the clear canvas
        return super().load()


__all__ = ["DECODER", "DISPOSAL", "FORMAT", "MODES", "ORIGIN", "VekDecoder", "VekImageError", "VekImageFile"]

