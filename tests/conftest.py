import functools
import http.server
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

sys.path.insert(0, os.path.dirname(__file__))
# Helpers of the tests only (the frame writer).
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "support"))
# The pure-Python package from the tree, for runs against a build directory;
# an installed vekanim_tools comes first.
sys.path.append(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "python"))

import vekanim  # noqa: E402
from child import python_env  # noqa: E402
from worked_example import EXAMPLE_PALETTE, EXAMPLE_VEK  # noqa: E402


@pytest.fixture(autouse=True)
def user_cache(tmp_path_factory: pytest.TempPathFactory, monkeypatch: pytest.MonkeyPatch) -> pathlib.Path:
    """The user's cache folder of the tests (children inherit it): one for
    the run, apart from the real one."""
    folder = tmp_path_factory.getbasetemp() / "user-cache"
    monkeypatch.setenv("XDG_CACHE_HOME", str(folder))
    return folder


@pytest.fixture
def tmp(tmp_path: pathlib.Path) -> pathlib.Path:
    """A temporary directory without symbolic links in its path."""
    return pathlib.Path(os.path.realpath(tmp_path))


@pytest.fixture
def example(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A folder apart from `tmp` holding the worked example, anim.vek
    (EXAMPLE_VEK), and the palette it names, p.pal (EXAMPLE_PALETTE).
    Animations written beside them find that palette."""
    folder = pathlib.Path(os.path.realpath(tmp_path_factory.mktemp("example")))
    (folder / "anim.vek").write_bytes(EXAMPLE_VEK)
    (folder / "p.pal").write_bytes(EXAMPLE_PALETTE)
    return folder


@pytest.fixture(scope="session")
def sample_set(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """The project's sample animations and palettes (vekanim_tools.samples),
    drawn once per test run. Shared by every test: read it, never change it
    (take `samples_copy` for that)."""
    from vekanim_tools import samples

    root = pathlib.Path(os.path.realpath(tmp_path_factory.mktemp("sample-set"))) / "samples"
    assert samples.main([str(root)]) == 0
    return root


@pytest.fixture
def samples_copy(sample_set: pathlib.Path, tmp: pathlib.Path) -> pathlib.Path:
    """A copy of the sample set of this test's own, to change: tmp / "in"."""
    return pathlib.Path(shutil.copytree(sample_set, tmp / "in"))


@pytest.fixture(scope="session")
def child_env() -> dict[str, str]:
    """An environment in which a child python imports the same vekanim and
    vekanim_tools as this one (a build directory, or the installed ones)."""
    return python_env()


# The status with which the mount script reports that it could not set up
# its mount, followed by this line on standard error.
MOUNT_FAILED_STATUS = 77
MOUNT_FAILED = "private mount: setup failed"


@pytest.fixture
def in_private_mount(child_env):
    """run(setup, folder, argv): runs argv, a child python of the module
    under test, after the shell command `setup` (which names the folder as
    "$0") has mounted something on `folder` in a mount namespace of its own,
    so that the mount vanishes with the child. Returns the child's
    CompletedProcess (text; its exit status unchanged); skips the test when
    no such namespace or mount can be had (needs root, unshare and mount).

    The child gets the environment of `child_env`, LD_PRELOAD included
    (under tools/sanitize, the sanitizer runtimes the module needs); unshare,
    sh and mount, which are not the module, run without LD_PRELOAD."""

    def run(setup: str, folder: os.PathLike | str, argv: list[str]) -> subprocess.CompletedProcess:
        if os.geteuid() != 0:
            pytest.skip("a private mount namespace needs root")
        for tool in ("unshare", "mount"):
            if shutil.which(tool) is None:
                pytest.skip(f"{tool} is not installed")
        script = (f'{{ {setup}; }} || {{ echo "{MOUNT_FAILED}" >&2; exit {MOUNT_FAILED_STATUS}; }}; '
                  'LD_PRELOAD="$CHILD_PRELOAD"; export LD_PRELOAD; unset CHILD_PRELOAD; exec "$@"')
        env = {k: v for k, v in child_env.items() if k != "LD_PRELOAD"}
        env["CHILD_PRELOAD"] = os.environ.get("LD_PRELOAD", "")
        reasons = []
        # Inside a chroot the root is no mount point and unshare cannot make
        # it private; the enclosing namespace is then a private one already,
        # so leaving the propagation as it is keeps the mount from escaping.
        for flags in ([], ["--propagation", "unchanged"]):
            r = subprocess.run(["unshare", "-m", *flags, "sh", "-c", script, os.fspath(folder), *argv],
                               capture_output=True, text=True, env=env, timeout=120)
            unshare_failed = r.returncode != 0 and r.stderr.startswith("unshare:")
            if not unshare_failed and not (r.returncode == MOUNT_FAILED_STATUS
                                           and r.stderr.endswith(MOUNT_FAILED + "\n")):
                return r
            reasons.append(r.stderr.strip() or f"exit status {r.returncode}")
        pytest.skip("cannot mount in a private mount namespace: " + "; ".join(reasons))

    return run


@pytest.fixture
def vek():
    return vekanim.VekF()


BROWSER = "chromium"


def browser_env(home):
    """The environment of the browser: none of the sanitizer's preloaded
    libraries or options, a home of its own."""
    from child import program_env

    return program_env(HOME=str(home))


#: What a page shows while it has not settled: a report still pending, a
#: gallery still decoding.
UNSETTLED = ('<pre id="out">pending', 'data-settled="0"')


@pytest.fixture(scope="session")
def browser(tmp_path_factory):
    """Runs headless chromium on a page: browser(url, *flags, window="W,H") -> stdout."""
    exe = shutil.which(BROWSER)
    assert exe, f"{BROWSER} is not installed (tools/test-packages.txt lists it for the toolchain root)"
    home = tmp_path_factory.mktemp("browser-home")

    def once(url, flags, window, budget):
        with tempfile.TemporaryDirectory(dir=home) as profile:
            done = subprocess.run(
                [exe, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 f"--user-data-dir={profile}", f"--window-size={window}", "--hide-scrollbars",
                 f"--virtual-time-budget={budget}", *flags, url],
                env=browser_env(home), capture_output=True, timeout=180,
            )
        assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
        return done.stdout.decode()

    def run(url, *flags, window="1280,960"):
        # Decoding pictures runs outside the page's virtual time: on a busy
        # machine a page may not have settled when its DOM is taken, and is
        # then loaded again with more time (what it reports is unchanged).
        budget = 10_000
        for _ in range(4):
            page = once(url, flags, window, budget)
            if not any(mark in page for mark in UNSETTLED):
                return page
            budget *= 2
        return once(url, flags, window, budget)

    return run


@pytest.fixture
def serve():
    """serve(folder) -> the URL of folder/index.html, served over HTTP (the
    engine loads its files as a web page does)."""
    servers = []

    def run(folder):
        handler = functools.partial(QuietHandler, directory=str(folder))
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return f"http://127.0.0.1:{server.server_address[1]}/index.html"

    yield run
    for server in servers:
        server.shutdown()
        server.server_close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def page_report(text):
    """What a page wrote into its <pre id="out">, as JSON ("pending" or
    "error: ..." fail here, with the page's words)."""
    return json.loads(text.split('<pre id="out">', 1)[1].split("</pre>", 1)[0])
