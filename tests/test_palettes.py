"""Palette interchange (vekanim_tools.palettes, vekanim-palette): every format
both ways, alpha where the format keeps it, bad files refused whole."""

import os
import pathlib
import stat
import struct
import subprocess
import sys
import zlib

import pytest

pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

import vekanim  # noqa: E402
from vekanim_tools.palettes.command import main  # noqa: E402
from vekanim_tools.palettes import Palette, PaletteError, read_palette, write_palette  # noqa: E402
from vekwriter import palette_bytes  # noqa: E402

# 16 colours with every kind of alpha: opaque, clear, translucent.
COLORS = [(i * 16, 255 - i * 9, (i * 37) % 256, (0, 255, 128, 255, 7)[i % 5]) for i in range(16)]
# Opaque but for one clear entry: what an Adobe colour table can keep.
ONE_CLEAR = [(i, 2 * i, 3 * i, 0 if i == 5 else 255) for i in range(40)]


def module_colors(path):
    """The colours that the module itself reads from a VEK palette file."""
    pal = vekanim.PalF()
    assert pal.load(str(path)) == 1
    return [(c.r, c.g, c.b, c.a) for c in pal.colors()]


def opaque(colors):
    return [(r, g, b, 255) for r, g, b, _ in colors]


@pytest.fixture
def vek_pal(tmp):
    path = tmp / "main.pal"
    path.write_bytes(palette_bytes(COLORS))
    return path


def run(capsys, *argv):
    """The command's status and its lines on standard error, less the
    summary line that every successful run ends with."""
    status = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    assert out == ""
    lines = err.splitlines()
    if status == 0:
        assert lines and lines[-1].startswith("vekanim-palette: wrote "), lines
        lines = lines[:-1]
    return status, lines


# name, extra arguments, whether alpha comes back exactly
FORMATS = [
    ("pal.gpl", [], False),
    ("pal.jasc.pal", ["--format", "jasc"], False),
    ("pal.act", [], False),
    ("pal.png", [], True),
    ("copy.pal", [], True),
]


@pytest.mark.parametrize("name, extra, keeps_alpha", FORMATS)
def test_round_trip_through_every_format(tmp, vek_pal, capsys, name, extra, keeps_alpha):
    out = tmp / name
    status, err = run(capsys, vek_pal, out, *extra)
    assert status == 0
    # A note when alpha is lost on the way, naming the file written.
    assert bool(err) != keeps_alpha
    if err:
        assert len(err) == 1 and err[0].startswith(f"vekanim-palette: note: {out}: ") and "alpha" in err[0]

    # The 16 colours stay 16 entries (the module fills to 256 on loading).
    read = read_palette(out)
    assert len(read.colors) == len(COLORS)
    assert [c[:3] for c in read.colors] == [c[:3] for c in COLORS]

    back = tmp / "back.pal"
    status, err = run(capsys, out, back)
    assert status == 0
    expected = COLORS if keeps_alpha else opaque(COLORS)
    assert module_colors(back) == expected + [(0, 0, 0, 255)] * (256 - len(COLORS))
    assert back.stat().st_size == 4 + 4 * len(COLORS)
    assert (read.alpha_note is None) == keeps_alpha
    assert (err == []) == keeps_alpha
    if not keeps_alpha:
        assert "taken as opaque (255)" in err[0] and "--alpha-from" in err[0]

    # With the VEK palette to take alpha from, every format comes back exact.
    restored = tmp / "restored.pal"
    assert run(capsys, out, restored, "--alpha-from", vek_pal) == (0, [])
    assert restored.read_bytes() == vek_pal.read_bytes()


def test_text_formats_look_as_paint_programs_expect(tmp, vek_pal, capsys):
    run(capsys, vek_pal, tmp / "p.gpl")
    lines = (tmp / "p.gpl").read_text().splitlines()
    assert lines[:4] == ["GIMP Palette", "Name: main", "Columns: 16", "#"]
    assert lines[4].split() == ["0", "255", "0", "Index", "0"] and "\t" in lines[4]
    assert len(lines) == 4 + 16

    run(capsys, vek_pal, tmp / "p.pal", "--format", "jasc")
    data = (tmp / "p.pal").read_bytes()
    assert data.startswith(b"JASC-PAL\r\n0100\r\n16\r\n0 255 0\r\n16 246 37\r\n")
    assert data.count(b"\r\n") == 3 + 16


def test_gimp_palette_with_comments_and_names_is_read(tmp):
    path = tmp / "x.gpl"
    path.write_text("\ufeffGIMP Palette\r\nName: Warm  tones\r\nColumns: 4\r\n# a comment\r\n\r\n"
                    "255   0  0\tRed\n  0 128 0 dark green\n1 2 3\n")
    pal = read_palette(path)
    assert pal.colors == ((255, 0, 0, 255), (0, 128, 0, 255), (1, 2, 3, 255))
    assert pal.name == "Warm  tones"
    assert pal.alpha_note is not None


