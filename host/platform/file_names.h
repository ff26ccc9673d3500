// Inside the platform layer only: the name handling that the file calls (files.cpp) and the
// directory locks (directory_locks.cpp) share. files.cpp defines them, but LockedDirectoryFd,
// which directory_locks.cpp defines.
#pragma once

#include <stddef.h>

#include "host/platform/os2.h"

// Copies the directory part of Name into Dir ("." when there is none, "/" for a name in the root)
// and points *Last at the last component. ERROR_FILENAME_EXCED_RANGE when Dir would not fit.
APIRET SplitName(const char* Name, char* Dir, size_t Capacity, const char** Last);
// A block for the directory part of a name (PATH_MAX bytes, freed with FreeMemory), from the heap:
// server threads have small stacks.
char* NewDirectoryBuffer();

// The open of the directory that the directory lock Lock (from HostLockDirectory) holds, or -1
// when Lock is -1 or no longer held. Valid while the caller holds the lock.
int LockedDirectoryFd(LONG Lock);
