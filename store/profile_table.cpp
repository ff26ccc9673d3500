// The table of open profiles: slots and their window, opening and closing, and the one place where
// queries and changes take an entry under the two lock levels. Reading a file is the loader's work,
// saving the writer's, freeing a tree the tree's.
#include "store/profile_table.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstring>

#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "host/protocol.h"
#include "store/profile_tree.h"

ProfileTable Table;

int32_t InitProfileTable() {
  for (int32_t i = 0; i < SlotCount; ++i) Table.Slots[i] = nullptr;
  Table.WindowLow = 0;
  Table.WindowHigh = 0;
  Table.GlobalLock = 0;
  for (RefusedOpen& R : Table.Refusals) R = RefusedOpen{};
  Table.NextRefusal = 0;
  Table.Counters.OpensReclaimed = 0;
  Table.Counters.OutsideChanges = 0;
  if (DosCreateMutexSem(nullptr, &Table.GlobalLock, 0, 0) != NO_ERROR) return -1;
  if (InitProfileWriter() != 0) {
    DosCloseMutexSem(Table.GlobalLock);
    Table.GlobalLock = 0;
    return -1;
  }
  return 0;
}

int32_t AllocateSlot() {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  if (Table.WindowLow >= 1) return --Table.WindowLow;
  if (Table.WindowHigh <= SlotCount - 2) return ++Table.WindowHigh;
  // The window spans every slot: only here is slot 0, or a hole, handed out.
  for (int32_t i = 0; i < SlotCount; ++i) {
    if (Table.Slots[i] == nullptr) return i;
  }
  return -1;
}

int32_t ReleaseSlot(int32_t Index) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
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
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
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

// The opener records an entry first makes room for.
constexpr int32_t FirstOpenerRoom = 4;

// Process's record among Entry's openers, or null. Caller holds the global lock.
OpenerRecord* FindOpener(ProfileEntry* Entry, HostProcess Process) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  for (int32_t i = 0; i < Entry->OpenerCount; ++i) {
    OpenerRecord* Record = &Entry->Openers[i];
    if (Record->Process.Pid == Process.Pid && Record->Process.StartTag == Process.StartTag) {
      return Record;
    }
  }
  return nullptr;
}

// Counts one more open of Entry by Process. Returns false, counting nothing, when the count
// cannot grow. Caller holds the global lock.
bool CountOpen(ProfileEntry* Entry, HostProcess Process) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  if (Entry->OpenCount == INT32_MAX) return false;
  OpenerRecord* Record = FindOpener(Entry, Process);
  if (Record == nullptr) {
    if (Entry->OpenerCount == Entry->OpenerRoom) {
      int32_t Room = Entry->OpenerRoom == 0 ? FirstOpenerRoom : 2 * Entry->OpenerRoom;
      auto* Openers = static_cast<OpenerRecord*>(AllocateMemory(Room * sizeof(OpenerRecord)));
      if (Entry->OpenerCount > 0) {
        memcpy(Openers, Entry->Openers, Entry->OpenerCount * sizeof(OpenerRecord));
      }
      FreeMemory(Entry->Openers);
      Entry->Openers = Openers;
      Entry->OpenerRoom = Room;
    }
    Record = &Entry->Openers[Entry->OpenerCount++];
    Record->Process = Process;
    Record->Opens = 0;
  }
  ++Record->Opens;
  ++Entry->OpenCount;
  return true;
}

// Records Process as using Entry when it holds no record there yet. Returns false when no record
// could be added. Caller holds the global lock.
bool CountUser(ProfileEntry* Entry, HostProcess Process) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  if (FindOpener(Entry, Process) != nullptr) return true;
  if (Entry->OpenCount == INT32_MAX) return false;
  if (!CountOpen(Entry, Process)) return false;
  // CountOpen counted one open; a user holds none.
  --FindOpener(Entry, Process)->Opens;
  --Entry->OpenCount;
  return true;
}

