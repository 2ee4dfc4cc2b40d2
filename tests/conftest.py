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


@pytest.fixture(scope="session")
def child_env() -> dict[str, str]:
    """An environment in which a child python imports the same vekanim and
    vekanim_tools as this one (a build directory, or the installed ones)."""
    import vekanim_tools

    paths = [os.path.dirname(os.path.dirname(vekanim_tools.__file__)), os.path.dirname(vekanim.__file__)]
    return {**os.environ, "PYTHONPATH": os.pathsep.join(paths + [os.environ.get("PYTHONPATH", "")])}


@pytest.fixture
def vek():
    return vekanim.VekF()
