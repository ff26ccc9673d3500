"""Finds libombrix-client and declares its C interface for ctypes.

The library is looked for where the installation put it (the path that ``cmake --install`` wrote
into ``_location.py``, or the build tree's library for a package used from there), then by the
system's loader under its soname, as any program linked against it would find it.

Every number of the C header that the package uses (limits, results, error numbers, the status
records' layout) is read from the library itself (:func:`facts`), never restated here.
"""

import ctypes
import threading

SONAME = "libombrix-client.so.1"


_lock = threading.Lock()
_library = None
_facts = None


def _candidates():
    try:
        from . import _location
    except ImportError:
        _location = None
    path = getattr(_location, "LIBRARY", None)
    if path:
        yield path
    yield SONAME


def _declare(lib, facts):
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
    lib.OmbrixApplyChanges.argtypes = [conn, i32, ctypes.POINTER(facts.Change), ctypes.c_uint32,
                                       p_i32, p_i32]
    lib.OmbrixApplyChanges.restype = i32
    lib.OmbrixQueryStatus.argtypes = [conn, ctypes.POINTER(ctypes.c_void_p),
                                      ctypes.POINTER(ctypes.c_uint32), p_i32]
    lib.OmbrixQueryStatus.restype = i32
    lib.OmbrixFreeStatus.argtypes = [ctypes.c_void_p]
    lib.OmbrixFreeStatus.restype = None
    lib.OmbrixLookupProfile.argtypes = [conn, text, p_i32, p_i32]
    lib.OmbrixLookupProfile.restype = i32
    Item, Fault = facts.Item, facts.Fault
    p_items = ctypes.POINTER(ctypes.POINTER(Item))
    p_u32 = ctypes.POINTER(ctypes.c_uint32)
    lib.OmbrixParseProfileImage.argtypes = [ctypes.c_char_p, ctypes.c_uint32, p_items, p_u32,
                                            p_i32, ctypes.POINTER(Fault)]
    lib.OmbrixParseProfileImage.restype = i32
    lib.OmbrixReadProfileFile.argtypes = [text, p_items, p_u32, p_i32, p_i32,
                                          ctypes.POINTER(Fault)]
    lib.OmbrixReadProfileFile.restype = i32
    lib.OmbrixFreeItems.argtypes = [ctypes.POINTER(Item)]
    lib.OmbrixFreeItems.restype = None
    lib.OmbrixWriteProfileFile.argtypes = [text, ctypes.POINTER(Item), ctypes.c_uint32, p_i32,
                                           ctypes.c_char_p, ctypes.c_uint32]
    lib.OmbrixWriteProfileFile.restype = i32
    lib.OmbrixQueryBackupName.argtypes = [text, ctypes.c_char_p, ctypes.c_uint32]
    lib.OmbrixQueryBackupName.restype = i32
    lib.OmbrixQueryPipeServed.argtypes = [p_i32]
    lib.OmbrixQueryPipeServed.restype = i32
    lib.OmbrixQueryRoot.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
    lib.OmbrixQueryRoot.restype = i32
    lib.OmbrixCheckRoot.argtypes = [ctypes.c_char_p, ctypes.c_uint32]
    lib.OmbrixCheckRoot.restype = i32


def library():
    """The loaded client library. Raises OSError naming every place looked at when none loads."""
    global _library, _facts
    with _lock:
        if _library is None:
            tried = []
            for candidate in _candidates():
                try:
                    lib = ctypes.CDLL(candidate)
                except OSError as error:
                    tried.append("%s (%s)" % (candidate, error))
                    continue
                _facts = _read_facts(lib)
                _declare(lib, _facts)
                _library = lib
                break
            else:
                raise OSError("cannot load the Ombrix client library; tried " + "; ".join(tried))
        return _library


class Facts:
    """The numbers of the C header, as attributes named as the macros less ``OMBRIX_``
    (``MAX_VALUE_SIZE``, ``ERROR_PIPE_BUSY``, ``RESULT_NOT_SAVED``, the texts ``VERSION`` and
    ``PIPE_NAME``), and each
    record of the header as a ctypes structure named as its type less ``Ombrix``
    (``StatusHeader``, ``Change``, ``Item``, ``Fault``), built from the library's own layout."""


_CONSTANT, _SIGNED, _UNSIGNED, _CHARS, _RECORD, _POINTER, _TEXT = range(7)
_INTEGERS = {(_SIGNED, 4): ctypes.c_int32, (_SIGNED, 8): ctypes.c_int64,
             (_UNSIGNED, 4): ctypes.c_uint32, (_UNSIGNED, 8): ctypes.c_uint64}


def _field_type(kind, size, count):
    if kind == _CHARS:
        return ctypes.c_char * count
    element = ctypes.c_void_p if kind == _POINTER else _INTEGERS[(kind, size)]
    return element if count == 1 else element * count


def _record(name, size, fields):
    """The ctypes structure of a record from its (field, offset, kind, size, count) list, checked
    against the offsets and the size the library gave."""
    cls = type(name, (ctypes.Structure,),
               {"_fields_": [(f, _field_type(k, n, c)) for f, _, k, n, c in fields]})
    if ctypes.sizeof(cls) != size or any(getattr(cls, f).offset != at for f, at, _, _, _ in fields):
        raise OSError("the client library's record %s does not lay out as ctypes lays it out"
                      % name)
    return cls


def _read_facts(lib):
    count = ctypes.c_uint32()
    lib.OmbrixQueryFacts.argtypes = [ctypes.POINTER(ctypes.c_uint32)]
    lib.OmbrixQueryFacts.restype = ctypes.POINTER(_FactEntry)
    table = lib.OmbrixQueryFacts(ctypes.byref(count))
    found = Facts()
    records = []
    for i in range(count.value):
        entry = table[i]
        name = entry.Name.decode("ascii")
        if entry.Kind == _RECORD:
            records.append((name, entry.Value, []))
        elif entry.Kind == _CONSTANT:
            setattr(found, name, entry.Value)
        elif entry.Kind == _TEXT:
            setattr(found, name, entry.Text.decode("ascii"))
        else:
            records[-1][2].append((name.split(".", 1)[1], entry.Value, entry.Kind, entry.Size,
                                   entry.Count))
    for name, size, fields in records:
        setattr(found, name, _record(name, size, fields))
    return found


class _FactEntry(ctypes.Structure):
    # OmbrixFact itself: the one layout read before any other can be, so the one typed here.
    _fields_ = [("Name", ctypes.c_char_p), ("Value", ctypes.c_int64), ("Size", ctypes.c_uint32),
                ("Count", ctypes.c_uint32), ("Kind", ctypes.c_int32), ("Text", ctypes.c_char_p)]


def facts():
    """The :class:`Facts` of the client library (loading it first)."""
    library()
    return _facts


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
