// The table of open profiles: slots and their window, opening and closing, and the one place where
// queries and changes take an entry under the two lock levels. Reading a file is the loader's work,
// saving the writer's, freeing a tree the tree's.
#include "store/profile_table.h"

#include <cassert>
#include <cstring>

#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "store/profile_tree.h"
#include "store/results.h"

ProfileTable Table;

int32_t InitProfileTable() {
  for (int32_t i = 0; i < SlotCount; ++i) Table.Slots[i] = nullptr;
  Table.WindowLow = 0;
  Table.WindowHigh = 0;
  Table.GlobalLock = 0;
  if (DosCreateMutexSem(nullptr, &Table.GlobalLock, 0, 0) != NO_ERROR) return -1;
  if (InitProfileWriter() != 0) {
    DosCloseMutexSem(Table.GlobalLock);
    Table.GlobalLock = 0;
    return -1;
  }
  return 0;
}

int32_t AllocateSlot() {
  if (Table.WindowLow >= 1) return --Table.WindowLow;
  if (Table.WindowHigh <= SlotCount - 2) return ++Table.WindowHigh;
  // The window spans every slot: only here is slot 0, or a hole, handed out.
  for (int32_t i = 0; i < SlotCount; ++i) {
    if (Table.Slots[i] == nullptr) return i;
  }
  return -1;
}

int32_t ReleaseSlot(int32_t Index) {
  if (Index < 0 || Index >= SlotCount) return -1;
  if (Table.Slots[Index] == nullptr) return 0;
  Table.Slots[Index] = nullptr;
  if (Index == Table.WindowLow) {
    while (Table.WindowLow < Table.WindowHigh && Table.Slots[Table.WindowLow] == nullptr) {
      ++Table.WindowLow;
    }
  }
  if (Index == Table.WindowHigh) {
    while (Table.WindowHigh > Table.WindowLow && Table.Slots[Table.WindowHigh] == nullptr) {
      --Table.WindowHigh;
    }
  }
  if (Table.WindowLow == Table.WindowHigh && Table.Slots[Table.WindowLow] == nullptr) {
    Table.WindowLow = 0;
    Table.WindowHigh = 0;
  }
  return 0;
}

namespace {

// The open entry whose FileName is exactly Name (length byte and bytes), or whose file resolves to
// Resolved when that is not null; -1 when there is none. Caller holds the global lock.
int32_t FindEntry(const uint8_t* Name, const char* Resolved) {
  for (int32_t i = Table.WindowLow; i <= Table.WindowHigh; ++i) {
    const ProfileEntry* Entry = Table.Slots[i];
    if (Entry == nullptr) continue;
    if (Resolved == nullptr ? memcmp(Entry->FileName, Name, 1 + Name[0]) == 0
                            : strcmp(Entry->ResolvedPath, Resolved) == 0) {
      return i;
    }
  }
  return -1;
}

// Loads the file of Name and stores a new entry for it with one open counted. Returns the slot, or
// -1 with nothing left behind: no entry, no lock, no tree, and the window as it was. Caller holds
// the global lock.
int32_t MakeEntry(const uint8_t* Name, const char* Resolved) {
  ItemList Apps;
  if (LoadProfileFile(Name, Resolved, &Apps) != 0) return -1;
  // The lock comes before the slot: AllocateSlot moves the window, and a failed open must not.
  HMTX EntryLock = 0;
  if (DosCreateMutexSem(nullptr, &EntryLock, 0, 0) != NO_ERROR) {
    FreeProfileTree(&Apps);
    return -1;
  }
  int32_t Index = AllocateSlot();
  if (Index < 0) {
    DosCloseMutexSem(EntryLock);
    FreeProfileTree(&Apps);
    return -1;
  }
  auto* Entry = static_cast<ProfileEntry*>(AllocateMemory(sizeof(ProfileEntry)));
  memcpy(Entry->FileName, Name, 1 + Name[0]);
  Entry->OpenCount = 1;  // the first open is counted at once: no entry is seen with 0
  Entry->Apps = Apps;
  Entry->EntryLock = EntryLock;
  Entry->Dirty = 0;
  strcpy(Entry->ResolvedPath, Resolved);
  Table.Slots[Index] = Entry;
  return Index;
}

// Frees Entry with its tree and lock and empties its slot. Caller holds the global lock and
// Entry->EntryLock, which this releases and closes.
void DestroyEntry(ProfileHandle Handle, ProfileEntry* Entry) {
  FreeProfileTree(&Entry->Apps);
  DosReleaseMutexSem(Entry->EntryLock);
  DosCloseMutexSem(Entry->EntryLock);
  FreeMemory(Entry);
  ReleaseSlot(Handle);
}

// The handle of the entry open under Name or under another name of the same file, with one more
// open counted; otherwise a new entry made from the file. -1 when the name cannot be resolved or
// MakeEntry fails. Caller holds the global lock.
ProfileHandle OpenLocked(const uint8_t* Name) {
  int32_t Index = FindEntry(Name, nullptr);
  if (Index >= 0) {
    ++Table.Slots[Index]->OpenCount;
    return Index;
  }
  char Path[1 + MaxFileNameLength];
  memcpy(Path, Name + 1, Name[0]);
  Path[Name[0]] = 0;
  // From the heap: server threads have small stacks.
  auto* Resolved = static_cast<char*>(AllocateMemory(ResolvedPathCapacity));
  if (HostResolvePath(Path, Resolved, ResolvedPathCapacity) != NO_ERROR) {
    Index = -1;
  } else if ((Index = FindEntry(Name, Resolved)) >= 0) {
    ++Table.Slots[Index]->OpenCount;
  } else {
    Index = MakeEntry(Name, Resolved);
  }
  FreeMemory(Resolved);
  return Index;
}

}  // namespace

