// The writer: lays a profile's tree out as one file image and replaces the profile's file with it
// through a temporary file and a backup name. The record layout is profile_format's.
//
// The file steps, in order: look at the file (once: its kind, its stamp for a change made behind
// our back, its permissions) and at its backup name; delete a stale backup; create the temporary
// file afresh, give it the old file's permissions, write the image in one call and flush it;
// rename the file to the backup name and the temporary file to the file's name; flush the
// directory (through the directory lock's open of it); delete the backup. A crash
// at any point leaves the file's name holding a complete old or new file, or, between the two
// renames, no file and the old copy under the backup name, which the loader moves back.
#include "files/profile_writer.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "files/profile_format.h"
#include "host/platform/os2.h"
#include "store/profile_tree.h"

namespace {

constexpr ULONG TempOpenFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_FAIL_IF_EXISTS;
constexpr ULONG TempOpenMode = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_SEQUENTIAL |
                               OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYREADWRITE |
                               OPEN_ACCESS_READWRITE;
constexpr char TempSuffix[] = ".~$~";
constexpr char BackupSuffix[] = ".~O~";

// Files whose names differ only by a final ".INI" share their temporary and backup names, and their
// entries have different locks; a save takes the lock its temporary name hashes to, so such saves
// never interleave while saves of other files mostly run side by side.
constexpr uint32_t SaveLockCount = 64;
HMTX SaveLocks[SaveLockCount];
bool WriterReady = false;

HMTX SaveLockFor(const char* TempName) {
  uint32_t Hash = 2166136261u;  // FNV-1a
  for (const char* p = TempName; *p != 0; ++p) {
    Hash = (Hash ^ static_cast<uint8_t>(*p)) * 16777619u;
  }
  return SaveLocks[Hash % SaveLockCount];
}

// Why the calling thread's last save failed.
thread_local SaveFailure LastFailure = {SaveFailedNot, 0};

// Records why the save fails and gives its result.
int32_t Fail(int32_t Step, APIRET Error) {
  LastFailure = {Step, Error};
  return -1;
}

// The gate that the stop of the process closes (EndSaves). A save passes it three times: before
// its first step on the disk, once its temporary file exists (from then on, while it writes and
// flushes, the file is listed and may be deleted under it), and before its renames. Between the
// first pass and the second, and from the third to its end, it is counted busy.
constexpr uint32_t GateRoom = 16;  // more saves at once than any process runs
struct SaveGate {
  HMTX Lock;
  bool Ended;
  uint32_t Busy;
  const char* Writing[GateRoom];  // temporary names being written, null where free
};
SaveGate Gate = {};

bool GateEnter() {
  DosRequestMutexSem(Gate.Lock, SEM_INDEFINITE_WAIT);
  bool Open = !Gate.Ended;
  if (Open) Gate.Busy++;
  DosReleaseMutexSem(Gate.Lock);
  return Open;
}

// The temporary file TempName exists. False when the gate has closed: the save stops.
bool GateWriting(const char* TempName) {
  DosRequestMutexSem(Gate.Lock, SEM_INDEFINITE_WAIT);
  bool Open = !Gate.Ended;
  if (Open) {
    for (const char*& Slot : Gate.Writing) {
      if (Slot != nullptr) continue;
      Slot = TempName;
      Gate.Busy--;  // listed instead; with no room left the save stays busy
      break;
    }
  }
  DosReleaseMutexSem(Gate.Lock);
  return Open;
}

// The temporary file is written (or its writing failed): it leaves the list, and the renames come
// next. False when the gate has closed: the save stops.
bool GateRenaming(const char* TempName) {
  DosRequestMutexSem(Gate.Lock, SEM_INDEFINITE_WAIT);
  bool Listed = false;
  for (const char*& Slot : Gate.Writing) {
    if (Slot != TempName) continue;
    Slot = nullptr;
    Listed = true;
  }
  if (Listed) Gate.Busy++;  // busy again until GateLeave
  bool Open = !Gate.Ended;
  DosReleaseMutexSem(Gate.Lock);
  return Open;
}

void GateLeave() {
  DosRequestMutexSem(Gate.Lock, SEM_INDEFINITE_WAIT);
  Gate.Busy--;
  DosReleaseMutexSem(Gate.Lock);
}

// The steps on an open temporary file: permissions, data, flush; then its stamp into *Written
// (Inode 0 when the system cannot tell it). Returns 0 or -1.
int32_t FillTempFile(HFILE File, const HostFileFacts* ModeFrom, const uint8_t* Image,
                     uint32_t Length, HostFileStamp* Written) {
  // Permissions first, so the data never lies in a file more open than the one it replaces.
  APIRET Error = ModeFrom == nullptr ? NO_ERROR : HostCopyFileMode(ModeFrom, File);
  if (Error != NO_ERROR) return Fail(SaveFailedCopyMode, Error);
  if (Length > 0) {
    ULONG Actual = 0;
    Error = DosWrite(File, Image, Length, &Actual);
    if (Error == NO_ERROR && Actual != Length) Error = ERROR_DISK_FULL;
    if (Error != NO_ERROR) return Fail(SaveFailedWriteTemp, Error);
  }
  // A failed flush is a failed write: the data may never reach the disk.
  Error = DosResetBuffer(File);
  if (Error != NO_ERROR) return Fail(SaveFailedFlushTemp, Error);
  // The stamp the file keeps under its new name (a rename changes none of it), taken from the
  // open file: a look by name after the renames could find a file someone put there since.
  if (HostQueryFileStampOf(File, Written) != NO_ERROR) *Written = HostFileStamp{};
  return 0;
}

// Creates TempName afresh with the permissions of ModeFrom (null: for its owner alone), writes
// Image to it and flushes it; its stamp goes to *Written. Returns 0, or -1 with the temporary file
// gone.
int32_t WriteTempFile(const char* TempName, const HostFileFacts* ModeFrom, const uint8_t* Image,
                      uint32_t Length, HostFileStamp* Written) {
  // The file is created exclusively, so the write can never be redirected through a link; a
  // leftover (or a planted link) in the way is removed and the create tried once more. The
  // initial size is 0: the image follows in one write, and a size set first would cost a call
  // and reserve nothing.
  HFILE File = 0;
  ULONG Action = 0;
  APIRET Error =
      DosOpen(TempName, &File, &Action, 0, FILE_NORMAL, TempOpenFlags, TempOpenMode, nullptr);
  if (Error == ERROR_FILE_EXISTS) {
    DosDelete(TempName);
    Error = DosOpen(TempName, &File, &Action, 0, FILE_NORMAL, TempOpenFlags, TempOpenMode, nullptr);
  }
  if (Error != NO_ERROR) return Fail(SaveFailedCreateTemp, Error);
  bool Listed = GateWriting(TempName);
  int32_t Result =
      Listed ? FillTempFile(File, ModeFrom, Image, Length, Written) : Fail(SaveFailedEnding, 0);
  DosClose(File);
  bool Open = Listed && GateRenaming(TempName);
  if (Result == 0 && !Open) Result = Fail(SaveFailedEnding, 0);
  if (Result != 0) DosDelete(TempName);
  return Result;
}

// The name that shares Path's temporary and backup names: Path less a final ".INI", or Path with
// ".INI" added. Other has room for SaveNameCapacity bytes.
void SiblingName(const char* Path, char* Other) {
  size_t Length = strlen(Path);
  memcpy(Other, Path, Length + 1);
  if (EndsInIni(Path, Length)) {
    Other[Length - IniSuffixLength] = 0;
  } else {
    memcpy(Other + Length, IniSuffix, IniSuffixLength + 1);
  }
}

// The steps of BackupMayBeSiblings for Path of kind PathKind, with the save lock held; Other
// receives the other name.
int32_t SiblingsBackupLocked(const char* Path, ULONG PathKind, const char* TempName,
                             const char* BackupName, char* Other) {
  assert(HostOwnsMutexSem(SaveLockFor(TempName)));  // Caller holds the save lock.
  SiblingName(Path, Other);
  ULONG Kind = HOST_PATH_MISSING;
  if (HostQueryPathKind(BackupName, &Kind) != NO_ERROR) return -1;
  if (Kind == HOST_PATH_MISSING) return 0;
  if (HostQueryPathKind(Other, &Kind) != NO_ERROR) return -1;
  // Only a regular file (or a link to one) can be the other profile: a folder or a device of
  // that name never had a save, so the backup is Path's own.
  if (Kind == HOST_PATH_REGULAR) return 1;
  if (Kind == HOST_PATH_OTHER || PathKind == HOST_PATH_MISSING) return 0;
  // Path is there, and so is a backup: a stale one of Path's own (a crash after its second
  // rename), unless a temporary file lies beside it, which is what the other name's save leaves
  // when it is cut off between its renames.
  if (HostQueryPathKind(TempName, &Kind) != NO_ERROR) return -1;
  return Kind != HOST_PATH_MISSING ? 1 : 0;
}

// What a save writes, and what it expects to replace.
struct SaveRequest {
  const uint8_t* Image;
  uint32_t Length;
  const HostFileStamp* Expected;  // the file as last seen, or null: replace whatever is there
  HostFileStamp* Written;         // receives the new file's stamp
  LONG DirectoryLock;             // the directory lock held for the steps, or -1
};

// The file steps of a save, with the save lock held and the gate passed (GateEnter). Other has
// room for SaveNameCapacity bytes. Returns 0 or -1.
int32_t ReplaceLocked(const char* Path, const char* TempName, const char* BackupName, char* Other,
                      const SaveRequest& Save) {
  assert(HostOwnsMutexSem(SaveLockFor(TempName)));  // Caller holds the save lock.
  // One look at each name: the file's tells its kind, whether it is still the one expected, and
  // the permissions the new file takes.
  HostFileFacts PathFacts;
  HostFileFacts BackupFacts;
  APIRET Error = HostQueryFileFacts(Path, &PathFacts);
  if (Error == NO_ERROR) Error = HostQueryFileFacts(BackupName, &BackupFacts);
  if (Error != NO_ERROR) return Fail(SaveFailedLookAt, Error);
  ULONG PathKind = PathFacts.Kind;
  ULONG BackupKind = BackupFacts.Kind;
  // Another file than the one last loaded or saved: replacing it would lose what was written
  // there. Looked at here, under the directory lock, so that a tool's save beside ours is seen. A
  // missing file is no change (the save makes it anew).
  if (Save.Expected != nullptr && PathKind != HOST_PATH_MISSING &&
      !SameFileStamp(PathFacts.Stamp, *Save.Expected)) {
    return Fail(SaveFailedChangedOutside, 0);
  }
  if (PathKind == HOST_PATH_OTHER) return Fail(SaveFailedNotAFile, 0);
  // A backup that may be the other name's only complete copy is neither deleted nor taken over:
  // every save fails, changing nothing, until someone deals with it.
  if (BackupKind != HOST_PATH_MISSING) {
    int32_t Siblings = SiblingsBackupLocked(Path, PathKind, TempName, BackupName, Other);
    if (Siblings < 0) return Fail(SaveFailedLookAt, 0);
    if (Siblings > 0) return Fail(SaveFailedSiblingBackup, 0);
  }
  // When Path is missing, a backup is the old copy left by a failed restoring rename: the first
  // rename is skipped and the backup stays until the new file is in place. With neither, the file
  // was removed behind our back, and the save puts it back, open to its owner alone.
  bool PathThere = PathKind != HOST_PATH_MISSING;
  bool BackupHoldsOld = !PathThere && BackupKind == HOST_PATH_REGULAR;
  if (!PathThere && BackupKind != HOST_PATH_MISSING && !BackupHoldsOld) {
    return Fail(SaveFailedBackupNotAFile, 0);
  }
  // A backup beside an existing file is stale (a crash after the second rename, or a failed
  // delete): the file is the newer complete copy. Left there, it would make every rename fail. It
  // goes before the temporary file is made, and the save stops when it cannot, so that no save of
  // this name leaves a file, its backup and a temporary file together: that is how a cut-off save
  // of the other name looks.
  if (PathThere && BackupKind != HOST_PATH_MISSING) {
    Error = DosDelete(BackupName);
    if (Error != NO_ERROR) return Fail(SaveFailedStaleBackup, Error);
  }
  const HostFileFacts* ModeFrom = PathThere ? &PathFacts : BackupHoldsOld ? &BackupFacts : nullptr;
  if (WriteTempFile(TempName, ModeFrom, Save.Image, Save.Length, Save.Written) != 0) return -1;
  if (PathThere) {
    Error = DosMove(Path, BackupName);
    if (Error != NO_ERROR) {
      DosDelete(TempName);
      return Fail(SaveFailedFirstRename, Error);
    }
  }
  Error = DosMove(TempName, Path);
  if (Error != NO_ERROR) {
    if (PathThere || BackupHoldsOld) DosMove(BackupName, Path);
    DosDelete(TempName);
    return Fail(SaveFailedSecondRename, Error);
  }
  // Until the directory is on disk the renames may be lost; the backup stays, so that a later save
  // repeats the whole sequence over a complete file.
  Error = HostFlushDirectory(Path, Save.DirectoryLock);
  if (Error != NO_ERROR) return Fail(SaveFailedFlushDirectory, Error);
  if (PathThere || BackupHoldsOld) DosDelete(BackupName);
  return 0;
}

// The file steps of a save, with the save lock held. Other has room for SaveNameCapacity bytes.
// Returns 0 or -1; none is taken once the process has begun to end (EndSaves).
int32_t ReplaceFile(const char* Path, const char* TempName, const char* BackupName, char* Other,
                    const SaveRequest& Save) {
  if (!GateEnter()) return Fail(SaveFailedEnding, 0);
  int32_t Result = ReplaceLocked(Path, TempName, BackupName, Other, Save);
  GateLeave();
  return Result;
}

// The steps of RestoreProfileBackup, with the save lock held.
int32_t RestoreLocked(const char* Path, const char* BackupName, char* Other) {
  ULONG Kind = HOST_PATH_MISSING;
  if (HostQueryPathKind(Path, &Kind) != NO_ERROR) return -1;
  if (Kind != HOST_PATH_MISSING) return 0;
  if (HostQueryPathKind(BackupName, &Kind) != NO_ERROR) return -1;
  if (Kind != HOST_PATH_REGULAR) return 0;
  // A backup that another profile shares may be that file's: which one it belongs to cannot be
  // told. Only a regular file can be that profile.
  SiblingName(Path, Other);
  if (HostQueryPathKind(Other, &Kind) != NO_ERROR) return -1;
  if (Kind == HOST_PATH_REGULAR) return 0;
  // No directory flush: before and after the move the old copy is found, under either name.
  return DosMove(BackupName, Path) == NO_ERROR ? 0 : -1;
}

}  // namespace

