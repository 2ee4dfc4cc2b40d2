"""Draws docs/shadows.png: the first frames of the sample ball's APNG in each
--shadows mode, one row per mode, on a light checkerboard.

    python docs/shadows.py docs/shadows.png      (vekanim and Pillow importable)
"""

import sys
import tempfile
from pathlib import Path

from PIL import Image, ImageDraw

from vekanim_tools import SHADOW_MODES, convert, samples

FRAMES, SCALE, LABEL = 4, 3, 70


def checker(size, step=8):
    board = Image.new("RGBA", size, (255, 255, 255, 255))
    draw = ImageDraw.Draw(board)
    for y in range(0, size[1], step):
        for x in range((y // step) % 2 * step, size[0], 2 * step):
            draw.rectangle((x, y, x + step - 1, y + step - 1), fill=(220, 220, 220, 255))
    return board


def main(target):
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "samples"
        samples.write_samples(src)
        rows = []
        for mode in SHADOW_MODES:
            out = Path(tmp) / mode
            convert.main([str(src / "ball.vek"), "-o", str(out), "-f", "apng", "--shadows", mode, "--no-progress"])
            with Image.open(out / "ball" / "animation.apng") as im:
                frames = []
                for n in range(FRAMES):
                    im.seek(n)
                    frames.append(im.convert("RGBA").resize((im.width * SCALE, im.height * SCALE), Image.NEAREST))
            rows.append((mode, frames))
    w, h = rows[0][1][0].size
    sheet = Image.new("RGBA", (LABEL + FRAMES * (w + 6), len(rows) * (h + 6)), (255, 255, 255, 255))
    draw = ImageDraw.Draw(sheet)
    for r, (mode, frames) in enumerate(rows):
        y = r * (h + 6)
        draw.text((6, y + h // 2), mode, fill=(0, 0, 0, 255))
        for c, frame in enumerate(frames):
            cell = checker(frame.size)
            cell.alpha_composite(frame)
            sheet.paste(cell, (LABEL + c * (w + 6), y))
    sheet.convert("RGB").save(target)


if __name__ == "__main__":
    main(sys.argv[1])
