"""Every example of the README and of the manual in docs/ runs as it stands.

The ```python and ```sh blocks of each page run in order, in one scratch
folder per page that holds the sample set in out/samples (what tools/demo
draws), with the installed commands on PATH. A python block runs as a
script of its own; a sh block under bash -eu -o pipefail. A block passes
when it exits with status 0, prints no traceback and no error line, and
prints, in order, every line that its comments announce with "# -> TEXT",
names as printed.

An HTML comment on the line before a block changes how it runs, with
directives separated by ";":

    <!-- doc-test: skip (reason) -->   not run (a command for the host, ...)
    <!-- doc-test: continues -->       a python block that goes on from the one before it
    <!-- doc-test: setup COMMAND -->   a shell command run first
    <!-- doc-test: cwd DIR -->         run in DIR of the scratch folder
"""

from __future__ import annotations

import dataclasses
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

from frames import module_frames, trim_rgba  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
RUN = {"python", "sh"}
FENCE = re.compile(r"^(\s*)```(\S*)\s*$")
DIRECTIVE = re.compile(r"^\s*<!-- doc-test: (.*) -->\s*$")
EXPECTED = re.compile(r"#\s*->\s*(.+?)\s*$")


@dataclasses.dataclass
class Block:
    page: pathlib.Path
    line: int  # of the opening fence, from 1
    lang: str
    code: str
    skip: str | None = None
    continues: bool = False
    setup: str | None = None
    cwd: str = "."

    @property
    def name(self) -> str:
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def directives(block: Block, text: str) -> None:
    for part in (p.strip() for p in text.split(";")):
        key, _, arg = part.partition(" ")
        if key == "skip" and re.fullmatch(r"\(.+\)", arg):
            block.skip = arg[1:-1]
        elif key == "continues" and not arg and block.lang == "python":
            block.continues = True
        elif key == "setup" and arg:
            block.setup = arg
        elif key == "cwd" and arg:
            block.cwd = arg
        else:
            raise ValueError(f"{block.name}: bad doc-test directive {part!r}")


def blocks(page: pathlib.Path) -> list[Block]:
    """The fenced blocks of a page that run, or would run but for a skip."""
    lines = page.read_text(encoding="utf-8").splitlines()
    found, i = [], 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == "```")
        if m[2] in RUN:
            block = Block(page, i + 1, m[2], textwrap.dedent("\n".join(lines[i + 1 : end])) + "\n")
            if i and (d := DIRECTIVE.match(lines[i - 1])):
                directives(block, d[1])
            found.append(block)
        elif i and DIRECTIVE.match(lines[i - 1]):
            raise ValueError(f"{page.name}:{i + 1}: a doc-test directive on a block that never runs")
        i = end + 1
    return found


ALL = [b for page in PAGES for b in blocks(page)]


def code_of(block: Block) -> str:
    """The block's code, after the blocks it continues."""
    if not block.continues:
        return block.code
    same = [b for b in ALL if b.page == block.page and b.lang == "python" and b.line < block.line]
    assert same, f"{block.name}: continues, but no python block comes before it"
    return code_of(same[-1]) + block.code


@pytest.fixture(scope="module")
def doc_samples(tmp_path_factory, sample_set) -> pathlib.Path:
    """A folder whose out/samples holds the sample set, as tools/demo leaves it."""
    folder = pathlib.Path(os.path.realpath(tmp_path_factory.mktemp("doc-samples")))
    shutil.copytree(sample_set, folder / "out" / "samples")
    return folder


#: The commands the pages call, and the module each runs.
COMMANDS = {"vekanim-convert": "vekanim_tools.convert", "vekanim-build": "vekanim_tools.build",
            "vekanim-check": "vekanim_tools.check", "vekanim-palette": "vekanim_tools.palettes"}


@pytest.fixture(scope="module")
def command_dir(tmp_path_factory) -> pathlib.Path:
    """A folder for PATH holding `python` (this interpreter) and the
    commands: those installed beside the interpreter, else stand-ins that
    run their module (a build directory, as under the sanitizers)."""
    folder = tmp_path_factory.mktemp("bin")
    (folder / "python").symlink_to(sys.executable)
    for name, module in COMMANDS.items():
        installed = pathlib.Path(sys.executable).parent / name
        if installed.exists():
            (folder / name).symlink_to(installed)
        else:
            (folder / name).write_text(f'#!/bin/sh\nexec "{sys.executable}" -m {module} "$@"\n')
            (folder / name).chmod(0o755)
    return folder


