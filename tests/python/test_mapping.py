"""The mapping protocol of Profile and Application against a model: random changes through the
daemon and the same changes on nested dicts must agree at every step, in the daemon's answers, in
the file it saved and after opening the profile again."""

import random

import pytest

import ombrix

# Names that exercise the code page: empty, non-ASCII latin-1, spaces and punctuation.
APPS = ["Window", "PM_Colors", "Ümlaut", "", "a b/c\\d", "\xff"]
KEYS = ["Width", "Title", "ß", "", "x" * 300, "k\x01"]


def random_value(rng):
    return rng.randbytes(rng.choice([0, 1, 3, 40, 1000, 65535]))


def apply(rng, profile, model):
    """One random change, made on the profile and on the model."""
    op = rng.random()
    app, key = rng.choice(APPS), rng.choice(KEYS)
    if op < 0.5:
        value = random_value(rng)
        if rng.random() < 0.3:
            profile.set_value(app, key, value)  # creates the application as needed
        elif app in model:
            profile[app][key] = value
        else:
            with pytest.raises(KeyError):
                profile[app]
            profile[app] = {key: value}
        model.setdefault(app, {})[key] = value
    elif op < 0.7:
        if app not in model:
            with pytest.raises(KeyError):
                del profile[app]
        elif key not in model[app]:
            with pytest.raises(KeyError):
                del profile[app][key]
        else:
            del profile[app][key]
            del model[app][key]
            if not model[app]:
                del model[app]  # an application goes with its last key
    elif op < 0.8:
        if app in model:
            del profile[app]
            del model[app]
        else:
            with pytest.raises(KeyError):
                del profile[app]
    else:
        keys = {k: random_value(rng) for k in rng.sample(KEYS, rng.randrange(1, 4))}
        profile[app] = keys
        model.pop(app, None)
        model[app] = dict(keys)


def check(profile, model):
    assert list(profile) == list(model)
    assert len(profile) == len(model)
    for app in APPS:
        assert (app in profile) == (app in model)
        if app not in model:
            with pytest.raises(KeyError):
                profile[app]
            assert profile.get(app) is None
            assert profile.get_value(app, KEYS[0], b"none") == b"none"
            continue
        view = profile[app]
        assert list(view) == list(model[app])
        assert len(view) == len(model[app])
        for key in KEYS:
            assert (key in view) == (key in model[app])
            assert profile.get_value(app, key) == model[app].get(key)
            if key in model[app]:
                assert view[key] == model[app][key]
                assert profile.size(app, key) == len(model[app][key])
                assert view.size(key) == len(model[app][key])
            else:
                with pytest.raises(KeyError):
                    view[key]
                with pytest.raises(KeyError):
                    profile.size(app, key)
                assert view.get(key, b"default") == b"default"
    assert profile == model
    assert {app: dict(view) for app, view in profile.items()} == model


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_changes_agree_with_a_model(db, tmp_path, seed):
    rng = random.Random(seed)
    path = tmp_path / "model.ini"
    model = {}
    with db.open(path) as profile:
        for step in range(120):
            apply(rng, profile, model)
            if step % 20 == 0:
                check(profile, model)
                # Every change is on disk before its call returns.
                assert ombrix.read_profile(path) == model
        check(profile, model)
    with db.open(path, create=False) as again:
        check(again, model)
    assert list(ombrix.read_profile(path).items()) == list(model.items())


def test_bytes_names_with_encoding_none(db, tmp_path):
    path = tmp_path / "bytes.ini"
    with db.open(path, encoding=None) as profile:
        profile[b"\xc4pp"] = {b"\x80key": b"v"}
        assert list(profile) == [b"\xc4pp"]
        assert list(profile[b"\xc4pp"]) == [b"\x80key"]
        with pytest.raises(TypeError):
            profile["text"]
    # The same bytes read as latin-1 and as another code page.
    with db.open(path) as latin:
        assert dict(latin["\xc4pp"]) == {"\x80key": b"v"}
    with db.open(path, encoding="cp850") as oem:
        assert list(oem) == ["─pp"]
        assert oem["─pp"]["Çkey"] == b"v"
    assert ombrix.read_profile(path, encoding=None) == {b"\xc4pp": {b"\x80key": b"v"}}


def test_mutable_mapping_methods(db, tmp_path):
    with db.open(tmp_path / "methods.ini") as profile:
        profile.update({"A": {"k": b"1"}, "B": {"k": b"2", "m": b"3"}})
        view = profile["B"]
        assert view.pop("k") == b"2"
        assert view.setdefault("n", b"4") == b"4"
        assert view.setdefault("n", b"5") == b"4"
        assert dict(view) == {"m": b"3", "n": b"4"}
        view.update(m=b"6")
        assert view["m"] == b"6"
        # Copying an application onto itself keeps it, and from one name to another copies it.
        profile["B"] = profile["B"]
        profile["C"] = profile["B"]
        assert profile == {"A": {"k": b"1"}, "B": {"m": b"6", "n": b"4"},
                           "C": {"m": b"6", "n": b"4"}}
        view.clear()
        assert "B" not in profile
        profile.clear()
        assert len(profile) == 0 and list(profile) == []


def test_an_application_without_keys_from_a_file(db, tmp_path):
    # Only a file can hold one: written through the tool, read through the daemon.
    path = tmp_path / "empty-app.ini"
    ombrix.write_profile(path, [("Empty", []), ("Full", [("k", b"v")])])
    with db.open(path) as profile:
        assert list(profile) == ["Empty", "Full"]
        assert "Empty" in profile
        assert dict(profile["Empty"]) == {} and len(profile["Empty"]) == 0
        del profile["Empty"]
        assert list(profile) == ["Full"]
    assert ombrix.read_items(path) == [("Full", [("k", b"v")])]


def test_other_connections_see_each_change_at_once(daemon, tmp_path):
    path = tmp_path / "shared.ini"
    with ombrix.connect() as first, ombrix.connect() as second:
        with first.open(path) as mine, second.open(path) as theirs:
            view = theirs.get("App")
            assert view is None
            mine["App"] = {"k": b"1"}
            view = theirs["App"]
            mine["App"]["k"] = b"2"
            assert view["k"] == b"2"  # a view reads through, it holds no copy
            del mine["App"]
            assert "k" not in view and len(view) == 0


def test_threads_share_a_connection(db, tmp_path):
    import threading
    with db.open(tmp_path / "threads.ini") as profile:
        failures = []

        def work(n):
            try:
                for i in range(50):
                    profile["T%d" % n] = {"i": b"%d" % i}
                    assert profile["T%d" % n]["i"] == b"%d" % i
            except Exception as error:  # reported below, in the main thread
                failures.append(error)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert failures == []
        assert dict(profile) == {"T%d" % n: {"i": b"49"} for n in range(4)}
