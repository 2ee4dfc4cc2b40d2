"""PalF: palette files, colour lookup and safe saving."""

import errno
import json
import os
import pathlib
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import textwrap

import pytest

import vekanim
from vekwriter import palette_bytes

OPAQUE_BLACK = (0, 0, 0, 255)

# Two colours, colour-model field 0: the worked example of the format.
EXAMPLE = bytes.fromhex("0200 0000 0a141eff 28323c80")
EXAMPLE_COLORS = [(10, 20, 30, 255), (40, 50, 60, 128)]


def rgba(colors):
    return [(c.r, c.g, c.b, c.a) for c in colors]


def spectrum(n, seed=0):
    """n colours whose entries differ from one another in every channel."""
    return [((i + seed) & 255, (3 * i + 1) & 255, (7 * i + 2) & 255, (11 * i + 3) & 255) for i in range(n)]


def put(path: pathlib.Path, data: bytes) -> str:
    path.write_bytes(data)
    return str(path)


@pytest.fixture
def source(tmp_path_factory):
    """A directory apart from `tmp` for the files that set up a test."""
    return pathlib.Path(os.path.realpath(tmp_path_factory.mktemp("source")))


@pytest.fixture
def make_colors(source):
    """PalFColor objects with the given channels; the class has no
    constructor, so they come from a loaded palette."""

    def make(entries):
        entries = list(entries)
        out = []
        for i in range(0, len(entries), 256):
            chunk = entries[i : i + 256]
            p = vekanim.PalF()
            assert p.load(put(source / "colors.pal", palette_bytes(chunk))) == 1
            out += p.colors()[: len(chunk)]
        return out

    return make


@pytest.fixture
def loaded_palette(source):
    """A palette that loaded 256 distinct colours."""
    p = vekanim.PalF()
    assert p.load(put(source / "full.pal", palette_bytes(spectrum(256)))) == 1
    return p


# --- loading ------------------------------------------------------------------


def test_worked_example(tmp, capfd):
    p = vekanim.PalF()
    assert p.load(put(tmp / "ex.pal", EXAMPLE)) == 1
    assert rgba(p.colors()) == EXAMPLE_COLORS + [OPAQUE_BLACK] * 254
    p.save(str(tmp / "out.pal"))
    saved = (tmp / "out.pal").read_bytes()
    assert len(saved) == 4 + 4 * 256
    assert saved == palette_bytes(EXAMPLE_COLORS + [OPAQUE_BLACK] * 254)
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("count", [1, 2, 255, 256])
def test_count_entries_then_opaque_black(tmp, count):
    colors = spectrum(count)
    # An extra entry past the count is never read.
    data = palette_bytes(colors) + bytes([9, 9, 9, 9])
    p = vekanim.PalF()
    assert p.load(put(tmp / "p.pal", data)) == 1
    assert rgba(p.colors()) == colors + [OPAQUE_BLACK] * (256 - count)


@pytest.mark.parametrize("model", [0, 1, 2, -1])
@pytest.mark.parametrize("file_model", [0, 1, 0xFFFF])
def test_color_model_selects_channel_order(tmp, model, file_model):
    p = vekanim.PalF()
    p.color_model(model)
    assert p.load(put(tmp / "p.pal", palette_bytes([(10, 20, 30, 0)], model=file_model))) == 1
    expected = (30, 20, 10, 0) if model == 1 else (10, 20, 30, 0)
    assert rgba(p.colors())[:2] == [expected, OPAQUE_BLACK]


@pytest.mark.parametrize(
    "data,count",
    [(b"", 0), (b"\0", 0), (struct.pack("<HH", 0, 0) + bytes(8), 0), (palette_bytes(spectrum(257)), 257),
     (struct.pack("<HH", 65535, 0) + bytes(16), 65535)],
    ids=["empty", "one-byte", "zero", "257", "65535"],
)
def test_invalid_count(tmp, capfd, loaded_palette, data, count):
    before = rgba(loaded_palette.colors())
    assert loaded_palette.load(put(tmp / "bad.pal", data)) == -2
    assert capfd.readouterr() == ("", f"ERROR: Invalid color count: {count}\n")
    assert rgba(loaded_palette.colors()) == before
    fresh = vekanim.PalF()
    assert fresh.load(str(tmp / "bad.pal")) == -2
    assert fresh.colors() == []


def test_missing_file(tmp, capfd, loaded_palette):
    before = rgba(loaded_palette.colors())
    path = str(tmp / "no such.pal")
    assert loaded_palette.load(path) == -1
    assert capfd.readouterr() == ("", f"ERROR: Could not open palette file: {path}\n")
    assert rgba(loaded_palette.colors()) == before


