"""The pictures' deflate is linked into the private native module only: the
vekanim module needs the C++ runtime and nothing more."""

import re
import shutil
import subprocess

import pytest

import vekanim
from vekanim_tools._core import _native

pytestmark = pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf")

#: What the vekanim module may link: the C and C++ runtimes, the loader,
#: and the sanitizers' runtimes in a sanitized build.
RUNTIME = re.compile(r"(libstdc\+\+|libgcc_s|libc|libm|ld-linux-[\w-]+|lib(?:a|t|l|ub)san)\.so\.[\d.]+")


def needed(path: str) -> list[str]:
    """The shared libraries an ELF file names as needed."""
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def test_vekanim_links_the_runtime_only():
    libraries = needed(vekanim.__file__)
    assert libraries and all(RUNTIME.fullmatch(name) for name in libraries), libraries


def test_the_private_module_links_the_deflate_it_names():
    libraries = needed(_native.__file__)
    library = _native.DEFLATE_LIBRARY.split()[0]
    assert any(name.startswith(("libdeflate.so" if library == "libdeflate" else "libz.so")) for name in libraries)
