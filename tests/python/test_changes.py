"""Whole profiles in one request: a snapshot shows the profile as the daemon holds it, and change
sets (profile.update, profile.changes()) land all or none, each in one request saved once."""

import pytest

import ombrix

from conftest import run_tool

ODD_TEXT = (
    'ombrix-profile 1\n'
    'app "twice"\n  key "k" "first"\n  key "k" "second"\n'
    'app "no keys"\n'
    'app "twice"\n  key "j" hex:00ff\n'
    'end\n')


def test_a_snapshot_shows_what_the_daemon_holds(db, tmp_path):
    path = tmp_path / "snap.ini"
    with db.open(path) as profile:
        assert profile.snapshot() == {}
        profile["Window"] = {"Width": b"640", "Title": b"\x00\xff"}
        profile.set_value("PM", "Colors", b"")
        assert profile.snapshot() == {"Window": {"Width": b"640", "Title": b"\x00\xff"},
                                      "PM": {"Colors": b""}}
        assert list(profile.snapshot()) == ["Window", "PM"]
        assert profile.snapshot() == ombrix.read_profile(path)
    with db.open(path, encoding=None) as raw:
        assert list(raw.snapshot()) == [b"Window", b"PM"]


def test_snapshot_items_keep_what_only_a_file_holds(db, tmp_path):
    path = tmp_path / "odd.ini"
    assert run_tool("import", "--offline", str(path), input=ODD_TEXT.encode()).returncode == 0
    with db.open(path, create=False) as profile:
        items = profile.snapshot_items()
        assert items == [("twice", [("k", b"first"), ("k", b"second")]), ("no keys", []),
                         ("twice", [("j", b"\x00\xff")])]
        assert items == ombrix.read_items(path)
        with pytest.raises(ombrix.DuplicateNameError):
            profile.snapshot()


def test_a_changes_block_applies_on_exit_and_drops_on_an_exception(db, tmp_path):
    path = tmp_path / "block.ini"
    with db.open(path) as profile:
        profile["Keep"] = {"k": b"old"}
        with profile.changes() as batch:
            batch.set_value("Keep", "k", b"new")
            batch.set_value("Add", "a", b"1")
            batch.delete("Keep", "missing")      # nothing to delete is no error
            assert profile.get_value("Add", "a") is None  # nothing is sent before the end
        assert profile.snapshot() == {"Keep": {"k": b"new"}, "Add": {"a": b"1"}}
        with pytest.raises(RuntimeError):
            with profile.changes() as batch:
                batch.delete_app("Keep")
                batch.set_value("Other", "o", b"2")
                raise RuntimeError("stop")
        assert profile.snapshot() == {"Keep": {"k": b"new"}, "Add": {"a": b"1"}}
        with profile.changes() as batch:
            batch.clear()
            batch.set_value("Only", "o", b"3")
        assert profile.snapshot() == {"Only": {"o": b"3"}}
    assert ombrix.read_profile(path) == {"Only": {"o": b"3"}}


def test_update_replaces_applications_in_one_change_set(db, tmp_path):
    path = tmp_path / "update.ini"
    with db.open(path) as profile:
        profile.update({"A": {"x": b"1", "y": b"2"}, "B": {"z": b"3"}})
        profile.update({"A": {"w": b"4"}, "B": None}, C={"c": b"5"})
        assert profile.snapshot() == {"A": {"w": b"4"}, "C": {"c": b"5"}}
        # A bad value anywhere refuses the whole update before anything is sent.
        with pytest.raises((TypeError, ValueError)):
            profile.update({"A": {"w": b"changed"}, "D": {"d": "not bytes"}})
        with pytest.raises(ValueError):
            profile.update({"E": {}})
        assert profile.snapshot() == {"A": {"w": b"4"}, "C": {"c": b"5"}}
    assert ombrix.read_profile(path) == {"A": {"w": b"4"}, "C": {"c": b"5"}}


def test_a_closed_profile_refuses_whole_requests(db, tmp_path):
    profile = db.open(tmp_path / "closed.ini")
    profile.close()
    with pytest.raises(ombrix.ClosedError):
        profile.snapshot()
    with pytest.raises(ombrix.ClosedError):
        profile.update({"A": {"k": b"v"}})
