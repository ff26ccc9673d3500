"""Profile files read and written without a daemon, through the client library's offline calls.

:func:`read_profile` and :func:`read_items` read a binary profile file with the daemon's own
loader, so they accept exactly the files the daemon accepts and give what it would hold in
memory; a file it refuses raises :class:`DamagedProfileError` naming the offset and the rule, in
the words of ``ombrix check``. They neither create nor change the file.

:func:`write_profile` writes a profile with the daemon's own writer, as ``ombrix import
--offline`` does: a temporary file beside the profile, a backup name and two renames, so that the
file's name never refers to a half-written file. Write a file only while no program has the
profile open through the daemon, which would otherwise write its own copy over it at its next
save; while a daemon holds it, write_profile refuses.
"""

import collections.abc
import ctypes
import errno
import os
import stat

from . import _library
from .errors import DamagedProfileError, DuplicateNameError, ToolError, transport_error

# The exit statuses of `ombrix import --offline` that write_profile's ToolError carries.
_REFUSED = 2
_NOT_WRITTEN = 5


def backup_name(path):
    """The name a save keeps the old copy under beside ``path`` (bytes): ``path`` less a final
    ``.INI`` (in capitals), then ``.~O~``."""
    name = os.fsencode(path)
    lib = _library.library()
    backup = ctypes.create_string_buffer(len(name) + 8)
    if lib.OmbrixQueryBackupName(name, backup, len(backup)) != 0:
        raise ValueError("no backup name for %r" % name)
    return backup.value


def profile_exists(path):
    """Whether ``path`` names a profile: the file, or the backup that an interrupted save left and
    that the daemon moves back when it opens the name."""
    # A save renames the file to its backup name, puts the new file in its place and then removes
    # the backup: a look at the two names in turn can fall between the steps and see neither, so
    # the file's own name is looked at again after the backup's.
    for _ in range(100):
        if os.path.lexists(path) or os.path.lexists(backup_name(path)):
            return True
    return os.path.lexists(path)


def _items_of(lib, block, count):
    """The list of ``(name, [(key, value), ...])`` (bytes) of a block of items, freed here."""
    try:
        apps = []
        for i in range(count):
            item = block[i]
            name = ctypes.string_at(item.Name, item.NameLength)
            if item.ValueSize < 0:
                apps.append((name, []))
            else:
                value = ctypes.string_at(item.Value, item.ValueSize) if item.ValueSize else b""
                apps[-1][1].append((name, value))
        return apps
    finally:
        lib.OmbrixFreeItems(block)


def _damage(path, fault):
    return DamagedProfileError(path, fault.Offset, fault.Record.decode("ascii"),
                               fault.Rule.decode("utf-8", "replace"),
                               not_a_profile=bool(fault.NotAProfile))


def parse_image(data):
    """The applications of a profile file's bytes ``data``, as the daemon loads them: a list of
    ``(name, [(key, value), ...])`` with bytes names, in file order. Raises
    :class:`DamagedProfileError` (without a path) for bytes the daemon refuses."""
    lib = _library.library()
    facts = _library.facts()
    data = bytes(memoryview(data).cast("B"))
    block = ctypes.POINTER(facts.Item)()
    count = ctypes.c_uint32()
    result = ctypes.c_int32()
    fault = facts.Fault()
    status = lib.OmbrixParseProfileImage(data, len(data), ctypes.byref(block), ctypes.byref(count),
                                         ctypes.byref(result), ctypes.byref(fault))
    if status != 0:
        raise transport_error(status)
    if result.value != 0:
        raise _damage(None, fault)
    return _items_of(lib, block, count.value)


def _read(path):
    """The applications of the profile file ``path`` (bytes names), as a load reads them."""
    name = os.fsencode(path)
    try:
        info = os.stat(name)
    except FileNotFoundError:
        if os.path.lexists(backup_name(name)):
            raise FileNotFoundError(
                errno.ENOENT, "no profile file; its backup %s holds the copy an interrupted save "
                "left, which the daemon moves back when it opens the name"
                % os.fsdecode(backup_name(name)), os.fsdecode(name)) from None
        raise
    if stat.S_ISDIR(info.st_mode):
        raise IsADirectoryError(errno.EISDIR, "not a regular file", os.fsdecode(name))
    lib = _library.library()
    facts = _library.facts()
    block = ctypes.POINTER(facts.Item)()
    count = ctypes.c_uint32()
    result = ctypes.c_int32()
    error = ctypes.c_int32()
    fault = facts.Fault()
    status = lib.OmbrixReadProfileFile(name, ctypes.byref(block), ctypes.byref(count),
                                       ctypes.byref(result), ctypes.byref(error),
                                       ctypes.byref(fault))
    if status == facts.ERROR_OPEN_FAILED:
        why = "not a regular file" if error.value == errno.EINVAL else os.strerror(error.value)
        raise OSError(error.value, why, os.fsdecode(name))
    if status != 0:
        raise transport_error(status, name)
    if result.value != 0:
        raise _damage(name, fault)
    return _items_of(lib, block, count.value)


