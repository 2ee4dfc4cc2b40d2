"""The animation as a Godot 4 resource (``sprite_frames.tres``): a
``SpriteFrames`` whose frames are ``AtlasTexture`` regions of the sprite
sheet, which an ``AnimatedSprite2D`` plays as it is, no plug-in needed.

Every frame keeps its place: its texture has the size of the common canvas
of the sheet's JSON (``sourceSize``), the sheet's rectangle drawn at
``margin.position`` (``margin = Rect2(left, top, canvas_w - w, canvas_h -
h)``); a frame without pixels is a 1 by 1 transparent picture of its own
with the canvas's margin. Its animations are the tags of the sheet's JSON
("play": the frames that play, "shadow", "background"), at ``speed`` =
frames per second, each frame shown once (``duration`` 1.0), looping
when the animation plays forever (a number of plays is not kept: Godot
plays it once).

The sheet is named by a path relative to the resource (``sheet.png``
beside it), which Godot resolves from the resource's own folder: the
output folder can go anywhere inside a project. With ``centered`` off and
``offset = -origin`` an AnimatedSprite2D puts the animation's origin at its
position.
"""

from __future__ import annotations


from vekanim_tools.convert.engine_sheet import SheetFrames
from vekanim_tools.convert.timing import LOOP_FOREVER

#: The resource's file, beside the sheet.
GODOT_FILE = "sprite_frames.tres"
_SHEET_ID = "sheet"
_EMPTY_ID = "empty"
# A 1 by 1 transparent picture, the texture of frames without pixels.
_EMPTY_IMAGE = (
    f'[sub_resource type="Image" id="{_EMPTY_ID}"]\n'
    'data = {"data": PackedByteArray(0, 0, 0, 0), "format": "RGBA8", "height": 1, "mipmaps": false, "width": 1}\n'
    f'\n[sub_resource type="ImageTexture" id="{_EMPTY_ID}_texture"]\nimage = SubResource("{_EMPTY_ID}")\n'
)


def _rect(x: int, y: int, w: int, h: int) -> str:
    return f"Rect2({x}, {y}, {w}, {h})"


def sprite_frames(sheet: SheetFrames, *, image: str, fps: float, loop: int = LOOP_FOREVER) -> str:
    """The text of the SpriteFrames resource of the frames that the sheet
    `image` holds as `sheet` says."""
    canvas, order = sheet.canvas, sheet.order
    parts = [
        '[gd_resource type="SpriteFrames" format=3]\n',
        f'[ext_resource type="Texture2D" path="{image}" id="{_SHEET_ID}"]\n',
    ]
    if any(f.empty for f in order):
        parts.append(_EMPTY_IMAGE)
    for k, (f, entry) in enumerate(zip(order, sheet.entries([0] * len(order)))):
        box, source = entry["frame"], entry["spriteSourceSize"]
        if f.empty:
            texture, region, margin = f'SubResource("{_EMPTY_ID}_texture")', _rect(0, 0, 1, 1), _rect(
                0, 0, canvas.width - 1, canvas.height - 1
            )
        else:
            texture = f'ExtResource("{_SHEET_ID}")'
            region = _rect(box["x"], box["y"], box["w"], box["h"])
            margin = _rect(source["x"], source["y"], canvas.width - box["w"], canvas.height - box["h"])
        parts.append(
            f'[sub_resource type="AtlasTexture" id="frame_{k}"]\n'
            f"atlas = {texture}\nregion = {region}\nmargin = {margin}\nfilter_clip = true\n"
        )
    animations = []
    for name, first, last in sheet.groups():
        frames = ", ".join(
            f'{{"duration": 1.0, "texture": SubResource("frame_{k}")}}' for k in range(first, last + 1)
        )
        looping = "true" if loop == LOOP_FOREVER else "false"
        animations.append(f'{{"frames": [{frames}], "loop": {looping}, "name": &"{name}", "speed": {float(fps)!r}}}')
    parts.append(f"[resource]\nanimations = [{', '.join(animations)}]\n")
    return "\n".join(parts)