// Drops the opener record at Index with all its opens; the last record takes its place. Caller
// holds the global lock.
void DropOpener(ProfileEntry* Entry, int32_t Index) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  assert(Index >= 0 && Index < Entry->OpenerCount);
  Entry->OpenCount -= Entry->Openers[Index].Opens;
  Entry->Openers[Index] = Entry->Openers[--Entry->OpenerCount];
}

// Takes back one of Process's opens of Entry. Returns false, changing nothing, when Process holds
// none. Caller holds the global lock.
bool UncountOpen(ProfileEntry* Entry, HostProcess Process) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  OpenerRecord* Record = FindOpener(Entry, Process);
  if (Record == nullptr || Record->Opens == 0) return false;
  --Entry->OpenCount;
  if (--Record->Opens == 0) *Record = Entry->Openers[--Entry->OpenerCount];
  return true;
}

// Frees Entry with its tree, its opener records and its lock, and empties its slot. Caller holds
// the global lock and Entry->EntryLock, which this releases and closes.
void DestroyEntry(ProfileHandle Handle, ProfileEntry* Entry) {
  assert(HostOwnsMutexSem(Table.GlobalLock) && HostOwnsMutexSem(Entry->EntryLock));
  FreeProfileTree(&Entry->Apps);
  FreeMemory(Entry->Openers);
  HostUnwatchDirectoryChanges(Entry->DirectoryWatch);
  DosReleaseMutexSem(Entry->EntryLock);
  DosCloseMutexSem(Entry->EntryLock);
  FreeMemory(Entry);
  ReleaseSlot(Handle);
}

// Ends the entry in slot Handle, which has no open left: saves it when Dirty and frees it. Returns
// 0 when it was freed; 1 when it stays because its unsaved changes could not be written (or its
// lock could not be had): freeing it would lose every change the file lacks, so it stays open with
// no open counted, and the next query, change or last close saves again. Caller holds the global
// lock.
int32_t EndEntry(ProfileHandle Handle, ProfileEntry* Entry) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  assert(Entry->OpenCount == 0 && Entry->OpenerCount == 0);
  // Waits for a query or change still running on this profile; none can start meanwhile, since
  // each needs the global lock to reach the entry.
  if (DosRequestMutexSem(Entry->EntryLock, SEM_INDEFINITE_WAIT) != NO_ERROR) return ResultNothing;
  if (Entry->Dirty != 0 && SaveProfile(Entry) != 0) {
    DosReleaseMutexSem(Entry->EntryLock);
    return ResultNothing;
  }
  DestroyEntry(Handle, Entry);
  return ResultDone;
}

// How many of Entry's recorded processes still run, and in *State what a lookup tells of it.
// Caller holds the global lock.
int32_t DescribeEntry(ProfileEntry* Entry, int32_t* State) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  int32_t Running = 0;
  for (int32_t r = 0; r < Entry->OpenerCount; ++r) {
    ULONG Now = HOST_PROCESS_RUNNING;
    if (HostQueryProcessState(&Entry->Openers[r].Process, &Now) != NO_ERROR ||
        Now != HOST_PROCESS_ENDED) {
      ++Running;
    }
  }
  // The file state is the entry lock's; a lookup waits for the request running on it.
  if (DosRequestMutexSem(Entry->EntryLock, SEM_INDEFINITE_WAIT) == NO_ERROR) {
    const FileState& File = Entry->File;
    int32_t Cause = File.LastSaveError != 0 ? File.LastSaveError : File.ReadOnly;
    *State = (Cause & LookupCauseMask) | (File.ReadOnly != 0 ? LookupReadOnly : 0) |
             (Entry->Dirty != 0 ? LookupUnsaved : 0) |
             (File.ChangedOutside != 0 ? LookupChangedOutside : 0);
    DosReleaseMutexSem(Entry->EntryLock);
  }
  return Running;
}

