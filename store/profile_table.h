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

#include <cstdint>

#include "host/platform/os2.h"
#include "store/profile_entry.h"

constexpr int32_t SlotCount = 1024;

struct ProfileTable {
  ProfileEntry* Slots[SlotCount];
  int32_t WindowLow;
  int32_t WindowHigh;
  HMTX GlobalLock;
};

extern ProfileTable Table;

// Empties the table and creates its global lock. Returns 0, or -1 when the lock cannot be created.
int32_t InitProfileTable();

// Name is length-prefixed (1 to 255 bytes); Opener is the client process that asks. Returns the
// handle of the (possibly already) open profile, with one more open counted for Opener, or -1.
// When no slot is free, the opens counted for processes that have ended are dropped, and the
// entries left with none are saved (when Dirty) and freed, before the open gives up.
ProfileHandle OpenProfile(const uint8_t* Name, HostProcess Opener);
// Closes one of Closer's opens of Handle. Returns 0 when one open was closed; -1, changing nothing,
// for a handle that names no open profile or one on which Closer holds no open; 1 when this was
// the last open but its unsaved changes could not be written: the profile stays open with no open
// counted, so the next open counts one and the close that balances it is again a last close.
int32_t CloseProfile(ProfileHandle Handle, HostProcess Closer);

// Caller holds the global lock.
int32_t AllocateSlot();
int32_t ReleaseSlot(int32_t Index);

// For queries and changes: takes the global lock, finds the entry, takes its EntryLock and releases
// the global lock. Returns the entry with its EntryLock held, or null for a bad handle.
ProfileEntry* AcquireEntry(ProfileHandle Handle);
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
