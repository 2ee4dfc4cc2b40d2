"""One animation file opened once for a whole command: the checker, the
up-to-date digest, the loader, the indexed export and the decoders of this
package all take the same object, so that a file is looked up by its name
once, and every later decision and read comes from the descriptors opened
then (a name swapped for a link meanwhile changes nothing).

    with open_animation("mods/x/walk.vek", confinement=conf) as opened:
        opened.structure.header.speed        # the scan, made once
        opened.data                          # the bytes its header and frames announce
        pal = opened.palette()               # the palette file, found on opening (or None)
        opened.palette_colors()              # its colours as decoding uses them

What fails is kept too: a palette refused or missing is refused again
with the same words to whoever asks next, without a second search.
"""

from __future__ import annotations

import contextlib
import functools
import os
from collections.abc import Iterator
from typing import Any

from vekanim_tools import limits as _limits
from vekanim_tools._core import _native, confine
from vekanim_tools._core.confine import Confinement
from vekanim_tools._core.fileformat import MAX_LISTED_PROBLEMS
from vekanim_tools._core.jsonbytes import display
from vekanim_tools._core.messages import escaped
from vekanim_tools._core.safe_open import RegularFile, StrPath, open_regular
from vekanim_tools._core.wording import no_palette, palette_not_loaded, palette_unreadable
from vekanim_tools.errors import ReferenceRefused, VekLoadError
from vekanim_tools.native.scan import Scan, scan_read


class OpenedAnimation:
    """An animation file open for reading, with what has been learnt of it
    (see the module). `palette` is a palette file the user named instead of
    the one the animation names; `confinement` where that one is looked for
    (by default the one vekanim_tools._core.confine gives the file)."""

    def __init__(
        self, path: StrPath, palette: StrPath | None = None, confinement: Confinement | None = None
    ) -> None:
        #: The name as given, and as an absolute name in bytes (the palette
        #: search climbs from its folder whatever the working folder).
        self.source = path
        self.raw_name = os.fsencode(os.path.abspath(os.fsdecode(path)))
        self.shown = display(os.fsencode(path))
        self.palette_given = None if palette is None else os.path.abspath(os.fsdecode(palette))
        self.confinement = confinement or confine.confinement(self.raw_name)
        self._stack = contextlib.ExitStack()
        self._palette: RegularFile | BaseException | None = None
        self._searched = False
        self._scans: dict[tuple[Any, ...], Scan] = {}
        self.file = confine.open_animation(self.raw_name, confinement)
        try:
            # The palette is found now, with the file: whatever its name
            # leads to later, the run uses what was there.
            if self.palette_given is not None or self.structure.header.reference_too_long() is None:
                self._search()
        except BaseException:
            self.close()
            raise

    def close(self) -> None:
        self._stack.close()
        self.file.close()

    def __enter__(self) -> OpenedAnimation:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # ----------------------------------------------------------- the file

    def scan(
        self, *, palette_colors: int | None = None, max_problems: int = MAX_LISTED_PROBLEMS, max_reference: int | None = None
    ) -> Scan:
        """The scan of the file (every frame listed), made once for each
        set of arguments, through the descriptor held."""
        key = (palette_colors, max_problems, max_reference)
        if key not in self._scans:
            self._scans[key] = scan_read(None, self.file.native_name, palette_colors, max_problems, None, max_reference)
        return self._scans[key]

    @property
    def structure(self) -> Scan:
        """The scan with the default arguments."""
        return self.scan()

    @functools.cached_property
    def data(self) -> bytes:
        """The bytes that the header and frames announce (what follows is
        never read); none for a header whose counts cannot fit in the file."""
        if self.structure.header.misfit() is not None:
            return b""
        return self.file.read_at(0, self.structure.data_end)

    @functools.cached_property
    def verdict(self) -> Exception | None:
        """What the limits in force say of the file: the refusal, or None
        (a warning for a large frame is given once, when first asked)."""
        try:
            _limits.check(self.structure.announced(), os.fsdecode(self.source))
        except (_limits.LimitError, _limits.DecompressionBombError) as e:
            return e
        return None

    # -------------------------------------------------------- the palette

    def palette(self) -> RegularFile | None:
        """The palette file, open: the one given, or the one the animation
        names found inside the confinement folder; None when none is found
        (or the reference is empty). Raises ReferenceRefused for a palette
        refused, OSError for one that cannot be opened: each time the same,
        from the one search."""
        self._search()
        if isinstance(self._palette, BaseException):
            raise self._palette
        return self._palette

    def _search(self) -> None:
        """Opens the palette (see palette()) the first time, keeping what
        came of it, a refusal included."""
        if self._searched:
            return
        self._searched = True
        try:
            if self.palette_given is not None:
                self._palette = self._stack.enter_context(open_regular(self.palette_given))
            else:
                reference = self.structure.header.reference
                found = confine.open_palette(self.raw_name, reference, self.confinement)
                self._palette = self._stack.enter_context(found)
        except OSError as e:
            self._palette = e

    @functools.cached_property
    def other_colors(self) -> tuple[tuple[int, int, int, int], ...] | None:
        """The colours of the palette (which must be there) when it is of
        another format than the module's (see other_format_colors)."""
        from vekanim_tools.native.palette import other_format_colors

        pal = self.palette()
        assert pal is not None
        return other_format_colors(pal)

    @functools.cached_property
    def loaded_palette(self) -> _native.LoadedPalette:
        """The palette (which must be there) as the module loads it, through
        the descriptor held: its colours, or None and what the loader said."""
        pal = self.palette()
        assert pal is not None
        return _native.load_palette(pal.native_name)

    def palette_colors(self) -> bytes | None:
        """The colours decoding uses, as RGBA bytes: those of a palette of
        another format, else those the module loads (None when it does not
        load). Raises PaletteError for another format that does not read."""
        other = self.other_colors
        if other is not None:
            return b"".join(map(bytes, other))
        return self.loaded_palette.colors


@contextlib.contextmanager
def opened_animation(
    path: StrPath | OpenedAnimation, palette: StrPath | None = None, confinement: Confinement | None = None
) -> Iterator[OpenedAnimation]:
    """`path` when it is opened already (left open), else the animation
    opened for as long as the block (see OpenedAnimation)."""
    if isinstance(path, OpenedAnimation):
        yield path
        return
    with OpenedAnimation(path, palette, confinement) as opened:
        yield opened


def drawing_colors(opened: OpenedAnimation) -> bytes:
    """The colours the frames of `opened` are drawn in (RGBA bytes), from
    the palette found when it was opened. Raises VekLoadError, naming the
    animation, when there is none, it was refused or it does not load (the
    loader's words in `messages`)."""
    from vekanim_tools.palettes import PaletteError

    fail = functools.partial(VekLoadError, filename=opened.source)
    try:
        pal = opened.palette()
    except ReferenceRefused as e:
        raise fail(str(e)) from None
    except OSError as e:
        raise fail(palette_unreadable(display(opened.palette_given or ""), e.strerror or str(e))) from None
    if pal is None:
        conf = opened.confinement
        raise fail(no_palette(opened.structure.header.palette_reference, None if conf.allow_outside else conf.root))
    try:
        colors = opened.palette_colors()
    except PaletteError as e:
        raise fail(f"{palette_not_loaded(pal.name)}: {e.reason}") from None
    if colors is None:
        # The loader's own words name the palette as found, not by the descriptor.
        said = [line.replace(os.fsdecode(pal.native_name), display(pal.name)) for line in opened.loaded_palette.messages]
        raise fail(palette_not_loaded(pal.name), escaped(said))
    return colors
