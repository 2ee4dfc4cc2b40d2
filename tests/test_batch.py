"""The parallel runner (vekanim_tools.batch) and vekanim-convert -j."""

import multiprocessing
import os
import pathlib
import signal
import time

import pytest

from vekanim_tools import batch
from vekanim_tools._core.atomic import written
from child import python_env, run_python


def slow_square(n):
    # Later items finish first: the order of results is the runner's work.
    time.sleep(0.02 * (5 - n % 5))
    return n * n


def dies_on_three(n):
    if n == 3:
        os.kill(os.getpid(), signal.SIGKILL)
    return n


def exits_on_three(n):
    if n == 3:
        os._exit(7)
    return n


def raises_on_three(n):
    if n == 3:
        raise ValueError("three is bad")
    return n


def lost(item, reason):
    return ("lost", item, reason)


@pytest.mark.parametrize("jobs", [1, 2, 3])
def test_results_come_in_input_order_with_progress_for_each(jobs):
    ticks = []
    got = list(batch.run_jobs(slow_square, range(12), jobs, lost, progress=lambda: ticks.append(1)))
    assert got == [n * n for n in range(12)]
    assert len(ticks) == 12


@pytest.mark.parametrize(
    "function, reason",
    [
        (dies_on_three, "the worker process squaring it was killed (SIGKILL)"),
        (exits_on_three, "the worker process squaring it ended unexpectedly (exit status 7)"),
        (raises_on_three, "failed: ValueError: three is bad"),
    ],
)
def test_a_dying_worker_loses_only_the_item_it_held(function, reason):
    got = list(batch.run_jobs(function, range(8), 2, lost, doing="squaring"))
    assert got == [0, 1, 2, ("lost", 3, reason), 4, 5, 6, 7]


def dies(item):
    os.kill(os.getpid(), signal.SIGKILL)


@pytest.mark.parametrize(
    "command, args, doing",
    [("check", [], "checking"), ("convert", ["-f", "json", "--no-progress", "-o", "OUT"], "converting")],
)
def test_each_command_says_what_its_dead_worker_was_doing(command, args, doing, sample_set, tmp, monkeypatch, capfd):
    pytest.importorskip("PIL")
    import importlib

    module = importlib.import_module(f"vekanim_tools.{command}.command")
    real = batch.run_jobs
    # The command's own runner, whose workers die on every file.
    monkeypatch.setattr(module, "run_jobs", lambda function, items, jobs, **kw: real(dies, items, jobs, **kw))
    argv = [str(sample_set), "-j", "2", *(str(tmp / "out") if a == "OUT" else a for a in args)]
    assert module.main(argv) == 1
    captured = capfd.readouterr()
    text = captured.out + captured.err
    assert f"ball.vek: the worker process {doing} it was killed (SIGKILL)" in text, text
    assert "worker process" not in text.replace(f"the worker process {doing} it", "")


def test_stopping_early_ends_every_worker():
    results = batch.run_jobs(slow_square, range(50), 2, lost)
    assert next(results) == 0
    workers = multiprocessing.active_children()
    assert len(workers) == 2
    results.close()
    assert not any(w.is_alive() for w in workers)


def write_slowly(name):
    """Writes `name` through a temporary name, stopping half-way until ended."""
    if name is None:
        return None
    path = pathlib.Path(name)
    with written(path) as tmp:
        tmp.write_bytes(b"half")
        path.with_suffix(".started").touch()
        time.sleep(60)
        tmp.write_bytes(b"whole")
    return name


def test_an_interrupted_run_leaves_no_half_written_file(tmp):
    names = [tmp / "a.png", tmp / "b.png"]
    results = batch.run_jobs(write_slowly, [None, *map(str, names)], 2, lost)
    assert next(results) is None
    deadline = time.monotonic() + 30
    while not all(n.with_suffix(".started").exists() for n in names) and time.monotonic() < deadline:
        time.sleep(0.05)
    # What a KeyboardInterrupt in the loop over the results does.
    results.close()
    assert sorted(p.name for p in tmp.iterdir()) == ["a.started", "b.started"]