@pytest.mark.parametrize("model", [0, 1])
def test_truncated_file_reads_missing_bytes_as_zero(tmp, capfd, model):
    entries = [(1, 2, 3, 4), (5, 6, 7, 8), (9, 10, 11, 12)]
    full = palette_bytes(entries, model=0x0101)
    p = vekanim.PalF()
    p.color_model(model)
    for cut in range(1, len(full)):
        data = full[:cut]
        # The count as far as the file holds it; each missing entry byte is 0.
        count = int.from_bytes(data[:2].ljust(2, b"\0"), "little")
        body = data[4:].ljust(4 * count, b"\0")
        expected = [tuple(body[4 * i : 4 * i + 4]) for i in range(count)]
        if model == 1:
            expected = [(b, g, r, a) for r, g, b, a in expected]
        assert p.load(put(tmp / "cut.pal", data)) == 1, cut
        assert rgba(p.colors()) == expected + [OPAQUE_BLACK] * (256 - count), cut
    assert capfd.readouterr() == ("", "")


def test_load_and_save_leave_reference_fields_and_model(tmp):
    p = vekanim.PalF()
    p.location("anims/pal/fire.pal")
    p.location_size(19)
    p.color_model(2)
    p.load(put(tmp / "p.pal", EXAMPLE))
    p.load(str(tmp / "missing.pal"))
    p.load(put(tmp / "bad.pal", b""))
    p.save(str(tmp / "out.pal"))
    p.save(str(tmp))
    assert (p.location(), p.location_size(), p.color_model()) == ("anims/pal/fire.pal", 19, 2)


def test_new_palette():
    p = vekanim.PalF()
    assert (p.location(), p.location_size(), p.color_model(), p.colors()) == ("", 0, 0, [])


# --- lookups and the colour list ------------------------------------------------


@pytest.mark.parametrize(
    "loaded, index", [(True, -1), (True, 256), (True, 2**31 - 1), (True, -(2**31)), (False, 0)],
    ids=["-1", "256", "int32-max", "int32-min", "empty-palette"],
)
def test_get_color_out_of_bounds(capfd, loaded_palette, loaded, index):
    palette = loaded_palette if loaded else vekanim.PalF()
    with pytest.raises(IndexError) as e:
        palette.get_color(index)
    assert str(e.value) == "Color index out of bounds"
    assert capfd.readouterr() == ("", f"ERROR: Color index out of bounds: {index}\n")


def test_get_color_in_bounds(loaded_palette):
    expected = spectrum(256)
    for index in (0, 1, 128, 255):
        c = loaded_palette.get_color(index)
        assert (c.r, c.g, c.b, c.a) == expected[index]


def test_colors_and_get_color_return_copies(tmp, loaded_palette):
    listed = loaded_palette.colors()
    first = loaded_palette.get_color(0)
    assert listed is not loaded_palette.colors()
    assert listed[0] is not loaded_palette.colors()[0]
    assert loaded_palette.load(put(tmp / "other.pal", palette_bytes(spectrum(256, seed=100)))) == 1
    assert rgba(listed) == spectrum(256)
    assert (first.r, first.g, first.b, first.a) == spectrum(256)[0]
    listed.clear()
    assert len(loaded_palette.colors()) == 256


def generator(items):
    return (x for x in items)


@pytest.mark.parametrize(
    "container,length", [(list, 0), (list, 1), (list, 300), (list, 70000), (tuple, 300), (generator, 300)]
)
def test_colors_accepts_any_length(capfd, make_colors, container, length):
    base = make_colors(spectrum(256))
    chosen = [base[i % 256] for i in range(length)]
    p = vekanim.PalF()
    p.colors(container(chosen))
    assert rgba(p.colors()) == rgba(chosen)
    if length:
        c = p.get_color(length - 1)
        assert (c.r, c.g, c.b, c.a) == spectrum(256)[(length - 1) % 256]
    with pytest.raises(IndexError):
        p.get_color(length)
    assert capfd.readouterr() == ("", f"ERROR: Color index out of bounds: {length}\n")


