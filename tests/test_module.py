"""The module object, its classes and the conversions at the Python boundary."""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import textwrap
import tomllib

import numpy
import pytest

import vekanim
from child import run_python
from worked_example import EXAMPLE_PALETTE

CLASSES = [
    "VekInfo",
    "VekData",
    "VekFrame",
    "VekPixelSet",
    "VekPixelBlock",
    "VekFrameBufferObject",
    "VekFrameBuffer",
    "PalFColor",
    "PalF",
    "VekF",
]

# Public members of each class in the order they are registered.
MEMBERS = {
    "VekInfo": ["speed", "frame_count"],
    "VekData": ["info", "frames", "palette", "has_background"],
    "VekFrame": ["frame_size", "height", "is_shadow", "width", "y_offset", "x_offset", "unk1", "unk2", "pixel_sets"],
    "VekPixelSet": ["block_count", "blocks"],
    "VekPixelBlock": ["offset", "color_count", "colors"],
    "VekFrameBufferObject": ["pixels", "width", "height", "offset_x", "offset_y", "channels"],
    "VekFrameBuffer": ["get_buffer"],
    "PalFColor": ["r", "g", "b", "a"],
    "PalF": ["location", "location_size", "color_model", "colors", "get_color", "load", "save"],
    "VekF": ["load", "save", "data", "get_frame_buffer"],
}

CONSTRUCTIBLE = {"VekFrameBuffer", "PalF", "VekF"}


# --- module object ---------------------------------------------------------


def test_module_attributes():
    assert vekanim.__doc__ == "VK1 animation graphics parser for Python"
    assert vekanim.__version__ == "0.8.0"
    assert type(vekanim.__version__) is str


def test_version_comes_from_pyproject():
    pyproject = pathlib.Path(__file__).resolve().parents[1] / "pyproject.toml"
    assert vekanim.__version__ == tomllib.loads(pyproject.read_text())["project"]["version"]


def test_module_exports_only_its_entry_point():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-DC", "--defined-only", vekanim.__file__], capture_output=True, text=True, check=True)
    names = [line.split(maxsplit=2)[-1] for line in out.stdout.splitlines() if line.strip()]
    assert "PyInit_vekanim" in names
    # No function or object of the module's own code, nor of the binding
    # library, is visible to other libraries. The standard library's shared
    # template pieces may be, whatever their template arguments: only the
    # name before any template argument or parameter list counts.
    own = [n for n in names if re.search(r"\b(vekanim|pybind11)::", re.split(r"[<(]", n, maxsplit=1)[0])]
    assert own == []


def test_classes_registered_in_order_and_nothing_else():
    names = list(vars(vekanim))
    assert [n for n in names if isinstance(getattr(vekanim, n), type)] == CLASSES
    # Apart from module dunders, the classes are all the module holds: no
    # functions, constants or submodules.
    assert [n for n in names if not (n.startswith("__") and n.endswith("__"))] == CLASSES
    assert [n for n, v in vars(vekanim).items() if callable(v) and not isinstance(v, type)] == []
    for name in CLASSES:
        cls = getattr(vekanim, name)
        assert (cls.__name__, cls.__module__) == (name, "vekanim")


@pytest.mark.parametrize("name", CLASSES)
def test_members_registered_in_order(name):
    cls = getattr(vekanim, name)
    assert [m for m in vars(cls) if not m.startswith("_")] == MEMBERS[name]


@pytest.mark.parametrize("name", CLASSES)
def test_no_docstrings_beyond_generated_signatures(name):
    cls = getattr(vekanim, name)
    assert cls.__doc__ is None
    for member in [*MEMBERS[name], *(["__init__"] if name in CONSTRUCTIBLE else [])]:
        attr = vars(cls)[member]
        if isinstance(attr, property):
            assert not attr.__doc__, member
            continue
        signature = re.compile(rf"(\d+\. )?{member}\(.*\)( -> .+)?")
        lines = [line for line in getattr(cls, member).__doc__.splitlines() if line]
        assert lines, member
        for line in lines:
            assert line == "Overloaded function." or signature.fullmatch(line), (member, line)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_not_final(name):
    sub = type("Sub", (getattr(vekanim, name),), {})
    assert issubclass(sub, getattr(vekanim, name))


