"""Shared fixtures: a namespace root of this test run, the real daemon serving it, and helpers to
run Python and the tool as separate processes."""

import atexit
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

# The root must be named before the client library's first call, and every process of this run
# (the daemon, the helpers, the tool) uses it.
ROOT = tempfile.mkdtemp(prefix="ombrix-py-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
os.environ["OS2EMU_ROOT"] = ROOT
# Removed at the end of the run whatever happened (the library's arena file lies in it).
atexit.register(shutil.rmtree, ROOT, True)

import ombrix  # noqa: E402  (after the root is named)

OMBRIXD = os.environ["OMBRIXD"]
TOOL = os.environ["OMBRIX_TOOL"]
# The real OS/2 profile files: OMBRIX_FIXTURES names their folder, else the build's default beside
# the repository. Tests on them skip without the folder, and fail in CI (CI=true), which has it.
FIXTURES_DIR = os.environ.get("OMBRIX_FIXTURES") or os.environ.get("OMBRIX_FIXTURES_DIR", "")


class Daemon:
    """The real ombrixd on this run's root, in a working directory of its own."""

    def __init__(self, root, workdir):
        self.root = root
        self.workdir = workdir
        self.log = open(os.path.join(workdir, "ombrixd.log"), "wb")
        env = dict(os.environ, OS2EMU_ROOT=root)
        self.process = subprocess.Popen([OMBRIXD], cwd=workdir, env=env, stdin=subprocess.DEVNULL,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.wait_ready()

    def wait_ready(self):
        deadline = time.monotonic() + 30
        socket = os.path.join(self.root, "pipe", "OMBX", "PRF")
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("ombrixd ended with %s" % self.process.returncode)
            if os.path.exists(socket):
                try:
                    with ombrix.connect(timeout=1):
                        return
                except ombrix.NoDaemonError:
                    pass
            time.sleep(0.02)
        raise RuntimeError("ombrixd did not start serving within 30 s")

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.log.close()


@pytest.fixture(scope="session")
def daemon_dir():
    path = tempfile.mkdtemp(prefix="ombrix-py-daemon-")
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture(scope="session")
def _session_daemon(daemon_dir):
    holder = {"daemon": Daemon(ROOT, daemon_dir)}
    yield holder
    holder["daemon"].kill()


@pytest.fixture
def daemon(_session_daemon):
    """The daemon serving this run's root; started again for the next test if a test ended it."""
    current = _session_daemon["daemon"]
    if current.process.poll() is not None:
        current = _session_daemon["daemon"] = Daemon(ROOT, current.workdir)
    yield current
    if current.process.poll() is not None:
        _session_daemon["daemon"] = Daemon(ROOT, current.workdir)


@pytest.fixture
def db(daemon):
    with ombrix.connect(timeout=10) as connection:
        yield connection


def fixture_files():
    if not FIXTURES_DIR or not os.path.isdir(FIXTURES_DIR):
        return []
    return sorted(os.path.join(FIXTURES_DIR, name) for name in os.listdir(FIXTURES_DIR)
                  if name != "SOURCES.md")


def fixture_params():
    """The real files as test parameters named after them; one placeholder when there are none, so
    that the test runs and require_fixtures says why it cannot."""
    files = fixture_files()
    if not files:
        return [pytest.param(None, id="absent")]
    return [pytest.param(path, id=os.path.basename(path)) for path in files]


def require_fixtures():
    """Ends the calling test when the real files are absent: a failure in CI, else a skip."""
    if fixture_files():
        return
    message = ("no real OS/2 profile files: %s is absent (OMBRIX_FIXTURES names another folder; "
               "the README tells where they live)" % (FIXTURES_DIR or "no folder"))
    if os.environ.get("CI") == "true":
        pytest.fail(message)
    pytest.skip(message)


def run_python(code, *args, env=None, check=True, cwd=None):
    """Runs code in a new Python process with this run's environment (and env's additions), in
    cwd when given."""
    env = dict(os.environ, **(env or {}))
    # The package is found from any folder the helper runs in.
    env["PYTHONPATH"] = os.pathsep.join(os.path.abspath(p) for p in
                                        env.get("PYTHONPATH", "").split(os.pathsep) if p)
    done = subprocess.run([sys.executable, "-c", code, *args], env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=300, cwd=cwd)
    if check and done.returncode != 0:
        raise AssertionError("helper failed (%d):\n%s%s" % (done.returncode, done.stdout,
                                                            done.stderr))
    return done


def run_tool(*args, input=None):
    return subprocess.run([TOOL, *args], input=input, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=120)
