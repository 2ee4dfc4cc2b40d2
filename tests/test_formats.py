"""The table of output formats: a format registered from outside is listed,
chosen, written, described, checked for freshness and cleaned up like the
built-in ones; every format names every file it writes; the options that
make a conversion out of date are those of the formats chosen; and the
output folder the writers see writes each file whole, in order of cost."""

import dataclasses
import json
import os

import pytest

pytest.importorskip("PIL")

import vekanim_tools  # noqa: E402
from vekanim_tools import convert  # noqa: E402
from vekanim_tools._core.output import FolderOutput  # noqa: E402
from vekanim_tools.convert import formats, pictures  # noqa: E402
from vekanim_tools.convert.arguments import build_parser  # noqa: E402
from vekanim_tools.convert.formats.base import Format, named  # noqa: E402
from vekanim_tools.convert.freshness import inputs_digest, up_to_date  # noqa: E402


class Count(Format):
    """A format of the tests' own: count.txt holds the number of frames;
    count-*.txt files are its stale outputs."""

    name = "count"

    def write(self, job, out):
        text = f"{len(job.anim.frames)}\n".encode()
        out.write("count.txt", lambda f: f.write(text))
        return "count.txt"

    def stale(self, job, written, out):
        return [n for n in out.names() if n.startswith("count-") and n.endswith(".txt")]

    def describe(self, job, written, record):
        record["count"] = written

    def files(self, record):
        return named(record, "count")


@pytest.fixture
def count_format():
    formats.register(Count())
    try:
        yield
    finally:
        formats.unregister("count")


def test_a_registered_format_is_listed_and_chosen_then_gone(count_format):
    assert vekanim_tools.FORMATS[-1] == "count"
    assert "count" in build_parser().format_help()
    assert build_parser().parse_args(["a.vek", "-o", "o", "-f", "count,json"]).formats == {"count", "json"}
    assert "count" in build_parser().parse_args(["a.vek", "-o", "o", "-f", "all"]).formats
    formats.unregister("count")
    try:
        assert "count" not in vekanim_tools.FORMATS
        with pytest.raises(SystemExit):
            build_parser().parse_args(["a.vek", "-o", "o", "-f", "count"])
    finally:
        formats.register(Count())


def test_a_name_is_registered_once(count_format):
    with pytest.raises(ValueError, match="count"):
        formats.register(Count())


def test_a_registered_format_is_written_described_kept_and_cleaned_up(count_format, sample_set, tmp, capfd):
    out = tmp / "o"
    (out / "ball").mkdir(parents=True)
    (out / "ball" / "count-old.txt").write_text("stale")
    (out / "ball" / "keep.txt").write_text("not the format's")
    args = [str(sample_set / "ball.vek"), "-o", str(out), "-f", "count,json", "--no-progress"]
    assert convert.main(args) == 0
    folder = out / "ball"
    record = json.loads((folder / "animation.json").read_text())
    assert (folder / "count.txt").read_text() == f"{record['frame_count']}\n"
    assert record["count"] == "count.txt"
    assert sorted(p.name for p in folder.iterdir()) == ["animation.json", "count.txt", "keep.txt"]
    # Up to date while its file is there; written again once it is gone.
    capfd.readouterr()
    assert convert.main(args) == 0
    assert "(1 up to date, kept)" in capfd.readouterr().err
    (folder / "count.txt").unlink()
    assert convert.main(args) == 0
    assert "up to date" not in capfd.readouterr().err
    assert (folder / "count.txt").is_file()


def test_choosing_a_registered_format_changes_the_digest(count_format, sample_set):
    options = pictures.Options(formats=frozenset({"json"}))
    source = sample_set / "ball.vek"
    with_count = dataclasses.replace(options, formats=frozenset({"json", "count"}))
    assert inputs_digest(source, options) != inputs_digest(source, with_count)


def test_every_format_names_every_file_it_writes(sample_set, tmp):
    anim = pictures.load_animation(sample_set / "scene.vek", indices=True)
    options = pictures.Options(sheet_json="hash")
    record = pictures.convert(anim, tmp, options)
    named_files = {name for fmt in formats.in_order(options.formats) for name in fmt.files(record)}
    written = {p.relative_to(tmp).as_posix() for p in tmp.rglob("*") if p.is_file()}
    # The indexed form's description names its own pictures.
    inner = json.loads((tmp / "indexed" / "indexed.json").read_text())
    named_files |= {f"indexed/{f[key]}" for f in inner["frames"] for key in ("file", "mask") if f[key]}
    named_files |= {f"indexed/{inner['palette']}", "animation.json"}
    assert written == named_files


