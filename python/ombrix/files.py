"""Profile files read and written without a daemon.

:func:`read_profile` and :func:`read_items` read a binary profile file by the rules the daemon
loads it by, so they accept exactly the files the daemon accepts and give what it would hold in
memory; a file it refuses raises :class:`DamagedProfileError` naming the offset and the rule, as
``ombrix check`` does. They neither create nor change the file.

:func:`write_profile` writes a profile through ``ombrix import``, that is through the daemon's own
writer: a temporary file beside the profile, a backup name and two renames, so that the file's name
never refers to a half-written file. Write a file only while no program has the profile open
through the daemon, which would otherwise write its own copy over it at its next save.
"""

import collections.abc
import errno
import os
import shutil
import stat
import struct
import subprocess

from .errors import DamagedProfileError, DuplicateNameError, ToolError

SIGNATURE = 0xFFFFFFFF
HEADER_LENGTH = 20
APP_RECORD_LENGTH = 20
KEY_RECORD_LENGTH = 24
MAX_FILE_LENGTH = 0x7FFFFFFF
MAX_NAME = 65534
MAX_VALUE = 65535

_HEADER = struct.Struct("<III")         # Signature, FirstAppOffset, FileLength
_APP = struct.Struct("<IIIHHI")         # NextAppOffset, FirstKeyOffset, Reserved, NameLength x2,
                                        # NameOffset
_KEY = struct.Struct("<IIHHIHHI")       # NextKeyOffset, Reserved, NameLength x2, NameOffset,
                                        # ValueLength x2, ValueOffset


def backup_name(path):
    """The name a save keeps the old copy under beside ``path`` (bytes): ``path`` less a final
    ``.INI`` (in capitals), then ``.~O~``."""
    name = os.fsencode(path)
    if name.endswith(b".INI"):
        name = name[:-4]
    return name + b".~O~"


def profile_exists(path):
    """Whether ``path`` names a profile: the file, or the backup that an interrupted save left and
    that the daemon moves back when it opens the name."""
    return os.path.lexists(path) or os.path.lexists(backup_name(path))


class _Damage(Exception):
    def __init__(self, offset, record, rule, not_a_profile=False):
        super().__init__(offset, record, rule)
        self.offset, self.record, self.rule = offset, record, rule
        self.not_a_profile = not_a_profile


def _bad_span(offset, length, length2, file_length):
    if length != length2:
        return True
    if offset < file_length:
        return length > file_length - offset
    return not (offset == file_length and length == 0)


class _Walk:
    """One walk over an image: every record must lie wholly inside it, no two records may share a
    byte (so a chain that leads back ends the walk), and the names and values together may not be
    longer than the image."""

    def __init__(self, image):
        self.image = image
        self.length = len(image)
        self.claimed = bytearray(self.length)
        self.span_bytes = 0

    def claim(self, offset, length, record):
        if offset > self.length or self.length - offset < length:
            raise _Damage(offset, record, "the record does not lie wholly inside the file length")
        if self.claimed.find(1, offset, offset + length) != -1:
            raise _Damage(offset, record,
                          "the record overlaps one already read (a chain leads back)")
        self.claimed[offset:offset + length] = b"\1" * length

    def count_spans(self, at, record, name_length, value_length):
        if name_length == 0:
            raise _Damage(at, record, "the name length is 0")
        self.span_bytes += name_length + value_length
        if self.span_bytes > self.length:
            raise _Damage(at, record, "names and values together exceed the file length")

    def keys(self, offset):
        image, length = self.image, self.length
        keys = []
        while offset != 0:
            self.claim(offset, KEY_RECORD_LENGTH, "key")
            (next_key, _, name_length, name_length2, name_offset, value_length, value_length2,
             value_offset) = _KEY.unpack_from(image, offset)
            if next_key >= length:
                raise _Damage(offset, "key", "the next key offset is not below the file length")
            if _bad_span(name_offset, name_length, name_length2, length):
                raise _Damage(offset, "key", "the name's length copies differ or it lies outside "
                              "the file length")
            if _bad_span(value_offset, value_length, value_length2, length):
                raise _Damage(offset, "key", "the value's length copies differ or it lies outside "
                              "the file length")
            self.count_spans(offset, "key", name_length, value_length)
            # A name's last byte stands for its closing zero, whatever the file holds there.
            keys.append((bytes(image[name_offset:name_offset + name_length - 1]),
                         bytes(image[value_offset:value_offset + value_length])))
            offset = next_key
        return keys

    def apps(self):
        image, length = self.image, self.length
        apps = []
        offset = HEADER_LENGTH
        while True:
            self.claim(offset, APP_RECORD_LENGTH, "application")
            (next_app, first_key, _, name_length, name_length2,
             name_offset) = _APP.unpack_from(image, offset)
            if first_key >= length or next_app >= length:
                raise _Damage(offset, "application",
                              "a chain offset is not below the file length")
            if _bad_span(name_offset, name_length, name_length2, length):
                raise _Damage(offset, "application", "the name's length copies differ or it lies "
                              "outside the file length")
            self.count_spans(offset, "application", name_length, 0)
            apps.append((bytes(image[name_offset:name_offset + name_length - 1]),
                         self.keys(first_key)))
            if next_app == 0:
                return apps
            offset = next_app


