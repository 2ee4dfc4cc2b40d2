"""The one voice of the commands: every line that vekanim-convert,
vekanim-build, vekanim-check and vekanim-palette print passes :func:`say`.
It escapes whatever a terminal would obey or hide (control characters,
bidirectional overrides and isolates, other invisible format characters:
see jsonbytes.display), so that a name taken from a file, a folder or an
exception never acts on the terminal that shows it. Names already shown
with ``display`` pass unchanged (its escapes are printable).

    >>> import io
    >>> out = io.StringIO()
    >>> say("walk\\x1b[2J.vek: gone", out)
    >>> out.getvalue()
    'walk\\\\x1b[2J.vek: gone\\n'
"""

from __future__ import annotations

import argparse
import contextlib
import sys
import threading
import warnings
from collections.abc import Iterator
from typing import Any, NoReturn, TextIO

from vekanim_tools._core.jsonbytes import display

#: Held while anything is printed for the user, and while the module's
#: prints are captured (vekanim_tools._core.messages), so that a capture
#: never takes another thread's line and no line breaks into a progress line.
OUTPUT_LOCK = threading.RLock()


def say(line: str, stream: TextIO | None = None, *, bar: Any = None, again: bool = False) -> None:
    """Writes `line` as one line, escaped, to `stream` (standard error when
    None); through `bar` (a progress bar with tqdm's ``write``) when one is
    shown, so that the bar is not broken. With `again` the line is written
    over the last one written so (a progress line: no new line after it)."""
    stream = sys.stderr if stream is None else stream
    shown = display(line)
    with OUTPUT_LOCK:
        if again:
            stream.write(f"\r{shown}")
            stream.flush()
        elif bar is not None:
            bar.write(shown, file=stream)
        else:
            print(shown, file=stream, flush=True)


@contextlib.contextmanager
def warnings_said(prog: str) -> Iterator[None]:
    """While the block runs, Python's warnings (a picture near the pixel
    limits, say) are said as the command's own warning lines."""

    def show(message: Warning | str, category: type[Warning], filename: str, lineno: int,
             file: TextIO | None = None, line: str | None = None) -> None:
        say(f"{prog}: warning: {message}", file)

    with warnings.catch_warnings():
        warnings.showwarning = show
        yield


class _Version(argparse.Action):
    """--version: the command and the version of vekanim_tools, on standard output."""

    def __init__(self, option_strings: list[str], dest: str, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, help="print the version and exit")

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> NoReturn:
        from vekanim_tools._core.version import version

        say(f"{parser.prog} {version()}", sys.stdout)
        sys.exit(0)


#: What "-" means to the commands: standard input or output.
STDIO = "-"


class _NoStdio:
    """Argument types for names where "-" cannot be standard input or
    output: "-" is refused (a file called "-" is "./-")."""

    @staticmethod
    def _refused(name: str, what: str) -> str:
        if name == STDIO:
            raise argparse.ArgumentTypeError(f"'-' (standard input or output) cannot be {what}; write ./- for a file named -")
        return name

    def read(self, name: str) -> str:
        return self._refused(name, "read here: name the file or folder")

    def folder(self, name: str) -> str:
        return self._refused(name, "a folder")

    def written(self, name: str) -> str:
        return self._refused(name, "written here: name the file")


no_stdio = _NoStdio()


class Parser(argparse.ArgumentParser):
    """An argument parser whose complaints (which quote what was typed)
    pass the one voice; every command has --version."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.add_argument("--version", action=_Version)

    def error(self, message: str) -> NoReturn:
        self.print_usage(sys.stderr)
        say(f"{self.prog}: error: {message}")
        sys.exit(2)
