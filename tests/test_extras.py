"""Each command starts and does its work with only the libraries of its
extra in pyproject.toml: a child interpreter runs it with every other
third-party library made unimportable."""

import pathlib
import tomllib

import pytest
from child import run_python

PYPROJECT = tomllib.loads((pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
EXTRAS = PYPROJECT["project"]["optional-dependencies"]
SCRIPTS = PYPROJECT["project"]["scripts"]

#: The modules a distribution of the extras installs.
MODULES = {"pillow": "PIL", "numpy": "numpy", "tqdm": "tqdm", "pytest": "pytest"}


def modules_of(extra):
    """The top-level modules that an extra brings (none for None)."""
    names = [req.split(">")[0].split("=")[0].split("<")[0].strip() for req in EXTRAS.get(extra, [])]
    return {MODULES[name] for name in names}


THIRD_PARTY = set().union(*(modules_of(extra) for extra in EXTRAS))

CHILD = """
import importlib, importlib.abc, sys
blocked = set(sys.argv[1].split(",")) - {""}
class Blocker(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in blocked:
            raise ModuleNotFoundError(f"No module named {name!r} (not in the extra)", name=name)
        return None
sys.meta_path.insert(0, Blocker())
module, function = sys.argv[2].split(":")
sys.exit(getattr(importlib.import_module(module), function)(sys.argv[3:]))
"""


@pytest.fixture(scope="module")
def files(sample_set, tmp_path_factory):
    """The sample set, and one animation of it converted to pictures (what
    the builder reads)."""
    from vekanim_tools import convert

    root = tmp_path_factory.mktemp("extras")
    assert convert.main([str(sample_set / "ball.vek"), "-o", str(root / "pictures"), "--no-progress"]) == 0
    return {"s": sample_set, "pictures": root / "pictures"}


def run(script, extra, argv):
    blocked = THIRD_PARTY - modules_of(extra)
    return run_python(CHILD, ",".join(sorted(blocked)), SCRIPTS[script], *argv, timeout=300)


@pytest.mark.parametrize(
    "script, extra, argv",
    [
        ("vekanim-convert", "convert", ["{s}/ball.vek", "-o", "{out}", "--no-progress"]),
        ("vekanim-build", "build", ["{pictures}/ball", "-o", "{out}/ball.vek"]),
        ("vekanim-palette", None, ["{s}/pal/main.pal", "{out}/main.gpl"]),
        ("vekanim-palette", "palette", ["{s}/pal/main.pal", "{out}/main.png"]),
        ("vekanim-check", None, ["{s}"]),
    ],
)
def test_command_works_with_only_its_extra(files, tmp, script, extra, argv):
    pytest.importorskip("PIL")
    pytest.importorskip("numpy")
    names = {**files, "out": tmp / "out"}
    (tmp / "out").mkdir()
    proc = run(script, extra, [a.format(**names) for a in argv])
    assert proc.returncode == 0, proc.stderr
    if any("{out}" in a for a in argv):
        assert any((tmp / "out").rglob("*")), "the command wrote nothing"


@pytest.mark.parametrize(
    "script, extra, argv",
    [
        ("vekanim-convert", "convert", ["{s}/ball.vek", "-o", "{out}"]),
        ("vekanim-build", "build", ["{pictures}/ball", "-o", "{out}/ball.vek"]),
    ],
)
def test_without_its_extra_a_command_names_it(files, tmp, script, extra, argv):
    pytest.importorskip("PIL")
    names = {**files, "out": tmp / "out"}
    proc = run(script, None, [a.format(**names) for a in argv])
    assert proc.returncode == 2
    assert f"is needed: pip install 'vekanim[{extra}]'" in proc.stderr
    assert not (tmp / "out").exists()