def _check_header(header):
    signature, first_app, file_length = _HEADER.unpack_from(header)
    if signature != SIGNATURE:
        raise _Damage(0, "header", "the signature is not FFFFFFFF")
    if first_app != HEADER_LENGTH:
        raise _Damage(4, "header", "the first application offset is not 20")
    if file_length < HEADER_LENGTH or file_length > MAX_FILE_LENGTH:
        raise _Damage(8, "header", "the file length is below 20 or above 2^31 - 1")
    return file_length


def parse_image(data):
    """The applications of a profile file's bytes ``data``, as the daemon loads them: a list of
    ``(name, [(key, value), ...])`` with bytes names, in file order. Raises
    :class:`DamagedProfileError` (without a path) for bytes the daemon refuses."""
    try:
        return _parse(memoryview(data).cast("B"))
    except _Damage as damage:
        raise DamagedProfileError(None, damage.offset, damage.record, damage.rule,
                                  not_a_profile=damage.not_a_profile) from None


def _begins_as_a_profile(data):
    """Whether the first bytes are a profile's, its damage aside: a signature of FFFFFFFF, or else
    a first application offset of 20. A file with neither is another kind of file."""
    start = bytes(data[:8])
    if start[:4] == b"\xff\xff\xff\xff"[:len(start[:4])]:
        return True
    return len(start) == 8 and start[4:] == b"\x14\x00\x00\x00"


def _parse(data):
    if len(data) == 0:
        return []  # a file of 0 bytes is an empty profile
    if not _begins_as_a_profile(data):
        raise _Damage(0, "header", "the signature is not FFFFFFFF", not_a_profile=True)
    if len(data) < HEADER_LENGTH:
        raise _Damage(0, "header", "the file holds %d bytes, fewer than a 20-byte header"
                      % len(data))
    file_length = _check_header(data[:HEADER_LENGTH])
    if len(data) < file_length:
        raise _Damage(8, "header", "the header gives a file length of %d bytes but the file holds "
                      "only %d" % (file_length, len(data)))
    if file_length == HEADER_LENGTH:
        return []
    # Bytes behind the header's file length are not read.
    return _Walk(data[:file_length]).apps()