@pytest.mark.parametrize(
    "chosen, change, out_of_date",
    [
        ({"frames"}, {"fps": 12.0}, False),
        ({"frames"}, {"canvas": True}, True),
        ({"gif"}, {"fps": 12.0}, True),
        ({"gif"}, {"columns": 3}, False),
        ({"sheet"}, {"columns": 3}, True),
        # The sheet's JSON lists the frames that play first.
        ({"sheet"}, {"shadows": "skip"}, True),
        ({"sheet"}, {"shadow_opacity": 0.2}, False),
        ({"sheet"}, {"unique_tags": True}, True),
        ({"gif"}, {"loop": 2}, True),
        ({"godot"}, {"loop": 2}, True),
        ({"godot"}, {"unique_tags": True}, False),
        ({"apng"}, {"shadow_opacity": 0.2}, True),
        ({"indexed"}, {"trim": True}, False),
        ({"json"}, {"columns": 3}, True),
        ({"frames"}, {"threads": 4}, False),
    ],
)
def test_only_the_options_of_the_formats_chosen_make_pictures_out_of_date(sample_set, chosen, change, out_of_date):
    options = pictures.Options(formats=frozenset(chosen))
    source = sample_set / "ball.vek"
    before = inputs_digest(source, options)
    assert before is not None
    assert (inputs_digest(source, dataclasses.replace(options, **change)) != before) == out_of_date


def test_a_description_whose_file_is_missing_is_not_up_to_date(sample_set, tmp):
    anim = pictures.load_animation(sample_set / "ball.vek", indices=True)
    options = pictures.Options(formats=frozenset({"sheet", "json"}), sheet_json="array")
    record = pictures.convert(anim, tmp, options, stamp={"inputs_sha256": "d"})
    assert up_to_date(tmp, "d") == record
    (tmp / "sheet.json").unlink()
    assert up_to_date(tmp, "d") is None


@pytest.mark.parametrize("name", ["../x.png", "/tmp/x.png", "a/b/c.png", "", ".", "a/../b.png"])
def test_the_output_takes_only_names_inside_it(tmp, name):
    with pytest.raises(ValueError, match="inside the output folder"):
        FolderOutput(tmp).write(name, lambda f: None)


def test_the_output_writes_whole_files_costliest_first_and_raises_the_first_failure(tmp):
    (tmp / "b.txt").write_bytes(b"old")
    order, seen = [], []
    out = FolderOutput(tmp, threads=1, progress=lambda done, total: seen.append((done, total)))

    def save(name, data=None):
        def write(f):
            order.append(name)
            if data is None:
                f.write(b"half")
                raise RuntimeError(f"{name} failed")
            f.write(data)
        return write

    out.write("a.txt", save("a", b"A"), cost=1)
    out.write("b.txt", save("b"), cost=5)
    out.write("sub/c.txt", save("c", b"C"), cost=9)
    with pytest.raises(RuntimeError, match="b failed"):
        out.finish()
    assert order == ["c", "b", "a"]
    assert seen == [(1, 3), (2, 3), (3, 3)]
    assert (tmp / "a.txt").read_bytes() == b"A" and (tmp / "sub" / "c.txt").read_bytes() == b"C"
    assert (tmp / "b.txt").read_bytes() == b"old"  # kept whole, nothing staged left
    assert sorted(os.listdir(tmp)) == ["a.txt", "b.txt", "sub"]
    assert out.names("sub") == ["sub/c.txt"]


@pytest.mark.parametrize(
    "chosen, change, refused",
    [
        ({"sheet", "frames"}, {}, "a sprite sheet of"),
        ({"gif"}, {}, "animation frames on a canvas"),
        ({"apng", "json"}, {}, "animation frames on a canvas"),
        ({"frames"}, {"canvas": True}, "leave out --canvas"),
        ({"frames", "json", "indexed"}, {}, None),
    ],
)
def test_each_format_refuses_what_passes_its_limit_before_anything_is_written(
    sample_set, tmp, monkeypatch, chosen, change, refused
):
    from vekanim_tools._core import limits

    monkeypatch.setattr(limits, "MAX_PICTURE_PIXELS", 100)
    anim = pictures.load_animation(sample_set / "ball.vek", indices=True)
    options = pictures.Options(formats=frozenset(chosen), **change)
    if refused is None:
        pictures.convert(anim, tmp / "o", options)
        assert (tmp / "o" / "animation.json").is_file()
        return
    with pytest.raises(pictures.ConversionError, match=refused):
        pictures.convert(anim, tmp / "o", options)
    assert not (tmp / "o").exists() or not any((tmp / "o").iterdir())
