// One open profile: its file name, open count, tree, lock and dirty flag. The table
// (profile_table.h) creates, finds and destroys entries; the operations and the writer work on one
// entry under its lock.
#pragma once

#include <cstdint>

#include "host/platform/os2.h"
#include "host/protocol.h"
#include "store/item_list.h"

using ProfileHandle = int32_t;

// One client process that holds an entry: the opens it has not closed yet, or none for a process
// that used the handle without opening it (a query, a change, a close refused). An entry is never
// reclaimed while a process recorded here runs, since it could still use the handle.
struct OpenerRecord {
  HostProcess Process;
  int32_t Opens;  // 0 or more
};

// Why a save failed: the step (the SaveFailed* values of the writer, 0 for none) and the system's
// error number when a call failed, else 0.
struct SaveFailure {
  int32_t Step;
  APIRET Error;
};

// What the daemon knows of an entry's file and its saves, for the holders' status and for telling
// a change made behind its back.
struct FileState {
  HostFileStamp Stamp;       // the file as last loaded or saved; all zero when there was none
  HostFileStamp Refused;     // a changed file that did not load, not tried again; or all zero
  int32_t ReadOnly;          // 0, or the errno that says why the file may not be replaced
  int32_t LastSaveError;     // the cause of the last failed save when the system gave one, else 0
  int64_t LastSaveFailedNs;  // when it failed (wall clock), 0 when none did
  int32_t ChangedOutside;    // 1 while the file differs from Stamp and was not read again
  int32_t Rereads;           // how often the file was read again after a change behind our back
  // When the file was last looked at: the directory change generation then (0: none known) and
  // the millisecond count (HostDirectoryChangeGeneration, HostQueryMsCount).
  uint64_t CheckedGeneration;
  ULONG CheckedMs;
};

// The cause of a failed save that is no system error: the file changed behind the daemon's back
// (replaced, rewritten, or damaged) while the daemon held changes it could not save, and it is not
// overwritten. Beside LoadErrorNotAProfile, above every errno value.
constexpr int32_t SaveErrorChangedOutside = CauseChangedOutside;

struct ProfileEntry {
  uint8_t FileName[1 + MaxFileNameLength];  // length byte, then the name exactly as first opened
  // All opens not yet closed, and who holds them: OpenerCount records of OpenerRoom, from the
  // heap (null while the room is 0), whose Opens add up to OpenCount, with a record of Opens 0
  // for each other process that used the handle. Under the global lock.
  int32_t OpenCount;
  OpenerRecord* Openers;
  int32_t OpenerCount;
  int32_t OpenerRoom;
  ItemList Apps;  // under EntryLock
  HMTX EntryLock;
  int32_t Dirty;  // under EntryLock
  // Why the last save failed, Step 0 after a success; under EntryLock.
  SaveFailure LastSaveFailure;
  FileState File;  // under EntryLock
  // Where the file really is, fixed when the entry is made: saves write beside it, and the table
  // uses it to find an entry opened under another name of the same file.
  char ResolvedPath[ResolvedPathCapacity];
  // The watch on ResolvedPath's directory that tells when the file may have changed, or -1 when
  // the system gave none and every request looks at the file.
  LONG DirectoryWatch;
};
