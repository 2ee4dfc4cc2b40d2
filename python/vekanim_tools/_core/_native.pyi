"""Native scan and decoder of VEK animations for vekanim_tools.native (use that module)."""

from collections.abc import Buffer, Callable

import numpy as np
import numpy.typing as npt

# (extended, has_background, speed, ref_length, reference, frame_count,
#  frames announced, frames read, frames offset)
_Header = tuple[bool, bool, int, int, bytes, int, int, int, int]
# (kind, frame, row, run, value)
_Problem = tuple[int, int, int, int, int]

# (header, frame table, file size, complete, end frame, end row, data end,
#  trailing, image bytes, largest frame's pixels, problems, problem count,
#  frames held, rows)
_Scan = tuple[_Header, bytes, int, bool, int, int, int, int, int, int, list[_Problem], int, int, int]

def scan(
    data: Buffer | None,
    file_name: bytes | None,
    palette_colors: int = 256,
    max_problems: int = 1000,
    max_frames: int = ...,
    max_reference: int = ...,
) -> _Scan: ...
def decode(
    data: Buffer | None,
    file_name: bytes | None,
    colors: bytes | None,
    accept: Callable[[_Scan], bytes | None],
    max_reference: int = ...,
    threads: int = ...,
) -> tuple[_Header, bytes, list[npt.NDArray[np.uint8]] | None]: ...
def find_palette(file_name: bytes, reference: bytes) -> bytes | None: ...
def load_palette(path: bytes) -> bytes | None: ...
def decode_frame(
    data: Buffer, offset: int, width: int, height: int, shadow: bool, colors: bytes
) -> npt.NDArray[np.uint8]: ...
def decode_frame_indices(
    data: Buffer, offset: int, width: int, height: int, shadow: bool, palette_colors: int = 256
) -> tuple[npt.NDArray[np.uint8], npt.NDArray[np.bool_]]: ...
def _plain_paint_loop(plain: bool) -> None: ...
def _faster_paint_loop() -> bool: ...
def filter_png_rows(pixels: npt.NDArray[np.uint8], above: Buffer | None = None) -> npt.NDArray[np.uint8]: ...
