"""Every way a request can fail, with the real daemon: the exception's class, its path and code,
and that nothing was lost or created on the way."""

import ctypes
import os
import shutil
import tempfile

import pytest

import ombrix
from ombrix import errors
from conftest import ROOT, run_python

CONNECT_AND_REPORT = """
import ombrix, sys
try:
    ombrix.connect(timeout=float(sys.argv[1]))
except ombrix.OmbrixError as error:
    print(type(error).__name__, error.code, error, sep="|")
"""


def connect_under(root, timeout="0.2"):
    done = run_python(CONNECT_AND_REPORT, timeout, env={"OS2EMU_ROOT": root})
    name, code, message = done.stdout.strip().split("|")
    return name, int(code), message


@pytest.fixture
def scratch_root():
    path = tempfile.mkdtemp(prefix="ombrix-py-other-", dir=os.path.dirname(ROOT))
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_no_daemon(scratch_root):
    name, code, message = connect_under(scratch_root)
    assert (name, code) == ("NoDaemonError", 233)
    assert scratch_root in message and "start ombrixd" in message and "(code 233)" in message


def test_a_pipe_left_by_a_daemon_that_was_killed(scratch_root):
    # A socket with no daemon behind it (SIGKILL leaves it): the message says what may be wrong.
    os.makedirs(os.path.join(scratch_root, "pipe", "OMBX"))
    open(os.path.join(scratch_root, "pipe", "OMBX", "PRF"), "w").close()
    name, code, message = connect_under(scratch_root)
    assert (name, code) == ("NoDaemonError", 233)
    assert "start ombrixd" in message


@pytest.mark.parametrize("why,make_root,code,says", [
    ("a root others may enter", lambda root: os.chmod(root, 0o777) or root, 5,
     "is open to group or others (mode 0777); it must be 0700"),
    ("a root too long for the socket's path", lambda root: os.path.join(root, "r" * 120), 206,
     "is too long"),
    ("a root that is a symbolic link",
     lambda root: os.symlink(root, root + "-link") or root + "-link", 5, "is a symbolic link"),
])
def test_a_root_that_may_not_be_used(scratch_root, why, make_root, code, says):
    root = make_root(scratch_root)
    name, got, message = connect_under(root)
    assert (name, got) == ("NamespaceError", code)
    assert root in message and says in message  # the reason, not only that it was refused
    if os.path.islink(root):
        os.unlink(root)


def test_a_relative_root_is_refused_with_the_reason(scratch_root):
    done = run_python(CONNECT_AND_REPORT, "0.2", env={"OS2EMU_ROOT": "emu"}, cwd=scratch_root)
    name, code, message = done.stdout.strip().split("|")
    assert (name, int(code)) == ("NamespaceError", 5)
    assert "OS2EMU_ROOT names the relative path emu" in message
    assert os.listdir(scratch_root) == []  # nothing was made for it


def test_the_daemon_goes_away(daemon, tmp_path):
    path = tmp_path / "gone.ini"
    db = ombrix.connect(timeout=0.5)
    profile = db.open(path)
    profile["A"] = {"k": b"saved"}
    daemon.kill()
    # The library reaches the daemon anew for the next call: none serves (233), or the exchange
    # broke in the middle (109).
    with pytest.raises(ombrix.TransportError) as caught:
        profile["A"]["k"]
    assert caught.value.code in (109, 233) and caught.value.path == os.fsencode(path)
    assert str(path) in str(caught.value) and "(code %d)" % caught.value.code in str(caught.value)
    with pytest.raises(ombrix.TransportError):
        db.close()  # closing its profiles needs the daemon too
    assert db.closed
    assert ombrix.read_profile(path) == {"A": {"k": b"saved"}}  # acknowledged, so on disk


