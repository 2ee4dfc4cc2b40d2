"""tools/vekanim started on the host as a user starts it: from a folder
outside the clone, on files outside the clone (under the host's /tmp and the
host's home, with spaces in their paths), as root and as another user.

tools/toolchain hands the commands it runs a descriptor open on the host's /
(VEKANIM_HOST_FD) and the clone's path there (VEKANIM_HOST_SRC); these tests
chroot back through it to start the launcher with the host's own programs."""

import fcntl
import json
import os
import pathlib
import pty
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import typing

import pytest

HOST_FD = os.environ.get("VEKANIM_HOST_FD")


def real_root() -> bool:
    """Root of the machine, not of a user namespace (as tools/toolchain run
    makes an ordinary user)."""
    return os.getuid() == 0 and pathlib.Path("/proc/self/uid_map").read_text().split() == ["0", "0", "4294967295"]


pytestmark = [
    pytest.mark.skipif(HOST_FD is None, reason="needs the host, which tools/toolchain run hands over"),
    pytest.mark.skipif(not real_root(), reason="starts the launcher as root on the host and as other users: "
                                               "needs tools/toolchain run as root"),
    pytest.mark.skipif(os.path.realpath(sys.prefix) != "/src/build/venv",
                       reason="the launcher runs the module in build/venv, which tools/test tests"),
]

NOBODY = 65534


def host_view(path: str) -> pathlib.Path:
    """The host's `path` (absolute), as this process reaches it."""
    return pathlib.Path(f"/proc/self/fd/{HOST_FD}") / path.lstrip("/")


def host_home() -> str:
    for line in host_view("/etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[2] == "0":
            return fields[5]
    raise AssertionError("no root in the host's /etc/passwd")


def host_command(argv: list[str], cwd: str, env: dict[str, str] | None = None) -> list[str]:
    """argv run by the host's programs in the host folder `cwd`, with the
    environment of a root shell there (plus `env`)."""
    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": host_home(),
                   "LANG": "C.UTF-8", "VEKANIM_ROOT": os.environ["VEKANIM_ROOT"], **(env or {})}
    return ["chroot", f"/proc/self/fd/{HOST_FD}", "/usr/bin/env", "-i",
            *[f"{k}={v}" for k, v in environment.items()],
            "/bin/sh", "-c", 'cd "$1" && shift && exec "$@"', "sh", cwd, *argv]


