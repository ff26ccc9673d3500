"""The example script, examples/rewrite_drive.py, run as users run it against the real daemon."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

import ombrix
from conftest import ROOT

SCRIPT = os.path.join(os.environ["OMBRIX_SOURCE_DIR"], "examples", "rewrite_drive.py")

BEFORE = {
    "Paths": {"Home": b"C:\\OS2\\APPS\0", "Libs": b"LIBPATH=C:\\OS2;c:/MMOS2;D:\\X\0"},
    "Other": {"Word": b"ABC:\\not a drive", "Bare": b"C:", "Binary": b"\x00\x01C:\\\xff",
              "Text": b"nothing here"},
}
AFTER = {
    "Paths": {"Home": b"E:\\OS2\\APPS\0", "Libs": b"LIBPATH=E:\\OS2;E:/MMOS2;D:\\X\0"},
    "Other": dict(BEFORE["Other"], Binary=b"\x00\x01E:\\\xff"),
}


def run(*args, env=None):
    return subprocess.run([sys.executable, SCRIPT, *args], env=dict(os.environ, **(env or {})),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)


def test_dry_run_then_rewrite(daemon, tmp_path):
    path = tmp_path / "CONFIG.INI"
    ombrix.write_profile(path, BEFORE)
    dry = run("--dry-run", str(path), "c", "E")
    assert dry.returncode == 0, dry.stderr
    assert dry.stdout.splitlines()[-1] == "would change 3 values"
    assert "Paths Libs: " in dry.stdout
    assert ombrix.read_profile(path) == BEFORE
    done = run(str(path), "c", "E")
    assert (done.returncode, done.stdout.splitlines()[-1]) == (0, "changed 3 values")
    assert ombrix.read_profile(path) == AFTER
    again = run(str(path), "C", "E")
    assert (again.returncode, again.stdout.strip()) == (1, "changed 0 values")


@pytest.mark.parametrize("why,args,status,message", [
    ("no such profile", ["missing.ini", "C", "D"], 1, "no profile file"),
    ("a drive that is not a letter", ["x.ini", "CD", "D"], 2, "a drive is one letter"),
])
def test_mistakes(daemon, tmp_path, why, args, status, message):
    done = run(*[str(tmp_path / a) if a.endswith(".ini") else a for a in args])
    assert done.returncode == status and message in done.stderr
    assert not (tmp_path / "missing.ini").exists()


def test_no_daemon(tmp_path):
    root = tempfile.mkdtemp(prefix="ombrix-py-none-", dir=os.path.dirname(ROOT))
    try:
        done = run(str(tmp_path / "x.ini"), "C", "D", env={"OS2EMU_ROOT": root})
    finally:
        shutil.rmtree(root)
    assert done.returncode == 3 and "no daemon is serving" in done.stderr