@pytest.mark.parametrize(
    "method,arg",
    [
        ("get_color", 1.0),
        ("get_color", 2**31),
        ("get_color", -(2**31) - 1),
        ("location_size", -1),
        ("location_size", 2**32),
        ("location_size", 1.0),
        ("color_model", 2**31),
        ("color_model", -(2**31) - 1),
        ("color_model", 1.5),
        ("colors", [1, 2]),
        ("colors", "abc"),
        ("colors", lambda p: [p.get_color(0), "x"]),
        ("location", 5),
        ("location", pathlib.Path("a.pal")),
        ("load", pathlib.Path("a.pal")),
        ("save", None),
    ],
)
def test_arguments_that_do_not_convert(capfd, loaded_palette, method, arg):
    if callable(arg):
        arg = arg(loaded_palette)
    loaded_palette.location("here")
    loaded_palette.location_size(3)
    loaded_palette.color_model(4)
    before = rgba(loaded_palette.colors())
    with pytest.raises(TypeError, match="incompatible"):
        getattr(loaded_palette, method)(arg)
    state = (loaded_palette.location(), loaded_palette.location_size(), loaded_palette.color_model())
    assert state == ("here", 3, 4)
    assert rgba(loaded_palette.colors()) == before
    assert capfd.readouterr() == ("", "")


def test_accessor_ranges_and_string_forms():
    p = vekanim.PalF()
    p.location_size(2**32 - 1)
    assert p.location_size() == 2**32 - 1
    p.color_model(-(2**31))
    assert p.color_model() == -(2**31)
    p.color_model(2**31 - 1)
    assert p.color_model() == 2**31 - 1
    p.location(b"from/bytes.pal")
    assert p.location() == "from/bytes.pal"
    p.location(bytearray(b"x"))
    assert p.location() == "x"
    p.location("caf\u00e9.pal")
    assert p.location() == "caf\u00e9.pal"


def test_location_that_is_not_utf8():
    p = vekanim.PalF()
    p.location(b"pal\xff\xfe.pal")
    for _ in range(2):
        with pytest.raises(UnicodeDecodeError):
            p.location()
    p.location("ok")
    assert p.location() == "ok"


# --- saving ---------------------------------------------------------------------


@pytest.mark.parametrize("model,field", [(0, 0), (1, 1), (2, 2), (0x12345, 0x2345), (-1, 0xFFFF)])
def test_save_layout(tmp, capfd, make_colors, model, field):
    entries = spectrum(3)
    p = vekanim.PalF()
    p.colors(make_colors(entries))
    p.color_model(model)
    p.save(str(tmp / "out.pal"))
    data = (tmp / "out.pal").read_bytes()
    assert data == struct.pack("<HH", 3, field) + b"".join(bytes(c) for c in entries)
    assert capfd.readouterr() == ("", "")


def test_model_1_round_trip_swaps_red_and_blue(tmp, make_colors):
    p = vekanim.PalF()
    p.colors(make_colors([(10, 20, 30, 40)]))
    p.color_model(1)
    p.save(str(tmp / "out.pal"))
    assert (tmp / "out.pal").read_bytes() == bytes([1, 0, 1, 0, 10, 20, 30, 40])
    assert p.load(str(tmp / "out.pal")) == 1
    assert rgba(p.colors())[:2] == [(30, 20, 10, 40), OPAQUE_BLACK]


def test_save_empty_palette(tmp, capfd):
    p = vekanim.PalF()
    p.save(str(tmp / "empty.pal"))
    assert (tmp / "empty.pal").read_bytes() == bytes(4)
    assert p.load(str(tmp / "empty.pal")) == -2
    assert capfd.readouterr() == ("", "ERROR: Invalid color count: 0\n")


def test_save_over_larger_file_leaves_no_tail(tmp, make_colors):
    target = tmp / "p.pal"
    target.write_bytes(b"\xaa" * 5000)
    p = vekanim.PalF()
    p.colors(make_colors(spectrum(2)))
    p.save(str(target))
    assert target.read_bytes() == palette_bytes(spectrum(2))


def test_save_the_largest_count(tmp, capfd, make_colors):
    base = make_colors(spectrum(256))
    p = vekanim.PalF()
    p.colors([base[i % 256] for i in range(65535)])
    p.save(str(tmp / "big.pal"))
    data = (tmp / "big.pal").read_bytes()
    assert len(data) == 4 + 4 * 65535
    expected = spectrum(256)
    assert data == struct.pack("<HH", 65535, 0) + b"".join(bytes(expected[i % 256]) for i in range(65535))
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("existing", [None, b"old palette"])
def test_save_refuses_more_colors_than_the_count_holds(tmp, capfd, make_colors, existing):
    target = tmp / "big.pal"
    if existing is not None:
        target.write_bytes(existing)
    base = make_colors(spectrum(256))
    p = vekanim.PalF()
    p.colors([base[i % 256] for i in range(65536)])
    p.save(str(target))
    assert capfd.readouterr() == (
        "",
        f"ERROR: Too many colors for a palette file: 65536 (at most 65535): {target}\n",
    )
    if existing is None:
        assert not target.exists()
    else:
        assert target.read_bytes() == existing
    assert os.listdir(tmp) == ([] if existing is None else [target.name])