int32_t InitProfileWriter() {
  if (WriterReady) return 0;
  if (DosCreateMutexSem(nullptr, &Gate.Lock, 0, 0) != NO_ERROR) return -1;
  for (uint32_t i = 0; i < SaveLockCount; ++i) {
    if (DosCreateMutexSem(nullptr, &SaveLocks[i], 0, 0) != NO_ERROR) {
      while (i > 0) DosCloseMutexSem(SaveLocks[--i]);
      DosCloseMutexSem(Gate.Lock);
      return -1;
    }
  }
  WriterReady = true;
  return 0;
}

uint64_t MeasureProfileImage(const ItemList* Apps) {
  if (Apps->Head == nullptr) return 0;
  uint64_t Length = HeaderLength;
  for (const ListNode* A = Apps->Head; A != nullptr; A = A->Next) {
    const AppRecord* App = static_cast<const AppRecord*>(A->Item);
    Length += AppRecordLength + App->NameLength;
    for (const ListNode* K = App->Keys.Head; K != nullptr; K = K->Next) {
      const KeyRecord* Key = static_cast<const KeyRecord*>(K->Item);
      Length += KeyRecordLength + Key->NameLength + Key->ValueLength;
    }
  }
  return Length;
}

namespace {

// The image of Apps, whose measure (at most MaxFileLength) the caller has just taken. A save
// measures first, to refuse a file too long, and then encodes: walking a large tree is most of
// the work a save adds to its flushes, and a second measuring walk cost a few per cent of a
// 1 MiB save.
uint8_t* EncodeProfileImage(const ItemList* Apps, uint64_t Measured, uint32_t* Length) {
  assert(Measured <= MaxFileLength);
  *Length = static_cast<uint32_t>(Measured);
  if (Measured == 0) return nullptr;
  uint8_t* Image = static_cast<uint8_t*>(AllocateMemory(*Length));
  WriteProfileImage(Apps, Image, *Length);
  return Image;
}

}  // namespace