@pytest.fixture(scope="module")
def pages(doc_samples, tmp_path_factory, child_env, command_dir):
    """run(block) -> CompletedProcess: runs the block, after every block of
    its page before it, in the page's scratch folder; each block runs once."""
    env = dict(child_env, PATH=str(command_dir) + os.pathsep + os.environ["PATH"])
    scratch: dict[pathlib.Path, pathlib.Path] = {}
    done: dict[str, subprocess.CompletedProcess] = {}

    def shell(command: str, cwd: pathlib.Path) -> subprocess.CompletedProcess:
        return subprocess.run(["bash", "-eu", "-o", "pipefail", "-c", command], cwd=cwd, env=env,
                              capture_output=True, text=True, timeout=300)

    def run_one(block: Block) -> subprocess.CompletedProcess:
        if block.page not in scratch:
            scratch[block.page] = pathlib.Path(os.path.realpath(tmp_path_factory.mktemp(block.page.stem)))
            shutil.copytree(doc_samples / "out", scratch[block.page] / "out")
        cwd = scratch[block.page] / block.cwd
        if block.setup:
            r = shell(block.setup, cwd)
            assert r.returncode == 0, f"{block.name}: setup failed:\n{r.stdout}{r.stderr}"
        if block.lang == "sh":
            return shell(block.code, cwd)
        script = scratch[block.page].parent / f"{block.page.stem}_{block.line}.py"
        script.write_text(code_of(block), encoding="utf-8")
        return subprocess.run([sys.executable, str(script)], cwd=cwd, env=env, capture_output=True, text=True,
                              timeout=300)

    def run(block: Block) -> subprocess.CompletedProcess:
        for b in ALL:
            if b.page == block.page and b.line <= block.line and not b.skip and b.name not in done:
                done[b.name] = run_one(b)
        r = done[block.name]
        r.scratch = scratch[block.page]
        return r

    return run


def by_name(name: str) -> Block:
    return next(b for b in ALL if b.name == name)


@pytest.mark.parametrize("block", [b for b in ALL if not b.skip], ids=lambda b: b.name)
def test_example_runs_as_written(pages, block):
    r = pages(block)
    shown = f"{block.name} in {r.scratch}:\n--- stdout\n{r.stdout}--- stderr\n{r.stderr}"
    assert r.returncode == 0, shown
    assert "Traceback" not in r.stderr and not re.search(r"^ERROR|: error:", r.stderr, re.M), shown
    expected = [m[1] for line in block.code.splitlines() if (m := EXPECTED.search(line))]
    out = iter(line.strip() for line in r.stdout.splitlines())
    for want in expected:
        assert any(line == want for line in out), f"{block.name}: no line {want!r} (in order):\n{shown}"


def test_every_page_has_examples_that_run_and_skips_have_reasons():
    assert ROOT / "README.md" in PAGES and len(PAGES) > 1
    for page in PAGES:
        for b in blocks(page):
            assert b.skip is None or b.skip.strip(), b.name
    assert any(not b.skip and b.page.name == "README.md" for b in ALL)


def walk_through() -> Block:
    page = ROOT / "docs" / "building.md"
    heading = page.read_text(encoding="utf-8").splitlines().index("## Modding walk-through") + 1
    return next(b for b in blocks(page) if b.line > heading and b.lang == "sh")


def test_the_modding_walk_through_rebuilds_the_edited_frame_and_leaves_the_rest(pages):
    """Export, a byte round trip, a frame edited with Pillow as a paint
    program would, rebuilt into the game, converted again."""
    block = walk_through()
    r = pages(block)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count(": identical") == 2
    tmp = r.scratch
    images, data, *_ = module_frames(tmp / "game" / "ball.vek")
    with Image.open(tmp / "work" / "ball" / "frame_003.png") as im:
        edited = trim_rgba(np.asarray(im.convert("RGBA")))
    assert images[3].tobytes() == edited.tobytes()
    assert (images[3][0, :2] == (70, 8, 12, 255)).all()
    meta = json.loads((tmp / "work" / "ball" / "animation.json").read_text())
    left, top = -meta["frame_canvas"]["origin_x"], -meta["frame_canvas"]["origin_y"]
    assert (data.frames[3].x_offset, data.frames[3].y_offset) == (left, top)
    with Image.open(tmp / "check" / "ball" / "frame_003.png") as im:
        assert np.asarray(im).tobytes() == images[3].tobytes()
    # The frames not edited come back byte for byte, the shared palette untouched.
    original, *_ = module_frames(tmp / "copy" / "ball.vek")
    assert [a.tobytes() for i, a in enumerate(images) if i != 3] == [a.tobytes() for i, a in enumerate(original) if i != 3]
    assert (tmp / "game" / "pal" / "main.pal").read_bytes() == (tmp / "copy" / "pal" / "main.pal").read_bytes()


def anchors(page: pathlib.Path) -> set[str]:
    """The anchors of a page's headings, as the Markdown renderers make them."""
    found, fence = set(), False
    for line in page.read_text(encoding="utf-8").splitlines():
        fence ^= bool(FENCE.match(line))
        if not fence and (m := re.match(r"^#+\s+(.*)$", line)):
            found.add(re.sub(r"[^\w\- ]", "", m[1].lower()).replace(" ", "-"))
    return found


LINK = re.compile(r"\]\(([^)\s]+)\)")


@pytest.mark.parametrize("page", [*PAGES, ROOT / "CHANGELOG.md", ROOT / "bench" / "RESULTS.md"], ids=lambda p: p.name)
def test_links_between_pages_lead_to_a_file_and_heading(page):
    text = re.sub(r"```.*?```", "", page.read_text(encoding="utf-8"), flags=re.S)
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        assert linked.exists(), f"{page.name}: {target}: no such file"
        if anchor:
            assert anchor in anchors(linked), f"{page.name}: {target}: no such heading"
