"""Animations for the builder's tests: a palette with every kind of entry,
frames in every run form, files exactly as the module's writer writes them."""

from __future__ import annotations

from PIL import Image, ImageDraw

import vekanim
from vekanim_tools._core.staging import LOCK_SUFFIX
from vekanim_tools.build.commit import LOCK_NAME
from vekwriter import frame_bytes, palette_bytes, rows_from_pixels, vek_bytes

CLEAR_ENTRY = (10, 20, 30, 0)
# Opaque and translucent colours, a duplicate pair (3 and 4), a clear colour
# that is not (0, 0, 0, 0) (5) and (0, 0, 0, 0) itself (6).
PALETTE = [(0, 0, 0, 255), (200, 10, 10, 255), (10, 200, 10, 128), (7, 7, 7, 255), (7, 7, 7, 255), CLEAR_ENTRY,
           (0, 0, 0, 0)] + [(i, 255 - i, i // 2, 255) for i in range(7, 256)]


def written_names(folder):
    """The names in a folder the tools wrote into, sorted, but for the lock
    files that their runs take turns on (kept, never removed): the
    builder's in the folder, the converter's beside each output folder."""
    return sorted(p.name for p in folder.iterdir() if p.name != LOCK_NAME and not p.name.endswith(LOCK_SUFFIX))


def pixels(h, w, fill=None):
    return [[fill] * w for _ in range(h)]


def long_rows():
    """Runs of exactly 255 and longer, gaps of 255, 256 and 510, an empty row."""
    w = 1200
    rows = pixels(4, w)
    rows[0][:255] = [1] * 255
    rows[0][255 + 255 : 255 + 255 + 300] = [2] * 300
    rows[1][256:257] = [4]
    rows[1][257 + 510 : 257 + 511] = [3]
    rows[3][w - 1] = 9
    return rows


# name -> (frames: (pixels, x, y, shadow), background index or None, speed)
CASES = {
    "shadow": (
        [(pixels(3, 5, 1), -2, -3, False), ([[None, 1, 1, None]] * 2, -2, 0, True), (pixels(2, 3, 2), 4, 5, False)],
        False,
        7,
    ),
    "background": (
        [(pixels(2, 2, 3), 0, 0, False), (pixels(1, 4, 4), -1, -1, False), (pixels(4, 6, 200), -3, -2, False)],
        True,
        100,
    ),
    "translucent_duplicates_clear": (
        [([[1, 2, 3, 4, 5, 6, None, 4, 3]], -32768, 32767, False), ([[None, 6, 6, None, 5]], 1, 2, False)],
        False,
        0,
    ),
    "long_runs_empty_rows_and_frames": (
        [(long_rows(), -600, -4, False), ([], 0, 0, False), (pixels(0, 5), 1, 1, False), (pixels(3, 0), 2, 2, False),
         (pixels(2, 4), -1, -1, False)],
        False,
        1,
    ),
}


def write_saved(root, name, frames, background, speed):
    """Writes an animation with encode and saves it again with VekF.save, so
    that it is exactly as the module's writer writes it."""
    specs = []
    for px, x, y, shadow in frames:
        spec = {"shadow": shadow, "width": len(px[0]) if px else 0, "x_offset": x, "y_offset": y,
                "rows": rows_from_pixels(px, shadow=shadow)}
        spec["frame_size"] = len(frame_bytes(spec))
        specs.append(spec)
    pal = root / "pal" / f"{name}.pal"
    pal.parent.mkdir(parents=True, exist_ok=True)
    pal.write_bytes(palette_bytes(PALETTE))
    path = root / "anims" / f"{name}.vek"
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(vek_bytes(specs, speed=speed, reference=f"pal/{name}.pal".encode() + b"\0",
                               background=True if background else None))
    vek = vekanim.VekF()
    assert vek.load(str(path)) is not None
    vek.save(str(path), str(root.resolve()), str(pal.resolve()))
    return path, pal


def odd_runs_file(tmp):
    """Runs in no natural form: split runs, empty runs, a run past the
    frame's width, odd unk fields and frame_size."""
    rows = [[(0, [1, 1]), (0, [1]), (0, []), (1, [5])], [(2, [6, 6, 6, 9, 9, 9])], [(250, []), (1, [4])]]
    frame = {"width": 5, "rows": rows, "x_offset": -3, "y_offset": 9, "unk1": 77, "unk2": 3, "frame_size": 4}
    shadow = {"shadow": True, "width": 4, "rows": [[(1, 2), (0, 9)]]}
    (tmp / "p.pal").write_bytes(palette_bytes(PALETTE))
    path = tmp / "odd.vek"
    path.write_bytes(vek_bytes([frame, shadow], speed=5))
    return path


def drawn_frames():
    frames = []
    for i in range(4):
        im = Image.new("RGBA", (40 + i, 30), (0, 0, 0, 0))
        d = ImageDraw.Draw(im)
        d.ellipse((2 + i, 3, 30, 25), fill=(250, 120, 0, 255), outline=(20, 20, 90, 255))
        d.rectangle((10, 10 + i, 20, 15), fill=(0, 120, 255, 100))
        d.line((0, 29, 39, 29 - i), fill=(255, 255, 255, 255))
        frames.append(im)
    return frames