void WriteProfileImage(const ItemList* Apps, uint8_t* Image, uint32_t Length) {
  assert(Length > 0);
  EncodeHeader(ProfileFileHeader{ProfileSignature, HeaderLength, Length, 0, 0}, Image);
  // Every byte is written: each record is encoded once the offset of what follows it is known.
  uint32_t Position = HeaderLength;
  for (const ListNode* A = Apps->Head; A != nullptr; A = A->Next) {
    const AppRecord* App = static_cast<const AppRecord*>(A->Item);
    uint32_t AppAt = Position;
    AppFileRecord R{};
    R.NameLength = R.NameLength2 = App->NameLength;
    R.NameOffset = Position += AppRecordLength;
    memcpy(Image + Position, App->Name, App->NameLength);
    Position += App->NameLength;
    if (App->Keys.Head != nullptr) R.FirstKeyOffset = Position;
    for (const ListNode* K = App->Keys.Head; K != nullptr; K = K->Next) {
      const KeyRecord* Key = static_cast<const KeyRecord*>(K->Item);
      uint32_t KeyAt = Position;
      KeyFileRecord KR{};
      KR.NameLength = KR.NameLength2 = Key->NameLength;
      KR.NameOffset = Position += KeyRecordLength;
      memcpy(Image + Position, Key->Name, Key->NameLength);
      Position += Key->NameLength;
      KR.ValueLength = KR.ValueLength2 = Key->ValueLength;
      KR.ValueOffset = Position;
      if (Key->ValueLength > 0) memcpy(Image + Position, Key->Value, Key->ValueLength);
      Position += Key->ValueLength;
      if (K->Next != nullptr) KR.NextKeyOffset = Position;
      EncodeKeyRecord(KR, Image + KeyAt);
    }
    if (A->Next != nullptr) R.NextAppOffset = Position;
    EncodeAppRecord(R, Image + AppAt);
  }
  assert(Position == Length);
}

