"""The package's modules import one another without a cycle: every import
statement counts, at any depth (inside functions too), relative or
absolute. Only ``if TYPE_CHECKING:`` blocks are left out: they never run."""

import ast
import pathlib

import pytest

import vekanim_tools
from vekanim_tools import _legacy

PACKAGE = pathlib.Path(vekanim_tools.__file__).parent
NAME = vekanim_tools.__name__


def modules(root: pathlib.Path) -> dict[str, pathlib.Path]:
    """Dotted name -> file of every module under `root` (a package's own
    name for its __init__)."""
    found = {}
    for path in root.rglob("*.py"):
        parts = [root.name, *path.relative_to(root).with_suffix("").parts]
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def _runs(tree: ast.AST) -> list[ast.Import | ast.ImportFrom]:
    """The import statements of `tree` that can run: all but those under
    ``if TYPE_CHECKING:``."""
    found: list[ast.Import | ast.ImportFrom] = []
    for node in ast.iter_child_nodes(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            found.append(node)
        elif isinstance(node, ast.If) and getattr(node.test, "id", getattr(node.test, "attr", None)) == "TYPE_CHECKING":
            found += [i for part in node.orelse for i in _runs(ast.Module([part], []))]
        else:
            found += _runs(node)
    return found


def graph(root: pathlib.Path) -> dict[str, set[str]]:
    """Module -> the modules of the package that it imports. `from P import
    X` leads to P.X when that is a module, else to P; an earlier module path
    (see _legacy) to the module it names."""
    files = modules(root)
    moved = {f"{root.name}.{old}": new for old, new in _legacy.MOVED.items()}

    def known(name: str) -> str | None:
        name = moved.get(name, name)
        return name if name in files else None

    edges: dict[str, set[str]] = {}
    for name, path in files.items():
        package = name if path.name == "__init__.py" else name.rpartition(".")[0]
        out = set()
        for node in _runs(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                out.update(filter(None, (known(a.name) for a in node.names)))
                continue
            base = node.module or ""
            if node.level:
                anchor = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join([*anchor, *([base] if base else [])])
            for alias in node.names:
                target = known(f"{base}.{alias.name}") or known(base)
                if target is not None:
                    out.add(target)
        out.discard(name)
        edges[name] = out
    return edges


def cycles(edges: dict[str, set[str]]) -> list[list[str]]:
    """Every cycle's modules, as one path around it (a -> b -> ... -> a),
    one per strongly connected group of modules."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    groups: list[set[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = set()
            while True:
                w = stack.pop()
                group.add(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(group)

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return [_path_around(group, edges) for group in groups]


def _path_around(group: set[str], edges: dict[str, set[str]]) -> list[str]:
    """A shortest way from the group's first module back to itself."""
    start = min(group)
    paths = {start: [start]}
    queue = [start]
    while queue:
        v = queue.pop(0)
        for w in sorted(edges[v] & group):
            if w == start:
                return [*paths[v], start]
            if w not in paths:
                paths[w] = [*paths[v], w]
                queue.append(w)
    raise AssertionError(f"no way around {sorted(group)}")


def test_the_package_imports_without_a_cycle():
    found = cycles(graph(PACKAGE))
    assert not found, "import cycles:\n" + "\n".join(" -> ".join(c) for c in found)


def _package(tmp: pathlib.Path, files: dict[str, str]) -> pathlib.Path:
    root = tmp / NAME
    for name, text in {"__init__.py": "", **files}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


@pytest.mark.parametrize(
    "files, cycle",
    [
        # at the top of both modules
        ({"a.py": f"import {NAME}.b\n", "b.py": f"from {NAME}.a import x\n"}, ["a", "b", "a"]),
        # inside a function, through three modules
        (
            {"a.py": f"from {NAME} import b\n", "b.py": "from . import c\n", "c.py": f"def f():\n    from {NAME}.a import y\n"},
            ["a", "b", "c", "a"],
        ),
        # relative, from a subpackage's module to its package's __init__
        ({"sub/__init__.py": "from .m import z\n", "sub/m.py": "from .. import sub\n"}, ["sub", "sub.m", "sub"]),
        # an earlier module path that names the module
        ({"_core/__init__.py": "", "_core/limits.py": "", "a.py": f"from {NAME}._core import limits\n", "limits.py": f"import {NAME}.a\n"}, ["a", "limits", "a"]),
    ],
)
def test_a_cycle_is_found_and_named(tmp_path, files, cycle):
    found = cycles(graph(_package(tmp_path, files)))
    assert found == [[f"{NAME}.{m}" for m in cycle]]


@pytest.mark.parametrize(
    "files",
    [
        # one way only: the package imports a module that imports a sibling
        {"__init__.py": "from . import a\n", "a.py": f"from {NAME}.b import x\n", "b.py": "import os\n"},
        # the way back only for the type checker
        {"a.py": f"import {NAME}.b\n", "b.py": f"from typing import TYPE_CHECKING\nif TYPE_CHECKING:\n    from {NAME}.a import x\n"},
        # a name of the package, not a module: an edge to the package, not to b
        {"__init__.py": "X = 1\n", "a.py": f"from {NAME} import X\n", "b.py": f"import {NAME}.a\n"},
    ],
)
def test_no_cycle_where_there_is_none(tmp_path, files):
    assert cycles(graph(_package(tmp_path, files))) == []
