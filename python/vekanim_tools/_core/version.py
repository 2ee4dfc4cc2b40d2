"""The version of vekanim_tools: that of the installed distribution, which
pyproject.toml names once; where the package runs from a tree that was
not installed (a sanitizer build), the module's, which its build takes
from pyproject.toml too."""

from __future__ import annotations


def version() -> str:
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as installed

    try:
        return installed("vekanim")
    except PackageNotFoundError:
        import vekanim

        return str(vekanim.__version__)
