"""The package as users install it: `cmake --install` into a fresh prefix (the package then finds
the library it was installed with), and `pip install ./python` (the package then finds the
library by the system's loader). Neither needs the ombrix tool: files are read and written through
the library."""

import glob
import os
import shutil
import subprocess
import sys

import ombrix
from conftest import run_python

BUILD_DIR = os.environ["OMBRIX_BUILD_DIR"]
SOURCE_DIR = os.environ["OMBRIX_SOURCE_DIR"]

ROUND_TRIP = """
import ombrix, sys
from ombrix import _library, files
print(_library.library_path())
print(ombrix.__version__)
print(ombrix.__file__)
with ombrix.connect(timeout=10) as db, db.open(sys.argv[1]) as profile:
    profile["Installed"] = {"Key": b"value"}
    print(profile["Installed"]["Key"].decode())
ombrix.write_profile(sys.argv[1] + ".copy", ombrix.read_items(sys.argv[1]))
print(ombrix.read_profile(sys.argv[1] + ".copy") == {"Installed": {"Key": b"value"}})
"""


def round_trip(tmp_path, env):
    done = run_python(ROUND_TRIP, str(tmp_path / "installed.ini"), env=env)
    library, version, package, value, copied = done.stdout.split()
    assert (value, copied) == ("value", "True")
    return library, version, package


def test_cmake_install_into_a_prefix(daemon, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["CMAKE_COMMAND"], "--install", BUILD_DIR, "--prefix", str(prefix)],
                   check=True, stdout=subprocess.DEVNULL)
    found = glob.glob(str(prefix / "lib" / "python3*" / "*-packages" / "ombrix" / "__init__.py"))
    assert len(found) == 1, os.listdir(prefix / "lib")
    site = os.path.dirname(os.path.dirname(found[0]))
    # Nothing of the build tree on the way: no PYTHONPATH to it, no library path, no tool on PATH.
    env = {"PYTHONPATH": site, "PATH": "/usr/bin:/bin", "LD_LIBRARY_PATH": ""}
    library, version, package = round_trip(tmp_path, env)
    assert library.startswith(str(prefix) + "/") and "libombrix-client.so" in library
    assert version == ombrix.__version__
    assert package == found[0]


def test_pip_install_finds_the_library_by_the_loader(daemon, tmp_path):
    source = tmp_path / "source"
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), source)  # pip builds inside its source
    target = tmp_path / "target"
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation",
                    "--no-deps", "--no-index", "--no-cache-dir", "--target", str(target),
                    str(source)], check=True)
    assert not (target / "ombrix" / "_location.py").exists()
    client_dir = os.path.join(BUILD_DIR, "client")
    env = {"PYTHONPATH": str(target), "LD_LIBRARY_PATH": client_dir, "PATH": "/usr/bin:/bin"}
    library, version, package = round_trip(tmp_path, env)
    assert os.path.dirname(library) == client_dir
    assert version == ombrix.__version__
    assert package == str(target / "ombrix" / "__init__.py")
    installed = glob.glob(str(target / "ombrix-*.dist-info"))
    assert [os.path.basename(d) for d in installed] == ["ombrix-%s.dist-info" % version]
