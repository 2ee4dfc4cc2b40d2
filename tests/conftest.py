import os
import pathlib
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
# The pure-Python package from the tree, for runs against a build directory;
# an installed vekanim_tools comes first.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))

import vekanim  # noqa: E402


@pytest.fixture
def tmp(tmp_path: pathlib.Path) -> pathlib.Path:
    """A temporary directory without symbolic links in its path."""
    return pathlib.Path(os.path.realpath(tmp_path))


@pytest.fixture
def vek():
    return vekanim.VekF()
