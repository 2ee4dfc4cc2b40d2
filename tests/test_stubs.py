"""Type information: the module's stub stays in step with the bindings, is
installed where type checkers find it, and the tools package type-checks."""

import os
import pathlib
import subprocess
import sys

import pytest

import vekanim
from child import python_env

REPO = pathlib.Path(__file__).resolve().parent.parent
STUB = REPO / "src" / "bindings" / "vekanim.pyi"
NATIVE_STUB = REPO / "python" / "vekanim_tools" / "_core" / "_native.pyi"
MODULE_DIR = pathlib.Path(vekanim.__file__).parent
INSTALLED = MODULE_DIR.name in ("site-packages", "dist-packages")


def _env(**extra):
    return python_env(**extra)


def test_stub_matches_the_built_module(tmp):
    pytest.importorskip("pybind11_stubgen")
    proc = subprocess.run(
        [sys.executable, str(REPO / "tools" / "stubgen"), "--output", str(tmp)],
        capture_output=True,
        text=True,
        env=_env(),
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # If this fails, the bindings changed: run tools/stubgen and review the diff.
    assert (tmp / "vekanim.pyi").read_text() == STUB.read_text()
    assert (tmp / "_native.pyi").read_text() == NATIVE_STUB.read_text()


def test_stub_check_fails_on_a_stale_native_stub(tmp):
    """tools/stubgen --check compares the private module's stub too: a
    stub that lost a result field is reported, and the tree is not written."""
    pytest.importorskip("pybind11_stubgen")
    tree = tmp / "tree"
    for part in ("tools/stubgen", "src/bindings/vekanim.pyi", "python/vekanim_tools/_core/_native.pyi"):
        (tree / part).parent.mkdir(parents=True, exist_ok=True)
        (tree / part).write_bytes((REPO / part).read_bytes())
    stale = tree / "python/vekanim_tools/_core/_native.pyi"
    text = stale.read_text()
    assert text.count("    def problem_count(self) -> int:\n") == 1
    stale.write_text(text.replace("    def problem_count(self) -> int:\n", "    def problem_count(self) -> str:\n"))
    proc = subprocess.run(
        [sys.executable, str(tree / "tools" / "stubgen"), "--check"], capture_output=True, text=True, env=_env()
    )
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert "python/vekanim_tools/_core/_native.pyi is out of date" in proc.stderr
    assert "src/bindings/vekanim.pyi" not in proc.stderr
    assert "+    def problem_count(self) -> int:" in proc.stdout
    assert "problem_count(self) -> str" in stale.read_text()


@pytest.mark.skipif(not INSTALLED, reason="vekanim is not imported from an installation")
def test_installed_stubs_are_found_by_mypy(tmp):
    pytest.importorskip("mypy")
    for installed in (MODULE_DIR / "vekanim.pyi", MODULE_DIR / "vekanim-stubs" / "__init__.pyi"):
        assert installed.read_text() == STUB.read_text()
    import vekanim_tools

    assert (pathlib.Path(vekanim_tools.__file__).parent / "py.typed").is_file()
    (tmp / "use.py").write_text(
        "import vekanim\nimport vekanim_tools._core.fileformat\n"
        "reveal_type(vekanim.VekF().load('a.vek'))\n"
        "reveal_type(vekanim_tools._core.fileformat.palette_bytes)\n"
    )
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp / "cache"), str(tmp / "use.py")],
        capture_output=True,
        text=True,
        cwd=tmp,
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert 'Revealed type is "vekanim.VekData | None"' in proc.stdout
    # Typed through py.typed, not Any.
    assert "model: int =, count: int | None =) -> bytes" in proc.stdout


def test_tools_package_type_checks_strictly(tmp):
    """What `mypy` checks from the top of the tree: the settings (strict,
    the files, the stub's folder) are those of pyproject.toml."""
    pytest.importorskip("mypy")
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(REPO / "pyproject.toml"), "--cache-dir", str(tmp / "cache")],
        capture_output=True,
        text=True,
        cwd=REPO,
        env=_env(),
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    # Every module of the package and the stub generator were checked.
    package = REPO / "python" / "vekanim_tools"
    checked = len(list(package.rglob("*.py"))) + len(list(package.rglob("*.pyi"))) + 1
    assert proc.stdout.strip() == f"Success: no issues found in {checked} source files"