@pytest.mark.parametrize(
    "target", ["dir", "dir/", "missing/x.pal", "missing/", "link-to-dir", "loop-a", "file.pal/x.pal", ""]
)
def test_save_target_that_cannot_be_opened(tmp, capfd, monkeypatch, loaded_palette, target):
    (tmp / "dir").mkdir()
    (tmp / "link-to-dir").symlink_to("dir")
    (tmp / "loop-a").symlink_to("loop-b")
    (tmp / "loop-b").symlink_to("loop-a")
    (tmp / "file.pal").write_bytes(EXAMPLE)
    monkeypatch.chdir(tmp)
    before = {p: (p.is_symlink(), p.is_dir()) for p in tmp.rglob("*")}
    loaded_palette.save(target)
    assert capfd.readouterr() == ("", f"ERROR: Could not open palette file for writing: {target}\n")
    assert {p: (p.is_symlink(), p.is_dir()) for p in tmp.rglob("*")} == before
    assert (tmp / "file.pal").read_bytes() == EXAMPLE


def test_save_under_the_longest_file_name(tmp, capfd, loaded_palette):
    target = tmp / ("n" * 255)
    target.write_bytes(EXAMPLE)
    loaded_palette.save(str(target))
    assert capfd.readouterr() == ("", "")
    assert target.read_bytes() == palette_bytes(spectrum(256))
    assert os.listdir(tmp) == [target.name]


def test_save_replaces_the_file_rather_than_rewriting_it(tmp, loaded_palette):
    target = tmp / "p.pal"
    target.write_bytes(EXAMPLE)
    # A reader that has the old file open keeps reading the old contents: the
    # new file is complete before it takes the name.
    with open(target, "rb") as old:
        loaded_palette.save(str(target))
        assert old.read() == EXAMPLE
    assert target.read_bytes() == palette_bytes(spectrum(256))
    assert os.listdir(tmp) == ["p.pal"]


# Saving as another user: the module is imported from where it is installed.
AS_USER_CHILD = """
    import sys
    sys.path.insert(0, sys.argv[2])
    import vekanim
    p = vekanim.PalF()
    p.load(sys.argv[3])
    p.save(sys.argv[1])
"""


def world_dir() -> pathlib.Path:
    """A folder that another user can reach (tmp itself is private)."""
    d = pathlib.Path(tempfile.mkdtemp(dir="/tmp"))
    d.chmod(0o755)
    return d


@pytest.mark.parametrize("case", ["hard link", "foreign owner as user", "closed folder as user"])
def test_save_rewrites_in_place_where_a_replacement_would_change_the_file(tmp, loaded_palette, case):
    """A file with a second name, or one whose owner the saver cannot give to
    a new file, or one in a folder that takes no new files, is rewritten in
    place: same inode, same owner, every name sees the new contents."""
    user = case.endswith("as user")
    if user and os.geteuid() != 0:
        pytest.skip("changing owners needs root")
    base = world_dir()
    try:
        folder = base / "d"
        folder.mkdir()
        target = folder / "p.pal"
        target.write_bytes(EXAMPLE)
        target.chmod(0o666)
        if case == "hard link":
            os.link(target, folder / "other.pal")
        if case == "closed folder as user":
            os.chown(target, 65534, 65534)
            folder.chmod(0o555)
        else:
            folder.chmod(0o777)
        before = target.stat()
        expected = palette_bytes(spectrum(256))
        if user:
            source = base / "src.pal"
            source.write_bytes(expected)
            source.chmod(0o644)
            child = [sys.executable, "-c", textwrap.dedent(AS_USER_CHILD), str(target),
                     os.path.dirname(vekanim.__file__), str(source)]
            r = subprocess.run(child, capture_output=True, text=True, timeout=60, user=65534, group=65534,
                               env={**os.environ, "HOME": "/"})
            assert (r.returncode, r.stderr) == (0, "")
            source.unlink()
        else:
            loaded_palette.save(str(target))
        after = target.stat()
        assert target.read_bytes() == expected
        assert (after.st_ino, after.st_uid, after.st_gid) == (before.st_ino, before.st_uid, before.st_gid)
        assert sorted(os.listdir(folder)) == sorted(["p.pal", *(["other.pal"] if case == "hard link" else [])])
        if case == "hard link":
            assert (folder / "other.pal").read_bytes() == expected
    finally:
        (base / "d").chmod(0o755)
        shutil.rmtree(base)


