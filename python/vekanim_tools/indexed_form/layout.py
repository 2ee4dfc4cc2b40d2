"""Where the indexed form puts what: the folder inside a converted
animation's folder, its description, the palette's copy and each frame's
pair of pictures (palette indices and coverage mask)."""

from __future__ import annotations

from vekanim_tools._core.geometry import frame_file_name

#: The folder inside a converted animation's folder.
FOLDER = "indexed"
#: The description: the header numbers and every frame's numbers.
DESCRIPTION = "indexed.json"
#: A copy of the animation's palette file.
PALETTE_COPY = "palette.pal"
#: What the description says it is.
FORMAT_NAME = "vekanim-indexed"
VERSION = 1
#: The pattern of the frames' picture and mask names (stale-file cleanup).
FRAME_GLOB = "frame_*.png"


def frame_names(index: int, count: int) -> tuple[str, str]:
    """The names of frame `index`'s palette-mode PNG and its coverage mask."""
    return frame_file_name(index, count), frame_file_name(index, count, "_mask.png")
