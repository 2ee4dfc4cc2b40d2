"""vekanim-check: damage in VEK animations and their palettes.

- ``command``: the command line (``vekanim-check``, ``python -m vekanim_tools.check``)
- ``findings``: what is wrong with one file (``check_file``), without changing it
"""

from __future__ import annotations

from typing import Any

__all__ = ["check_file", "main"]


def __getattr__(name: str) -> Any:
    if name == "main":
        from vekanim_tools.check.command import main

        return main
    if name == "check_file":
        from vekanim_tools.check.findings import check_file

        return check_file
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