def test_save_as_root_keeps_a_foreign_owner(tmp, loaded_palette):
    if os.geteuid() != 0:
        pytest.skip("changing owners needs root")
    target = tmp / "p.pal"
    target.write_bytes(EXAMPLE)
    os.chown(target, 65534, 65534)
    with open(target, "rb") as old:
        loaded_palette.save(str(target))
        assert old.read() == EXAMPLE  # replaced, not rewritten
    assert (target.stat().st_uid, target.stat().st_gid) == (65534, 65534)
    assert target.read_bytes() == palette_bytes(spectrum(256))


@pytest.mark.parametrize("mode", [0o640, 0o600, 0o755, 0o444, 0o4750], ids=oct)
def test_save_keeps_permission_bits(tmp, loaded_palette, mode):
    target = tmp / "p.pal"
    target.write_bytes(EXAMPLE)
    target.chmod(mode)
    loaded_palette.save(str(target))
    assert stat.S_IMODE(target.stat().st_mode) == mode
    assert target.read_bytes() == palette_bytes(spectrum(256))


def test_save_new_file_mode_follows_umask(tmp, loaded_palette):
    old = os.umask(0o027)
    try:
        loaded_palette.save(str(tmp / "new.pal"))
    finally:
        os.umask(old)
    assert stat.S_IMODE((tmp / "new.pal").stat().st_mode) == 0o640


@pytest.mark.parametrize("kind", ["relative", "absolute", "chain", "dangling"])
def test_save_through_symbolic_link(tmp, capfd, loaded_palette, kind):
    real = tmp / "real" / "p.pal"
    real.parent.mkdir()
    if kind != "dangling":
        real.write_bytes(EXAMPLE)
    link = tmp / "link.pal"
    if kind == "absolute":
        link.symlink_to(real)
    elif kind == "chain":
        (tmp / "real" / "hop.pal").symlink_to("p.pal")
        link.symlink_to("real/hop.pal")
    else:
        link.symlink_to("real/p.pal")
    links_before = {p: os.readlink(p) for p in tmp.rglob("*") if p.is_symlink()}
    loaded_palette.save(str(link))
    assert capfd.readouterr() == ("", "")
    assert {p: os.readlink(p) for p in tmp.rglob("*") if p.is_symlink()} == links_before
    assert real.read_bytes() == palette_bytes(spectrum(256))
    assert not real.is_symlink()
    assert sorted(os.listdir(real.parent)) == sorted(["p.pal", *(["hop.pal"] if kind == "chain" else [])])


def test_save_into_fifo_writes_in_place(tmp, capfd, loaded_palette):
    fifo = tmp / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        loaded_palette.save(str(fifo))
        data = os.read(reader, 1 << 16)
    finally:
        os.close(reader)
    assert data == palette_bytes(spectrum(256))
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert capfd.readouterr() == ("", "")


# --- a full disk ----------------------------------------------------------------

FULL_DISK_CHILD = """
    import json, os, sys

    import vekanim

    disk = sys.argv[1]
    target = os.path.join(disk, "p.pal")
    with open(target, "wb") as f:
        f.write(bytes.fromhex(sys.argv[2]))
    p = vekanim.PalF()
    assert p.load(target) == 1
    from child import fill_disk
    fill_disk(disk)
    p.save(target)
    with open(target, "rb") as f:
        print(json.dumps({"contents": f.read().hex(), "files": sorted(os.listdir(disk))}))
"""


def test_save_on_full_disk_keeps_previous_file(tmp, in_private_mount):
    disk = tmp / "disk"
    disk.mkdir()
    r = in_private_mount('mount -t tmpfs -o size=64k tmpfs "$0"', disk,
                         [sys.executable, "-c", textwrap.dedent(FULL_DISK_CHILD), str(disk), EXAMPLE.hex()])
    assert r.returncode == 0, r.stderr
    target = os.path.join(disk, "p.pal")
    assert r.stderr == f"ERROR: Could not write palette file: {target}: {os.strerror(errno.ENOSPC)}\n"
    result = json.loads(r.stdout)
    assert bytes.fromhex(result["contents"]) == EXAMPLE
    assert result["files"] == ["filler", "p.pal"]
    assert os.listdir(disk) == []
