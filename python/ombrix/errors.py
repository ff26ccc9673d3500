"""The exceptions of the ombrix package.

Every exception the package raises for a failure of the daemon, its pipe or a profile file is an
:class:`OmbrixError`. Its ``path`` is the profile file concerned (``None`` when there is none, as
for a failed connect) and its ``code`` the number that reported the failure: a status of the
client library (233, 231, 109, 640, ...) or the daemon's result (-1, 1). Both appear in the message.

A missing application or key is a :class:`KeyError`, as for any Python mapping, and a name or
value a profile cannot hold a :class:`ValueError` or :class:`TypeError`.
"""

import ctypes
import os

from . import _library


class OmbrixError(Exception):
    """A failure of the daemon, the connection to it, or a profile file."""

    def __init__(self, message, path=None, code=None):
        self.path = path
        self.code = code
        text = message if path is None else "%s: %s" % (_show(path), message)
        if code is not None:
            text += " (code %d)" % code
        super().__init__(text)


class TransportError(OmbrixError):
    """The exchange with the daemon failed: no daemon, a broken pipe, no reply, no shared memory."""


class NoDaemonError(TransportError):
    """No daemon serves the pipe under this namespace root (233): start ``ombrixd``."""


class DaemonBusyError(TransportError):
    """A daemon serves the pipe, but none of its instances took the connection in time (231)."""


class BrokenConnectionError(TransportError):
    """The daemon ended the connection (109); connect again."""


class ReplyTimeoutError(TransportError):
    """The daemon did not reply in time (640)."""


class SharedMemoryError(TransportError):
    """The client library could not get shared memory for the request (8)."""


class NamespaceError(TransportError):
    """The namespace root (``OS2EMU_ROOT``) may not be used or is too long (5, 206)."""


class ArgumentError(TransportError, ValueError):
    """The client library refused an argument it cannot send (87)."""


class ProfileError(OmbrixError):
    """The daemon refused a request on a profile."""


class BadHandleError(ProfileError):
    """The daemon knows no open profile by this handle (-1): it was closed by someone else."""


class OpenError(ProfileError):
    """The daemon could not open the profile file (-1): unreadable, uncreatable, or its table full."""


class DamagedProfileError(OpenError):
    """The profile file breaks the binary format's rules.

    ``offset`` is where the bad header or record lies, ``record`` one of ``"header"``,
    ``"application"`` or ``"key"``, and ``rule`` the rule it breaks. ``not_a_profile`` is true
    for a file that does not even begin as a profile (another kind of file), whose message says
    so rather than call it damaged, as ``ombrix check`` does.
    """

    def __init__(self, path, offset, record, rule, code=None, not_a_profile=False):
        self.offset = offset
        self.record = record
        self.rule = rule
        self.not_a_profile = not_a_profile
        if not_a_profile:
            message = "not a profile file (it does not begin with the FFFFFFFF of a profile's header)"
        else:
            message = "damaged at offset %d (%s): %s" % (offset, record, rule)
        super().__init__(message, path, code)


class SaveError(ProfileError):
    """The daemon could not save the profile's changes at its last close (1).

    The daemon keeps the changes in memory; the next request on the profile (open it again) or
    its next last close saves them.
    """


class ClosedError(OmbrixError, ValueError):
    """The connection or profile was closed by this program and cannot be used any more."""


class DuplicateNameError(OmbrixError, ValueError):
    """A profile file holds a name twice at one level, which a dict cannot keep."""


class ToolError(OmbrixError):
    """A file could not be written as ``ombrix import --offline`` writes it; ``code`` is the exit
    status that command gives for the same failure (2 for a file a daemon holds or a profile too
    large for a file, 5 for one that cannot be written)."""


def _show(path):
    return os.fsdecode(path) if isinstance(path, bytes) else str(path)


_ROOT_TEXT_CAPACITY = 4096


def root_for_messages():
    """The namespace root the client library uses, as messages name it."""
    path = ctypes.create_string_buffer(_ROOT_TEXT_CAPACITY)
    if _library.library().OmbrixQueryRoot(path, len(path)) != 0:
        return "a namespace root too long to name"
    return os.fsdecode(path.value)


def root_refusal():
    """The client library's sentence on why the namespace root may not be used, or None when it
    may be used now."""
    why = ctypes.create_string_buffer(_ROOT_TEXT_CAPACITY)
    if _library.library().OmbrixCheckRoot(why, len(why)) == 0:
        return None
    return os.fsdecode(why.value)


def transport_error(status, path=None):
    """The exception for a non-zero status of the client library."""
    root = root_for_messages()
    facts = _library.facts()
    pipe = facts.PIPE_NAME
    if status == facts.ERROR_NO_DAEMON:
        why = "no daemon is serving %s under %s (start ombrixd)" % (pipe, root)
        return NoDaemonError(why, path, status)
    if status == facts.ERROR_PIPE_BUSY:
        why = ("a daemon serves %s under %s, but it is busy: none of its instances took the "
               "connection in time (try a longer timeout)" % (pipe, root))
        return DaemonBusyError(why, path, status)
    if status == facts.ERROR_BROKEN_PIPE:
        return BrokenConnectionError(
            "the daemon ended the connection (when a new daemon serves, connect anew with "
            "ombrix.connect() and open the profiles again)", path, status)
    if status == facts.ERROR_TIMEOUT:
        return ReplyTimeoutError("the daemon did not reply in time", path, status)
    if status == facts.ERROR_NOT_ENOUGH_MEMORY:
        return SharedMemoryError("no shared memory for the request under %s (the arena is full, "
                                 "or another program keeps its lock)" % root, path, status)
    if status == facts.ERROR_FILENAME_EXCED_RANGE:
        return NamespaceError("the namespace root %s is too long: the pipe's socket path holds "
                              "at most 107 bytes" % root, path, status)
    if status == facts.ERROR_ACCESS_DENIED:
        why = root_refusal() or ("the namespace root %s may not be used (it must be a directory "
                                 "of this user that no one else can enter)" % root)
        return NamespaceError(why, path, status)
    if status == facts.ERROR_INVALID_PARAMETER:
        return ArgumentError("the client library cannot send that argument", path, status)
    return TransportError("the pipe to the daemon failed", path, status)