def read_items(path, *, encoding="latin-1"):
    """Reads the profile file ``path`` as the daemon would load it, without creating or changing
    it, keeping everything the file holds: a list of ``(application, [(key, value), ...])`` in file
    order, duplicate names and applications without keys included. Names are ``str`` in
    ``encoding`` (``bytes`` when it is ``None``); values are ``bytes``.

    Raises ``FileNotFoundError`` when there is no such file, ``OSError`` when it cannot be read or
    is not a regular file, and :class:`DamagedProfileError` when the daemon would refuse it.
    """
    return decoded_items(_read(path), encoding)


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
    longest = _library.facts().MAX_NAME_LENGTH
    if len(data) > longest:
        raise ValueError("the %s name is %d bytes long; a profile name holds at most %d"
                         % (what, len(data), longest))
    return data


def _value_bytes(value):
    if isinstance(value, str):
        raise TypeError("values are bytes: encode the text first")
    data = bytes(memoryview(value))
    longest = _library.facts().MAX_VALUE_SIZE
    if len(data) > longest:
        raise ValueError("the value is %d bytes long; a profile value holds at most %d"
                         % (len(data), longest))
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


def _held_by_daemon(name):
    """How many programs a serving daemon holds the file open for (0 with no daemon)."""
    lib = _library.library()
    served = ctypes.c_int32()
    if lib.OmbrixQueryPipeServed(ctypes.byref(served)) != 0 or not served.value:
        return 0
    from .client import connect  # the client module imports this one
    with connect() as db:
        holders = ctypes.c_int32()
        state = ctypes.c_int32()
        with db._lock:
            status = lib.OmbrixLookupProfile(db._raw, name, ctypes.byref(holders),
                                             ctypes.byref(state))
    if status != 0:
        raise transport_error(status, name)
    return max(holders.value, 0)


def write_profile(path, profile, *, encoding="latin-1", replace=False):
    """Writes ``profile`` (as :func:`export_text` takes it) to the file ``path`` with the daemon's
    own writer, in the order given: the file itself, replaced whole. While a daemon serves and
    holds the file open, it refuses (nobody writes a file behind the daemon that holds it) and
    :class:`ToolError` says so, with code 2: change such a profile through a :class:`Connection`, or
    close the programs that hold it. With no daemon, or one that does not hold the file, the file
    is written.

    Refuses to replace an existing file (or the old copy that a backup holds) unless ``replace``
    is true: ``FileExistsError``. Raises :class:`ToolError` saying why when the file cannot be
    written (code 5; code 2 for a profile larger than a file can hold); the old file then stays
    whole.
    """
    name = os.fsencode(path)
    if not name.startswith(b"/"):
        name = os.path.join(os.getcwdb(), name)
    facts = _library.facts()
    keep = []  # the names and values the items point into, referenced until the write is done
    for app, keys in _pairs(profile):
        keep.append((_name_bytes(app, encoding, "application"), None))
        for key, value in _pairs(keys):
            keep.append((_name_bytes(key, encoding, "key"), _value_bytes(value)))
    if not replace and profile_exists(name):
        raise FileExistsError(errno.EEXIST, "the profile exists; write_profile(..., replace=True) "
                              "replaces it", os.fsdecode(name))
    holders = _held_by_daemon(name)
    if holders > 0:
        raise ToolError("the daemon serving %s holds %s open for %d %s: change it through a "
                        "connection (ombrix.connect()), or close those programs and write it again"
                        % (facts.PIPE_NAME, os.fsdecode(name), holders,
                           "program" if holders == 1 else "programs"), None, _REFUSED)
    items = (facts.Item * max(len(keep), 1))()
    for i, (item_name, value) in enumerate(keep):
        items[i].Name = ctypes.cast(ctypes.c_char_p(item_name), ctypes.c_void_p).value
        items[i].NameLength = len(item_name)
        items[i].ValueSize = -1 if value is None else len(value)
        if value:
            items[i].Value = ctypes.cast(ctypes.c_char_p(value), ctypes.c_void_p).value
    result = ctypes.c_int32()
    why = ctypes.create_string_buffer(512)
    lib = _library.library()
    status = lib.OmbrixWriteProfileFile(name, items, len(keep), ctypes.byref(result), why,
                                        len(why))
    if status != 0:
        raise transport_error(status, name)
    if result.value != 0:
        message = why.value.decode("utf-8", "replace")
        code = _REFUSED if result.value == facts.RESULT_TOO_LARGE else _NOT_WRITTEN
        error = ToolError(message, None, code)  # the message names the file
        error.path = name
        raise error
