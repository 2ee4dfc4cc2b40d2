import os
import pathlib
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import vekanim  # noqa: E402


@pytest.fixture
def tmp(tmp_path: pathlib.Path) -> pathlib.Path:
    """A temporary directory without symbolic links in its path."""
    return pathlib.Path(os.path.realpath(tmp_path))


@pytest.fixture
def vek():
    return vekanim.VekF()