def test_gimp_to_gimp_keeps_the_colour_names_and_columns(tmp, capsys):
    src = tmp / "x.gpl"
    src.write_text("GIMP Palette\nName: Warm\nColumns: 4\n#\n255 0 0\tBright red\n0 128 0\n")
    status, err = run(capsys, src, tmp / "y.gpl")
    assert status == 0 and len(err) == 1  # the alpha note, once
    lines = (tmp / "y.gpl").read_text().splitlines()
    assert lines[:3] == ["GIMP Palette", "Name: Warm", "Columns: 4"]
    assert lines[4:] == ["255   0   0\tBright red", "  0 128   0\tIndex 1"]


def test_the_alpha_note_is_one_line_when_reading_and_writing_both_lose_alpha(tmp, capsys):
    src = tmp / "two.act"
    table = bytearray(768)
    src.write_bytes(bytes(table) + (3).to_bytes(2, "big") + (1).to_bytes(2, "big"))  # index 1 transparent
    status, err = run(capsys, src, tmp / "out.gpl")
    assert status == 0 and len(err) == 1
    assert f"{src}: " in err[0] and f"{tmp / 'out.gpl'}: " in err[0]


def test_act_keeps_one_transparent_index(tmp, capsys):
    src = tmp / "clear.pal"
    src.write_bytes(palette_bytes(ONE_CLEAR))
    act = tmp / "clear.act"
    # Exactly one clear entry, all others opaque: nothing is lost.
    assert run(capsys, src, act) == (0, [])
    data = act.read_bytes()
    assert len(data) == 772 and data[768:] == bytes([0, 40, 0, 5])
    assert data[15:18] == bytes([5, 10, 15])
    pal = read_palette(act)
    assert list(pal.colors) == ONE_CLEAR
    assert "transparent index 5" in pal.alpha_note

    # Two clear entries: no transparent index is recorded, and the note says so.
    two = [(*c[:3], 0 if i in (5, 6) else 255) for i, c in enumerate(ONE_CLEAR)]
    src.write_bytes(palette_bytes(two))
    status, err = run(capsys, src, act)
    assert status == 0 and "2 colours not opaque (the first: index 5)" in err[0]
    assert act.read_bytes()[768:] == bytes([0, 40, 0xFF, 0xFF])
    assert list(read_palette(act).colors) == opaque(two)


def test_act_without_footer_holds_256_colours(tmp):
    path = tmp / "plain.act"
    path.write_bytes(bytes(range(256)) * 3)
    pal = read_palette(path)
    assert len(pal.colors) == 256
    assert pal.colors[1] == (3, 4, 5, 255) and pal.colors[255] == (253, 254, 255, 255)


