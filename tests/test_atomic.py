"""The one policy by which every writer of vekanim_tools replaces a file:
a temporary file beside the target, flushed to disk, with the target's
permission bits, renamed over it; removed on failure."""

import os

import pytest

from vekanim_tools._core import atomic


def by_block(path, data):
    with atomic.written(path) as tmp:
        tmp.write_bytes(data)


def by_bytes(path, data):
    atomic.write_whole(path, data)


WRITERS = [by_block, by_bytes]


@pytest.mark.parametrize("write", WRITERS)
def test_replaces_keeping_mode_and_syncing(tmp, monkeypatch, write):
    target = tmp / "f.bin"
    target.write_bytes(b"old")
    target.chmod(0o640)
    synced = []
    real_fsync = os.fsync
    monkeypatch.setattr(os, "fsync", lambda fd: (synced.append(os.readlink(f"/proc/self/fd/{fd}")), real_fsync(fd)))
    write(target, b"new")
    assert target.read_bytes() == b"new"
    assert target.stat().st_mode & 0o777 == 0o640
    # The new contents reached the disk before the rename, under the temporary name.
    assert synced and synced[0] != str(target) and os.path.dirname(synced[0]) == str(tmp)
    assert sorted(p.name for p in tmp.iterdir()) == ["f.bin"]


@pytest.mark.parametrize("write", WRITERS)
def test_through_a_link_the_target_is_replaced(tmp, write):
    (tmp / "real").mkdir()
    (tmp / "real" / "f.bin").write_bytes(b"old")
    (tmp / "link.bin").symlink_to(tmp / "real" / "f.bin")
    write(tmp / "link.bin", b"new")
    assert (tmp / "link.bin").is_symlink()
    assert (tmp / "real" / "f.bin").read_bytes() == b"new"


def test_a_failure_keeps_the_target_and_leaves_nothing(tmp):
    target = tmp / "f.bin"
    target.write_bytes(b"old")

    def refuse(path):
        assert path.read_bytes() == b"new"
        raise ValueError("does not read back")

    with pytest.raises(ValueError, match="does not read back"):
        atomic.write_whole(target, b"new", check=refuse)
    with pytest.raises(KeyboardInterrupt):
        with atomic.written(target) as temp:
            temp.write_bytes(b"half")
            raise KeyboardInterrupt
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in tmp.iterdir()) == ["f.bin"]


def test_a_new_file_gets_the_usual_mode(tmp):
    umask = os.umask(0o022)
    try:
        atomic.write_whole(tmp / "new.bin", b"x")
    finally:
        os.umask(umask)
    assert (tmp / "new.bin").stat().st_mode & 0o777 == 0o644