uint8_t* BuildProfileImage(const ItemList* Apps, uint32_t* Length) {
  return EncodeProfileImage(Apps, MeasureProfileImage(Apps), Length);
}

bool EndsInIni(const char* FileName, size_t Length) {
  return Length >= IniSuffixLength &&
         memcmp(FileName + Length - IniSuffixLength, IniSuffix, IniSuffixLength) == 0;
}

bool SaveNamesFit(const char* FileName, size_t Length) {
  // A final .INI is replaced by the suffix; any other name grows by it, as does the other name.
  size_t Stem = EndsInIni(FileName, Length) ? Length - IniSuffixLength : Length;
  return Stem + SaveSuffixLength < static_cast<size_t>(ResolvedPathCapacity);
}

void DeriveSaveNames(const char* FileName, char* TempName, char* BackupName) {
  size_t Length = strlen(FileName);
  if (EndsInIni(FileName, Length)) Length -= IniSuffixLength;
  memcpy(TempName, FileName, Length);
  memcpy(TempName + Length, TempSuffix, sizeof(TempSuffix));
  memcpy(BackupName, FileName, Length);
  memcpy(BackupName + Length, BackupSuffix, sizeof(BackupSuffix));
}

namespace {

// The names a save of Path uses, room for the other name that shares them, and the directory
// lock held for the steps on them (-1 when the directory cannot be locked).
struct SaveNames {
  char* Temp;
  char* Backup;
  char* Other;
  LONG DirectoryLock;
};

// A step on the files beside Path, run with the save lock of its names held.
using LockedStep = int32_t (*)(const char* Path, const SaveNames& Names, void* Context);

// Runs Step on Path's save names with their save lock held (so that it never sees the moment
// inside a save of the other name when that name is missing). Returns Step's result, or -1 when a
// name would be too long or the lock cannot be had.
int32_t WithSaveNames(const char* Path, LockedStep Step, void* Context) {
  assert(WriterReady);
  if (!SaveNamesFit(Path, strlen(Path))) return Fail(SaveFailedNameTooLong, 0);
  // On the heap: server threads run on small stacks.
  char* Block = static_cast<char*>(AllocateMemory(3 * SaveNameCapacity));
  SaveNames Names = {Block, Block + SaveNameCapacity, Block + 2 * SaveNameCapacity, -1};
  DeriveSaveNames(Path, Names.Temp, Names.Backup);
  HMTX Lock = SaveLockFor(Names.Temp);
  int32_t Result = Fail(SaveFailedLock, 0);
  if (DosRequestMutexSem(Lock, SEM_INDEFINITE_WAIT) == NO_ERROR) {
    // The directory's lock keeps the steps apart from those of other processes (a tool, another
    // daemon) on the same names; the save lock keeps this process's threads from queueing on it.
    APIRET Error = HostLockDirectory(Path, &Names.DirectoryLock);
    Result = Error == NO_ERROR ? Step(Path, Names, Context) : Fail(SaveFailedLock, Error);
    HostUnlockDirectory(Names.DirectoryLock);
    DosReleaseMutexSem(Lock);
  }
  FreeMemory(Block);
  return Result;
}

int32_t ReplaceStep(const char* Path, const SaveNames& Names, void* Context) {
  SaveRequest Save = *static_cast<const SaveRequest*>(Context);
  Save.DirectoryLock = Names.DirectoryLock;
  return ReplaceFile(Path, Names.Temp, Names.Backup, Names.Other, Save);
}

int32_t RestoreStep(const char* Path, const SaveNames& Names, void*) {
  return RestoreLocked(Path, Names.Backup, Names.Other);
}

int32_t SiblingsStep(const char* Path, const SaveNames& Names, void* Context) {
  ULONG PathKind = HOST_PATH_MISSING;
  if (HostQueryPathKind(Path, &PathKind) != NO_ERROR) return -1;
  int32_t Result = SiblingsBackupLocked(Path, PathKind, Names.Temp, Names.Backup, Names.Other);
  memcpy(static_cast<char*>(Context), Names.Other, strlen(Names.Other) + 1);
  return Result;
}

}  // namespace

