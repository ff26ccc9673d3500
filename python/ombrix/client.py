"""Profiles served by the daemon, as Python mappings.

A :class:`Connection` is one connection to the daemon's pipe; :meth:`Connection.open` gives a
:class:`Profile`, a mapping of application names to :class:`Application` views, each a mapping of
key names to values (``bytes``). Every read asks the daemon, so a view always shows what the daemon
holds at that moment, changes of other programs included; every assignment or deletion is one
request, saved to the file before it returns.

:meth:`Profile.snapshot` reads the whole profile in one request, as it stood at one moment;
:meth:`Profile.update` and ``with profile.changes() as c:`` apply many changes in one request,
all or none, saved once.
"""

import collections.abc
import ctypes
import errno
import os
import threading
import weakref

from . import _library
from .errors import (ArgumentError, BadHandleError, ClosedError, DamagedProfileError, OmbrixError,
                     OpenError, ProfileError, SaveError, transport_error)
from . import files

DEFAULT_ENCODING = "latin-1"


def _facts():
    return _library.facts()


def connect(timeout=None):
    """Connects to the daemon and returns a :class:`Connection`.

    ``timeout`` is how long, in seconds, to wait for one of the daemon's pipe instances to take
    the connection (``None``: the pipe's default of 5 s), now and whenever a later request has to
    take one again (the connection gives its instance back while it is idle). Raises
    :class:`NoDaemonError` at once when no daemon serves the pipe, and :class:`DaemonBusyError`
    when one serves but none of its instances took the connection in time. Use it as a context
    manager to close it::

        with ombrix.connect() as db:
            with db.open("my.ini") as profile:
                print(profile["Window"]["Width"])
    """
    return Connection(timeout)


