// One open profile: its file name, open count, tree, lock and dirty flag. The table (profile_table.h)
// creates, finds and destroys entries; the operations and the writer work on one entry under its lock.
#pragma once

#include <cstdint>

#include "host/platform/os2.h"
#include "store/item_list.h"

using ProfileHandle = int32_t;

constexpr int32_t MaxFileNameLength = 255;
// A resolved path: an absolute directory and a last component, zero-terminated.
constexpr int32_t ResolvedPathCapacity = 4096;

struct ProfileEntry {
  uint8_t FileName[1 + MaxFileNameLength];  // length byte, then the name exactly as first opened
  int32_t OpenCount;                        // under the global lock
  ItemList Apps;                            // under EntryLock
  HMTX EntryLock;
  int32_t Dirty;                            // under EntryLock
  // Where the file really is, fixed when the entry is made: saves write beside it, and the table
  // uses it to find an entry opened under another name of the same file.
  char ResolvedPath[ResolvedPathCapacity];
};