int32_t WriteProfileFile(const char* Path, const ItemList* Apps, const HostFileStamp* Expected,
                         HostFileStamp* Written) {
  assert(WriterReady);
  LastFailure = {SaveFailedNot, 0};
  uint64_t Measured = MeasureProfileImage(Apps);
  if (Measured > MaxFileLength) return Fail(SaveFailedTooLarge, 0);
  uint32_t Length = 0;
  uint8_t* Image = EncodeProfileImage(Apps, Measured, &Length);
  HostFileStamp NewStamp = {};
  SaveRequest Save = {Image, Length, Expected, Written != nullptr ? Written : &NewStamp, -1};
  int32_t Result = WithSaveNames(Path, ReplaceStep, &Save);
  FreeMemory(Image);
  return Result;
}

int32_t RestoreProfileBackup(const char* Path) { return WithSaveNames(Path, RestoreStep, nullptr); }

int32_t BackupMayBeSiblings(const char* Path, char* Other) {
  Other[0] = 0;
  return WithSaveNames(Path, SiblingsStep, Other);
}

bool SameFileStamp(const HostFileStamp& A, const HostFileStamp& B) {
  return A.Device == B.Device && A.Inode == B.Inode && A.Size == B.Size &&
         A.ModifiedNs == B.ModifiedNs;
}