def test_png_swatch_layout_and_the_pictures_it_accepts(tmp, vek_pal, capsys):
    out = tmp / "s.png"
    run(capsys, vek_pal, out)
    with Image.open(out) as im:
        assert im.size == (256, 256) and im.mode == "RGBA"
        # Colour 13 fills the cell in row 0, column 13; cells past the 16 colours are clear.
        assert im.getpixel((13 * 16, 0)) == im.getpixel((13 * 16 + 15, 15)) == COLORS[13]
        assert im.getpixel((8, 24)) == (0, 0, 0, 0)

    # A picture from a paint program: 16 x 16 pixels, one per cell, no count: 256 colours.
    small = Image.new("RGBA", (16, 16))
    small.putdata([(i, 255 - i, i // 2, i % 7) for i in range(256)])
    small.save(tmp / "small.png")
    assert read_palette(tmp / "small.png").colors[200] == (200, 55, 100, 200 % 7)

    # Larger cells with a border: the centre pixel counts; an RGB picture is opaque.
    big = Image.new("RGB", (16 * 5, 16 * 5), (9, 9, 9))
    big.putpixel((3 * 5 + 2, 1 * 5 + 2), (200, 100, 50))
    big.save(tmp / "big.png")
    colors = read_palette(tmp / "big.png").colors
    assert colors[16 + 3] == (200, 100, 50, 255) and colors[0] == (9, 9, 9, 255)


def test_pal_suffix_is_read_by_content_and_written_as_vek(tmp, vek_pal, capsys):
    jasc = tmp / "jasc.pal"
    run(capsys, vek_pal, jasc, "--format", "jasc")
    assert jasc.read_bytes().startswith(b"JASC-PAL")
    again = tmp / "again.pal"
    status, err = run(capsys, jasc, again)
    assert status == 0 and "JASC-PAL palettes store no alpha" in err[0]
    assert again.read_bytes() == palette_bytes(opaque(COLORS))
    # --from overrides what the content says.
    other = tmp / "gimp.txt"
    other.write_text("GIMP Palette\n1 2 3\n")
    assert read_palette(other, format="gpl").colors == ((1, 2, 3, 255),)


def test_alpha_from_a_shorter_palette_and_from_one_without_alpha(tmp, vek_pal, capsys):
    gpl = tmp / "p.gpl"
    run(capsys, vek_pal, gpl)
    short = tmp / "short.pal"
    short.write_bytes(palette_bytes(COLORS[:4]))
    pal = read_palette(gpl, alpha_from=short)
    assert list(pal.colors) == COLORS[:4] + opaque(COLORS[4:])
    assert "first 4 colours only" in pal.alpha_note

    status, err = run(capsys, vek_pal, tmp / "out.pal", "--alpha-from", gpl)
    assert status == 1
    assert err == [f"vekanim-palette: error: {gpl}: holds no alpha to restore: give a VEK palette or a PNG swatch"]
    assert not (tmp / "out.pal").exists()


def _gimp(lines):
    return ("GIMP Palette\n" + "".join(f"{line}\n" for line in lines)).encode()


def _png_header(width, height):
    """The start of a PNG file announcing a picture of that size: its header
    and an empty data chunk."""

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) + chunk(b"IDAT", b"")


def _swatch(size):
    import io

    buf = io.BytesIO()
    Image.new("RGBA", size).save(buf, format="PNG")
    return buf.getvalue()


# input name, its bytes, the reason given
BAD = [
    ("empty.pal", b"", "not a VEK palette: colour count 0 (1 to 256)"),
    ("big.pal", palette_bytes([(1, 2, 3, 4)] * 3, count=257), "colour count 257"),
    ("short.pal", palette_bytes([(1, 2, 3, 4)] * 3, count=4), "4 colours need 20 bytes, the file holds 16"),
    ("riff.pal", b"RIFF\x10\x00\x00\x00PAL data", "a RIFF palette, which is not supported"),
    ("x.gpl", b"GIMP palette\n1 2 3\n", "not a GIMP palette"),
    ("x.gpl", _gimp(["1 2 300"]), "line 2: 300 is not a colour value"),
    ("x.gpl", _gimp(["1 2"]), "line 2: not a colour line of three values"),
    ("x.gpl", _gimp(["1 two 3"]), "line 2: 'two' is not a number"),
    ("x.gpl", _gimp(["Name: nothing", "# no colours"]), "0 colours: a VEK palette holds 1 to 256"),
    ("x.gpl", _gimp(["1 2 3"] * 257), "257 colours"),
    ("x.gpl", b"GIMP Palette\n" + b"#" * (1 << 20), "too large for a text palette"),
    ("x.pal", b"JASC-PAL\r\n0100\r\n3\r\n1 2 3\r\n4 5 6\r\n", "3 colours announced, 2 colour lines follow"),
    ("x.pal", b"JASC-PAL\r\n0200\r\n1\r\n1 2 3\r\n", "line 2: JASC-PAL version '0200'"),
    ("x.pal", b"JASC-PAL\r\n0100\r\n1\r\n1 2 3 4\r\n", "line 4: not a colour line of three values"),
    ("x.act", bytes(767), "not an Adobe colour table: 767 bytes"),
    ("x.act", bytes(768) + bytes([0, 0, 0xFF, 0xFF]), "colour count 0"),
    ("x.act", bytes(768) + bytes([0, 4, 0, 4]), "transparent index 4 is not one of the 4 colours"),
    ("x.png", _swatch((32, 16)), "not a swatch of 16 x 16 square cells: 32 x 16 pixels"),
    ("x.png", _swatch((20, 20)), "not a swatch"),
    ("x.png", b"\x89PNG\r\n\x1a\n" + bytes(30), "not a readable PNG picture"),
    # Past Pillow's warning, and past its refusal: both one line.
    ("x.png", _png_header(10000, 10000), "not a swatch of 16 x 16 square cells: 10000 x 10000 pixels"),
    ("x.png", _png_header(20000, 20000), "not a swatch: Image size (400000000 pixels) exceeds limit"),
    ("x.txt", b"1 2 3\n", "cannot tell the palette format from the name"),
]


@pytest.mark.parametrize("name, content, reason", BAD, ids=[f"{n}:{r[:30]}" for n, _, r in BAD])
def test_bad_input_gives_one_line_and_leaves_the_output_alone(tmp, capfd, name, content, reason):
    src = tmp / name
    src.write_bytes(content)
    fresh, existing = tmp / "fresh.pal", tmp / "existing.gpl"
    existing.write_text("kept")
    for out in (fresh, existing):
        assert main([str(src), str(out)]) == 1
        out_text, err = capfd.readouterr()
        assert out_text == ""
        # One line naming the file, nothing from the module.
        lines = err.splitlines()
        assert len(lines) == 1, err
        assert lines[0].startswith(f"vekanim-palette: error: {src}: ") and reason in lines[0]
    assert not fresh.exists()
    assert existing.read_text() == "kept"
    assert sorted(p.name for p in tmp.iterdir()) == sorted({name, "existing.gpl"})


def test_missing_input_and_unwritable_output(tmp, vek_pal, capfd):
    assert main([str(tmp / "none.pal"), str(tmp / "x.gpl")]) == 1
    assert capfd.readouterr().err == f"vekanim-palette: error: {tmp / 'none.pal'}: cannot open: No such file or directory\n"
    out = tmp / "no" / "such" / "x.gpl"
    assert main([str(vek_pal), str(out)]) == 1
    assert capfd.readouterr().err.endswith(f"vekanim-palette: error: {out}: cannot write: No such file or directory\n")
    # A folder in the way: not replaced, no temporary file left.
    (tmp / "dir.pal").mkdir()
    assert main([str(vek_pal), str(tmp / "dir.pal")]) == 1
    assert "cannot write" in capfd.readouterr().err
    assert sorted(p.name for p in tmp.iterdir()) == ["dir.pal", "main.pal"]


def test_replacing_an_output_keeps_its_permissions_and_follows_a_link(tmp, vek_pal, capsys):
    target = tmp / "real.gpl"
    target.write_text("old")
    target.chmod(0o640)
    link = tmp / "link.gpl"
    link.symlink_to(target)
    assert run(capsys, vek_pal, link)[0] == 0
    assert link.is_symlink()
    assert target.read_text().startswith("GIMP Palette\n")
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp.iterdir()) == ["link.gpl", "main.pal", "real.gpl"]


@pytest.mark.parametrize(
    "argv, message",
    [
        (["a.pal", "b.txt"], "cannot tell the format of 'b.txt' from its suffix: give --format"),
        (["a.pal", "b.pal", "--format", "bmp"], "invalid choice: 'bmp'"),
        (["a.pal"], "the following arguments are required: OUT"),
    ],
)
def test_command_line_errors_exit_2(capsys, argv, message):
    with pytest.raises(SystemExit) as e:
        main(argv)
    assert e.value.code == 2
    assert message in capsys.readouterr().err


def test_api_takes_paths_and_validates_palettes(tmp, vek_pal):
    pal = read_palette(pathlib.Path(vek_pal))
    assert pal == Palette(tuple(COLORS), "main")
    assert write_palette(pal, pathlib.Path(tmp / "x.png")) is None
    note = write_palette(pal, tmp / "x.act")
    assert note is not None and "10 colours not opaque (the first: index 0)" in note
    assert write_palette(Palette(((1, 2, 3, 255),)), tmp / "x.txt", format="jasc") is None
    assert (tmp / "x.txt").read_bytes() == b"JASC-PAL\r\n0100\r\n1\r\n1 2 3\r\n"
    for bad in [(), ((0, 0, 0, 255),) * 257, ((0, 0, 256, 0),), ((0, 0, 0),)]:
        with pytest.raises(PaletteError):
            Palette(bad)
    with pytest.raises(PaletteError, match="cannot tell the palette format"):
        write_palette(pal, tmp / "x.bin")
    assert issubclass(PaletteError, ValueError)


def test_runs_as_a_module(tmp, vek_pal, child_env):
    proc = subprocess.run(
        [sys.executable, "-m", "vekanim_tools.palette_command", str(vek_pal), str(tmp / "m.png")],
        capture_output=True,
        text=True,
        env=child_env,
    )
    assert proc.returncode == 0, proc.stderr
    assert read_palette(tmp / "m.png").colors == tuple(COLORS)
    assert os.path.getsize(tmp / "m.png") > 0


def test_a_run_removes_stale_staged_files_beside_its_output(tmp, vek_pal, capsys):
    import os
    import time

    from vekanim_tools._core.atomic import staged_name

    old, fresh = tmp / staged_name("p.gpl"), tmp / staged_name("q.gpl")
    old.write_bytes(b"left by a killed run")
    fresh.write_bytes(b"another run's, still writing")
    os.utime(old, (time.time() - 7200,) * 2)
    assert run(capsys, vek_pal, tmp / "p.gpl")[0] == 0
    assert not old.exists() and fresh.exists()