def test_subclass_instances_work():
    class MyPalette(vekanim.PalF):
        pass

    p = MyPalette()
    p.color_model(1)
    assert p.color_model() == 1


# --- start-up ---------------------------------------------------------------

VERSION_PROBE = """
    import ctypes, sys

    so, prefix = sys.argv[1], sys.argv[2].encode()
    # Rewrite the start of the interpreter's version text in place, then run
    # the module's entry point by hand.
    api = ctypes.pythonapi
    api.Py_GetVersion.restype = ctypes.c_void_p
    addr = api.Py_GetVersion()
    patched = prefix + ctypes.string_at(addr)[len(prefix):]
    ctypes.memmove(addr, patched, len(patched))
    assert ctypes.string_at(api.Py_GetVersion()) == patched
    print(patched.decode())
    init = ctypes.PyDLL(so).PyInit_vekanim
    init.restype = ctypes.py_object
    try:
        result = init()
    except ImportError as e:
        print("ImportError")
        print(e)
    else:
        print("accepted", type(result).__name__)
"""


@pytest.mark.parametrize(
    "prefix,accepted",
    [("3.14.", True), ("3.14+", True), ("3.13.", False), ("3.140", False), ("3.1.4", False), ("2.14.", False)],
)
def test_interpreter_version_check(prefix, accepted):
    r = run_python(VERSION_PROBE, vekanim.__file__, prefix)
    assert r.returncode == 0, r.stderr
    version, *rest = r.stdout.splitlines()
    assert version.startswith(prefix)
    if accepted:
        assert rest == ["accepted moduledef"]
    else:
        assert rest == [
            "ImportError",
            "Python version mismatch: module was compiled for Python 3.14, "
            f"but the interpreter version is incompatible: {version}.",
        ]


