"""One family of errors: every kind derives from VekToolsError, keeps its
built-in base and still imports from where it did; a missing file is one
kind of error from every reader; one error can be of two kinds."""

import errno
import importlib
import os

import pytest

from vekanim_tools import errors
from vekanim_tools.errors import MissingFile, VekToolsError, as_kind

#: Each kind, the modules it was always imported from, and its built-in base.
OLD_HOMES = [
    ("ConversionError", ["vekanim_tools.convert.loading", "vekanim_tools.convert.pictures"], Exception),
    ("BuildError", ["vekanim_tools.build.frames", "vekanim_tools.build", "vekanim_tools.builder"], ValueError),
    ("VekLoadError", ["vekanim_tools.native.source", "vekanim_tools.native"], ValueError),
    ("LimitError", ["vekanim_tools.limits", "vekanim_tools._core.limits"], ValueError),
    ("PaletteError", ["vekanim_tools.palettes.palette", "vekanim_tools.palettes"], ValueError),
    ("ReferenceRefused", ["vekanim_tools._core.confine"], OSError),
    ("NotRegularFile", ["vekanim_tools._core.safe_open"], OSError),
    ("VekImageError", ["vekanim_tools.pillow.image", "vekanim_tools.pillow"], OSError),
    ("VekImageError", ["vekanim_tools.pillow.image"], ValueError),
    ("PictureRefused", ["vekanim_tools._core.picture_guard"], ValueError),
    ("CommandError", ["vekanim_tools.build.sources", "vekanim_tools.build.command"], Exception),
    ("SampleError", ["vekanim_tools.samples"], Exception),
]


@pytest.mark.parametrize("name, homes, builtin", OLD_HOMES, ids=[f"{n}-{b.__name__}" for n, _, b in OLD_HOMES])
def test_every_old_name_imports_and_is_caught_by_its_old_base_and_the_family(name, homes, builtin):
    for home in homes:
        kind = getattr(importlib.import_module(home), name)
        assert kind is getattr(errors, name), home
        with pytest.raises(builtin) as caught:
            raise kind("why it is refused")
        assert isinstance(caught.value, VekToolsError)
        with pytest.raises(VekToolsError, match="why it is refused"):
            raise kind("why it is refused")


@pytest.mark.parametrize(
    "filename, shown",
    [
        (None, "why"),
        ("", "why"),
        ("walk.vek", "walk.vek: why"),
        (b"walk.vek", "walk.vek: why"),
        ("a\x1b]0;x\x07.vek", "a\\x1b]0;x\\x07.vek: why"),  # a terminal never obeys a name
    ],
)
def test_the_message_is_the_file_and_the_reason_on_one_line(filename, shown):
    e = errors.PaletteError("why", filename)
    assert (str(e), e.reason) == (shown, "why")
    assert e.filename == e.path == (os.fsdecode(filename) if filename else None)


@pytest.mark.parametrize(
    "reason, shown",
    [
        # Another error's words, with the name it quotes and a line break.
        ("cannot read: gone\n\x1b[2Jb\u202egpl.pal", "a.pal: cannot read: gone\\x0a\\x1b[2Jb\\u202egpl.pal"),
        ("bytes \udcff kept", "a.pal: bytes \\xff kept"),
    ],
)
def test_the_reason_is_escaped_as_names_are(reason, shown):
    e = errors.PaletteError(reason, "a.pal")
    assert (str(e), e.reason) == (shown, reason)


def _load_arrays(path):
    from vekanim_tools import load_arrays

    return load_arrays(path)


def _load_animation(path):
    from vekanim_tools.convert.pictures import load_animation

    return load_animation(path)


def _read_palette(path):
    from vekanim_tools.palettes import read_palette

    return read_palette(path)


@pytest.mark.parametrize(
    "read, also",
    [(_load_arrays, None), (_load_animation, "ConversionError"), (_read_palette, "PaletteError")],
    ids=["load_arrays", "load_animation", "read_palette"],
)
def test_a_missing_file_is_one_kind_of_error_from_every_reader(tmp, read, also):
    pytest.importorskip("numpy")
    if also == "ConversionError":
        pytest.importorskip("PIL")
    path = str(tmp / "gone.vek")
    with pytest.raises(FileNotFoundError) as caught:
        read(path)
    e = caught.value
    assert isinstance(e, MissingFile) and e.errno == errno.ENOENT
    assert e.filename == path and str(e) == f"{path}: cannot open: No such file or directory"
    if also is not None:
        assert isinstance(e, getattr(errors, also))


@pytest.mark.parametrize(
    "error, kind",
    [
        (errors.LimitError("3 frames announced", "a.vek"), errors.ConversionError),
        (errors.LimitError("3 frames announced", "a.vek"), errors.VekImageError),
        (errors.ReferenceRefused("palette reference '../p.pal' climbs", "a.vek"), errors.BuildError),
        (MissingFile("a.vek"), errors.PaletteError),
        (FileNotFoundError(errno.ENOENT, "No such file or directory", "a.vek"), errors.BuildError),
        (ValueError("not a number"), errors.BuildError),
    ],
)
def test_an_error_of_two_kinds_keeps_what_it_says(error, kind):
    try:
        raise error
    except Exception as e:
        both = as_kind(e, kind)
    assert isinstance(both, type(error)) and isinstance(both, kind) and isinstance(both, VekToolsError)
    assert str(both) == str(error)
    assert both.__traceback__ is error.__traceback__
    if isinstance(error, VekToolsError):
        assert (both.reason, both.filename) == (error.reason, error.filename)
    if isinstance(error, OSError):
        assert (both.errno, both.strerror, both.filename) == (error.errno, error.strerror, error.filename)
    assert type(as_kind(error, kind)) is type(both)  # one class per pair
    assert as_kind(both, kind) is both


def test_an_animation_over_the_limits_is_both_kinds_from_load_animation(tmp):
    pytest.importorskip("PIL")
    from vekanim_tools._core.fileformat import palette_bytes
    from vekanim_tools.convert.pictures import ConversionError, load_animation
    from vekwriter import vek_bytes

    # One frame counted, a background frame announced after it: two frame
    # headers, in a file that holds one.
    many = tmp / "many.vek"
    many.write_bytes(vek_bytes([dict(width=2, rows=[[(0, [1, 2])]])], background=True, frame_count=1))
    (tmp / "p.pal").write_bytes(palette_bytes([(9, 9, 9, 255)] * 256))
    with pytest.raises(errors.LimitError) as caught:
        load_animation(many)
    assert isinstance(caught.value, ConversionError)
    assert caught.value.filename == str(many) and str(caught.value).startswith(f"{many}: 2 frames announced")