class _Closable:
    """A context manager that calls close() at its end, and when it is collected unclosed."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass  # nothing can report it here: the program dropped it without closing


class Connection(_Closable):
    """One connection to the daemon. Threads may share it: their requests take turns.

    A connection lives as long as the daemon that served it, since profile handles mean something
    only to the daemon that gave them. Once that daemon has ended, every request raises
    :class:`NoDaemonError` (233) for as long as no daemon serves, and may be tried again; once a
    new daemon serves, every request on this connection and its profiles raises
    :class:`BrokenConnectionError` (109) for good, :meth:`close` included. To start over, connect
    anew and open the profiles again.
    """

    def __init__(self, timeout=None):
        if timeout is None:
            wait_ms = -1
        else:
            wait_ms = int(round(timeout * 1000))
            if wait_ms < 0 or wait_ms > 0x7FFFFFFF:
                raise ValueError("timeout must be from 0 to 2147483 seconds, or None")
        self._lib = _library.library()
        self._raw = None
        raw = ctypes.c_void_p()
        status = self._lib.OmbrixConnect(wait_ms, ctypes.byref(raw))
        if status != 0:
            raise transport_error(status)
        self._raw = raw
        self._lock = threading.RLock()
        self._profiles = weakref.WeakValueDictionary()  # by id: profiles are unhashable mappings
        # One buffer that holds any value, and the two out parameters, reused by every request.
        self._buffer = ctypes.create_string_buffer(_facts().MAX_VALUE_SIZE + 1)
        self._address = ctypes.addressof(self._buffer)
        self._result = ctypes.c_int32()
        self._size = ctypes.c_int32()
        self._result_ptr = ctypes.pointer(self._result)
        self._size_ptr = ctypes.pointer(self._size)

    @property
    def closed(self):
        return self._raw is None

    def status(self):
        """What the daemon holds and has done, in one request: a dict with ``version``, ``pid``,
        ``started`` (seconds since 1970), ``instances`` ({"busy", "idle"}), ``clients_waiting``,
        ``monitors``, ``requests`` (answered, by kind), ``saves``, ``failed_saves``,
        ``opens_reclaimed``, ``outside_changes`` and ``profiles``: one dict per open profile with
        ``file`` (the name as first opened) and ``path`` (the file it leads to), as str decoded
        as file names are, ``handle``, ``opens``, ``holders`` (each {"pid", "command",
        "opens"}: the running processes that hold it, opens 0 for one that uses it without an
        open), ``unsaved``, ``read_only`` (the errno that makes it so, or None),
        ``changed_outside``, ``rereads``, ``last_save_failed`` (seconds since 1970, or None),
        ``last_save_error`` (the errno or cause while a failed save stands, or None) and
        ``last_save_reason`` (its wording, or None)."""
        block = ctypes.c_void_p()
        size = ctypes.c_uint32()
        with self._lock:
            self._check_open()
            status = self._lib.OmbrixQueryStatus(self._raw, ctypes.byref(block),
                                                 ctypes.byref(size), self._result_ptr)
            result = self._result.value
        try:
            if status != 0:
                raise transport_error(status)
            if result != 0:
                raise OmbrixError("the daemon refused the status request (%d)" % result, None,
                                  result)
            return _parse_status(ctypes.string_at(block, size.value))
        finally:
            self._lib.OmbrixFreeStatus(block)

    def open(self, path, *, encoding=DEFAULT_ENCODING, create=True):
        """Opens the profile file ``path`` through the daemon and returns a :class:`Profile`.

        A relative path means the current directory. Names are ``str`` in the code page
        ``encoding`` (latin-1 by default, which keeps every byte), or ``bytes`` when
        ``encoding`` is ``None``. A missing file is created empty unless ``create`` is false;
        then, as for a file the daemon cannot open, an exception says why: ``FileNotFoundError``,
        :class:`DamagedProfileError` (with the offset and the rule), or :class:`OpenError`.
        """
        name = absolute_file_name(path)
        if encoding is not None:
            "".encode(encoding)  # an unknown code page fails here, before anything is opened
        handle = ctypes.c_int32(-1)
        with self._lock:
            self._check_open()
            if not create and not files.profile_exists(name):
                raise FileNotFoundError(errno.ENOENT, "no profile file", os.fsdecode(name))
            status = self._lib.OmbrixOpenProfile(self._raw, name, ctypes.byref(handle))
        if status != 0:
            raise transport_error(status, name)
        if handle.value < 0:
            raise _refused_open(name, handle.value)
        profile = Profile(self, name, handle.value, encoding)
        self._profiles[id(profile)] = profile
        return profile

    def close(self):
        """Closes every profile still open on this connection, then the connection.

        Raises :class:`SaveError` (after closing the connection) when the daemon could not save a
        profile's changes at its last close; the daemon keeps them in memory.
        """
        if self._raw is None:
            return
        failure = None
        for profile in list(self._profiles.values()):
            try:
                profile.close()
            except OmbrixError as error:
                failure = failure or error
        with self._lock:
            self._lib.OmbrixDisconnect(self._raw)
            self._raw = None
        if failure is not None:
            raise failure

    def __repr__(self):
        return "<ombrix.Connection %s>" % ("closed" if self.closed else "open")

    def _check_open(self):
        if self._raw is None:
            raise ClosedError("the connection is closed")


_REQUEST_KINDS = ("open", "close", "query", "write", "snapshot", "change_set", "status", "lookup",
                  "dropped")


def _seconds(ns):
    return ns / 1e9 if ns else None


def _parse_status(data):
    """The dict of :meth:`Connection.status` from the daemon's status block, read by the layout
    of the library's own records."""
    facts = _facts()
    header = facts.StatusHeader.from_buffer_copy(data, 0)
    profiles = []
    at = header.HeaderLength
    for _ in range(header.ProfileCount):
        record = facts.StatusProfile.from_buffer_copy(data, at)
        next_at = at + ctypes.sizeof(facts.StatusProfile)
        holders = []
        for _ in range(record.HolderCount):
            holder = facts.StatusHolder.from_buffer_copy(data, next_at)
            holders.append({"pid": holder.Pid, "command": os.fsdecode(holder.Command),
                            "opens": holder.Opens})
            next_at += ctypes.sizeof(facts.StatusHolder)
        name = data[next_at:next_at + record.FileNameLength]
        next_at += record.FileNameLength
        path = data[next_at:next_at + record.PathLength]
        next_at += record.PathLength
        reason = data[next_at:next_at + record.ReasonLength]
        flags = record.Flags
        profiles.append({
            "file": os.fsdecode(name), "path": os.fsdecode(path), "handle": record.Handle,
            "opens": record.OpenCount, "holders": holders,
            "unsaved": bool(flags & facts.STATUS_UNSAVED),
            "read_only": record.ReadOnlyCause or None,
            "changed_outside": bool(flags & facts.STATUS_CHANGED_OUTSIDE),
            "rereads": record.Rereads, "last_save_failed": _seconds(record.LastSaveFailedNs),
            "last_save_error": record.LastSaveError or None,
            "last_save_reason": os.fsdecode(reason) if record.LastSaveStep else None})
        at += record.RecordLength
    return {
        "version": header.Version.decode("ascii", "replace"), "pid": header.DaemonPid,
        "started": _seconds(header.StartedNs),
        "instances": {"busy": header.InstancesBusy, "idle": header.InstancesIdle},
        "clients_waiting": bool(header.ClientsWaiting), "monitors": header.Monitors,
        "requests": dict(zip(_REQUEST_KINDS, header.Requests)), "saves": header.Saves,
        "failed_saves": header.FailedSaves, "opens_reclaimed": header.OpensReclaimed,
        "outside_changes": header.OutsideChanges, "profiles": profiles}