def test_a_handle_closed_behind_the_profiles_back(db, tmp_path):
    path = tmp_path / "handle.ini"
    profile = db.open(path)
    result = ctypes.c_int32()
    assert db._lib.OmbrixCloseProfile(db._raw, profile._handle, ctypes.byref(result)) == 0
    with pytest.raises(ombrix.BadHandleError) as caught:
        profile["A"] = {"k": b"v"}
    assert caught.value.code == -1 and caught.value.path == os.fsencode(path)
    with pytest.raises(ombrix.BadHandleError):
        profile.close()
    assert profile.closed
    profile.close()  # nothing left to close


def test_a_damaged_file_is_refused_and_kept(db, tmp_path):
    path = tmp_path / "damaged.ini"
    damaged = b"\xff\xff\xff\xff\x14\x00\x00\x00\x40\x00\x00\x00" + bytes(8)  # says 64, holds 20
    path.write_bytes(damaged)
    with pytest.raises(ombrix.DamagedProfileError) as caught:
        db.open(path)
    error = caught.value
    assert (error.offset, error.record, error.code) == (8, "header", -1)
    assert str(error).startswith("%s: damaged at offset 8 (header): " % path)
    assert isinstance(error, ombrix.OpenError)
    assert path.read_bytes() == damaged


@pytest.mark.parametrize("why,name,make", [
    ("a directory that does not exist", "missing/x.ini", None),
    ("a directory where the file should be", "dir.ini", os.mkdir),
])
def test_files_the_daemon_cannot_open(db, tmp_path, why, name, make):
    path = tmp_path / name
    if make:
        make(path)
    with pytest.raises(ombrix.OpenError) as caught:
        db.open(path)
    assert caught.value.code == -1 and str(path) in str(caught.value)
    assert not isinstance(caught.value, ombrix.DamagedProfileError)


def test_open_without_create(db, tmp_path):
    path = tmp_path / "absent.ini"
    with pytest.raises(FileNotFoundError):
        db.open(path, create=False)
    assert not path.exists()
    with db.open(path) as created:
        assert len(created) == 0
    assert path.exists()


def test_a_last_close_that_cannot_save(db, tmp_path):
    path = tmp_path / "x.ini"
    blocker = tmp_path / "x.ini.~$~"  # the save's temporary name, taken by a directory
    profile = db.open(path)
    blocker.mkdir()
    (blocker / "f").touch()
    profile["A"] = {"k": b"in memory"}  # answered: the failed save is retried later
    with pytest.raises(ombrix.SaveError) as caught:
        profile.close()
    assert caught.value.code == 1 and str(path) in str(caught.value)
    assert ombrix.read_items(path) == []
    shutil.rmtree(blocker)
    # The daemon kept the change; the next request on the profile saves it.
    with db.open(path) as again:
        assert again["A"]["k"] == b"in memory"
    assert ombrix.read_profile(path) == {"A": {"k": b"in memory"}}


def test_closed_profiles_and_connections(daemon, tmp_path):
    db = ombrix.connect()
    profile = db.open(tmp_path / "closed.ini")
    profile["A"] = {"k": b"v"}
    view = profile["A"]
    profile.close()
    for use in (lambda: profile["A"], lambda: view["k"], lambda: len(profile),
                lambda: profile.__setitem__("A", {"k": b"w"})):
        with pytest.raises(ombrix.ClosedError):
            use()
    other = db.open(tmp_path / "other.ini")
    db.close()
    assert other.closed  # closing the connection closed its profiles
    for use in (lambda: db.open(tmp_path / "more.ini"),
                lambda: db.open(tmp_path / "missing.ini", create=False), lambda: db.status()):
        with pytest.raises(ombrix.ClosedError):
            use()
    db.close()