// The cause of the newest refused open of Name, Asker's own first; 0 when none is remembered.
// Caller holds the global lock.
int32_t LastRefusal(const uint8_t* Name, HostProcess Asker) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  int32_t Anyone = 0;
  for (int32_t n = 1; n <= RefusalMemory; ++n) {
    const RefusedOpen& R = Table.Refusals[(Table.NextRefusal + RefusalMemory - n) % RefusalMemory];
    if (R.FileName[0] == 0 || memcmp(R.FileName, Name, 1 + Name[0]) != 0) continue;
    if (R.Opener.Pid == Asker.Pid && R.Opener.StartTag == Asker.StartTag) return R.Cause;
    if (Anyone == 0) Anyone = R.Cause;
  }
  return Anyone & LookupCauseMask;
}

// The processes whose state one pass over the table has asked about, so that a process holding
// many profiles is asked about once.
constexpr int32_t KnownStateRoom = 32;
struct KnownStates {
  HostProcess Process[KnownStateRoom];
  bool Ended[KnownStateRoom];
  int32_t Count;
};

// Whether Process has ended. A process whose state cannot be told is taken to run: its opens stay.
bool HasEnded(KnownStates* Known, HostProcess Process) {
  for (int32_t k = 0; k < Known->Count; ++k) {
    if (Known->Process[k].Pid == Process.Pid && Known->Process[k].StartTag == Process.StartTag) {
      return Known->Ended[k];
    }
  }
  ULONG State = HOST_PROCESS_RUNNING;
  bool Ended = HostQueryProcessState(&Process, &State) == NO_ERROR && State == HOST_PROCESS_ENDED;
  int32_t k = Known->Count < KnownStateRoom ? Known->Count++ : Process.Pid % KnownStateRoom;
  Known->Process[k] = Process;
  Known->Ended[k] = Ended;
  return Ended;
}

// Drops the records of processes that have ended, with their opens, and ends every entry left
// with no record; with EveryIdleEntry, also those that had none already (kept after a failed
// save), whose save is tried again. Returns whether a slot came free. Caller holds the global
// lock.
bool ReclaimEndedOpens(bool EveryIdleEntry) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  bool Freed = false;
  KnownStates Known;
  Known.Count = 0;
  // Every slot, not the window: ending an entry moves the window's bounds.
  for (int32_t i = 0; i < SlotCount; ++i) {
    ProfileEntry* Entry = Table.Slots[i];
    if (Entry == nullptr) continue;
    bool Dropped = false;
    for (int32_t r = Entry->OpenerCount; r-- > 0;) {
      if (HasEnded(&Known, Entry->Openers[r].Process)) {
        Table.Counters.OpensReclaimed += static_cast<uint64_t>(Entry->Openers[r].Opens);
        DropOpener(Entry, r);
        Dropped = true;
      }
    }
    if (Entry->OpenerCount == 0 && (Dropped || EveryIdleEntry) &&
        EndEntry(i, Entry) == ResultDone) {
      Freed = true;
    }
  }
  return Freed;
}

// The errno value that stands for a failed call's Result: the system's own when it gave one.
int32_t CauseOfFailure(APIRET Result) {
  if (HostLastSystemError() != 0) return HostLastSystemError();
  switch (Result) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    default:
      return EIO;
  }
}

// Notes why an open of Name by Opener was refused, for a later lookup. Caller holds the global
// lock.
void NoteRefusal(const uint8_t* Name, HostProcess Opener, int32_t Cause) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  RefusedOpen* Slot = &Table.Refusals[Table.NextRefusal];
  Table.NextRefusal = (Table.NextRefusal + 1) % RefusalMemory;
  memcpy(Slot->FileName, Name, 1 + Name[0]);
  Slot->Opener = Opener;
  Slot->Cause = Cause;
}

