"""The module paths of earlier versions, kept working.

Until 0.9 the package was one flat folder (``vekanim_tools.builder``,
``vekanim_tools.checker``, ...). Those names still import: each is the very
module object that now holds the code (so ``vekanim_tools.builder.X = ...``
changes what the builder uses), and ``python -m`` runs the command it ran.
CHANGELOG.md lists them with their new homes. ``vekanim_tools._core.limits``,
where the limits lived before ``vekanim_tools.limits``, is kept the same way.
"""

from __future__ import annotations

import importlib
import importlib.abc
import importlib.machinery
import importlib.util
import sys
from types import CodeType, ModuleType

#: Old name (below vekanim_tools) -> the module that holds it now.
MOVED = {
    "fileformat": "vekanim_tools._core.fileformat",
    "_core.limits": "vekanim_tools.limits",
    "messages": "vekanim_tools._core.messages",
    "atomic": "vekanim_tools._core.atomic",
    "jsonbytes": "vekanim_tools._core.jsonbytes",
    "_native": "vekanim_tools._core._native",
    "animation": "vekanim_tools.convert.loading",
    "geometry": "vekanim_tools.convert.canvas",
    "packing": "vekanim_tools.convert.packing",
    "encoders": "vekanim_tools.convert.encoders",
    "describe": "vekanim_tools.convert.description",
    "engine_sheet": "vekanim_tools.convert.engine_sheet",
    "gallery": "vekanim_tools.convert.gallery",
    "pictures": "vekanim_tools.convert.pictures",
    "builder": "vekanim_tools.build",
    "indexed": "vekanim_tools.build.indexed",
    "checker": "vekanim_tools.check.findings",
    "palette_command": "vekanim_tools.palettes.command",
    "encode": "vekanim_tools._core.fileformat",
}

_PREFIX = __package__ + "."


class _Alias(importlib.abc.Loader):
    """Loads an old name as the module that holds its code now."""

    def __init__(self, target: str) -> None:
        self.target = target

    def create_module(self, spec: importlib.machinery.ModuleSpec) -> None:
        return None

    def exec_module(self, module: ModuleType) -> None:
        # A module may put another object in its place in sys.modules while
        # it loads; the import system then hands out that object.
        sys.modules[module.__name__] = importlib.import_module(self.target)

    def get_code(self, fullname: str) -> CodeType | None:
        # python -m OLD: run the new module's code as __main__.
        spec = importlib.util.find_spec(self.target)
        loader = spec.loader if spec else None
        get_code = getattr(loader, "get_code", None)
        return get_code(self.target) if get_code else None

    def is_package(self, fullname: str) -> bool:
        return False


class _Finder(importlib.abc.MetaPathFinder):
    def find_spec(self, fullname: str, path: object = None, target: object = None) -> importlib.machinery.ModuleSpec | None:
        if not fullname.startswith(_PREFIX):
            return None
        new = MOVED.get(fullname[len(_PREFIX):])
        return importlib.machinery.ModuleSpec(fullname, _Alias(new)) if new else None


def install() -> None:
    """Makes the old names importable (once)."""
    if not any(isinstance(f, _Finder) for f in sys.meta_path):
        sys.meta_path.append(_Finder())
