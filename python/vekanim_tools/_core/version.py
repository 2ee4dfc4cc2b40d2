"""The version of vekanim_tools: that of the installed distribution, which
pyproject.toml names once."""

from __future__ import annotations


def version() -> str:
    from importlib.metadata import PackageNotFoundError
    from importlib.metadata import version as installed

    try:
        return installed("vekanim")
    except PackageNotFoundError:
        return "0+unknown"