// Loads the file of Name and stores a new entry for it with one open counted for Opener. Returns
// the slot, or -1 with no entry, lock or tree left behind and the window as it was (unless entries
// whose openers had all ended were freed to make room). Caller holds the global lock.
int32_t MakeEntry(const uint8_t* Name, const char* Resolved, HostProcess Opener) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  ItemList Apps;
  LoadedFile Loaded;
  if (LoadProfileFile(Name, Resolved, &Apps, &Loaded) != 0) {
    NoteRefusal(Name, Opener, Loaded.Error);
    return -1;
  }
  // The lock comes before the slot: AllocateSlot moves the window, and a failed open must not.
  HMTX EntryLock = 0;
  if (DosCreateMutexSem(nullptr, &EntryLock, 0, 0) != NO_ERROR) {
    FreeProfileTree(&Apps);
    return -1;
  }
  int32_t Index = AllocateSlot();
  if (Index < 0 && ReclaimEndedOpens(true)) Index = AllocateSlot();
  if (Index < 0) {
    NoteRefusal(Name, Opener, CauseTableFull);
    DosCloseMutexSem(EntryLock);
    FreeProfileTree(&Apps);
    return -1;
  }
  auto* Entry = static_cast<ProfileEntry*>(AllocateMemory(sizeof(ProfileEntry)));
  memcpy(Entry->FileName, Name, 1 + Name[0]);
  Entry->OpenCount = 0;
  Entry->Openers = nullptr;
  Entry->OpenerCount = 0;
  Entry->OpenerRoom = 0;
  Entry->Apps = Apps;
  Entry->EntryLock = EntryLock;
  Entry->Dirty = 0;
  Entry->LastSaveFailure = {0, 0};
  Entry->File = FileState{};
  Entry->File.Stamp = Loaded.Stamp;
  Entry->File.ReadOnly = Loaded.ReadOnly;
  strcpy(Entry->ResolvedPath, Resolved);
  HostWatchDirectoryChanges(Entry->ResolvedPath, &Entry->DirectoryWatch);
  CountOpen(Entry, Opener);  // the first open is counted at once
  Table.Slots[Index] = Entry;
  return Index;
}

// The handle of the entry open under Name or under another name of the same file, with one more
// open counted for Opener; otherwise a new entry made from the file. -1 when the name cannot be
// resolved, the count cannot grow or MakeEntry fails. Caller holds the global lock.
ProfileHandle OpenLocked(const uint8_t* Name, HostProcess Opener) {
  assert(HostOwnsMutexSem(Table.GlobalLock));  // Caller holds the global lock.
  int32_t Index = FindEntry(Name, nullptr);
  if (Index >= 0) return CountOpen(Table.Slots[Index], Opener) ? Index : -1;
  char Path[1 + MaxFileNameLength];
  memcpy(Path, Name + 1, Name[0]);
  Path[Name[0]] = 0;
  // From the heap: server threads have small stacks.
  auto* Resolved = static_cast<char*>(AllocateMemory(ResolvedPathCapacity));
  HostResetSystemError();
  APIRET Resolving = HostResolvePath(Path, Resolved, ResolvedPathCapacity);
  if (Resolving != NO_ERROR) {
    NoteRefusal(Name, Opener, CauseOfFailure(Resolving));
    Index = -1;
  } else if ((Index = FindEntry(Name, Resolved)) >= 0) {
    if (!CountOpen(Table.Slots[Index], Opener)) Index = -1;
  } else {
    Index = MakeEntry(Name, Resolved, Opener);
  }
  FreeMemory(Resolved);
  return Index;
}

}  // namespace

ProfileHandle OpenProfile(const uint8_t* Name, HostProcess Opener) {
  // The file system would stop at a zero byte and open a shorter name than the one compared here.
  if (Name[0] == 0 || memchr(Name + 1, 0, Name[0]) != nullptr) return -1;
  if (DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT) != NO_ERROR) return -1;
  ProfileHandle Handle = OpenLocked(Name, Opener);
  DosReleaseMutexSem(Table.GlobalLock);
  return Handle;
}