def absolute_file_name(path):
    """``path`` (str, bytes or path-like) as the absolute file name sent to the daemon (bytes).

    Raises :class:`ArgumentError` (a ValueError) for an empty name, a name with a zero byte, or
    one longer than 255 bytes.
    """
    name = os.fsencode(path)
    if not name:
        raise ArgumentError("the file name is empty", None, _facts().ERROR_INVALID_PARAMETER)
    if b"\0" in name:
        raise ArgumentError("the file name %r holds a zero byte" % name, None,
                            _facts().ERROR_INVALID_PARAMETER)
    if not name.startswith(b"/"):
        name = os.path.join(os.getcwdb(), name)
    longest = _facts().MAX_FILE_NAME_LENGTH
    if len(name) > longest:
        raise ArgumentError("the file name %s is %d bytes long; the daemon takes at most %d"
                            % (os.fsdecode(name), len(name), longest), None,
                            _facts().ERROR_INVALID_PARAMETER)
    return name


def _refused_open(name, result):
    """The exception for an open the daemon answered with -1, judged from the file as we see it."""
    directory = os.path.dirname(name) or b"/"
    if not os.path.isdir(directory):
        return OpenError("no directory %s for the profile" % os.fsdecode(directory), name, result)
    if os.path.lexists(name):
        try:
            files.read_items(name)
        except DamagedProfileError as damage:
            return DamagedProfileError(name, damage.offset, damage.record, damage.rule, result,
                                       damage.not_a_profile)
        except OSError as error:
            return OpenError("the daemon refuses it: %s" % (error.strerror or error), name, result)
    return OpenError("the daemon cannot open the file (it cannot read or create it there, or "
                     "1024 profiles are open)", name, result)


