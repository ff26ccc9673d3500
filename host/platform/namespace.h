// Inside the platform layer only: the namespace root, the one directory under which the emulated
// system keeps its named objects (the pipes' sockets and lock files, the shared memory arena).
//
// The root is OS2EMU_ROOT when that is set and not empty, else /dev/shm/os2emu-<uid> where
// /dev/shm is a directory, else /tmp/os2emu-<uid>. It is created with mode 0700 when missing and
// refused unless it is a real directory (not a symbolic link) owned by the effective user with no
// access for group or others: that is what keeps other users away from the pipes and the memory.
// An OS2EMU_ROOT that is not an absolute path is refused as well.
// The environment is read on every call, so a process sees a change of OS2EMU_ROOT at its next
// pipe call; the arena stays with the root it was first mapped from.
#pragma once

#include "host/platform/os2.h"

// Room for a path under the root.
constexpr ULONG NamespacePathCapacity = 4096;

// The root's path without creating or checking it. ERROR_FILENAME_EXCED_RANGE when it does not
// fit in Capacity bytes with its zero.
APIRET RootPath(char* Path, ULONG Capacity);

// The root's path in Path, created when missing and checked. On failure Why (when not null)
// receives one sentence that says what is wrong. Results: 0; ERROR_ACCESS_DENIED for a root that
// is refused (a relative OS2EMU_ROOT among them) or cannot be created for lack of permission;
// ERROR_PATH_NOT_FOUND when its parent does not exist; ERROR_FILENAME_EXCED_RANGE when the path
// does not fit.
APIRET OpenRoot(char* Path, ULONG Capacity, char* Why, ULONG WhyCapacity);

// Creates, each with mode 0700, the directories between the root (Path's first RootLength bytes)
// and Path's last component. Directories that exist already are kept. 0, or ERROR_ACCESS_DENIED /
// ERROR_PATH_NOT_FOUND when one cannot be made.
APIRET MakeDirectoriesBelowRoot(const char* Path, ULONG RootLength);