ProfileHandle OpenProfile(const uint8_t* Name) {
  // The file system would stop at a zero byte and open a shorter name than the one compared here.
  if (Name[0] == 0 || memchr(Name + 1, 0, Name[0]) != nullptr) return -1;
  if (DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT) != NO_ERROR) return -1;
  ProfileHandle Handle = OpenLocked(Name);
  DosReleaseMutexSem(Table.GlobalLock);
  return Handle;
}

int32_t CloseProfile(ProfileHandle Handle) {
  if (DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT) != NO_ERROR) return ResultFailed;
  int32_t Result = ResultFailed;
  ProfileEntry* Entry = (Handle >= 0 && Handle < SlotCount) ? Table.Slots[Handle] : nullptr;
  if (Entry != nullptr) {
    Result = ResultDone;
    if (--Entry->OpenCount <= 0) {
      // Waits for a query or change still running on this profile; none can start meanwhile,
      // since each needs the global lock to reach the entry.
      if (DosRequestMutexSem(Entry->EntryLock, SEM_INDEFINITE_WAIT) != NO_ERROR) {
        Entry->OpenCount = 1;  // not freed without its lock; a later close tries again
        Result = ResultNothing;
      } else if (Entry->Dirty != 0 && SaveProfile(Entry) != 0) {
        // Freeing now would lose every change the file lacks: keep the profile open, unowned, so
        // the next query, change or close saves again.
        Entry->OpenCount = 1;
        DosReleaseMutexSem(Entry->EntryLock);
        Result = ResultNothing;
      } else {
        DestroyEntry(Handle, Entry);
      }
    }
  }
  DosReleaseMutexSem(Table.GlobalLock);
  return Result;
}

ProfileEntry* AcquireEntry(ProfileHandle Handle) {
  if (DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT) != NO_ERROR) return nullptr;
  ProfileEntry* Entry = (Handle >= 0 && Handle < SlotCount) ? Table.Slots[Handle] : nullptr;
  // The entry lock is requested before the global lock goes, so a last close cannot free the
  // entry in between.
  if (Entry != nullptr && DosRequestMutexSem(Entry->EntryLock, SEM_INDEFINITE_WAIT) != NO_ERROR) {
    Entry = nullptr;
  }
  DosReleaseMutexSem(Table.GlobalLock);
  return Entry;
}

void ReleaseEntry(ProfileEntry* Entry) {
  assert(Entry != nullptr);
  DosReleaseMutexSem(Entry->EntryLock);
}