class Profile(_Closable, collections.abc.MutableMapping):
    """An open profile: a mapping of application names to :class:`Application` views.

    ``name in profile``, ``len(profile)`` and iteration (in the profile's order) ask the daemon
    each time. ``profile[app]`` is a view of the application's keys (KeyError when it does not
    exist); ``profile[app] = {key: value, ...}`` replaces the application's keys with those given
    (one request per key, not atomic); ``del profile[app]`` deletes it with all its keys.
    :meth:`get_value` and :meth:`set_value` read or set one value in one request, whether or not
    the application exists yet.

    Close it with :meth:`close` or use it as a context manager. Its handle belongs to the daemon
    that opened it: after a restart of the daemon, open the profile again.
    """

    def __init__(self, connection, name, handle, encoding):
        self._conn = connection
        self._name_bytes = name
        self._handle = handle
        self.encoding = encoding

    @property
    def path(self):
        """The absolute file name the profile was opened by."""
        return os.fsdecode(self._name_bytes)

    @property
    def closed(self):
        return self._handle is None

    # -- requests --------------------------------------------------------------------------------

    def _query(self, mode, app, key, buffer, capacity):
        """One query request; returns (result, size). Raises for a transport failure or a bad
        handle."""
        conn = self._conn
        with conn._lock:
            if self._handle is None:
                raise ClosedError("the profile is closed", self._name_bytes)
            conn._check_open()
            status = conn._lib.OmbrixQueryProfile(conn._raw, self._handle, mode, app, key, buffer,
                                                  capacity, conn._result_ptr, conn._size_ptr)
            result, size = conn._result.value, conn._size.value
        if status != 0:
            raise transport_error(status, self._name_bytes)
        if result == _facts().RESULT_FAILED:
            raise BadHandleError("the daemon knows no open profile by handle %d"
                                 % self._handle, self._name_bytes, result)
        return result, size

    def _read_value(self, app, key):
        """The value of key in app (bytes), or None when there is none."""
        conn = self._conn
        with conn._lock:
            facts = _facts()
            result, size = self._query(facts.QUERY_DATA, app, key, conn._address,
                                       facts.MAX_VALUE_SIZE)
            if result != facts.RESULT_DONE:
                return None
            return ctypes.string_at(conn._address, size)

    def _measure_value(self, app, key):
        result, size = self._query(_facts().QUERY_SIZE, app, key, None, 0)
        return size if result == _facts().RESULT_DONE else None

    def _write(self, app, key, value):
        """One write request (value None deletes the key, key None the application); returns the
        daemon's result, 0 or 1."""
        conn = self._conn
        size = 0 if value is None else len(value)
        with conn._lock:
            if self._handle is None:
                raise ClosedError("the profile is closed", self._name_bytes)
            conn._check_open()
            status = conn._lib.OmbrixWriteProfile(conn._raw, self._handle, app, key, value, size,
                                                  conn._result_ptr)
            result = conn._result.value
        if status != 0:
            raise transport_error(status, self._name_bytes)
        if result == _facts().RESULT_FAILED:
            raise BadHandleError("the daemon knows no open profile by handle %d"
                                 % self._handle, self._name_bytes, result)
        return result

    def _snapshot_bytes(self):
        """The profile's image in the file format, taken in one request."""
        conn = self._conn
        image = ctypes.c_void_p()
        size = ctypes.c_uint32()
        with conn._lock:
            if self._handle is None:
                raise ClosedError("the profile is closed", self._name_bytes)
            conn._check_open()
            status = conn._lib.OmbrixSnapshotProfile(conn._raw, self._handle, ctypes.byref(image),
                                                     ctypes.byref(size), conn._result_ptr)
            result = conn._result.value
        if status != 0:
            raise transport_error(status, self._name_bytes)
        try:
            if result != _facts().RESULT_DONE:
                raise BadHandleError("the daemon knows no open profile by handle %d"
                                     % self._handle, self._name_bytes, result)
            return ctypes.string_at(image, size.value) if size.value else b""
        finally:
            conn._lib.OmbrixFreeSnapshot(image)

    def _apply(self, changes):
        """One change set of (kind, app, key, value) tuples with bytes names: all or none."""
        conn = self._conn
        facts = _facts()
        array = (facts.Change * max(len(changes), 1))()
        for i, (kind, app, key, value) in enumerate(changes):
            # The names and values stay referenced by changes until the request has returned.
            array[i] = facts.Change(kind, _address(app), _address(key), _address(value),
                                    0 if value is None else len(value))
        at = ctypes.c_int32(-1)
        with conn._lock:
            if self._handle is None:
                raise ClosedError("the profile is closed", self._name_bytes)
            conn._check_open()
            status = conn._lib.OmbrixApplyChanges(conn._raw, self._handle, array, len(changes),
                                                  conn._result_ptr, ctypes.byref(at))
            result = conn._result.value
        if status != 0:
            raise transport_error(status, self._name_bytes)
        if result == facts.RESULT_DONE:
            return
        if result == facts.RESULT_NOT_SAVED:
            raise SaveError("the daemon applied the changes but could not save them; it keeps "
                            "them in memory and saves them at the profile's next request or "
                            "close", self._name_bytes, result)
        if result == facts.RESULT_FAILED and at.value < 0:
            raise BadHandleError("the daemon knows no open profile by handle %d"
                                 % self._handle, self._name_bytes, result)
        why = {facts.RESULT_BAD_NAME: "a name is longer than %d bytes" % facts.MAX_NAME_LENGTH,
               facts.RESULT_BAD_VALUE: "a value is longer than %d bytes" % facts.MAX_VALUE_SIZE,
               facts.RESULT_TOO_LARGE: "the profile could grow past the largest file"}
        raise ProfileError("the daemon refused change %d of %d: %s; nothing was changed"
                           % (at.value, len(changes), why.get(result, "answer %d" % result)),
                           self._name_bytes, result)

    def _list(self, app):
        """The names of the applications (app None) or of app's keys, as bytes in profile order;
        None when the daemon finds no such application (or it has no keys)."""
        while True:
            facts = _facts()
            result, size = self._query(facts.QUERY_SIZE, app, None, None, 0)
            if result != facts.RESULT_DONE:
                return None
            # Room to spare, so that a whole listing is told from one a concurrent change made
            # longer, which fills the buffer: then measure again.
            buffer = ctypes.create_string_buffer(size + 1)
            result, size = self._query(facts.QUERY_DATA, app, None, buffer, size + 1)
            if result != facts.RESULT_DONE:
                return None
            if size < len(buffer):
                # Every name ends with its zero byte, so empty names survive the split.
                return buffer.raw[:size].split(b"\0")[:-1]

    # -- names -----------------------------------------------------------------------------------

    def _encode(self, name, what):
        if isinstance(name, str):
            if self.encoding is None:
                raise TypeError("this profile takes %s names as bytes (opened with encoding=None)"
                                % what)
            data = name.encode(self.encoding)
        elif isinstance(name, (bytes, bytearray, memoryview)):
            data = bytes(name)
        else:
            raise TypeError("%s names are str or bytes, not %s" % (what, type(name).__name__))
        if b"\0" in data:
            raise ArgumentError("the %s name %r holds a zero byte; requests address a name only "
                                "up to its first zero byte" % (what, name), None,
                                _facts().ERROR_INVALID_PARAMETER)
        longest = _facts().MAX_NAME_LENGTH
        if len(data) > longest:
            raise ArgumentError("the %s name is %d bytes long; a profile name holds at most %d"
                                % (what, len(data), longest), None,
                                _facts().ERROR_INVALID_PARAMETER)
        return data

    def _decode(self, data):
        return data if self.encoding is None else data.decode(self.encoding)

    def _has_app(self, app):
        # Measuring the key listing is one request, and finds every application with a key.
        facts = _facts()
        if self._query(facts.QUERY_SIZE, app, None, None, 0)[0] == facts.RESULT_DONE:
            return True
        # An application without keys (only a file can hold one) lists as a missing one: the list
        # of applications decides.
        return app in (self._list(None) or ())

    # -- the mapping -----------------------------------------------------------------------------

    def __getitem__(self, app):
        data = self._encode(app, "application")
        if not self._has_app(data):
            raise KeyError(app)
        return Application(self, data)

    def __setitem__(self, app, keys):
        data = self._encode(app, "application")
        if not isinstance(keys, collections.abc.Mapping):
            raise TypeError("an application is set from a mapping of key names to values")
        # Everything is taken and checked first, so nothing is deleted for a bad key or value
        # (and profile[a] = profile[a] keeps the keys).
        pairs = [(self._encode(k, "key"), _value_bytes(v)) for k, v in list(keys.items())]
        if not pairs:
            raise ValueError("an application needs at least one key; del profile[app] deletes it")
        self._write(data, None, None)
        for key, value in pairs:
            self._store(data, key, value)

    def __delitem__(self, app):
        data = self._encode(app, "application")
        # The daemon answers 0 for an application that was not there: ask first.
        if not self._has_app(data):
            raise KeyError(app)
        self._write(data, None, None)

    def __iter__(self):
        return iter([self._decode(n) for n in self._list(None) or ()])

    def __len__(self):
        return len(self._list(None) or ())

    def __contains__(self, app):
        try:
            data = self._encode(app, "application")
        except (TypeError, ValueError):
            return False
        return self._has_app(data)

    def snapshot(self):
        """The whole profile in one request, as the daemon held it at one moment: nested dicts,
        ``{application: {key: value}}``, in profile order, names decoded as this profile's are.

        Raises :class:`DuplicateNameError` for a profile that holds a name twice at one level,
        which a dict cannot keep (:meth:`snapshot_items` keeps both)."""
        return files.nested_mapping(self.snapshot_items(), self._name_bytes, "snapshot_items")

    def snapshot_items(self):
        """The whole profile in one request, as :meth:`snapshot` takes it, keeping everything it
        holds: a list of ``(application, [(key, value), ...])``, duplicate names and applications
        without keys included."""
        items = files.parse_image(self._snapshot_bytes())
        return files.decoded_items(items, self.encoding)

    def update(self, other=(), **kwargs):
        """Like ``dict.update`` (each ``profile[app] = keys`` replaces the application's keys, and
        an application given ``None`` is deleted), but in one request: every change lands or none
        does, and the file is saved once."""
        with self.changes() as batch:
            pairs = other.items() if isinstance(other, collections.abc.Mapping) else other
            for app, keys in list(pairs) + list(kwargs.items()):
                batch.delete_app(app)
                if keys is None:
                    continue
                if not isinstance(keys, collections.abc.Mapping):
                    raise TypeError("an application is set from a mapping of key names to values")
                if not keys:
                    raise ValueError("an application needs at least one key; give None to "
                                     "delete it")
                for key, value in keys.items():
                    batch.set_value(app, key, value)

    def changes(self):
        """A :class:`ChangeSet` for a ``with`` block: the changes made on it are sent together
        when the block ends, all or none and saved once, and dropped when it ends by an
        exception."""
        return ChangeSet(self)

    def size(self, app, key):
        """The size in bytes of the value of ``key`` in ``app``, without reading it. KeyError when
        there is no such key."""
        result = self._measure_value(self._encode(app, "application"), self._encode(key, "key"))
        if result is None:
            raise KeyError((app, key))
        return result

    def get_value(self, app, key, default=None):
        """The value of ``key`` in ``app``, or ``default`` when there is none: one request, like
        ``profile[app][key]`` without first asking whether ``app`` exists."""
        value = self._read_value(self._encode(app, "application"), self._encode(key, "key"))
        return default if value is None else value

    def set_value(self, app, key, value):
        """Sets ``key`` in ``app`` to ``value`` (bytes), creating the key and the application as
        needed: one request, saved before it returns."""
        self._store(self._encode(app, "application"), self._encode(key, "key"),
                    _value_bytes(value))

    def _store(self, app, key, value):
        if self._write(app, key, value) != _facts().RESULT_DONE:
            raise ProfileError("the daemon did not set the value", self._name_bytes, 1)

    # -- closing ---------------------------------------------------------------------------------

    def close(self):
        """Closes the profile. Closing a closed profile does nothing.

        Raises :class:`SaveError` when this was the profile's last open and the daemon could not
        save its changes: it keeps them in memory, and the next request on the profile (open it
        again) or its next last close saves them.
        """
        conn = self._conn
        with conn._lock:
            if self._handle is None or conn._raw is None:
                self._handle = None
                return
            result = ctypes.c_int32()
            status = conn._lib.OmbrixCloseProfile(conn._raw, self._handle, ctypes.byref(result))
            if status != 0:
                raise transport_error(status, self._name_bytes)
            handle, self._handle = self._handle, None
        if result.value == _facts().RESULT_NOTHING:
            raise SaveError("the daemon could not save the changes; it keeps them in memory and "
                            "saves them at the profile's next request or close (open it again "
                            "to retry)", self._name_bytes, result.value)
        if result.value == _facts().RESULT_FAILED:
            raise BadHandleError("the daemon knows no open profile by handle %d" % handle,
                                 self._name_bytes, result.value)

    def __repr__(self):
        return "<ombrix.Profile %r%s>" % (self.path, " closed" if self.closed else "")


