"""tools/vekanim started on the host as a user starts it: from a folder
outside the clone, on files outside the clone (under the host's /tmp and the
host's home, with spaces in their paths), as root and as another user.

tools/toolchain hands the commands it runs a descriptor open on the host's /
(VEKANIM_HOST_FD) and the clone's path there (VEKANIM_HOST_SRC); these tests
chroot back through it to start the launcher with the host's own programs."""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

import pytest

HOST_FD = os.environ.get("VEKANIM_HOST_FD")

pytestmark = [
    pytest.mark.skipif(HOST_FD is None, reason="needs the host, which tools/toolchain run hands over"),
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
    assert "converted 3 of 3 into my pictures/" in r.stderr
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


@pytest.mark.parametrize("argv, status", [
    (["vekanim", "convert", "my mods", "-o", "out"], 2),
    (["toolchain", "run", "sh", "-c", "mkdir out"], 1),
])
def test_without_root_it_asks_for_sudo(outside, argv, status):
    tmp, _ = outside
    r = on_host(["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", tool(argv[0]), *argv[1:]],
                tmp)
    assert r.returncode == status
    assert "run it with sudo" in r.stderr
    assert not host_view(f"{tmp}/out").exists()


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


def test_a_link_runs_the_command_of_its_name(outside):
    tmp, _ = outside
    links = host_view(f"{tmp}/bin")
    links.mkdir(exist_ok=True)
    (links / "vekanim-check").symlink_to(tool("vekanim"))
    r = on_host(["sh", "-c", 'PATH="$PWD/bin:$PATH" vekanim-check --json "my mods/ball.vek"'], tmp)
    assert r.returncode == 0, r.stderr
    assert '"path": "my mods/ball.vek"' in r.stdout
