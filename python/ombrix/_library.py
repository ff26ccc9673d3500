"""Finds libombrix-client and declares its C interface for ctypes.

The library is looked for where the installation put it (the path that ``cmake --install`` wrote
into ``_location.py``, or the build tree's library for a package used from there), then by the
system's loader under its soname, as any program linked against it would find it.
"""

import ctypes
import threading

SONAME = "libombrix-client.so.1"

QUERY_SIZE = 0
QUERY_DATA = 1

# The kinds of change of a change set, and the further answers of one.
CHANGE_SET_KEY = 0
CHANGE_DELETE_KEY = 1
CHANGE_DELETE_APP = 2
CHANGE_DELETE_ALL = 3
RESULT_NOT_SAVED = 3
RESULT_BAD_NAME = 4
RESULT_BAD_VALUE = 5
RESULT_TOO_LARGE = 6


class Change(ctypes.Structure):
    """OmbrixChange: one change of a change set."""
    _fields_ = [("Kind", ctypes.c_int32), ("AppName", ctypes.c_char_p),
                ("KeyName", ctypes.c_char_p), ("Value", ctypes.c_char_p),
                ("ValueSize", ctypes.c_int32)]

_lock = threading.Lock()
_library = None


def _candidates():
    try:
        from . import _location
    except ImportError:
        _location = None
    path = getattr(_location, "LIBRARY", None)
    if path:
        yield path
    yield SONAME


def _declare(lib):
    i32 = ctypes.c_int32
    p_i32 = ctypes.POINTER(ctypes.c_int32)
    conn = ctypes.c_void_p
    text = ctypes.c_char_p
    lib.OmbrixConnect.argtypes = [i32, ctypes.POINTER(ctypes.c_void_p)]
    lib.OmbrixConnect.restype = i32
    lib.OmbrixDisconnect.argtypes = [conn]
    lib.OmbrixDisconnect.restype = None
    lib.OmbrixOpenProfile.argtypes = [conn, text, p_i32]
    lib.OmbrixOpenProfile.restype = i32
    lib.OmbrixCloseProfile.argtypes = [conn, i32, p_i32]
    lib.OmbrixCloseProfile.restype = i32
    lib.OmbrixQueryProfile.argtypes = [conn, i32, i32, text, text, ctypes.c_void_p, i32, p_i32,
                                       p_i32]
    lib.OmbrixQueryProfile.restype = i32
    lib.OmbrixWriteProfile.argtypes = [conn, i32, text, text, ctypes.c_char_p, i32, p_i32]
    lib.OmbrixWriteProfile.restype = i32
    lib.OmbrixSnapshotProfile.argtypes = [conn, i32, ctypes.POINTER(ctypes.c_void_p),
                                          ctypes.POINTER(ctypes.c_uint32), p_i32]
    lib.OmbrixSnapshotProfile.restype = i32
    lib.OmbrixFreeSnapshot.argtypes = [ctypes.c_void_p]
    lib.OmbrixFreeSnapshot.restype = None
    lib.OmbrixApplyChanges.argtypes = [conn, i32, ctypes.POINTER(Change), ctypes.c_uint32, p_i32,
                                       p_i32]
    lib.OmbrixApplyChanges.restype = i32
    lib.OmbrixQueryStatus.argtypes = [conn, ctypes.POINTER(ctypes.c_void_p),
                                      ctypes.POINTER(ctypes.c_uint32), p_i32]
    lib.OmbrixQueryStatus.restype = i32
    lib.OmbrixFreeStatus.argtypes = [ctypes.c_void_p]
    lib.OmbrixFreeStatus.restype = None
    lib.OmbrixQueryRoot.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
    lib.OmbrixQueryRoot.restype = i32
    lib.OmbrixCheckRoot.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
    lib.OmbrixCheckRoot.restype = i32


def library():
    """The loaded client library. Raises OSError naming every place looked at when none loads."""
    global _library
    with _lock:
        if _library is None:
            tried = []
            for candidate in _candidates():
                try:
                    lib = ctypes.CDLL(candidate)
                except OSError as error:
                    tried.append("%s (%s)" % (candidate, error))
                    continue
                _declare(lib)
                _library = lib
                break
            else:
                raise OSError("cannot load the Ombrix client library; tried " + "; ".join(tried))
        return _library


def library_path():
    """The file the client library was loaded from."""
    lib = library()
    # dladdr through the C library: where the loader found the symbol OmbrixConnect.
    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]
    libc = ctypes.CDLL(None)
    libc.dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    libc.dladdr.restype = ctypes.c_int
    info = DlInfo()
    address = ctypes.cast(lib.OmbrixConnect, ctypes.c_void_p)
    if libc.dladdr(address, ctypes.byref(info)) == 0 or not info.dli_fname:
        return lib._name
    return info.dli_fname.decode()
