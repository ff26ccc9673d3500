// The table of open profiles: 1024 slots whose indexes are the handles clients receive, the window
// that keeps the lookup short, and the global lock. Opening and closing live here; queries and
// changes reach an entry through AcquireEntry / ReleaseEntry.
//
// Lock order (two levels, both private mutex semaphores, every request waits without limit):
//   allowed:   GlobalLock, then one EntryLock (OpenProfile never takes an EntryLock; CloseProfile
//              takes the EntryLock of the entry whose last open it closes, while holding
//              GlobalLock);
//   allowed:   EntryLock alone (queries, changes and their saves, after GlobalLock was released);
//   allowed:   EntryLock, then one of the writer's save locks (files/profile_writer.cpp), with or
//              without GlobalLock before them (a save at a last close holds all three);
//   allowed:   GlobalLock, then one save lock (an open that moves a backup back);
//   forbidden: waiting for GlobalLock while holding any EntryLock or save lock;
//   forbidden: holding two EntryLocks, or two save locks, at once.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/platform/os2.h"
#include "store/profile_entry.h"

constexpr int32_t SlotCount = 1024;

// A refused open, remembered so that a lookup can tell the program why.
struct RefusedOpen {
  uint8_t FileName[1 + MaxFileNameLength];  // length byte first; 0 for an unused record
  HostProcess Opener;
  int32_t Cause;  // an errno value, CauseNotAProfile or CauseTableFull
};
constexpr int32_t RefusalMemory = 16;

// What the daemon counts over its life.
struct TableCounters {
  std::atomic<uint64_t> OpensReclaimed;  // opens of ended processes taken back
  std::atomic<uint64_t> OutsideChanges;  // files found changed behind the daemon's back
};

struct ProfileTable {
  ProfileEntry* Slots[SlotCount];
  int32_t WindowLow;
  int32_t WindowHigh;
  HMTX GlobalLock;
  RefusedOpen Refusals[RefusalMemory];  // under the global lock, the newest before NextRefusal
  int32_t NextRefusal;
  TableCounters Counters;
};

extern ProfileTable Table;

// Empties the table and creates its global lock. Returns 0, or -1 when the lock cannot be created.
int32_t InitProfileTable();

// Name is length-prefixed (1 to 255 bytes); Opener is the client process that asks. Returns the
// handle of the (possibly already) open profile, with one more open counted for Opener, or -1.
// When no slot is free, the opens counted for processes that have ended are dropped, and the
// entries left with none are saved (when Dirty) and freed, before the open gives up. A refused
// open's cause is remembered for LookupProfile.
ProfileHandle OpenProfile(const uint8_t* Name, HostProcess Opener);
// Closes one of Closer's opens of Handle; a close refused records Closer as a process that uses
// the handle. The last open's close ends the profile whoever else used it. Returns 0 when one
// open was closed; -1, changing nothing,
// for a handle that names no open profile or one on which Closer holds no open; 1 when this was
// the last open but its unsaved changes could not be written: the profile stays open with no open
// counted, so the next open counts one and the close that balances it is again a last close.
int32_t CloseProfile(ProfileHandle Handle, HostProcess Closer);

// Records User as a process that uses Handle, so that the entry is not reclaimed while it runs.
void NoteHandleUser(ProfileHandle Handle, HostProcess User);
// Drops the records of processes that have ended, with their opens, and saves (when Dirty) and
// frees each entry that this leaves with no record, as a last close does.
void ReclaimEndedHolders();
// Opens nothing: how many running processes hold or use the profile open under Name (or under
// another name of its file), 0 when it is not open, -1 for a name no open could take; *State
// receives the lookup word (store/results.h): for an open profile its read-only and unsaved
// flags and the cause of its last failed save, else the cause of the newest refused open of that
// name, Asker's own first.
int32_t LookupProfile(const uint8_t* Name, HostProcess Asker, int32_t* State);

// Caller holds the global lock.
int32_t AllocateSlot();
int32_t ReleaseSlot(int32_t Index);

// For queries and changes: takes the global lock, finds the entry, takes its EntryLock and releases
// the global lock. Returns the entry with its EntryLock held, or null for a bad handle. The
// entry's file is read again first when it changed behind the daemon's back
// (FollowOutsideChange).
// User, when not null, is recorded as a process that uses Handle (NoteHandleUser).
ProfileEntry* AcquireEntry(ProfileHandle Handle, const HostProcess* User = nullptr);
// When Entry's file is another than the one last loaded or saved (replaced, rewritten, truncated,
// removed and made anew) and Entry holds no unsaved change, reads it again, so that queries show
// the file and the next change lands on top of it. A file that does not load, or one changed
// while Entry holds unsaved changes, is left alone and noted: the next save refuses to overwrite
// it. Caller holds Entry->EntryLock.
void FollowOutsideChange(ProfileEntry* Entry);
// Releases the EntryLock taken by AcquireEntry.
void ReleaseEntry(ProfileEntry* Entry);

// What SaveProfilesAtEnd says of one profile it could not save: Entry (its file names and
// LastSaveFailure can be read), and Busy when its lock did not come in time (a request's save of
// it was still running), in which case LastSaveFailure may be older.
using UnsavedProfileReport = void (*)(const ProfileEntry* Entry, bool Busy, void* Context);

// For the end of the process: takes the global lock and keeps it (every request that needs it
// waits until the process has ended), then saves each profile whose Dirty is set, waiting for its
// entry lock (a request that works on it, its save included) no longer than until TimeMs have
// passed since the call; no save starts after that. Calls Report, with the global lock held, for
// each profile still unsaved, and returns their number; -1 when the global lock itself did not
// come in time, when nothing was looked at.
int32_t SaveProfilesAtEnd(ULONG TimeMs, UnsavedProfileReport Report, void* Context);