SaveCounts SaveCounters;

int32_t SaveProfile(ProfileEntry* Entry) {
  assert(HostOwnsMutexSem(Entry->EntryLock));  // Caller holds Entry->EntryLock.
  FileState* File = &Entry->File;
  int32_t Result = -1;
  HostResetSystemError();
  HostFileStamp Written = {};
  if (File->ReadOnly != 0) {
    File->LastSaveError = File->ReadOnly;
    Entry->LastSaveFailure = {SaveFailedReadOnly, 0};
  } else if ((Result = WriteProfileFile(Entry->ResolvedPath, &Entry->Apps, &File->Stamp,
                                        &Written)) != 0 &&
             LastFailure.Step == SaveFailedChangedOutside) {
    File->ChangedOutside = 1;
    File->LastSaveError = SaveErrorChangedOutside;
    Entry->LastSaveFailure = LastFailure;
  } else if (Result != 0) {
    File->LastSaveError = HostLastSystemError();
    Entry->LastSaveFailure = LastFailure;
    // A save that failed late (its directory flush) leaves its own new file under the name: that
    // is no change made behind our back, and the next save must not take it for one.
    HostFileStamp Now;
    if (HostQueryFileStamp(Entry->ResolvedPath, &Now) == NO_ERROR) File->Stamp = Now;
  }
  if (Result != 0) {
    File->LastSaveFailedNs = HostQueryWallClockNs();
    SaveCounters.Failed.fetch_add(1, std::memory_order_relaxed);
    return Result;
  }
  SaveCounters.Written.fetch_add(1, std::memory_order_relaxed);
  Entry->Dirty = 0;
  Entry->LastSaveFailure = {SaveFailedNot, 0};
  File->LastSaveError = 0;
  File->ChangedOutside = 0;
  File->Stamp = Written;
  if (Written.Inode == 0 && HostQueryFileStamp(Entry->ResolvedPath, &File->Stamp) != NO_ERROR) {
    File->Stamp = {};
  }
  return 0;
}

