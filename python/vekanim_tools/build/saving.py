"""Writing a built animation and its palette: checked by loading before
anything is replaced, the palette put in place before the animation.

An existing palette file with other contents is left as it is unless asked:
``palette_change="add"`` keeps every entry it has and adds the animation's
missing colours after them (refused when another animation under the root
would draw differently, or when 256 entries are not enough);
``palette_change="replace"`` writes the animation's own palette over it
(refused when another animation under the root uses it)."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Sequence
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any

import numpy as np

from vekanim_tools._core.fileformat import palette_header
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.staging import OutputRefused
from vekanim_tools._core.safe_open import RegularFile, open_regular
from vekanim_tools.build.animation import BuiltAnimation
from vekanim_tools.build.commit import OutFolder, Staged, folders_locked, out_folder, put_in_place, reopen, settle, stage
from vekanim_tools.build.changes import FrameChanges, frame_changes
from vekanim_tools.build.frames import BuildError, StrPath
from vekanim_tools.build.mapping import colour_error, drawn_frames
from vekanim_tools.build.shared import blocked_users, changed_entries, merge_into, palette_users

if TYPE_CHECKING:
    from vekanim_tools.build.frames import Array



def palette_reference(palette_path: StrPath, root: StrPath) -> bytes:
    """The reference the module's writer stores for a palette at
    `palette_path` under the project `root`: the path relative to the root
    (both resolved as far as they exist), '/' between components, then one
    zero byte."""
    pal = os.path.realpath(os.path.abspath(palette_path))
    top = os.path.realpath(os.path.abspath(root))
    rel = os.path.relpath(pal, top)
    return os.fsencode(rel.replace(os.sep, "/")) + b"\0"


#: What may happen to an existing palette file with other contents.
PALETTE_CHANGES = ("keep", "add", "replace")
#: How the choices are spelled on the command line.
OPTION = {"add": "--add-colours", "replace": "--replace-palette"}
FORCE_GONE = (
    "force is gone: palette_change='add' (--add-colours) adds the animation's colours to a shared palette, "
    "palette_change='replace' (--replace-palette) replaces a palette of the animation's own"
)


@dataclass(frozen=True)
class SaveResult:
    path: str
    palette_path: str
    #: The stored reference, without its zero byte.
    reference: bytes
    #: False when an identical palette file was already there (or a dry run).
    palette_written: bool
    #: Largest channel difference between the pictures and the loaded file.
    max_error: int
    notes: tuple[str, ...] = field(default_factory=tuple)
    #: What happened to the palette file: "new", "unchanged", "replaced" or
    #: "N colours added (entries A to B)".
    palette_change: str = "new"
    #: The other animations under the root that use the palette file.
    sharing: tuple[str, ...] = ()
    #: False for a dry run: nothing was written.
    written: bool = True
    #: The frames against the file that was there (None: a dry run).
    frames: FrameChanges | None = None
    #: The file there already held these very bytes: it was left alone.
    unchanged: bool = False

    @property
    def identical(self) -> bool:
        return self.max_error == 0


def _existing_palette(path: str, dir_fd: int | None = None) -> tuple[bytes, tuple[tuple[int, int, int, int], ...], int] | None:
    """(bytes, colours, colour model) of the palette file there (with
    `dir_fd`: the entry of that name in the folder open there, a link not
    followed), or None."""
    from vekanim_tools.palettes import PaletteError, read_palette

    try:
        if dir_fd is None:
            f = open_regular(path)
        else:
            f = open_regular(os.path.basename(path), follow_links=False, dir_fd=dir_fd, shown=path)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise BuildError(f"{e.strerror or e}; it is left as it is", path) from None
    with f:
        data = f.read_all()
        try:
            colours = read_palette(f, format="vek").colors
        except PaletteError as e:
            raise BuildError(f"{e}; it is left as it is") from None
    return data, colours, palette_header(data).model


def _entries(first: int, last: int) -> str:
    n = last - first + 1
    return f"{n} colour{'s' if n != 1 else ''} added (entr{'ies' if n != 1 else 'y'} {first}" + (f" to {last})" if n != 1 else ")")


@dataclass
class _Palette:
    """What is decided about the palette file (under the lock)."""

    anim: BuiltAnimation
    data: bytes
    change: str
    write: bool
    sharing: tuple[str, ...]
    pending: bool = False


def _decide(
    anim: BuiltAnimation, target: str, pal_target: str, top: str, choice: str, dir_fd: int | None = None
) -> _Palette:
    data = anim.palette_bytes()
    found = _existing_palette(pal_target, dir_fd)
    if found is None:
        return _Palette(anim, data, "new", True, ())
    old_data, old_colours, model = found
    sharing = tuple(palette_users(pal_target, top, besides=target))
    if old_data == data:
        return _Palette(anim, data, "unchanged", False, sharing)
    shown = display(pal_target)
    if choice == "keep":
        raise BuildError(
            "a different palette file is there (a shared palette?); it is left as it is: "
            "--add-colours (palette_change='add') adds this animation's colours after its entries, "
            "--replace-palette (palette_change='replace') replaces a palette no other animation uses",
            pal_target,
        )
    if choice == "replace":
        if sharing:
            raise BuildError(
                f"not replaced: {len(sharing)} other animation(s) use it: "
                f"{', '.join(display(u) for u in sharing)} (--add-colours keeps their colours)",
                pal_target,
            )
        return _Palette(anim, data, "replaced", True, sharing, pending=True)
    merged = merge_into(replace(anim, palette_model=model), old_colours, shown)
    if not merged.added:
        return _Palette(merged.anim, old_data, "unchanged", False, sharing)
    blocked = blocked_users(sharing, pal_target, changed_entries(old_colours, merged.palette))
    if blocked:
        raise BuildError(
            "colours not added: these animations draw the entries they would take and would "
            f"change: {', '.join(blocked)}",
            pal_target,
        )
    change = _entries(len(old_colours), len(merged.palette) - 1)
    return _Palette(merged.anim, merged.anim.palette_bytes(), change, True, sharing)


def verify_file(
    path: StrPath | RegularFile, palette_path: StrPath | RegularFile, expected: Sequence[Array], background: bool
) -> int:
    """Decodes `path` as ``vekanim.VekF`` does (palette from `palette_path`;
    either may be a file open already), through vekanim_tools.native, and
    compares every rendered frame with `expected` (RGBA arrays). Returns the
    largest colour error as a viewer sees it (see mapping.colour_error);
    raises BuildError when the file does not load or its frames differ in
    number, size or place."""
    from vekanim_tools.native import VekLoadError, decode_frame, palette_table, scan

    # Frame by frame, each record decoded as decoding the whole file draws
    # it (native.decode_frame): one frame is held at a time.
    try:
        with contextlib.ExitStack() as stack:
            f = path if isinstance(path, RegularFile) else stack.enter_context(open_regular(os.path.abspath(path)))
            pal = palette_path.native_name if isinstance(palette_path, RegularFile) else os.path.abspath(palette_path)
            data = memoryview(f.read_all())
        found = scan(data, max_problems=0, max_frames=None)
        colours = palette_table(pal, display(f.name))
        count, headers = found.header.frames_read, found.frames
        if count != len(expected) or found.header.has_background != background or len(headers) != count:
            raise BuildError(f"the written file reads back with {count} frames, not {len(expected)}")
        err = 0
        for i, (h, want) in enumerate(zip(headers, expected)):
            end = headers[i + 1].offset if i + 1 < count else found.data_end
            got = decode_frame(data[h.offset : end], replace(h, offset=0), colours)
            if got.shape[:2] != want.shape[:2]:
                raise BuildError(
                    f"frame {i} reads back as {got.shape[1]}x{got.shape[0]}, not {want.shape[1]}x{want.shape[0]}"
                )
            err = max(err, colour_error(got, want))
    except (VekLoadError, OSError) as e:
        raise BuildError(f"the written file does not load: {e}") from None
    return err


def save_animation(
    anim: BuiltAnimation,
    path: StrPath,
    *,
    root: StrPath | None = None,
    palette_out: StrPath | None = None,
    reference: bytes | None = None,
    expected: Sequence[Array] | None = None,
    exact: bool = True,
    palette_change: str = "keep",
    dry_run: bool = False,
    palette_beneath: bool = False,
    **gone: Any,
) -> SaveResult:
    """Writes the animation to `path` and its palette to `palette_out`
    (default: beside it, named after it with .pal).

    The stored reference is `reference` (exact bytes) when given, else the
    palette's path relative to `root` (default: the animation's folder), as
    the module's ``VekF.save`` stores it. An existing palette file with other
    contents is kept, or changed as `palette_change` says (see the module's
    text). Both files are written beside their targets first; the animation
    is loaded and its frames compared with `expected` (default: what the
    indices draw); only when they match (or `exact` is False) are they put
    in place, the palette first. With `dry_run` every check but the loading
    is made and nothing is written. With `palette_beneath` (a palette place
    that a file from others gave) the palette's folder is opened beneath
    `root`'s descriptor and a link where the palette goes is refused. Raises
    BuildError (nothing written) or OSError."""
    if "force" in gone:
        raise TypeError(f"save_animation(): {FORCE_GONE}")
    if gone:
        raise TypeError(f"save_animation() got an unexpected keyword argument {next(iter(gone))!r}")
    if palette_change not in PALETTE_CHANGES:
        raise ValueError(f"palette_change must be one of {', '.join(PALETTE_CHANGES)}, not {palette_change!r}")
    target = os.path.abspath(os.fspath(path))
    top = os.path.dirname(target) if root is None else os.fspath(root)
    pal_target = os.path.abspath(os.fspath(palette_out)) if palette_out is not None else os.path.splitext(target)[0] + ".pal"
    if os.path.isdir(target):
        raise BuildError("is a folder", target)
    ref = reference if reference is not None else palette_reference(pal_target, top)
    anim.to_parts(ref)  # what the format cannot hold is refused before anything else
    if dry_run:
        return _dry_run(anim, target, pal_target, top, ref, expected, palette_change)
    with contextlib.ExitStack() as stack:
        try:
            anim_out = out_folder(stack, os.path.realpath(target), None)
            pal_out = out_folder(stack, pal_target if palette_beneath else os.path.realpath(pal_target),
                                 top if palette_beneath else None)
        except OutputRefused as e:
            raise BuildError(str(e)) from None
        with folders_locked([pal_out.fd, anim_out.fd]):
            notes = tuple(settle([pal_out.path, anim_out.path]))
            pal = _decide(anim, target, pal_out.target, top, palette_change, pal_out.fd)
            err, changes, same = _write(pal, anim_out, pal_out, ref, expected, exact)
    return SaveResult(
        path=target,
        palette_path=pal_target,
        reference=ref.split(b"\0", 1)[0],
        palette_written=pal.write,
        max_error=max(err, anim.max_error),
        notes=anim.notes + notes,
        palette_change=pal.change,
        sharing=pal.sharing,
        frames=changes,
        unchanged=same,
    )


def _existing(out: OutFolder) -> bytes | None:
    """The bytes of the regular file where the animation goes, if any."""
    try:
        with open_regular(os.path.basename(out.target), follow_links=False, dir_fd=out.fd, shown=out.target) as f:
            return f.read_all()
    except OSError:
        return None


def _dry_run(anim: BuiltAnimation, target: str, pal_target: str, top: str, ref: bytes,
             expected: Sequence[Array] | None, choice: str) -> SaveResult:
    pal = _decide(anim, target, pal_target, top, choice)
    err = 0
    if expected is not None:
        for drawn, want in zip(drawn_frames(pal.anim), expected):
            if drawn.shape != want.shape:
                raise BuildError(f"a frame of {drawn.shape[1]}x{drawn.shape[0]} is built for a "
                                 f"picture of {want.shape[1]}x{want.shape[0]}", target)
            err = max(err, colour_error(drawn, want))
    return SaveResult(
        path=target, palette_path=pal_target, reference=ref.split(b"\0", 1)[0], palette_written=False,
        max_error=max(err, anim.max_error), notes=anim.notes, palette_change=pal.change, sharing=pal.sharing,
        written=False,
    )


def _write(pal: _Palette, anim_out: OutFolder, pal_out: OutFolder, ref: bytes, expected: Sequence[Array] | None,
           exact: bool) -> tuple[int, FrameChanges, bool]:
    """Stages, verifies and puts in place; returns the colour error, the
    frames' changes and whether the animation file was left as it was
    (it held the very bytes)."""
    want = expected if expected is not None else drawn_frames(pal.anim)
    parts = pal.anim.to_parts(ref)
    old = _existing(anim_out)
    changes = frame_changes(old, parts)
    same = old is not None and old == b"".join(parts)
    staged: list[Staged] = []
    try:
        if pal.write:
            staged.append(stage(pal_out, pal.data))
        if not same:
            staged.append(stage(anim_out, parts))
        with contextlib.ExitStack() as stack:
            if same:
                base = os.path.basename(anim_out.target)
                written = stack.enter_context(
                    open_regular(base, follow_links=False, dir_fd=anim_out.fd, shown=anim_out.target))
            else:
                written = stack.enter_context(reopen(staged[-1]))
            if pal.write:
                used = stack.enter_context(reopen(staged[0]))
            else:
                base = os.path.basename(pal_out.target)
                used = stack.enter_context(open_regular(base, follow_links=False, dir_fd=pal_out.fd, shown=pal_out.target))
            err = verify_file(written, used, want, pal.anim.background)
        if err and exact:
            raise BuildError(
                f"the written file reads back with a colour error of {err}; nothing was written", anim_out.target
            )
        ready = list(staged)
        if pal.pending:
            # From here the pending record answers for the staged files: an
            # interrupted run is finished or undone by the next one.
            staged.clear()
        if ready:
            put_in_place(ready, pending=pal.pending)
        staged.clear()
    finally:
        for item in staged:
            try:
                os.unlink(os.path.basename(item.staged), dir_fd=item.dir_fd)
            except OSError:
                pass
    return err, changes, same