@pytest.mark.parametrize("why,call,error", [
    ("a name with a zero byte", lambda p: p["A\0B"], ombrix.ArgumentError),
    ("an application name too long", lambda p: p["a" * 65535], ombrix.ArgumentError),
    ("a key name too long", lambda p: p["A"].__setitem__("k" * 65535, b""), ombrix.ArgumentError),
    ("a value too long", lambda p: p["A"].__setitem__("k", bytes(65536)), ombrix.ArgumentError),
    ("a value that is text", lambda p: p["A"].__setitem__("k", "text"), TypeError),
    ("a value of another type", lambda p: p["A"].__setitem__("k", 5), TypeError),
    ("a name of another type", lambda p: p[5], TypeError),
    ("a name outside the code page", lambda p: p["\u20ac"], UnicodeEncodeError),
    ("an application set from a non-mapping", lambda p: p.__setitem__("A", [1]), TypeError),
    ("an application set with no keys", lambda p: p.__setitem__("A", {}), ValueError),
    ("an application set with one bad value",
     lambda p: p.__setitem__("A", {"j": b"", "k": "text"}), TypeError),
    ("a missing application", lambda p: p["Missing"], KeyError),
    ("a missing key", lambda p: p["A"]["missing"], KeyError),
    ("the size of a missing key", lambda p: p.size("A", "missing"), KeyError),
    ("deleting a missing application", lambda p: p.__delitem__("Missing"), KeyError),
    ("deleting a missing key", lambda p: p["A"].__delitem__("missing"), KeyError),
])
def test_names_and_values_a_profile_cannot_take(db, tmp_path, why, call, error):
    path = tmp_path / "args.ini"
    with db.open(path) as profile:
        profile["A"] = {"k": b"kept"}
        with pytest.raises(error):
            call(profile)
        assert profile == {"A": {"k": b"kept"}}  # nothing was changed or lost
    assert ombrix.read_profile(path) == {"A": {"k": b"kept"}}


@pytest.mark.parametrize("why,name", [
    ("an empty name", ""),
    ("a zero byte", "a\0b"),
    ("longer than 255 bytes once absolute", "/" + "n" * 255),
])
def test_file_names_the_daemon_cannot_take(db, why, name):
    with pytest.raises(ombrix.ArgumentError) as raised:
        db.open(name)
    assert raised.value.code == 87


def test_relative_names_mean_the_current_directory(db, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with db.open("here.ini") as profile:
        assert profile.path == str(tmp_path / "here.ini")
        profile["A"] = {"k": b"v"}
    assert ombrix.read_profile(tmp_path / "here.ini") == {"A": {"k": b"v"}}


@pytest.mark.parametrize("why,arguments,error", [
    ("a negative time-out", {"timeout": -1}, ValueError),
    ("an unknown code page", {"encoding": "no-such-code-page"}, LookupError),
])
def test_bad_arguments(daemon, tmp_path, why, arguments, error):
    with pytest.raises(error):
        if "timeout" in arguments:
            ombrix.connect(**arguments)
        else:
            with ombrix.connect() as db:
                db.open(tmp_path / "x.ini", **arguments)
    assert not (tmp_path / "x.ini").exists()


@pytest.mark.parametrize("status,cls", [
    (233, ombrix.NoDaemonError), (231, ombrix.DaemonBusyError), (109, ombrix.BrokenConnectionError),
    (640, ombrix.ReplyTimeoutError), (8, ombrix.SharedMemoryError), (5, ombrix.NamespaceError),
    (206, ombrix.NamespaceError), (87, ombrix.ArgumentError), (999, ombrix.TransportError),
])
def test_every_library_status_has_its_exception(status, cls):
    error = errors.transport_error(status, b"/p/x.ini")
    assert type(error) is cls and error.code == status and error.path == b"/p/x.ini"
    assert str(error).startswith("/p/x.ini: ") and str(error).endswith("(code %d)" % status)


def test_a_library_that_cannot_be_found():
    done = run_python("""
import ombrix._library as lib
lib._candidates = lambda: iter(["/nonexistent/libombrix-client.so.1"])
try:
    lib.library()
except OSError as error:
    print(error)
""")
    assert "cannot load the Ombrix client library" in done.stdout
    assert "/nonexistent/libombrix-client.so.1" in done.stdout