def on_host(argv: list[str], cwd: str, env: dict[str, str] | None = None, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(host_command(argv, cwd, env), pass_fds=(int(HOST_FD),), capture_output=True,
                          text=True, timeout=300, **kwargs)


def launcher() -> str:
    return tool("vekanim")


def tool(name: str) -> str:
    """The host's path of tools/`name` of this clone."""
    return os.path.join(os.environ["VEKANIM_HOST_SRC"], "tools", name)


def host_temp_folder(parent: str) -> str:
    """A new folder with spaces in its name below the host's `parent`,
    open to every user, removed with the test module."""
    made = tempfile.mkdtemp(prefix="vekanim launcher ", dir=host_view(parent))
    os.chmod(made, 0o755)
    return os.path.join(parent, os.path.basename(made))


@pytest.fixture(scope="module")
def outside():
    """(folder under the host's /tmp holding the sample set in "my mods",
    folder under the host's home), both with spaces, neither in the clone."""
    tmp, home = host_temp_folder("/tmp"), host_temp_folder(host_home())
    try:
        r = on_host([launcher(), "python", "-m", "vekanim_tools.samples", "my mods"], tmp)
        assert r.returncode == 0, r.stderr
        assert host_view(f"{tmp}/my mods/ball.vek").is_file()
        yield tmp, home
    finally:
        for folder in (tmp, home):
            shutil.rmtree(host_view(folder))


def test_relative_paths_from_a_folder_outside_the_clone(outside):
    tmp, _ = outside
    r = on_host([launcher(), "convert", "my mods", "-o", "my pictures", "--no-progress"], tmp)
    assert r.returncode == 0, r.stderr
    assert "converted 3 of 3 files into my pictures/" in r.stderr
    assert host_view(f"{tmp}/my pictures/ball/sheet.png").is_file()
    assert not host_view(os.environ["VEKANIM_HOST_SRC"] + "/my pictures").exists()


def test_absolute_paths_round_trip_through_the_home_folder(outside):
    tmp, home = outside
    game, work = f"{tmp}/my mods", f"{home}/work dir"
    r = on_host([launcher(), "convert", f"{game}/ball.vek", "-o", work, "--canvas", "--no-progress"], home)
    assert r.returncode == 0, r.stderr
    r = on_host([launcher(), "build", f"{work}/ball", "-o", f"{home}/copy/ball.vek", "--root", f"{home}/copy"], tmp)
    assert r.returncode == 0, r.stderr
    assert f"{home}/copy/ball.vek" in r.stdout + r.stderr
    assert host_view(f"{home}/copy/ball.vek").read_bytes() == host_view(f"{game}/ball.vek").read_bytes()


def test_pipes_pass_through(outside):
    tmp, _ = outside
    script = (f'"$0" check --json "my mods" | "$0" python -c "import json, sys; '
              f'print(sorted(f[\'path\'] for f in json.load(sys.stdin)[\'files\']))" | cat')
    r = on_host(["sh", "-c", script, launcher()], tmp)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "['my mods/ball.vek', 'my mods/effects/spinner.vek', 'my mods/scene.vek']\n"
    r = on_host([launcher(), "python", "-c", "import sys; sys.stdout.write(sys.stdin.read().upper())"], tmp,
                input="through stdin\n")
    assert (r.returncode, r.stdout) == (0, "THROUGH STDIN\n")


@pytest.mark.parametrize("argv, status, message", [
    (["check", "broken.vek"], 1, "broken.vek: "),
    (["python", "-c", "raise SystemExit(3)"], 3, ""),
    (["convert", "my mods", "-o", "/var/no such folder/out"], 2, "/var/no such folder/out: not shown inside the toolchain root, whose own /var"),
    (["check", "/src/x.vek"], 2, "/src/x.vek: /src is where"),
    (["frobnicate"], 2, "unknown command 'frobnicate'"),
    # Control characters in what a refusal names are shown escaped, on one line.
    (["check", "/var/no such\nfolder/x.vek"], 2, "vekanim: $'/var/no such\\nfolder/x.vek': not shown inside"),
    (["fro\x1b[2Jb"], 2, "unknown command $'fro\\E[2Jb'"),
])
def test_exit_status_and_message(outside, argv, status, message):
    tmp, _ = outside
    host_view(f"{tmp}/broken.vek").write_bytes(b"not an animation")
    r = on_host([launcher(), *argv], tmp)
    assert r.returncode == status, r.stderr
    assert message in r.stdout + r.stderr
    assert not host_view("/var/no such folder").exists()


def test_files_written_under_sudo_belong_to_the_caller(outside):
    tmp, _ = outside
    mine = host_view(f"{tmp}/nobody's")
    mine.mkdir()
    os.chown(mine, NOBODY, NOBODY)
    sudo = {"SUDO_UID": str(NOBODY), "SUDO_GID": str(NOBODY), "SUDO_USER": "nobody"}
    r = on_host([launcher(), "convert", "my mods/ball.vek", "-o", "nobody's/out", "--no-progress"], tmp, sudo)
    assert r.returncode == 0, r.stderr
    written = [mine / "out", *(mine / "out").rglob("*")]
    assert len(written) > 3
    assert {(p.stat().st_uid, p.stat().st_gid) for p in written} == {(NOBODY, NOBODY)}


@pytest.mark.parametrize("argv, denied", [
    (["check", "secret/ball.vek"], "secret/ball.vek: cannot read: Permission denied"),
    (["convert", "my mods/ball.vek", "-o", "secret/out", "--no-progress"], "Permission denied"),
])
def test_under_sudo_the_callers_rights_only(outside, argv, denied):
    tmp, _ = outside
    secret = host_view(f"{tmp}/secret")
    secret.mkdir(mode=0o700, exist_ok=True)
    shutil.copy(host_view(f"{tmp}/my mods/ball.vek"), secret / "ball.vek")
    sudo = {"SUDO_UID": str(NOBODY), "SUDO_GID": str(NOBODY)}
    r = on_host([launcher(), *argv], tmp, sudo)
    assert r.returncode != 0
    assert denied in r.stdout + r.stderr
    assert sorted(p.name for p in secret.iterdir()) == ["ball.vek"]


def test_ctrl_c_reaches_the_command(outside):
    tmp, _ = outside
    code = "import time; print('ready', flush=True); time.sleep(120)"
    with subprocess.Popen(host_command([launcher(), "python", "-c", code], tmp), pass_fds=(int(HOST_FD),),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as child:
        assert child.stdout.readline() == "ready\n"
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    assert child.returncode == -signal.SIGINT
    assert "KeyboardInterrupt" in err


def test_ctrl_c_at_a_terminal_interrupts_the_command_once(outside):
    tmp, _ = outside
    code = ("import time\ntry:\n    print('ready', flush=True); time.sleep(120)\n"
            "except KeyboardInterrupt:\n    time.sleep(1); print('interrupted', flush=True)\n")
    pid, terminal = pty.fork()
    if pid == 0:
        argv = host_command([launcher(), "python", "-c", code], tmp)
        os.execvp(argv[0], argv)
    seen = b""
    while b"ready" not in seen:
        seen += os.read(terminal, 1024)
    os.write(terminal, b"\x03")
    while True:
        try:
            more = os.read(terminal, 1024)
        except OSError:
            break
        if not more:
            break
        seen += more
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, seen
    assert seen.count(b"interrupted") == 1 and b"Traceback" not in seen, seen


@pytest.mark.parametrize("name, argv, output", [
    ("vekanim-check", ["--json", "my mods/ball.vek"], '"path": "my mods/ball.vek"'),
    ("vekanim-python", ["-c", "import vekanim, sys; print(vekanim.__name__, sys.version_info[:2])"], "vekanim (3, 14)"),
    ("python", ["-c", "import vekanim, sys; print(vekanim.__name__, sys.version_info[:2])"], "vekanim (3, 14)"),
])
def test_a_link_runs_the_command_of_its_name(outside, name, argv, output):
    tmp, _ = outside
    links = host_view(f"{tmp}/bin {name}")
    links.mkdir()
    (links / name).symlink_to(tool("vekanim"))
    r = on_host(["sh", "-c", 'PATH="$PWD/bin $0:$PATH" exec "$0" "$@"', name, *argv], tmp)
    assert r.returncode == 0, r.stderr
    assert output in r.stdout


# An ordinary user of the host, made for these tests: they run the launcher
# as that user (no sudo), under sudo for that user and as plain root in that
# user's folders.

class User(typing.NamedTuple):
    name: str
    uid: int
    gid: int
    home: str


def host_account(name: str) -> User:
    for line in host_view("/etc/passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return User(name, int(fields[2]), int(fields[3]), fields[5])
    raise AssertionError(f"no {name} in the host's /etc/passwd")


def as_user(user: User, argv: list[str]) -> list[str]:
    return ["setpriv", f"--reuid={user.uid}", f"--regid={user.gid}", "--init-groups", *argv]


@pytest.fixture(scope="module")
def user():
    name = f"vekanim-t{os.getpid()}"
    r = on_host(["useradd", "--create-home", "--user-group", "--shell", "/bin/sh", name], "/")
    if r.returncode != 0:
        pytest.skip(f"cannot make a user on the host: {r.stderr.strip()}")
    try:
        account = host_account(name)
        r = on_host(as_user(account, ["test", "-x", launcher()]), "/")
        if r.returncode != 0:
            pytest.skip(f"{launcher()} lies in a folder that other users cannot enter")
        r = on_host(as_user(account, ["unshare", "--user", "--map-root-user", "true"]), "/")
        if r.returncode != 0:
            pytest.skip(f"this kernel lets no ordinary user make a user namespace: {r.stderr.strip()}")
        yield account
    finally:
        on_host(["userdel", "--remove", name], "/")


@pytest.fixture(scope="module")
def shared_root():
    """The toolchain root, where every user can read it: bound (in this
    command's mount namespace, which ends with it) below a folder of the
    host's /tmp, as /var/cache/vekanim holds it for a machine's users."""
    folder = host_temp_folder("/tmp")
    view = f"{folder}/forky root"
    host_view(view).mkdir()
    r = on_host(["mount", "--bind", os.environ["VEKANIM_ROOT"], view], "/")
    assert r.returncode == 0, r.stderr
    try:
        yield view
    finally:
        on_host(["umount", view], "/")
        shutil.rmtree(host_view(folder))


CALLERS = ["user", "sudo", "root"]


def by(caller: str, user: User, root: str, argv: list[str], cwd: str, env: dict[str, str] | None = None,
       **kwargs) -> subprocess.CompletedProcess:
    """argv run in `cwd` by the caller: `user` itself, root under sudo for
    `user`, or plain root; an ordinary user sees the toolchain root at
    `root`."""
    if caller == "user":
        env = {"HOME": user.home, "USER": user.name, "VEKANIM_ROOT": root, **(env or {})}
        argv = as_user(user, argv)
    elif caller == "sudo":
        env = {"SUDO_UID": str(user.uid), "SUDO_GID": str(user.gid), "SUDO_USER": user.name, **(env or {})}
    return on_host(argv, cwd, env, **kwargs)


def owners(folder: str) -> set[tuple[int, int]]:
    top = host_view(folder)
    return {(p.lstat().st_uid, p.lstat().st_gid) for p in [top, *top.rglob("*")]}


SCRIPT = """\
import pathlib, sys, vekanim
data = vekanim.VekF().load(sys.argv[1])
pathlib.Path("tulos ü.txt").write_text(f"{data.info.frame_count} frames\\n")
"""


@pytest.mark.parametrize("place", ["home", "/tmp"])
@pytest.mark.parametrize("caller", CALLERS)
def test_convert_check_build_and_a_script_leave_only_the_users_files(user, shared_root, caller, place):
    base = user.home if place == "home" else "/tmp"
    work = f"{base}/työ kansio {caller} ✓"
    host_view(work).mkdir()
    os.chown(host_view(work), user.uid, user.gid)
    try:
        def run(*argv):
            r = by(caller, user, shared_root, [launcher(), *argv], work)
            assert r.returncode == 0, r.stderr
            return r

        run("python", "-m", "vekanim_tools.samples", "my mods ü")
        r = run("convert", "my mods ü", "-o", "kuvat ü", "--no-progress")
        assert "converted 3 of 3 files into kuvat ü/" in r.stderr
        r = run("check", "--json", "my mods ü")
        assert len(json.loads(r.stdout)["files"]) == 3
        run("build", f"{work}/kuvat ü/ball", "-o", "uusi ü/ball.vek", "--root", "uusi ü")
        assert host_view(f"{work}/uusi ü/ball.vek").read_bytes() == host_view(f"{work}/my mods ü/ball.vek").read_bytes()
        host_view(f"{work}/skripti ü.py").write_text(SCRIPT)
        os.chown(host_view(f"{work}/skripti ü.py"), user.uid, user.gid)
        run("python", "skripti ü.py", "my mods ü/ball.vek")
        assert host_view(f"{work}/tulos ü.txt").read_text() == "9 frames\n"
        assert owners(work) == {(user.uid, user.gid)}
        assert all(uid != 0 for uid, _ in owners(user.home))
    finally:
        shutil.rmtree(host_view(work))


def test_plain_root_says_whose_user_it_runs_as_and_as_root_runs_as_root(user, shared_root):
    work = f"{user.home}/root here"
    host_view(work).mkdir()
    os.chown(host_view(work), user.uid, user.gid)
    try:
        code = "import os; open('who', 'w').write(str(os.getuid()))"
        r = by("root", user, shared_root, [launcher(), "python", "-c", code], work)
        assert r.returncode == 0, r.stderr
        assert f"running as {user.name}, who owns {work} (--as-root runs as root)" in r.stderr
        assert host_view(f"{work}/who").read_text() == str(user.uid)
        host_view(f"{work}/who").unlink()
        r = by("root", user, shared_root, [launcher(), "--as-root", "python", "-c", code], work)
        assert r.returncode == 0, r.stderr
        assert host_view(f"{work}/who").read_text() == "0"
    finally:
        shutil.rmtree(host_view(work))


def test_plain_root_in_a_folder_of_nobody_known_refuses_and_names_as_root(outside):
    tmp, _ = outside
    stranger = host_view(f"{tmp}/stranger's")
    stranger.mkdir()
    os.chown(stranger, 4242424, 4242424)
    r = on_host([launcher(), "python", "-c", "open('x', 'w')"], f"{tmp}/stranger's")
    assert r.returncode == 2
    assert r.stderr == f"vekanim: {tmp}/stranger's belongs to uid 4242424, who has no account here: give --as-root to run as root there\n"
    assert list(stranger.iterdir()) == []


@pytest.mark.parametrize("caller", ["user", "root"])
def test_a_newline_in_a_path_shows_nothing_more_and_leaves_nothing_in_the_root(user, shared_root, caller):
    """A line-based list would bind the host's /usr over the root's here, and
    the host's Python would run."""
    folder = f"/var/tmp/vekanim-newline-{caller}-{os.getpid()}"
    host_view(f"{folder}/a\n/usr").mkdir(parents=True)
    os.chown(host_view(folder), user.uid, user.gid)
    try:
        code = "import os, sys; print(sys.version_info[:2], os.listdir(sys.argv[1]))"
        r = by(caller, user, shared_root, [launcher(), "python", "-c", code, folder, f"{folder}/a\n/usr"], user.home)
        assert r.returncode == 0, r.stderr
        assert r.stdout == "(3, 14) ['a\\n']\n"
        assert not host_view(os.environ["VEKANIM_ROOT"] + folder).exists()
    finally:
        shutil.rmtree(host_view(folder))


@pytest.mark.parametrize("caller", CALLERS)
def test_a_folder_the_root_lacks_gets_no_mount_point_in_the_root(user, shared_root, caller):
    root = host_view(os.environ["VEKANIM_ROOT"])
    clone = os.environ["VEKANIM_HOST_SRC"]
    before = sorted(root.iterdir())
    r = by(caller, user, shared_root, [launcher(), "python", "-c", "import os; print(os.getcwd())"], clone)
    assert (r.returncode, r.stdout) == (0, f"{clone}\n"), r.stderr
    assert sorted(root.iterdir()) == before


def test_in_the_users_own_namespace_it_has_no_power_over_the_users_read_only_files(user, shared_root):
    r = by("user", user, shared_root, ["sh", "-c", 'umask 077; echo mine > "$0"; chmod 444 "$0"', "locked"], user.home)
    assert r.returncode == 0, r.stderr
    code = "import os, sys; print(os.getuid(), os.getgid()); open(sys.argv[1], 'w')"
    r = by("user", user, shared_root, [launcher(), "python", "-c", code, "locked"], user.home)
    assert r.returncode == 1
    assert r.stdout == f"{user.uid} {user.gid}\n"
    assert "PermissionError" in r.stderr
    assert host_view(f"{user.home}/locked").read_text() == "mine\n"


def test_where_user_namespaces_are_forbidden_it_names_the_settings(user, shared_root, outside):
    tmp, _ = outside
    fake = host_view(f"{tmp}/no userns")
    fake.mkdir()
    (fake / "unshare").write_text("#!/bin/sh\necho 'unshare: unshare failed: Operation not permitted' >&2\nexit 1\n")
    (fake / "unshare").chmod(0o755)
    r = by("user", user, shared_root, [launcher(), "check", "x.vek"], user.home,
           {"PATH": f"{tmp}/no userns:/usr/bin:/bin"})
    assert r.returncode == 2
    assert r.stderr.count("\n") == 1
    for setting in ("kernel.unprivileged_userns_clone", "user.max_user_namespaces",
                    "kernel.apparmor_restrict_unprivileged_userns", "run it with sudo"):
        assert setting in r.stderr


def fake_root(folder: str, packages: list[str]) -> str:
    made = tempfile.mkdtemp(prefix="fake root ", dir=host_view(folder))
    os.chmod(made, 0o755)
    root = f"{folder}/{os.path.basename(made)}"
    (host_view(root) / ".vekanim-bootstrapped").touch()
    (host_view(root) / ".vekanim-packages").write_text("".join(f"{p}\n" for p in packages))
    return root


def package_list(name: str) -> list[str]:
    text = host_view(tool(name)).read_text()
    return sorted({word for line in text.splitlines() for word in line.split("#")[0].split()})


def test_a_root_without_a_listed_package_gives_an_ordinary_user_one_line_naming_sudo(user, outside):
    tmp, _ = outside
    wanted = package_list("packages.txt")
    root = fake_root(tmp, [p for p in wanted if p != "python3-tqdm"])
    r = by("user", user, root, [launcher(), "check", "x.vek"], user.home)
    assert r.returncode == 1
    prefix = "toolchain: the toolchain root lacks packages this clone lists (python3-tqdm): run "
    assert r.stderr.startswith(prefix) and r.stderr.count("\n") == 1
    assert shlex.split(r.stderr.removeprefix(prefix)) == ["sudo", tool("toolchain"), "ensure"]


def test_without_a_root_an_ordinary_user_learns_what_making_one_would_take(user, outside):
    tmp, _ = outside
    r = by("user", user, f"{tmp}/no root here", [launcher(), "check", "x.vek"], user.home)
    assert r.returncode == 1
    assert r.stderr.count("\n") == 1
    assert f"there is no toolchain root in {tmp}/no root here yet" in r.stderr
    host_has = lambda name: host_view(f"/usr/bin/{name}").exists()  # noqa: E731
    subuids = host_view("/etc/subuid").read_text() if host_view("/etc/subuid").exists() else ""
    for lacking, named in [(not host_has("mmdebstrap"), "mmdebstrap"), (not host_has("newuidmap"), "uidmap"),
                           (f"{user.name}:" not in subuids, "/etc/subuid")]:
        assert (named in r.stderr) == lacking, named
    assert not host_view(f"{tmp}/no root here").exists()


def test_an_ordinary_user_runs_in_the_toolchain_as_themselves(user, shared_root):
    # A name that no run of the tools leaves in the clone (the demo makes out/).
    script = 'id -u; pwd; python3.14 -c "print(3.14)"; mkdir not-the-users'
    r = by("user", user, shared_root, [tool("toolchain"), "run", "sh", "-c", script], "/tmp")
    assert r.returncode != 0
    assert r.stdout == f"{user.uid}\n/src\n3.14\n"
    assert "Permission denied" in r.stderr
    assert not host_view(os.environ["VEKANIM_HOST_SRC"] + "/not-the-users").exists()


# Where the root lives: a root of an earlier version, in the cache of the
# user who made it, moves to the shared place when nobody uses it.

@pytest.fixture
def old_root(outside):
    """(home with a root made by an earlier version in its cache, the
    shared place to move it to)."""
    tmp, _ = outside
    home = tempfile.mkdtemp(prefix="home ", dir=host_view(tmp))
    os.chmod(home, 0o755)
    home = f"{tmp}/{os.path.basename(home)}"
    root = fake_root(tmp, [])
    old = f"{home}/.cache/vekanim/forky-root"
    host_view(old).parent.mkdir(parents=True)
    os.rename(host_view(root), host_view(old))
    (host_view(old) / "marker").write_text("the old root\n")
    return home, f"{home}/var cache/vekanim/forky-root"


def where(caller: str, user: User, home: str, shared: str) -> subprocess.CompletedProcess:
    return by(caller, user, "", [tool("toolchain"), "path"], "/tmp",
              {"HOME": home, "VEKANIM_ROOT": "", "VEKANIM_SHARED_ROOT": shared})


def test_an_old_root_moves_to_the_shared_place_with_a_link_left(user, old_root):
    home, shared = old_root
    old = f"{home}/.cache/vekanim/forky-root"
    r = where("root", user, home, shared)
    assert (r.returncode, r.stdout) == (0, f"{shared}\n"), r.stderr
    assert f"moved the toolchain root from {old} to {shared}" in r.stderr
    assert (host_view(shared) / "marker").read_text() == "the old root\n"
    assert os.readlink(host_view(old)) == shared
    assert os.readlink(host_view(old + ".lock")) == shared + ".lock"
    assert os.readlink(host_view(old + ".use")) == shared + ".use"
    r = where("root", user, home, shared)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{shared}\n", "")


@pytest.mark.parametrize("caller, held, says", [
    ("root", "lock", "it is in use"),  # being updated
    ("root", "use", "it is in use"),  # a command runs in it
    ("user", None, ""),
])
def test_an_old_root_in_use_or_of_an_ordinary_user_stays_where_it_is(user, old_root, caller, held, says):
    home, shared = old_root
    old = f"{home}/.cache/vekanim/forky-root"
    with open(host_view(f"{old}.{held or 'lock'}"), "w") as lock:
        if held:
            fcntl.flock(lock, fcntl.LOCK_SH)
        r = where(caller, user, home, shared)
    assert (r.returncode, r.stdout) == (0, f"{old}\n"), r.stderr
    assert says in r.stderr
    assert (host_view(old) / "marker").is_file()
    assert not host_view(shared).exists()


def test_a_shared_root_is_used_before_an_old_one(user, old_root):
    home, shared = old_root
    host_view(shared).mkdir(parents=True)
    r = where("root", user, home, shared)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"{shared}\n", "")
    assert (host_view(f"{home}/.cache/vekanim/forky-root") / "marker").is_file()


# The first run installs the module: as the clone's owner into its
# build/venv, or, for a user who does not own the clone, into their cache.

@pytest.mark.parametrize("caller, owner", [("sudo", "user"), ("user", "root")])
def test_the_first_run_installs_as_the_clones_owner_or_into_the_callers_cache(user, shared_root, outside,
                                                                              caller, owner):
    tmp, _ = outside
    parent = f"{user.home}/closed folder" if owner == "user" else f"{tmp}/open folder"
    clone = f"{parent}/vekanim"
    host_view(parent).mkdir()
    r = on_host(["git", "clone", "--quiet", os.environ["VEKANIM_HOST_SRC"], clone], "/")
    assert r.returncode == 0, r.stderr
    if owner == "user":
        r = on_host(["chown", "-R", f"{user.uid}:{user.gid}", parent], "/")
        assert r.returncode == 0, r.stderr
        os.chmod(host_view(parent), 0o700)
    try:
        code = "import sys, vekanim; print(sys.prefix)"
        r = by(caller, user, shared_root, [f"{clone}/tools/vekanim", "python", "-c", code], "/tmp")
        assert r.returncode == 0, r.stderr
        if owner == "user":
            assert r.stdout == "/src/build/venv\n"
            assert owners(clone) == {(user.uid, user.gid)}
        else:
            assert r.stdout.startswith(f"{user.home}/.cache/vekanim/venv-")
            assert not host_view(f"{clone}/build").exists()
            assert owners(f"{user.home}/.cache") == {(user.uid, user.gid)}
    finally:
        shutil.rmtree(host_view(parent))
        shutil.rmtree(host_view(f"{user.home}/.cache"), ignore_errors=True)


def readme_example() -> str:
    """The shell block of "Your own files" in README.md."""
    text = (pathlib.Path(__file__).parents[1] / "README.md").read_text()
    section = text[text.index("## Your own files"):]
    start = section.index("```sh\n") + len("```sh\n")
    return section[start:section.index("```", start)]


@pytest.mark.parametrize("caller", CALLERS)
def test_the_readme_example_runs_as_written(user, shared_root, caller):
    """With the clone at ~/vekanim and a knight's walk in ~/mods/units."""
    home = user.home
    link = host_view(f"{home}/vekanim")
    link.symlink_to(os.environ["VEKANIM_HOST_SRC"])
    try:
        setup = ('mkdir mods && cd mods && ~/vekanim/tools/vekanim python -m vekanim_tools.samples units >/dev/null'
                 ' && mkdir units/knight && mv units/ball.vek units/knight/walk.vek'
                 ' && echo "print(\'my script ran\')" > my_script.py')
        r = by("user", user, shared_root, ["sh", "-c", setup], home)
        assert r.returncode == 0, r.stderr
        original = host_view(f"{home}/mods/units/knight/walk.vek").read_bytes()
        r = by(caller, user, shared_root, ["sh", "-e", "-c", readme_example()], home, {"HOME": home})
        assert r.returncode == 0, r.stderr
        assert '"units/knight/walk.vek"' in r.stdout
        assert r.stdout.endswith("my script ran\n")
        assert host_view(f"{home}/mods/units/knight/walk.vek").read_bytes() == original
        assert owners(f"{home}/pictures") == owners(f"{home}/mods") == {(user.uid, user.gid)}
    finally:
        link.unlink()
        for made in ("mods", "pictures"):
            shutil.rmtree(host_view(f"{home}/{made}"), ignore_errors=True)