class ChangeSet:
    """Changes to one profile, kept until :meth:`apply` (or the end of its ``with`` block) sends
    them in one request: the daemon checks them all, then applies them in order and saves once;
    every change lands or none does. Names and values are checked as they are added."""

    def __init__(self, profile):
        self._profile = profile
        self._changes = []

    def set_value(self, app, key, value):
        """Sets ``key`` in ``app`` to ``value`` (bytes), creating both as needed."""
        p = self._profile
        self._changes.append((_facts().CHANGE_SET_KEY, p._encode(app, "application"),
                              p._encode(key, "key"), _value_bytes(value)))

    def delete(self, app, key):
        """Deletes ``key`` in ``app``; one that is not there is no error."""
        p = self._profile
        self._changes.append((_facts().CHANGE_DELETE_KEY, p._encode(app, "application"),
                              p._encode(key, "key"), None))

    def delete_app(self, app):
        """Deletes ``app`` with all its keys; one that is not there is no error."""
        self._changes.append((_facts().CHANGE_DELETE_APP,
                              self._profile._encode(app, "application"), None, None))

    def clear(self):
        """Deletes every application."""
        self._changes.append((_facts().CHANGE_DELETE_ALL, None, None, None))

    def __len__(self):
        return len(self._changes)

    def apply(self):
        """Sends the changes kept so far and forgets them. Raises :class:`ProfileError` naming the
        first change refused (nothing is changed then), or :class:`SaveError` when every change
        landed but the save failed."""
        changes, self._changes = self._changes, []
        self._profile._apply(changes)

    def discard(self):
        """Forgets the changes kept so far."""
        self._changes = []

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.apply()
        else:
            self.discard()
        return False