int32_t CloseProfile(ProfileHandle Handle, HostProcess Closer) {
  if (DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT) != NO_ERROR) return ResultFailed;
  int32_t Result = ResultFailed;
  ProfileEntry* Entry = (Handle >= 0 && Handle < SlotCount) ? Table.Slots[Handle] : nullptr;
  // Only a process that opened the profile may close it: a close by any other, or one close too
  // many, would free a handle still in use, whose number would soon name another file.
  if (Entry != nullptr && UncountOpen(Entry, Closer)) {
    if (Entry->OpenCount > 0) {
      Result = ResultDone;
    } else {
      // The last open's own close ends the profile, as it always has; only a reclaim, which no
      // process asked for, waits for the processes that used the handle without opening it.
      Entry->OpenerCount = 0;
      Result = EndEntry(Handle, Entry);
    }
  } else if (Entry != nullptr) {
    CountUser(Entry, Closer);
  }
  DosReleaseMutexSem(Table.GlobalLock);
  return Result;
}

void NoteHandleUser(ProfileHandle Handle, HostProcess User) {
  if (DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT) != NO_ERROR) return;
  ProfileEntry* Entry = (Handle >= 0 && Handle < SlotCount) ? Table.Slots[Handle] : nullptr;
  if (Entry != nullptr) CountUser(Entry, User);
  DosReleaseMutexSem(Table.GlobalLock);
}

void ReclaimEndedHolders() {
  if (DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT) != NO_ERROR) return;
  ReclaimEndedOpens(false);
  DosReleaseMutexSem(Table.GlobalLock);
}

int32_t LookupProfile(const uint8_t* Name, HostProcess Asker, int32_t* State) {
  *State = 0;
  if (Name[0] == 0 || memchr(Name + 1, 0, Name[0]) != nullptr) return ResultFailed;
  char Path[1 + MaxFileNameLength];
  memcpy(Path, Name + 1, Name[0]);
  Path[Name[0]] = 0;
  auto* Resolved = static_cast<char*>(AllocateMemory(ResolvedPathCapacity));
  bool HaveResolved = HostResolvePath(Path, Resolved, ResolvedPathCapacity) == NO_ERROR;
  int32_t Holders = ResultFailed;
  if (DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT) == NO_ERROR) {
    int32_t Index = FindEntry(Name, nullptr);
    if (Index < 0 && HaveResolved) Index = FindEntry(Name, Resolved);
    Holders = Index >= 0 ? DescribeEntry(Table.Slots[Index], State) : 0;
    if (*State == 0) *State = LastRefusal(Name, Asker);
    DosReleaseMutexSem(Table.GlobalLock);
  }
  FreeMemory(Resolved);
  return Holders;
}

ProfileEntry* AcquireEntry(ProfileHandle Handle, const HostProcess* User) {
  if (DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT) != NO_ERROR) return nullptr;
  ProfileEntry* Entry = (Handle >= 0 && Handle < SlotCount) ? Table.Slots[Handle] : nullptr;
  if (Entry != nullptr && User != nullptr) CountUser(Entry, *User);
  // The entry lock is requested before the global lock goes, so a last close cannot free the
  // entry in between.
  if (Entry != nullptr && DosRequestMutexSem(Entry->EntryLock, SEM_INDEFINITE_WAIT) != NO_ERROR) {
    Entry = nullptr;
  }
  DosReleaseMutexSem(Table.GlobalLock);
  if (Entry != nullptr) FollowOutsideChange(Entry);
  return Entry;
}