def _read_file(path):
    """The bytes of the profile file ``path`` that a load reads: the header and the file length it
    gives (the whole file when the header is bad)."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        if os.path.lexists(backup_name(path)):
            raise FileNotFoundError(
                errno.ENOENT, "no profile file; its backup %s holds the copy an interrupted save "
                "left, which the daemon moves back when it opens the name"
                % os.fsdecode(backup_name(path)), os.fsdecode(path)) from None
        raise
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, "not a regular file", os.fsdecode(path))
    if not stat.S_ISREG(info.st_mode):
        raise OSError(errno.EINVAL, "not a regular file", os.fsdecode(path))
    with open(path, "rb") as file:
        data = file.read(HEADER_LENGTH)
        if len(data) == HEADER_LENGTH:
            signature, first_app, file_length = _HEADER.unpack_from(data)
            if (signature == SIGNATURE and first_app == HEADER_LENGTH
                    and HEADER_LENGTH <= file_length <= MAX_FILE_LENGTH):
                data += file.read(file_length - HEADER_LENGTH)
        return data


def read_items(path, *, encoding="latin-1"):
    """Reads the profile file ``path`` as the daemon would load it, without creating or changing
    it, keeping everything the file holds: a list of ``(application, [(key, value), ...])`` in file
    order, duplicate names and applications without keys included. Names are ``str`` in
    ``encoding`` (``bytes`` when it is ``None``); values are ``bytes``.

    Raises ``FileNotFoundError`` when there is no such file, ``OSError`` when it cannot be read or
    is not a regular file, and :class:`DamagedProfileError` when the daemon would refuse it.
    """
    data = _read_file(path)
    try:
        apps = _parse(memoryview(data))
    except _Damage as damage:
        raise DamagedProfileError(os.fsencode(path), damage.offset, damage.record,
                                  damage.rule, not_a_profile=damage.not_a_profile) from None
    return decoded_items(apps, encoding)


def read_profile(path, *, encoding="latin-1"):
    """Reads the profile file ``path`` into nested dicts, ``{application: {key: value}}``, in file
    order, as :func:`read_items` reads it.

    Raises :class:`DuplicateNameError` for a file that holds a name twice at one level, which a
    dict cannot keep (:func:`read_items` keeps both); otherwise as :func:`read_items`.
    """
    return nested_mapping(read_items(path, encoding=encoding), os.fsencode(path), "read_items")


def decoded_items(apps, encoding):
    """The items of ``apps`` (bytes names) with names decoded, or as they are for ``None``."""
    if encoding is None:
        return apps
    return [(name.decode(encoding), [(key.decode(encoding), value) for key, value in keys])
            for name, keys in apps]


def nested_mapping(items, path, keeper):
    """``{application: {key: value}}`` of a list of items; :class:`DuplicateNameError` naming
    ``keeper`` (what keeps every name) for a name held twice at one level."""
    profile = {}
    for name, keys in items:
        if name in profile:
            raise DuplicateNameError("application %r appears more than once (%s keeps every "
                                     "one)" % (name, keeper), path)
        values = profile[name] = {}
        for key, value in keys:
            if key in values:
                raise DuplicateNameError("in application %r, key %r appears more than once "
                                         "(%s keeps every one)" % (name, key, keeper), path)
            values[key] = value
    return profile


# -- writing -----------------------------------------------------------------------------------

def _name_bytes(name, encoding, what):
    if isinstance(name, str):
        if encoding is None:
            raise TypeError("%s names are bytes with encoding=None" % what)
        data = name.encode(encoding)
    elif isinstance(name, (bytes, bytearray, memoryview)):
        data = bytes(name)
    else:
        raise TypeError("%s names are str or bytes, not %s" % (what, type(name).__name__))
    if len(data) > MAX_NAME:
        raise ValueError("the %s name is %d bytes long; a profile name holds at most %d"
                         % (what, len(data), MAX_NAME))
    return data


def _value_bytes(value):
    if isinstance(value, str):
        raise TypeError("values are bytes: encode the text first")
    data = bytes(memoryview(value))
    if len(data) > MAX_VALUE:
        raise ValueError("the value is %d bytes long; a profile value holds at most %d"
                         % (len(data), MAX_VALUE))
    return data


def _pairs(container):
    return container.items() if isinstance(container, collections.abc.Mapping) else container


def _quote(data):
    out = ['"']
    for byte in data:
        if byte in (0x22, 0x5C):
            out.append("\\" + chr(byte))
        elif 0x20 <= byte <= 0x7E:
            out.append(chr(byte))
        else:
            out.append("\\x%02x" % byte)
    out.append('"')
    return "".join(out)


def _format_value(data):
    # Quoted when at most a quarter of the bytes need escapes, as the tool writes it.
    escapes = sum(1 for byte in data if not 0x20 <= byte <= 0x7E)
    return _quote(data) if escapes * 4 <= len(data) else "hex:" + data.hex()


def export_text(profile, *, encoding="latin-1"):
    """The export text form (``ombrix export``) of ``profile``: a mapping of application names to
    mappings of key names to values, or a list of ``(application, [(key, value), ...])`` as
    :func:`read_items` gives it. Raises TypeError or ValueError for a name or value a profile
    cannot hold."""
    lines = ["ombrix-profile 1"]
    for app, keys in _pairs(profile):
        lines.append("app " + _quote(_name_bytes(app, encoding, "application")))
        for key, value in _pairs(keys):
            data = _value_bytes(value)
            lines.append("  key %s %s" % (_quote(_name_bytes(key, encoding, "key")),
                                          _format_value(data)))
    lines.append("end")
    return "\n".join(lines) + "\n"


def tool_path():
    """The ombrix tool: the one installed beside this package, else the first on PATH."""
    try:
        from . import _location
    except ImportError:
        _location = None
    path = getattr(_location, "TOOL", None)
    if path and os.access(path, os.X_OK):
        return path
    found = shutil.which("ombrix")
    if found is None:
        raise ToolError("cannot find the ombrix tool (install it, or put it on PATH)")
    return found


def write_profile(path, profile, *, encoding="latin-1", replace=False):
    """Writes ``profile`` (as :func:`export_text` takes it) to the file ``path`` through the
    daemon's writer (``ombrix import --offline``), in the order given: the file itself, replaced
    whole. While a daemon serves and holds the file open, the tool refuses (nobody writes a file
    behind the daemon that holds it) and :class:`ToolError` says so, with exit status 2: change
    such a profile through a :class:`Client`, or close the programs that hold it. With no daemon,
    or one that does not hold the file, the file is written.

    Refuses to replace an existing file (or the old copy that a backup holds) unless ``replace``
    is true: ``FileExistsError``. Raises :class:`ToolError` with the tool's message and exit
    status when the tool fails; the old file then stays whole.
    """
    text = export_text(profile, encoding=encoding)
    name = os.fsencode(path)
    if not replace and profile_exists(name):
        raise FileExistsError(errno.EEXIST, "the profile exists; write_profile(..., replace=True) "
                              "replaces it", os.fsdecode(name))
    command = [os.fsencode(tool_path()), b"import", b"--offline", name]
    if replace:
        command.append(b"--force")
    done = subprocess.run(command, input=text.encode("ascii"), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip() or "ombrix import failed"
        if message.startswith("ombrix: "):
            message = message[len("ombrix: "):]
        error = ToolError(message, None, done.returncode)  # the tool's message names the file
        error.path = name
        raise error
