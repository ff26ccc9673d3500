"""The offline reader and writer: every real OS/2 file reads as the daemon serves it, every verdict
on a damaged file is the one `ombrix check` gives (same offset, record and rule), and a profile
written through the client library's writer reads back unchanged."""

import os
import random
import re
import shutil
import struct

import pytest

import ombrix
from conftest import fixture_files, fixture_params, require_fixtures, run_tool

FIXTURES = fixture_files()


def image(apps, *, header_length=None):
    """A profile image laid out as a save writes it; apps as read_items gives them (bytes)."""
    body = bytearray()
    position = 20
    for a, (name, keys) in enumerate(apps):
        app_at = position
        body += bytes(20) + name + b"\0"
        position += 20 + len(name) + 1
        first_key = position if keys else 0
        for k, (key, value) in enumerate(keys):
            key_at = position
            name_offset = key_at + 24
            value_offset = name_offset + len(key) + 1
            position = value_offset + len(value)
            next_key = position if k + 1 < len(keys) else 0
            body += struct.pack("<IIHHIHHI", next_key, 0, len(key) + 1, len(key) + 1, name_offset,
                                len(value), len(value), value_offset) + key + b"\0" + value
        next_app = position if a + 1 < len(apps) else 0
        struct.pack_into("<IIIHHI", body, app_at - 20, next_app, first_key, 0, len(name) + 1,
                         len(name) + 1, app_at + 20)
    length = 20 + len(body) if header_length is None else header_length
    return struct.pack("<IIIII", 0xFFFFFFFF, 20, length, 0, 0) + bytes(body)


def patched(data, offset, fmt, *values):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, *values)
    return bytes(data)


ONE = image([(b"A", [(b"k", b"xyz")])])                      # 71 bytes: key record at 42
TWO = image([(b"A", [(b"k", b"xyz"), (b"m", b"")])])         # 97 bytes: second key at 71
PAIR = image([(b"A", [(b"k", b"1")]), (b"B", [(b"k", b"2")])])
SECOND = struct.unpack_from("<I", PAIR, 20)[0]                # where PAIR's "B" record lies

# (why, file bytes, what read_items gives or the (offset, record) of the damage).
CASES = [
    ("a file of 0 bytes is an empty profile", b"", []),
    ("a file shorter than a header", ONE[:19], (0, "header")),
    ("a signature other than FFFFFFFF", patched(ONE, 0, "<I", 0xFFFFFFFE), (0, "header")),
    ("a first application offset of 24", patched(ONE, 4, "<I", 24), (4, "header")),
    ("a file length of 19", patched(ONE, 8, "<I", 19), (8, "header")),
    ("a file length with its top bit set", patched(ONE, 8, "<I", 0x80000047), (8, "header")),
    ("a header alone is an empty profile", image([])[:20], []),
    ("a file length of 20 ignores what follows", patched(ONE, 8, "<I", 20), []),
    ("a 20-byte file that says 64", patched(ONE[:20], 8, "<I", 64), (8, "header")),
    ("bytes behind the file length are not read", ONE + b"\xde\xad", [(b"A", [(b"k", b"xyz")])]),
    ("the value ends exactly at the file length", TWO, [(b"A", [(b"k", b"xyz"), (b"m", b"")])]),
    ("an empty value may lie at offset 0", patched(TWO, 71 + 20, "<I", 0),
     [(b"A", [(b"k", b"xyz"), (b"m", b"")])]),
    ("an empty value beyond the file length", patched(TWO, 71 + 20, "<I", 98), (71, "key")),
    ("a value one byte beyond the file length", patched(ONE, 42 + 20, "<I", 69), (42, "key")),
    ("the name lengths differ (application)", patched(ONE, 20 + 14, "<H", 3), (20, "application")),
    ("the value lengths differ", patched(ONE, 42 + 18, "<H", 2), (42, "key")),
    ("an application name of length 0", patched(ONE, 20 + 12, "<HH", 0, 0), (20, "application")),
    ("a key name of length 0", patched(ONE, 42 + 8, "<HH", 0, 0), (42, "key")),
    ("a name's last byte stands for its zero", patched(ONE, 40, "<2s", b"AB"),
     [(b"A", [(b"k", b"xyz")])]),
    ("a next key offset equal to the file length", patched(ONE, 42, "<I", 71), (42, "key")),
    ("a key chain that leads back to itself", patched(ONE, 42, "<I", 42), (42, "key")),
    ("a record that runs past the file length", patched(ONE, 24, "<I", 60), (60, "key")),
    ("two applications of one name are both kept", image([(b"A", [(b"k", b"1")])] * 2),
     [(b"A", [(b"k", b"1")])] * 2),
    ("the second application is bad", patched(PAIR, SECOND + 12, "<H", 0), (SECOND, "application")),
]


