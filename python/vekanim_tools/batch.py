"""Runs one function over many items in worker processes, results in input
order.

    from vekanim_tools.batch import run_jobs
    for result in run_jobs(convert_one, files, jobs=4, lost=report_lost, doing="converting"):
        print(result)

Each worker is a process of its own that works on one item at a time, the
next one already queued, so that the item a worker held is known when it
dies (killed, out of memory): that item's result is ``lost(item, reason)``
(the reason says what the worker was ``doing``),
a new worker takes its place and the queued item, and the others go on. The function and the items must be picklable (a
function defined at the top of a module, ``functools.partial`` of one).
With ``jobs`` 1 the function runs in this process, one item after the
other. Interrupting the run (KeyboardInterrupt) ends the workers: each gets
SIGTERM, which ends it through a SystemExit, so that its ``finally`` blocks
run, and is killed if it has not ended after WORKER_END_SECONDS. A worker
ends by itself when this process ends in any other way (killed).
"""

from __future__ import annotations

import argparse
import collections
import multiprocessing
import multiprocessing.connection
import os
import signal
import threading
import traceback
from collections.abc import Callable, Generator, Iterable
from dataclasses import dataclass, field
from typing import Any, Generic, TypeVar

from vekanim_tools._core.output import usable_cpus
from vekanim_tools._core.wording import worker_lost

T = TypeVar("T")
R = TypeVar("R")

#: How long an ended worker may take to finish before it is killed.
WORKER_END_SECONDS = 10.0
#: Items sent to a worker ahead of its answers, so that it never waits for
#: the next one; the first is the one it works on.
QUEUED_PER_WORKER = 2


def default_jobs() -> int:
    """The number of CPUs this process may run on."""
    return usable_cpus()