SaveFailure LastWriteFailure() { return LastFailure; }

namespace {

// The words for an error number a failed call gave.
const char* ErrorWords(APIRET Error) {
  switch (Error) {
    case ERROR_FILE_NOT_FOUND:
      return "no such file";
    case ERROR_PATH_NOT_FOUND:
      return "no such directory";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "too many open files";
    case ERROR_ACCESS_DENIED:
      return "permission denied";
    case ERROR_FILE_EXISTS:
      return "a file is in the way";
    case ERROR_DISK_FULL:
      return "no space left on the device";
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
      return "I/O error";
    case ERROR_SHARING_VIOLATION:
      return "in use";
    default:
      return nullptr;
  }
}

}  // namespace

// What a save that failed at each step says, indexed by the step; %1$s stands for the first
// name given (the temporary or the backup name), %2$s for the second (the other name).
struct FailureWording {
  const char* Text;
  bool TempFirst;  // the temporary name comes first, else the backup name
};
constexpr FailureWording FailureWordings[] = {
    {"the save failed", false},
    {"the profile is too large for a profile file", false},
    {"the names beside the file would be too long", false},
    {"its directory cannot be locked", false},
    {"the names beside the file cannot be looked at", false},
    {"the name is not a regular file", false},
    {"the backup %1$s may be the only copy of %2$s", false},
    {"the file is missing and %1$s is not a regular file", false},
    {"the old backup %1$s cannot be deleted", false},
    {"the temporary file %1$s cannot be created", true},
    {"the temporary file %1$s cannot be given the file's permissions", true},
    {"the temporary file %1$s cannot be written", true},
    {"the temporary file %1$s cannot be flushed to disk", true},
    {"the file cannot be renamed to %1$s", false},
    {"%1$s cannot be renamed to the file's name", true},
    {"its directory cannot be flushed to disk", false},
    {"the process was ending", false},
    {"the file may be read but not written", false},
    {"the file changed on disk since it was read, and is not overwritten", false},
};
static_assert(sizeof(FailureWordings) / sizeof(FailureWordings[0]) == SaveFailedChangedOutside + 1);

void DescribeSaveFailure(const char* Path, SaveFailure Failure, char* Text, size_t Capacity) {
  char* Names = static_cast<char*>(AllocateMemory(3 * SaveNameCapacity));
  char* Temp = Names;
  char* Backup = Names + SaveNameCapacity;
  char* Other = Names + 2 * SaveNameCapacity;
  Temp[0] = Backup[0] = Other[0] = 0;
  if (SaveNamesFit(Path, strlen(Path))) {
    DeriveSaveNames(Path, Temp, Backup);
    SiblingName(Path, Other);
  }
  bool Known = Failure.Step > SaveFailedNot && Failure.Step <= SaveFailedChangedOutside;
  const FailureWording& Wording = FailureWordings[Known ? Failure.Step : 0];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int Written = snprintf(Text, Capacity, Wording.Text, Wording.TempFirst ? Temp : Backup, Other);
#pragma GCC diagnostic pop
  FreeMemory(Names);
  if (Written < 0 || Failure.Error == NO_ERROR || static_cast<size_t>(Written) >= Capacity) return;
  const char* Words = ErrorWords(Failure.Error);
  size_t At = static_cast<size_t>(Written);
  if (Words != nullptr) {
    snprintf(Text + At, Capacity - At, " (%s)", Words);
  } else {
    snprintf(Text + At, Capacity - At, " (error %u)", static_cast<unsigned>(Failure.Error));
  }
}

void EndSaves(ULONG GraceMs) {
  assert(WriterReady);
  DosRequestMutexSem(Gate.Lock, SEM_INDEFINITE_WAIT);
  Gate.Ended = true;
  // A save that writes its temporary file goes on writing into a file no name holds, and stops
  // at the gate; the space is freed when the process ends.
  for (const char* Name : Gate.Writing) {
    if (Name != nullptr) DosDelete(Name);
  }
  constexpr ULONG PauseMs = 5;
  for (ULONG Waited = 0; Gate.Busy > 0 && Waited < GraceMs; Waited += PauseMs) {
    DosReleaseMutexSem(Gate.Lock);
    DosSleep(PauseMs);
    DosRequestMutexSem(Gate.Lock, SEM_INDEFINITE_WAIT);
  }
  DosReleaseMutexSem(Gate.Lock);
}