def spans_exceeding():
    # Eight key records whose names all point at the same 101 bytes: more name bytes than the
    # file holds, though every record and every span is good by itself.
    count, name_length, names_at = 8, 101, 42 + 8 * 24
    length = names_at + name_length
    data = struct.pack("<IIIII", 0xFFFFFFFF, 20, length, 0, 0)
    data += struct.pack("<IIIHHI", 0, 42, 0, 2, 2, 40) + b"A\0"
    for i in range(count):
        next_key = 42 + (i + 1) * 24 if i + 1 < count else 0
        data += struct.pack("<IIHHIHHI", next_key, 0, name_length, name_length, names_at, 0, 0, 0)
    return data + b"n" * (name_length - 1) + b"\0"


def check_line(path):
    done = run_tool("check", str(path))
    return done.returncode, done.stdout.decode().splitlines()[0] if done.stdout else ""


def same_verdict(mine, tools):
    """Whether read_items's verdict is the tool's: the same status and line (the tool may add a
    hint after the rule, such as what to do with a damaged file)."""
    (status, line), (tool_status, tool_line) = mine, tools
    return status == tool_status and (tool_line == line or (
        status != 0 and tool_line.startswith(line + " (")))


def verdict(path):
    """What read_items says about path, in the form of `ombrix check`'s first line."""
    try:
        apps = ombrix.read_items(path, encoding=None)
    except ombrix.DamagedProfileError as damage:
        return 4, str(damage), None
    keys = sum(len(k) for _, k in apps)
    plural = lambda n, what: "%d %s%s" % (n, what, "" if n == 1 else "s")  # noqa: E731
    return 0, "%s: good, %s, %s, %s" % (path, plural(os.path.getsize(path), "byte"),
                                        plural(len(apps), "application"),
                                        plural(keys, "key")), apps


@pytest.mark.parametrize("why,data,expected", CASES, ids=[c[0] for c in CASES])
def test_damaged_and_edge_images(tmp_path, why, data, expected):
    path = tmp_path / "case.ini"
    path.write_bytes(data)
    status, line, apps = verdict(path)
    if isinstance(expected, tuple):
        with pytest.raises(ombrix.DamagedProfileError) as caught:
            ombrix.read_items(path)
        assert (caught.value.offset, caught.value.record) == expected
        assert caught.value.path == os.fsencode(path)
    else:
        assert apps == expected
    assert same_verdict((status, line), check_line(path))


@pytest.mark.parametrize("why,data,not_a_profile", [
    ("a text file", b"# Notes\n\nA text file handed over by mistake.\n", True),
    ("a text file shorter than a header", b"# hi\n", True),
    ("a header of zeros", bytes(20), True),
    ("a damaged signature with the offset intact", patched(ONE, 0, "<I", 0xFFFFFFFE), False),
    ("a damaged offset with the signature intact", patched(ONE, 4, "<I", 24), False),
], ids=lambda value: value if isinstance(value, str) else "")
def test_a_file_that_does_not_begin_as_a_profile(tmp_path, why, data, not_a_profile):
    """Another kind of file is told from a damaged profile, here as by ombrix check."""
    path = tmp_path / "case.ini"
    path.write_bytes(data)
    with pytest.raises(ombrix.DamagedProfileError) as caught:
        ombrix.read_items(path)
    assert caught.value.not_a_profile == not_a_profile
    assert ("not a profile file" in str(caught.value)) == not_a_profile
    assert same_verdict(verdict(path)[:2], check_line(path))


def test_names_and_values_that_share_bytes(tmp_path):
    path = tmp_path / "shared-spans.ini"
    path.write_bytes(spans_exceeding())
    with pytest.raises(ombrix.DamagedProfileError) as caught:
        ombrix.read_items(path)
    assert "names and values together exceed the file length" in str(caught.value)
    assert same_verdict(verdict(path)[:2], check_line(path))


@pytest.mark.parametrize("fixture", fixture_params())
def test_each_fixture_reads_as_the_daemon_serves_it(db, tmp_path, fixture):
    require_fixtures()
    path = tmp_path / "fixture.ini"
    shutil.copyfile(fixture, path)
    offline = ombrix.read_items(path, encoding=None)
    with db.open(path, encoding=None, create=False) as profile:
        served = [(app, [(key, profile[app][key]) for key in profile[app]]) for app in profile]
    assert served == offline
    assert ombrix.read_profile(path, encoding=None) == {a: dict(k) for a, k in offline}
    assert same_verdict(verdict(path)[:2], check_line(path))


@pytest.mark.parametrize("fixture", fixture_params())
def test_each_fixture_written_back_is_byte_for_byte_the_same(tmp_path, fixture):
    require_fixtures()
    copy = tmp_path / "copy.ini"
    ombrix.write_profile(copy, ombrix.read_items(fixture))
    with open(fixture, "rb") as original:
        assert copy.read_bytes() == original.read()