def test_refused_in_a_subinterpreter():
    r = run_python("""
        from concurrent import interpreters

        interp = interpreters.create()
        try:
            interp.exec("import vekanim")
        except interpreters.ExecutionFailed as e:
            print(e.excinfo.type.__name__, e.excinfo.msg, sep=": ")
        interp.close()
        import vekanim
        print(vekanim.__version__)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "ImportError: module vekanim does not support loading in subinterpreters",
        vekanim.__version__,
    ]


# --- constructors -------------------------------------------------------------


@pytest.mark.parametrize("name", sorted(set(CLASSES) - CONSTRUCTIBLE))
def test_classes_without_constructor(name):
    with pytest.raises(TypeError):
        getattr(vekanim, name)()


def test_constructors():
    # Each new object is a state of its own: nothing is shared between them.
    a, b = vekanim.VekF(), vekanim.VekF()
    assert a.data() is not b.data()
    p, q = vekanim.PalF(), vekanim.PalF()
    p.location("a.pal")
    assert (p.location(), q.location()) == ("a.pal", "")
    with pytest.raises(TypeError):
        vekanim.VekFrameBuffer()
    with pytest.raises(TypeError):
        vekanim.VekFrameBuffer(vekanim.PalF())


# --- conversions --------------------------------------------------------------


@pytest.fixture
def loaded(example):
    """A VekF that loaded the example animation, and its records."""
    f = vekanim.VekF()
    assert f.load(str(example / "anim.vek")) is not None
    data = f.data()
    yield {
        "vekf": f,
        "data": data,
        "info": data.info,
        "frame": data.frames[0],
        "row": data.frames[0].pixel_sets[0],
        "block": data.frames[0].pixel_sets[0].blocks[0],
        "image": f.get_frame_buffer()[0],
        "palette": data.palette,
        "color": data.palette.get_color(0),
    }


# Fresh views each time: a stored value must reach the record itself.
FIELD_OWNERS = {
    "info": lambda f: f.data().info,
    "frame": lambda f: f.data().frames[0],
    "row": lambda f: f.data().frames[0].pixel_sets[0],
    "block": lambda f: f.data().frames[0].pixel_sets[0].blocks[0],
}


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Int:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.mark.parametrize(
    "owner,field,low,high",
    [
        ("frame", "unk1", 0, 255),
        ("frame", "is_shadow", 0, 255),
        ("block", "offset", 0, 255),
        ("block", "color_count", 0, 255),
        ("row", "block_count", 0, 255),
        ("frame", "height", 0, 65535),
        ("frame", "x_offset", -32768, 32767),
        ("frame", "y_offset", -32768, 32767),
        ("info", "speed", 0, 2**32 - 1),
        ("info", "frame_count", 0, 2**32 - 1),
        ("frame", "frame_size", 0, 2**32 - 1),
    ],
)
def test_integer_field_range(loaded, owner, field, low, high):
    record = lambda: FIELD_OWNERS[owner](loaded["vekf"])  # noqa: E731
    middle = (low + high) // 2
    for value, stored in [(low, low), (high, high), (middle, middle), (Index(7), 7), (Int(6), 6), (numpy.uint8(5), 5),
                          (True, 1)]:
        setattr(record(), field, value)
        assert getattr(record(), field) == stored
        assert type(getattr(record(), field)) is int
    setattr(record(), field, 9)
    for bad in [low - 1, high + 1, 1.0, 2.0, numpy.float64(3.0), "3", None, Index(high + 1)]:
        with pytest.raises(TypeError):
            setattr(record(), field, bad)
        assert getattr(record(), field) == 9


@pytest.mark.parametrize(
    "value,stored",
    [
        (True, True),
        (False, False),
        (numpy.bool_(True), True),
        (numpy.bool_(False), False),
        (None, False),
        (5, True),
        (0, False),
        (0.5, True),
        (numpy.int32(0), False),
    ],
)
def test_bool_field_accepts(loaded, value, stored):
    loaded["data"].has_background = not stored
    loaded["data"].has_background = value
    assert loaded["vekf"].data().has_background is stored


@pytest.mark.parametrize("value", ["yes", "", [True], object()])
def test_bool_field_refuses(loaded, value):
    loaded["data"].has_background = True
    with pytest.raises(TypeError):
        loaded["data"].has_background = value
    assert loaded["data"].has_background is True


@pytest.mark.parametrize(
    "convert",
    [str, os.fsencode, lambda p: bytearray(os.fsencode(p))],
    ids=["str", "bytes", "bytearray"],
)
def test_file_names_as_str_or_bytes(example, tmp, convert):
    p = vekanim.PalF()
    assert p.load(convert(example / "p.pal")) == 1
    p.save(convert(tmp / "out.pal"))
    assert (tmp / "out.pal").read_bytes() == EXAMPLE_PALETTE
    assert vekanim.VekF().load(convert(example / "anim.vek")) is not None


def test_path_objects_are_refused(example, tmp, capfd):
    target = tmp / "out.pal"
    p = vekanim.PalF()
    with pytest.raises(TypeError):
        p.load(example / "p.pal")
    assert p.colors() == []
    with pytest.raises(TypeError):
        p.save(target)
    f = vekanim.VekF()
    with pytest.raises(TypeError):
        f.load(example / "anim.vek")
    assert f.data().frames == []
    with pytest.raises(TypeError):
        f.save(target, str(tmp), str(tmp / "p.pal"))
    assert not target.exists()
    assert capfd.readouterr() == ("", "")


def test_unknown_attributes_are_refused(loaded):
    for key in ["vekf", "data", "info", "frame", "row", "block", "image", "palette", "color"]:
        with pytest.raises(AttributeError):
            loaded[key].not_a_member = 1
        assert not hasattr(loaded[key], "not_a_member")
        assert not hasattr(loaded[key], "__dict__")


@pytest.mark.parametrize(
    "owner,field,value",
    [
        ("data", "frames", []),
        ("data", "info", None),
        ("data", "palette", None),
        ("frame", "pixel_sets", []),
        ("row", "blocks", []),
        ("block", "colors", [1, 2]),
        ("image", "pixels", b""),
        ("image", "width", 1),
        ("color", "r", 9),
    ],
)
def test_read_only_properties(loaded, owner, field, value):
    obj = loaded[owner]
    before = getattr(obj, field)
    if field == "info":
        value = obj.info
    elif field == "palette":
        value = vekanim.PalF()
    # Neither another value nor the property's own is taken.
    for attempt in (value, getattr(obj, field)):
        with pytest.raises(AttributeError):
            setattr(obj, field, attempt)
    after = getattr(obj, field)
    if isinstance(before, list):
        assert len(after) == len(before)
    elif isinstance(before, (int, bytes)):
        assert after == before
    else:
        assert after is before