def test_default_jobs_is_the_usable_cpus():
    assert batch.default_jobs() == len(os.sched_getaffinity(0))


@pytest.mark.parametrize("counted", ["process", "affinity"])
def test_usable_cpus_follow_the_cpu_set_not_the_machine(counted):
    # A child pinned to one CPU, told the machine has 64.
    proc = run_python(
        """
        import os, sys
        os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
        os.cpu_count = lambda: 64
        if sys.argv[1] == "affinity":
            del os.process_cpu_count
        from vekanim_tools._core.output import usable_cpus
        print(usable_cpus())
        """,
        counted,
        env={k: v for k, v in python_env().items() if k != "PYTHON_CPU_COUNT"},
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["1"]


def test_parallel_conversion_writes_and_says_what_a_serial_one_does(tmp, capfd, samples_copy):
    pytest.importorskip("PIL")
    from vekanim_tools import convert

    src = samples_copy
    (src / "a_text.vek").write_bytes(b"not an animation at all")
    (src / "z_short.vek").write_bytes(b"\x01")
    capfd.readouterr()
    said = {}
    for jobs in ("1", "2"):
        out = tmp / f"out{jobs}"
        assert convert.main([str(src), "-o", str(out), "-j", jobs, "--gallery", "-v", "--no-progress"]) == 1
        said[jobs] = capfd.readouterr()
    assert said["1"].err.replace("out1", "out") == said["2"].err.replace("out2", "out")
    assert said["1"].out.replace("out1", "out") == said["2"].out.replace("out2", "out")
    lines = said["2"].err.splitlines()
    assert [line.split(": ")[2] for line in lines if ": error: " in line] == [str(src / "a_text.vek"), str(src / "z_short.vek")]

    def files(root):
        return {p.relative_to(root): p.read_bytes() for p in root.rglob("*") if p.is_file()}

    one, two = files(tmp / "out1"), files(tmp / "out2")
    assert len(one) > 20 and one.keys() == two.keys()
    assert [name for name in one if one[name] != two[name]] == []


def test_ctrl_c_stops_a_parallel_conversion_cleanly(tmp, child_env, samples_copy):
    pytest.importorskip("PIL")
    import subprocess
    import sys

    from PIL import Image

    src = samples_copy
    scene = (src / "scene.vek").read_bytes()
    for i in range(300):
        (src / f"copy{i:03d}.vek").write_bytes(scene)
    out = tmp / "out"
    proc = subprocess.Popen(
        [sys.executable, "-m", "vekanim_tools", str(src), "-o", str(out), "-j", "2", "--no-progress"],
        env=child_env, stderr=subprocess.PIPE, text=True,
    )
    deadline = time.monotonic() + 60
    while not (out / "copy001" / "animation.json").exists() and time.monotonic() < deadline:
        time.sleep(0.02)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130, err
    assert "vekanim-convert: interrupted; converted" in err and "Traceback" not in err
    from vekanim_tools._core.staging import STAGE_MARK

    files = [p for p in out.rglob("*") if p.is_file()]
    assert files and not [p for p in files if p.name.endswith(".part")]
    # A worker stopped mid-file leaves its staging folder (hidden, beside the
    # output folder, removed by the next run): only the output folders count.
    for p in (p for p in files if not any(STAGE_MARK in part for part in p.parts)):
        if p.suffix in (".png", ".gif", ".apng"):
            with Image.open(p) as im:
                im.load()


def test_parallel_check_reports_what_a_serial_one_does(tmp, capfd, samples_copy):
    from vekanim_tools import check

    src = samples_copy
    (src / "a_text.vek").write_bytes(b"not an animation at all")
    (src / "z_short.vek").write_bytes(b"\x01")
    capfd.readouterr()
    said = []
    for jobs in ("1", "2"):
        assert check.main([str(src), "-j", jobs]) == 1
        said.append(capfd.readouterr())
    assert said[0] == said[1]
    names = [line.split(": ")[0] for line in said[1].out.splitlines()]
    assert names[0] == str(src / "a_text.vek") and names[-1] == str(src / "z_short.vek")