def _jobs(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def add_jobs_option(parser: argparse.ArgumentParser, what: str) -> None:
    """-j/--jobs N of a command that works on many files (default: the number
    of CPUs); `what` says what is done to a file ("converted")."""
    parser.add_argument(
        "-j",
        "--jobs",
        type=_jobs,
        default=default_jobs(),
        metavar="N",
        help=f"files {what} at once, each in a worker process (default: the number of CPUs, here {default_jobs()})",
    )


def _failure(e: Exception) -> str:
    """The reason given for an item whose function raised `e`."""
    return "failed: " + "".join(traceback.format_exception_only(type(e), e)).strip()


def _end_by_exit(signum: int, frame: Any) -> None:
    raise SystemExit(128 + signum)


def _end_with(life: multiprocessing.connection.Connection) -> None:
    """Kills this process when the parent's end of `life` closes: the parent
    ended, even by SIGKILL, and a worker stuck in its item must not outlive
    it."""
    try:
        life.recv()
    except (EOFError, OSError):
        pass
    os.kill(os.getpid(), signal.SIGKILL)


def _worker(
    conn: multiprocessing.connection.Connection,
    function: Callable[[Any], Any],
    life: multiprocessing.connection.Connection,
) -> None:
    threading.Thread(target=_end_with, args=(life,), daemon=True).start()
    # The parent decides when to stop: a terminal's Ctrl-C, which reaches the
    # whole process group, is left to it; its SIGTERM ends the worker
    # through SystemExit.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, _end_by_exit)
    while True:
        try:
            message = conn.recv()
        except EOFError:
            return
        if message is None:
            return
        index, item = message
        try:
            conn.send((index, True, function(item)))
        except Exception as e:
            conn.send((index, False, _failure(e)))


@dataclass
class _Worker(Generic[T]):
    process: Any
    conn: multiprocessing.connection.Connection
    #: (index, item) of what it was sent and has not answered, oldest first:
    #: the first is what it works on.
    holding: collections.deque[tuple[int, T]] = field(default_factory=collections.deque)


def _death(process: Any, doing: str) -> str:
    """Why an item is lost whose worker process died while `doing` it."""
    code = process.exitcode
    if code is not None and code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = f"signal {-code}"
        return worker_lost(doing, f"was killed ({name})")
    return worker_lost(doing, f"ended unexpectedly (exit status {code})")


def run_jobs(
    function: Callable[[T], R],
    items: Iterable[T],
    jobs: int,
    lost: Callable[[T, str], R],
    progress: Callable[[], None] | None = None,
    doing: str = "working on",
) -> Generator[R, None, None]:
    """Yields function(item) for every item, in the order of `items`, with up
    to `jobs` worker processes. An item whose worker died, or for which the
    function raised, gives lost(item, reason); `doing` says in the reason
    what the worker did with it ("converting", "checking"). `progress` is called once per
    finished item, in the order they finish. Closing the generator ends
    the workers."""
    todo = list(items)
    if jobs <= 1 or len(todo) <= 1:
        for item in todo:
            try:
                result = function(item)
            except Exception as e:
                result = lost(item, _failure(e))
            yield result
            if progress is not None:
                progress()
        return
    yield from _run_parallel(function, todo, min(jobs, len(todo)), lost, progress, doing)


def _run_parallel(
    function: Callable[[T], R],
    todo: list[T],
    jobs: int,
    lost: Callable[[T, str], R],
    progress: Callable[[], None] | None,
    doing: str,
) -> Generator[R, None, None]:
    context = multiprocessing.get_context("forkserver")
    # Nothing is ever sent on it: the workers see it close when this
    # process ends, however it ends.
    life, alive = context.Pipe(duplex=False)
    workers: list[_Worker[T]] = []
    pending = collections.deque(enumerate(todo))
    done: dict[int, R] = {}
    next_out = 0

    def start() -> None:
        ours, theirs = context.Pipe()
        process = context.Process(target=_worker, args=(theirs, function, life), daemon=True)
        process.start()
        theirs.close()
        worker: _Worker[T] = _Worker(process, ours)
        workers.append(worker)
        feed(worker)

    def feed(worker: _Worker[T]) -> None:
        while pending and len(worker.holding) < QUEUED_PER_WORKER:
            message = pending.popleft()
            worker.holding.append(message)
            try:
                worker.conn.send(message)
            except OSError:
                return  # it died: its sentinel reports the item it works on

    def finish(index: int, result: R) -> None:
        done[index] = result
        if progress is not None:
            progress()

    def bury(worker: _Worker[T]) -> None:
        """A worker died: the item it worked on is lost, the ones queued
        behind it go to a new worker."""
        worker.process.join()
        index, item = worker.holding.popleft()
        finish(index, lost(item, _death(worker.process, doing)))
        pending.extendleft(reversed(worker.holding))
        worker.holding.clear()
        worker.conn.close()
        workers.remove(worker)
        start()

    try:
        for _ in range(jobs):
            start()
        while next_out < len(todo):
            busy = [w for w in workers if w.holding]
            ready = multiprocessing.connection.wait([w.conn for w in busy] + [w.process.sentinel for w in busy])
            for worker in busy:
                if worker.conn in ready:
                    try:
                        index, ok, value = worker.conn.recv()
                    except (EOFError, OSError):
                        pass  # died while answering: seen through its sentinel below
                    else:
                        held, item = worker.holding.popleft()
                        assert held == index
                        finish(index, value if ok else lost(item, value))
                        feed(worker)
                        continue
                if worker.process.sentinel in ready or not worker.process.is_alive():
                    bury(worker)
            while next_out in done:
                yield done.pop(next_out)
                next_out += 1
    finally:
        _stop(workers)
        life.close()
        alive.close()


def _stop(workers: list[_Worker[Any]]) -> None:
    """Ends every worker: idle ones are told to stop, busy ones (an
    interrupted run) get SIGTERM; any left after WORKER_END_SECONDS is
    killed."""
    for worker in workers:
        try:
            if not worker.holding:
                worker.conn.send(None)
            else:
                worker.process.terminate()
        except (OSError, ValueError):
            worker.process.terminate()
    for worker in workers:
        worker.process.join(WORKER_END_SECONDS)
        if worker.process.is_alive():
            worker.process.kill()
            worker.process.join()
        worker.conn.close()
