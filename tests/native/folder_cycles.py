"""Fails when the folders of a source tree include each other in a cycle.

    python3 folder_cycles.py SRC_DIR

Every `#include "folder/file"` in a file under SRC_DIR/<dir>/ makes <dir>
depend on <folder>; a cycle among those dependencies is printed and makes
the exit status 1. Includes of a folder's own files do not count.
"""

import re
import sys
from pathlib import Path

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)


def folder_graph(src: Path) -> dict[str, dict[str, str]]:
    """For each folder, the folders it includes, each with one file that does."""
    graph: dict[str, dict[str, str]] = {}
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".h", ".hpp", ".cpp", ".cc"} or not path.is_file():
            continue
        folder = path.relative_to(src).parts[0]
        edges = graph.setdefault(folder, {})
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if target != folder:
                edges.setdefault(target, str(path.relative_to(src)))
    return graph


def find_cycle(graph: dict[str, dict[str, str]]) -> list[str] | None:
    """One cycle as the list of its folders (the first repeated at the end)."""
    done: set[str] = set()
    for start in sorted(graph):
        path: list[str] = []
        on_path: set[str] = set()

        def visit(node: str) -> list[str] | None:
            if node in on_path:
                return path[path.index(node):] + [node]
            if node in done:
                return None
            path.append(node)
            on_path.add(node)
            for nxt in sorted(graph.get(node, {})):
                found = visit(nxt)
                if found:
                    return found
            path.pop()
            on_path.discard(node)
            done.add(node)
            return None

        found = visit(start)
        if found:
            return found
    return None


def main() -> int:
    src = Path(sys.argv[1])
    graph = folder_graph(src)
    if not graph:
        print(f"{src}: no source files", file=sys.stderr)
        return 2
    cycle = find_cycle(graph)
    if cycle:
        steps = [f"{a} -> {b} ({graph[a][b]})" for a, b in zip(cycle, cycle[1:])]
        print(f"{src}: folders include each other: " + "; ".join(steps), file=sys.stderr)
        return 1
    print(f"{src}: no include cycle among {len(graph)} folders")
    return 0


if __name__ == "__main__":
    sys.exit(main())
