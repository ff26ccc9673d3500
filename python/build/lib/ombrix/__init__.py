"""OS/2 profiles served by the Ombrix daemon, as Python mappings.

Through the daemon (``ombrixd``), over the client library libombrix-client::

    import ombrix

    with ombrix.connect() as db, db.open("my.ini") as profile:
        profile["Window"] = {"Width": b"640"}      # saved before the call returns
        print(profile["Window"]["Width"])          # b'640'
        for app in profile:                        # applications in profile order
            print(app, dict(profile[app]))

And without a daemon, from the file itself::

    settings = ombrix.read_profile("my.ini")      # {"Window": {"Width": b"640"}}
    ombrix.write_profile("copy.ini", settings)

Names are ``str`` in a code page (latin-1 unless ``open(..., encoding=...)`` says otherwise, so
every byte survives) or ``bytes``; values are ``bytes``. Failures raise :class:`OmbrixError` and
its subclasses (see :mod:`ombrix.errors`); a missing application or key raises ``KeyError``.
"""

from .client import Application, ChangeSet, Connection, Profile, absolute_file_name, connect
from .errors import (ArgumentError, BadHandleError, BrokenConnectionError, ClosedError,
                     DaemonBusyError, DamagedProfileError, DuplicateNameError, NamespaceError,
                     NoDaemonError, OmbrixError, OpenError, ProfileError, ReplyTimeoutError, SaveError,
                     SharedMemoryError, ToolError, TransportError)
from .files import export_text, parse_image, read_items, read_profile, write_profile



def __getattr__(name):
    # The version is the client library's, read when first asked for.
    if name == "__version__":
        from . import _library
        return _library.facts().VERSION
    raise AttributeError("module %r has no attribute %r" % (__name__, name))


__all__ = [
    "Application", "ChangeSet", "Connection", "Profile", "absolute_file_name", "connect",
    "ArgumentError", "BadHandleError", "BrokenConnectionError", "ClosedError",
    "DaemonBusyError", "DamagedProfileError", "DuplicateNameError", "NamespaceError",
    "NoDaemonError", "OmbrixError",
    "OpenError", "ProfileError", "ReplyTimeoutError", "SaveError", "SharedMemoryError",
    "ToolError", "TransportError",
    "export_text", "parse_image", "read_items", "read_profile", "write_profile",
]
