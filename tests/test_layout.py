"""The package by job: every module path, attribute setting and ``python -m``
form of earlier versions keeps working, as the very module that holds the
code now."""

import functools
import importlib
import subprocess
import sys

import pytest

import vekanim_tools
from vekanim_tools import _legacy


@pytest.mark.parametrize("old, new", sorted(_legacy.MOVED.items()))
def test_old_module_path_is_the_new_module(old, new):
    if old in ("animation", "geometry", "packing", "encoders", "describe", "engine_sheet", "pictures", "gallery"):
        pytest.importorskip("PIL")
    if old in ("builder", "indexed", "_native"):
        pytest.importorskip("numpy")
    assert importlib.import_module(f"vekanim_tools.{old}") is importlib.import_module(new)
    assert functools.reduce(getattr, old.split("."), vekanim_tools) is sys.modules[new]


def test_setting_through_an_old_path_reaches_the_readers(monkeypatch):
    import vekanim_tools.limits as old
    from vekanim_tools._core import limits

    monkeypatch.setattr(old, "MAX_IMAGE_PIXELS", 1234)
    assert limits.MAX_IMAGE_PIXELS == 1234


@pytest.mark.parametrize(
    "statement",
    [
        "from vekanim_tools import build_animation, save_animation, load_arrays, SHADOW_MODES",
        "from vekanim_tools.builder import BuildError, IndexedFrame, Picture, build_indexed",
        "from vekanim_tools.build import BuildError, Picture, build_animation, save_animation, palette_reference",
        "from vekanim_tools.native import decode_frame, find_palette, palette_table, scan, VekLoadError",
        "from vekanim_tools.palettes import Palette, PaletteError, read_palette, write_palette",
        "from vekanim_tools.pictures import ConversionError, Options, convert, load_animation",
        "from vekanim_tools.checker import check_file",
        "from vekanim_tools.gallery import Entry, write_gallery",
        "from vekanim_tools.batch import default_jobs, run_jobs",
        "from vekanim_tools.indexed import load_indexed",
        "from vekanim_tools.jsonbytes import to_json",
        "from vekanim_tools.limits import LimitError, Limits, current",
        "from vekanim_tools.native import Header, Problem, ProblemKind, load_frames",
        "from vekanim_tools.fileformat import FRAME_COUNT, FRAME_HEADER, HEADER, PALETTE_HEADER, height_word",
        "from vekanim_tools.check import main, check_file",
        "from vekanim_tools.convert import main",
    ],
)
def test_documented_imports(statement):
    pytest.importorskip("numpy")
    pytest.importorskip("PIL")
    exec(statement, {})


@pytest.mark.parametrize(
    "module", ["vekanim_tools", "vekanim_tools.convert", "vekanim_tools.check", "vekanim_tools.build",
               "vekanim_tools.palettes", "vekanim_tools.palette_command", "vekanim_tools.samples"]
)
def test_python_m_forms(module):
    proc = subprocess.run([sys.executable, "-m", module, "--help"], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("usage: ")