def test_damaged_copies_of_the_fixtures_get_the_tools_verdict(tmp_path):
    require_fixtures()
    rng = random.Random(18)
    path = tmp_path / "mutant.ini"
    seen = {0: 0, 4: 0}
    for fixture in FIXTURES:
        with open(fixture, "rb") as file:
            original = file.read()
        for _ in range(25):
            data = bytearray(original)
            for _ in range(rng.randrange(1, 3)):
                at = rng.randrange(0, len(data) - 4)
                # A field of a record near a name's length or an offset, or any byte at all.
                if rng.random() < 0.5:
                    struct.pack_into("<I", data, at, rng.choice(
                        [0, 20, len(data), len(data) - 1, rng.randrange(len(data) + 40)]))
                else:
                    data[at] = rng.randrange(256)
            if rng.random() < 0.2:
                data = data[:rng.randrange(len(data))]
            path.write_bytes(bytes(data))
            status, line, _ = verdict(path)
            assert same_verdict((status, line), check_line(path)), "mutant of %s" % fixture
            seen[status] += 1
    assert seen[0] > 0 and seen[4] > 0  # both verdicts were exercised


def test_read_profile_refuses_duplicates_that_read_items_keeps(tmp_path):
    path = tmp_path / "dup.ini"
    path.write_bytes(image([(b"A", [(b"k", b"1"), (b"k", b"2")])]))
    assert ombrix.read_items(path) == [("A", [("k", b"1"), ("k", b"2")])]
    with pytest.raises(ombrix.DuplicateNameError, match="key 'k' appears more than once"):
        ombrix.read_profile(path)


@pytest.mark.parametrize("why,make,error", [
    ("no such file", lambda p: None, FileNotFoundError),
    ("a directory", lambda p: os.mkdir(p), IsADirectoryError),
    ("only the backup of an interrupted save", lambda p: open(str(p)[:-4] + ".~O~", "wb").close(),
     FileNotFoundError),
])
def test_files_that_cannot_be_read(tmp_path, why, make, error):
    path = tmp_path / "x.INI"
    make(path)
    with pytest.raises(error) as caught:
        ombrix.read_items(path)
    if "backup" in why:
        assert "x.~O~" in str(caught.value)
    assert path.exists() == (why == "a directory")  # nothing was created or moved


def test_write_profile_keeps_what_read_items_keeps(tmp_path):
    items = [("Empty", []), ("A\x00B", [("k", b"")]), ("A", [("k", b"1"), ("k", b"\x00" * 70)]),
             ("\"\\", [("\xff", bytes(range(256)))])]
    path = tmp_path / "all.ini"
    ombrix.write_profile(path, items)
    assert ombrix.read_items(path) == items
    assert ombrix.read_items(path, encoding=None)[1][0] == b"A\x00B"


def test_write_profile_refuses_to_replace_unless_asked(tmp_path):
    path = tmp_path / "keep.ini"
    ombrix.write_profile(path, {"A": {"k": b"old"}})
    with pytest.raises(FileExistsError):
        ombrix.write_profile(path, {"A": {"k": b"new"}})
    assert ombrix.read_profile(path) == {"A": {"k": b"old"}}
    ombrix.write_profile(path, {"A": {"k": b"new"}}, replace=True)
    assert ombrix.read_profile(path) == {"A": {"k": b"new"}}
    ombrix.write_profile(path, {}, replace=True)
    assert path.read_bytes() == b""  # an empty profile is an empty file


@pytest.mark.parametrize("why,profile,error", [
    ("a value that is text", {"A": {"k": "text"}}, TypeError),
    ("a value too long", {"A": {"k": bytes(65536)}}, ValueError),
    ("a name too long", {"A" * 65535: {"k": b""}}, ValueError),
    ("a name of another type", {1: {"k": b""}}, TypeError),
    ("a name outside the code page", {"\u20ac": {"k": b""}}, UnicodeEncodeError),
])
def test_write_profile_refuses_what_a_profile_cannot_hold(tmp_path, why, profile, error):
    path = tmp_path / "bad.ini"
    with pytest.raises(error):
        ombrix.write_profile(path, profile)
    assert not path.exists()


def test_write_profile_says_why_a_file_cannot_be_written(tmp_path):
    path = tmp_path / "no" / "dir.ini"
    with pytest.raises(ombrix.ToolError) as caught:
        ombrix.write_profile(path, {"A": {"k": b"v"}})
    assert caught.value.code == 5  # as import --offline exits for a file it cannot write
    assert str(path) in str(caught.value) and "No such file or directory" in str(caught.value)
    assert re.search(r"\(code 5\)$", str(caught.value))


def test_write_profile_refuses_a_file_the_daemon_holds(db, tmp_path):
    path = tmp_path / "held.ini"
    ombrix.write_profile(path, {"A": {"k": b"before"}})
    held = db.open(path)
    try:
        with pytest.raises(ombrix.ToolError) as caught:
            ombrix.write_profile(path, {"A": {"k": b"behind its back"}}, replace=True)
        assert caught.value.code == 2
        assert "holds %s open for 1 program" % path in str(caught.value)
        assert held.get_value("A", "k") == b"before"
    finally:
        held.close()
    assert ombrix.read_profile(path) == {"A": {"k": b"before"}}
    # Once nobody holds it, the file is written as before.
    ombrix.write_profile(path, {"A": {"k": b"after"}}, replace=True)
    assert ombrix.read_profile(path) == {"A": {"k": b"after"}}