class Application(collections.abc.MutableMapping):
    """One application of a :class:`Profile`: a mapping of key names to values (``bytes``).

    A view, not a copy: it reads through the daemon each time. An application whose last key is
    deleted ceases to exist; setting a key creates it again.
    """

    def __init__(self, profile, name):
        self._profile = profile
        self._app = name

    @property
    def name(self):
        return self._profile._decode(self._app)

    def __getitem__(self, key):
        value = self._profile._read_value(self._app, self._profile._encode(key, "key"))
        if value is None:
            raise KeyError(key)
        return value

    def __setitem__(self, key, value):
        self._profile._store(self._app, self._profile._encode(key, "key"), _value_bytes(value))

    def __delitem__(self, key):
        if (self._profile._write(self._app, self._profile._encode(key, "key"), None)
                != _facts().RESULT_DONE):
            raise KeyError(key)

    def __iter__(self):
        return iter([self._profile._decode(n) for n in self._profile._list(self._app) or ()])

    def __len__(self):
        return len(self._profile._list(self._app) or ())

    def __contains__(self, key):
        try:
            data = self._profile._encode(key, "key")
        except (TypeError, ValueError):
            return False
        return self._profile._measure_value(self._app, data) is not None

    def size(self, key):
        """The size in bytes of the value of ``key``, without reading it (KeyError when none)."""
        result = self._profile._measure_value(self._app, self._profile._encode(key, "key"))
        if result is None:
            raise KeyError(key)
        return result

    def __repr__(self):
        return "<ombrix.Application %r of %r>" % (self.name, self._profile.path)


def _value_bytes(value):
    if isinstance(value, str):
        raise TypeError("values are bytes: encode the text first (OS/2 programs often store it "
                        "with a closing zero byte, e.g. b'text\\0')")
    try:
        data = bytes(memoryview(value))
    except TypeError:
        raise TypeError("values are bytes, not %s" % type(value).__name__) from None
    longest = _facts().MAX_VALUE_SIZE
    if len(data) > longest:
        raise ArgumentError("the value is %d bytes long; a profile value holds at most %d"
                            % (len(data), longest), None, _facts().ERROR_INVALID_PARAMETER)
    return data


def _address(data):
    """The address of the bytes of ``data`` (bytes, which the caller keeps referenced while the
    address is used), or None for None. A bytes object ends with a zero byte beyond its length."""
    return None if data is None else ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p).value
