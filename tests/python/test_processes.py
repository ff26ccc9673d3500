"""Several processes writing one profile at once, each through its own connection: every write
that returned is in the profile and on disk, and no reader ever sees a value cut or mixed."""

import os
import subprocess
import sys

import ombrix

WRITER = r"""
import ombrix, sys
n, path, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
def value(who, i):
    return (b"%d:%d;" % (who, i)) * (1 + i % 50)
# More writers than the daemon's three pipe instances: the others wait for a free one.
with ombrix.connect(timeout=120) as db, db.open(path) as profile:
    mine = "P%d" % n
    for i in range(count):
        if i == 0:
            profile[mine] = {"k0": value(n, 0)}
        else:
            profile[mine]["k%d" % i] = value(n, i)
        profile.set_value("Shared", "last", value(n, i))
        seen = profile.get_value("Shared", "last")
        who, j = map(int, seen.split(b";")[0].split(b":"))
        assert seen == value(who, j), seen  # whole, never a mix of two writes
        assert profile[mine]["k%d" % i] == value(n, i)
print("done", n)
"""


def value(who, i):
    return (b"%d:%d;" % (who, i)) * (1 + i % 50)


def test_writers_in_separate_processes(daemon, tmp_path):
    path = str(tmp_path / "shared.ini")
    writers, count = 6, 60
    processes = [subprocess.Popen([sys.executable, "-c", WRITER, str(n), path, str(count)],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                 for n in range(writers)]
    outcomes = [(p.wait(timeout=300), *p.communicate()) for p in processes]
    for n, (status, out, err) in enumerate(outcomes):
        assert (status, out.strip()) == (0, "done %d" % n), err
    expected = {"P%d" % n: {"k%d" % i: value(n, i) for i in range(count)}
                for n in range(writers)}
    with ombrix.connect() as db, db.open(path) as profile:
        last = profile["Shared"]["last"]
        assert last in {value(n, count - 1) for n in range(writers)}
        expected["Shared"] = {"last": last}
        assert {app: dict(keys) for app, keys in profile.items()} == expected
    assert ombrix.read_profile(path) == expected


HOLDER = r"""
import ombrix, sys, time
with ombrix.connect() as db:
    profiles = [db.open(sys.argv[1]) for _ in range(int(sys.argv[2]))]
    print("held", flush=True)
    sys.stdin.read()
"""


def test_status_names_each_holder_process_and_its_opens(daemon, tmp_path):
    path = str(tmp_path / "held.ini")
    holders = [subprocess.Popen([sys.executable, "-c", HOLDER, path, str(opens)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
               for opens in (2, 1)]
    try:
        for holder in holders:
            assert holder.stdout.readline() == "held\n"
        with ombrix.connect() as db:
            status = db.status()
            with db.open(path) as mine:
                mine["App"] = {"Key": b"v"}
                held = [p for p in db.status()["profiles"] if p["file"] == path]
        assert status["instances"]["busy"] >= 1 and status["version"] == ombrix.__version__
        assert status["requests"]["open"] >= 3
        [profile] = [p for p in status["profiles"] if p["file"] == path]
        assert profile["opens"] == 3 and profile["path"] == os.path.realpath(path)
        assert sorted((h["pid"], h["opens"]) for h in profile["holders"]) == sorted(
            [(holders[0].pid, 2), (holders[1].pid, 1)])
        assert {h["command"] for h in profile["holders"]} == {os.path.basename(sys.executable)[:15]}
        assert (profile["unsaved"], profile["read_only"], profile["last_save_reason"]) == (
            False, None, None)
        # This process counts too while it holds the profile, with its open.
        assert [h["opens"] for h in held[0]["holders"] if h["pid"] == os.getpid()] == [1]
    finally:
        for holder in holders:
            holder.communicate("")
