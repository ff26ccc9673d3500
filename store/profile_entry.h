// One open profile: its file name, open count, tree, lock and dirty flag. The table
// (profile_table.h) creates, finds and destroys entries; the operations and the writer work on one
// entry under its lock.
#pragma once

#include <cstdint>

#include "host/platform/os2.h"
#include "store/item_list.h"

using ProfileHandle = int32_t;

constexpr int32_t MaxFileNameLength = 255;
// A resolved path: an absolute directory and a last component, zero-terminated.
constexpr int32_t ResolvedPathCapacity = 4096;

// The opens of one entry that one client process has not closed yet.
struct OpenerRecord {
  HostProcess Process;
  int32_t Opens;  // 1 or more
};

// Why a save failed: the step (the SaveFailed* values of the writer, 0 for none) and the system's
// error number when a call failed, else 0.
struct SaveFailure {
  int32_t Step;
  APIRET Error;
};

struct ProfileEntry {
  uint8_t FileName[1 + MaxFileNameLength];  // length byte, then the name exactly as first opened
  // All opens not yet closed, and who holds them: OpenerCount records of OpenerRoom, from the
  // heap (null while the room is 0), whose Opens add up to OpenCount. Under the global lock.
  int32_t OpenCount;
  OpenerRecord* Openers;
  int32_t OpenerCount;
  int32_t OpenerRoom;
  ItemList Apps;  // under EntryLock
  HMTX EntryLock;
  int32_t Dirty;  // under EntryLock
  // Why the last save failed, Step 0 after a success; under EntryLock.
  SaveFailure LastSaveFailure;
  // Where the file really is, fixed when the entry is made: saves write beside it, and the table
  // uses it to find an entry opened under another name of the same file.
  char ResolvedPath[ResolvedPathCapacity];
};