namespace {

// Past this long without a look at the file, a request looks even when no change was reported, so
// that a change its directory's watch cannot report (one through a memory map or a hard link in
// another directory, or made on another machine) is seen within a second.
constexpr ULONG UnreportedChangeMs = 1000;

// Whether Entry's file may have changed since it was last looked at: a change was reported in a
// watched directory, or it has no watch, or its last look is too old. Notes this look. Caller
// holds Entry->EntryLock.
bool FileMayHaveChanged(ProfileEntry* Entry) {
  FileState* File = &Entry->File;
  if (Entry->DirectoryWatch < 0) return true;
  uint64_t Generation = HostDirectoryChangeGeneration();
  ULONG Now = HostQueryMsCount();
  if (Generation != 0 && Generation == File->CheckedGeneration &&
      Now - File->CheckedMs < UnreportedChangeMs) {
    return false;
  }
  File->CheckedGeneration = Generation;
  File->CheckedMs = Now;
  return true;
}

}  // namespace

void FollowOutsideChange(ProfileEntry* Entry) {
  assert(HostOwnsMutexSem(Entry->EntryLock));  // Caller holds Entry->EntryLock.
  if (!FileMayHaveChanged(Entry)) return;
  FileState* File = &Entry->File;
  HostFileStamp Now;
  // A missing file is made anew by the next save; one the system cannot tell about stays as read.
  if (HostQueryFileStamp(Entry->ResolvedPath, &Now) != NO_ERROR) return;
  if (SameFileStamp(Now, File->Stamp) || SameFileStamp(Now, File->Refused)) return;
  if (File->ChangedOutside == 0) ++Table.Counters.OutsideChanges;
  File->ChangedOutside = 1;
  // Unsaved changes are never thrown away for the file's; the save refuses to overwrite it.
  if (Entry->Dirty != 0) return;
  ItemList Apps;
  LoadedFile Loaded;
  if (ReloadProfileFile(Entry->ResolvedPath, &Apps, &Loaded) != 0) {
    // Damaged or no profile: kept as it is, and not read again until it changes once more.
    File->Refused = Now;
    return;
  }
  FreeProfileTree(&Entry->Apps);
  Entry->Apps = Apps;
  File->Stamp = Loaded.Stamp;
  File->Refused = HostFileStamp{};
  File->ReadOnly = Loaded.ReadOnly;
  File->ChangedOutside = 0;
  ++File->Rereads;
}

void ReleaseEntry(ProfileEntry* Entry) {
  assert(Entry != nullptr && HostOwnsMutexSem(Entry->EntryLock));
  DosReleaseMutexSem(Entry->EntryLock);
}

namespace {

// What is left of TimeMs since Start, 0 when it has passed.
ULONG TimeLeft(ULONG Start, ULONG TimeMs) {
  ULONG Passed = HostQueryMsCount() - Start;
  return Passed < TimeMs ? TimeMs - Passed : 0;
}

}  // namespace

int32_t SaveProfilesAtEnd(ULONG TimeMs, UnsavedProfileReport Report, void* Context) {
  ULONG Start = HostQueryMsCount();
  if (DosRequestMutexSem(Table.GlobalLock, static_cast<LONG>(TimeMs)) != NO_ERROR) return -1;
  int32_t Unsaved = 0;
  for (int32_t i = 0; i < SlotCount; ++i) {
    ProfileEntry* Entry = Table.Slots[i];
    if (Entry == nullptr) continue;
    ULONG Left = TimeLeft(Start, TimeMs);
    if (DosRequestMutexSem(Entry->EntryLock, static_cast<LONG>(Left)) != NO_ERROR) {
      Report(Entry, true, Context);
      ++Unsaved;
      continue;
    }
    // After the time is up only what is already on disk counts: no save starts.
    if (Entry->Dirty != 0 && (TimeLeft(Start, TimeMs) == 0 || SaveProfile(Entry) != 0)) {
      if (Entry->LastSaveFailure.Step == SaveFailedNot) {
        Entry->LastSaveFailure = {SaveFailedEnding, 0};
      }
      Report(Entry, false, Context);
      ++Unsaved;
    }
    DosReleaseMutexSem(Entry->EntryLock);
  }
  // The global lock stays held: the process ends with it.
  return Unsaved;
}
