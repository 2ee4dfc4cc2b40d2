"""The records of a decoded animation as Python sees them: views that write
through to their owner, lists that are copies, and views that outlive a
reload or their VekF without touching released storage. (Field ranges and
read-only properties: test_module.py.)"""

import gc
import tracemalloc

import pytest

import vekanim
from vekwriter import vek_bytes
from worked_example import EXAMPLE_VEK


def load_example(example):
    """A new VekF that has read the example file and its palette."""
    vek = vekanim.VekF()
    assert vek.load(str(example / "anim.vek")) is not None
    return vek


@pytest.fixture
def loaded(example):
    return load_example(example)


def test_defaults_of_a_new_animation(vek):
    data = vek.data()
    assert (data.info.speed, data.info.frame_count) == (0, 0)
    assert data.frames == []
    assert data.palette is data.palette
    assert (data.palette.location(), data.palette.colors()) == ("", [])
    assert data.has_background is False


def test_views_write_through_and_lists_are_new(loaded):
    data = loaded.data()
    assert data.frames is not data.frames
    data.frames[0].width = 7
    data.frames[0].pixel_sets[0].block_count = 9
    data.frames[0].pixel_sets[0].blocks[0].offset = 4
    data.info.frame_count = 3
    data.has_background = True
    frame = data.frames[0]
    assert (frame.width, frame.pixel_sets[0].block_count, frame.pixel_sets[0].blocks[0].offset) == (7, 9, 4)
    assert (data.info.frame_count, data.has_background) == (3, True)
    # The edited records are what a renderer sees.
    [image] = vekanim.VekFrameBuffer(data).get_buffer()
    assert image.width == 7


def test_changing_a_list_changes_nothing(loaded):
    data = loaded.data()
    frames = data.frames
    frames.append(frames[0])
    frames.pop(0)
    frames.pop(0)
    rows = data.frames[0].pixel_sets
    rows.clear()
    blocks = data.frames[0].pixel_sets[0].blocks
    blocks.append(blocks[0])
    colors = data.frames[0].pixel_sets[0].blocks[0].colors
    colors.append(9)
    colors[0] = 1
    assert len(data.frames) == 1
    assert len(data.frames[0].pixel_sets) == 2
    assert len(data.frames[0].pixel_sets[0].blocks) == 1
    assert data.frames[0].pixel_sets[0].blocks[0].colors == [5, 6]


def test_info_is_a_view(loaded):
    data = loaded.data()
    info = data.info
    info.speed = 12
    assert data.info.speed == 12
    del data
    assert loaded.data().info.speed == 12


def test_is_shadow_is_a_number_that_marks_a_shadow_frame(loaded):
    data = loaded.data()
    data.frames[0].is_shadow = 2
    assert data.frames[0].is_shadow == 2
    [image] = vekanim.VekFrameBuffer(data).get_buffer()
    black = bytes([0, 0, 0, 255])
    assert image.pixels == bytes(4) + 2 * black + bytes(12)


def test_views_keep_their_owner_alive(loaded):
    data = loaded.data()
    frame = data.frames[0]
    run = frame.pixel_sets[0].blocks[0]
    info = data.info
    del data
    gc.collect()
    assert (frame.width, frame.height, frame.x_offset) == (3, 2, -2)
    assert (run.offset, run.color_count, run.colors) == (1, 2, [5, 6])
    assert info.speed == 100


def read_all(frame, row, run):
    """Every field of a frame, row and run view."""
    return (
        frame.frame_size,
        frame.height,
        frame.is_shadow,
        frame.width,
        frame.y_offset,
        frame.x_offset,
        frame.unk1,
        frame.unk2,
        [[(b.offset, b.color_count, b.colors) for b in r.blocks] for r in frame.pixel_sets],
        row.block_count,
        [(b.offset, b.color_count, b.colors) for b in row.blocks],
        run.offset,
        run.color_count,
        run.colors,
    )


EXAMPLE_FIELDS = (30, 2, 0, 3, -1, -2, 0, 1, [[(1, 2, [5, 6])], []], 1, [(1, 2, [5, 6])], 1, 2, [5, 6])


def take_views(data):
    frame = data.frames[0]
    row = frame.pixel_sets[0]
    return frame, row, row.blocks[0]


def test_old_views_survive_reloads_and_the_vekf(example):
    loaded = load_example(example)  # not a fixture: the test drops the last reference
    data = loaded.data()
    before_reload = take_views(data)
    del data
    # A different file, with more frames and rows, over the same data.
    frames = [dict(frame_size=50 + i, width=9, rows=[[(2, [1, 2, 3]), (0, [4])]] * 3) for i in range(4)]
    (example / "other.vek").write_bytes(vek_bytes(frames, speed=5))
    data = loaded.load(str(example / "other.vek"))
    gc.collect()
    assert read_all(*before_reload) == EXAMPLE_FIELDS
    assert [f.frame_size for f in data.frames] == [50, 51, 52, 53]
    # Writing to an old view does not reach the new records.
    before_reload[0].width = 1
    before_reload[2].offset = 0
    assert (data.frames[0].width, data.frames[0].pixel_sets[0].blocks[0].offset) == (9, 2)

    after_reload = take_views(data)
    loaded.load(str(example / "anim.vek"))  # back to the example; the other views go stale
    middle = read_all(*after_reload)
    assert middle[:4] == (50, 3, 0, 9)
    assert middle[-3:] == (2, 3, [1, 2, 3])

    last = take_views(data)
    del loaded
    gc.collect()
    # The VekF is gone: the data lives on without frames; every view reads
    # what it showed when it was taken.
    assert data.frames == []
    assert data.info.frame_count == 1
    assert read_all(*last) == EXAMPLE_FIELDS
    assert read_all(*after_reload) == middle
    assert read_all(*before_reload)[3] == 1
    del data
    gc.collect()
    assert read_all(*last) == EXAMPLE_FIELDS


def test_reading_lists_while_holding_views_keeps_nothing(loaded):
    """Each read of a list hands out the views that exist already; it must not
    tie anything more to them (memory would grow with every read)."""
    data = loaded.data()
    frame = data.frames[0]
    row = frame.pixel_sets[0]
    run = row.blocks[0]
    tracemalloc.start()
    try:
        for _ in range(2000):
            assert data.frames[0] is frame
            assert frame.pixel_sets[0] is row
            assert row.blocks[0] is run
        gc.collect()
        first, _ = tracemalloc.get_traced_memory()
        for _ in range(20000):
            data.frames, frame.pixel_sets, row.blocks
        gc.collect()
        grown = tracemalloc.get_traced_memory()[0] - first
    finally:
        tracemalloc.stop()
    assert grown < 100_000


def test_views_survive_when_only_they_remain(tmp):
    (tmp / "anim.vek").write_bytes(EXAMPLE_VEK)
    vek = vekanim.VekF()
    vek.load(str(tmp / "anim.vek"))  # no palette: None, but data filled
    views = take_views(vek.data())
    run = views[2]
    del vek
    gc.collect()
    assert read_all(*views) == EXAMPLE_FIELDS
    del views
    gc.collect()
    assert (run.offset, run.colors) == (1, [5, 6])
