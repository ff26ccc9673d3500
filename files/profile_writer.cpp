// The writer: lays a profile's tree out as one file image and replaces the profile's file with it
// through a temporary file and a backup name. The record layout is profile_format's.
//
// The file steps, in order: delete a stale backup; create the temporary file afresh, give it the
// old file's permissions, write the image in one call and flush it; rename the file to the backup
// name and the temporary file to the file's name; flush the directory; delete the backup. A crash
// at any point leaves the file's name holding a complete old or new file, or, between the two
// renames, no file and the old copy under the backup name, which the loader moves back.
#include "files/profile_writer.h"


#include <cassert>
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

// Creates TempName afresh with the permissions of ModeFrom (null: for its owner alone), writes
// Image to it and flushes it. Returns 0, or -1 with the temporary file gone.
int32_t WriteTempFile(const char* TempName, const char* ModeFrom, const uint8_t* Image,
                      uint32_t Length) {
  // A leftover (or a planted link) is removed, and the new file is created exclusively, so the
  // write can never be redirected through a link.
  DosDelete(TempName);
  HFILE File = 0;
  ULONG Action = 0;
  if (DosOpen(TempName, &File, &Action, Length, FILE_NORMAL, TempOpenFlags, TempOpenMode,
              nullptr) != NO_ERROR) {
    return -1;
  }
  // Permissions first, so the data never lies in a file more open than the one it replaces.
  bool Good = ModeFrom == nullptr || HostCopyFileMode(ModeFrom, File) == NO_ERROR;
  if (Good && Length > 0) {
    ULONG Actual = 0;
    Good = DosWrite(File, Image, Length, &Actual) == NO_ERROR && Actual == Length;
  }
  // A failed flush is a failed write: the data may never reach the disk.
  Good = Good && DosResetBuffer(File) == NO_ERROR;
  DosClose(File);
  if (!Good) {
    DosDelete(TempName);
    return -1;
  }
  return 0;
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
  if (Kind != HOST_PATH_MISSING) return 1;
  if (PathKind == HOST_PATH_MISSING) return 0;
  // Path is there, and so is a backup: a stale one of Path's own (a crash after its second
  // rename), unless a temporary file lies beside it, which is what the other name's save leaves
  // when it is cut off between its renames.
  if (HostQueryPathKind(TempName, &Kind) != NO_ERROR) return -1;
  return Kind != HOST_PATH_MISSING ? 1 : 0;
}

// The file steps of a save, with the save lock held. Other has room for SaveNameCapacity bytes.
// Returns 0 or -1.
int32_t ReplaceFile(const char* Path, const char* TempName, const char* BackupName, char* Other,
                    const uint8_t* Image, uint32_t Length) {
  assert(HostOwnsMutexSem(SaveLockFor(TempName)));  // Caller holds the save lock.
  ULONG PathKind = HOST_PATH_MISSING;
  ULONG BackupKind = HOST_PATH_MISSING;
  if (HostQueryPathKind(Path, &PathKind) != NO_ERROR ||
      HostQueryPathKind(BackupName, &BackupKind) != NO_ERROR) {
    return -1;
  }
  if (PathKind == HOST_PATH_OTHER) return -1;
  // A backup that may be the other name's only complete copy is neither deleted nor taken over:
  // every save fails, changing nothing, until someone deals with it.
  if (BackupKind != HOST_PATH_MISSING &&
      SiblingsBackupLocked(Path, PathKind, TempName, BackupName, Other) != 0) {
    return -1;
  }
  // When Path is missing, a backup is the old copy left by a failed restoring rename: the first
  // rename is skipped and the backup stays until the new file is in place. With neither, the file
  // was removed behind our back, and the save puts it back, open to its owner alone.
  bool PathThere = PathKind != HOST_PATH_MISSING;
  bool BackupHoldsOld = !PathThere && BackupKind == HOST_PATH_REGULAR;
  if (!PathThere && BackupKind != HOST_PATH_MISSING && !BackupHoldsOld) return -1;
  // A backup beside an existing file is stale (a crash after the second rename, or a failed
  // delete): the file is the newer complete copy. Left there, it would make every rename fail. It
  // goes before the temporary file is made, and the save stops when it cannot, so that no save of
  // this name leaves a file, its backup and a temporary file together: that is how a cut-off save
  // of the other name looks.
  if (PathThere && BackupKind != HOST_PATH_MISSING && DosDelete(BackupName) != NO_ERROR) return -1;
  const char* ModeFrom = PathThere ? Path : BackupHoldsOld ? BackupName : nullptr;
  if (WriteTempFile(TempName, ModeFrom, Image, Length) != 0) return -1;
  if (PathThere) {
    if (DosMove(Path, BackupName) != NO_ERROR) {
      DosDelete(TempName);
      return -1;
    }
  }
  if (DosMove(TempName, Path) != NO_ERROR) {
    if (PathThere || BackupHoldsOld) DosMove(BackupName, Path);
    DosDelete(TempName);
    return -1;
  }
  // Until the directory is on disk the renames may be lost; the backup stays, so that a later save
  // repeats the whole sequence over a complete file.
  if (HostFlushDirectory(Path) != NO_ERROR) return -1;
  if (PathThere || BackupHoldsOld) DosDelete(BackupName);
  return 0;
}

// The steps of RestoreProfileBackup, with the save lock held.
int32_t RestoreLocked(const char* Path, const char* BackupName, char* Other) {
  ULONG Kind = HOST_PATH_MISSING;
  if (HostQueryPathKind(Path, &Kind) != NO_ERROR) return -1;
  if (Kind != HOST_PATH_MISSING) return 0;
  if (HostQueryPathKind(BackupName, &Kind) != NO_ERROR) return -1;
  if (Kind != HOST_PATH_REGULAR) return 0;
  // A backup that another name shares may be that file's: which one it belongs to cannot be told.
  SiblingName(Path, Other);
  if (HostQueryPathKind(Other, &Kind) != NO_ERROR) return -1;
  if (Kind != HOST_PATH_MISSING) return 0;
  // No directory flush: before and after the move the old copy is found, under either name.
  return DosMove(BackupName, Path) == NO_ERROR ? 0 : -1;
}

}  // namespace

int32_t InitProfileWriter() {
  if (WriterReady) return 0;
  for (uint32_t i = 0; i < SaveLockCount; ++i) {
    if (DosCreateMutexSem(nullptr, &SaveLocks[i], 0, 0) != NO_ERROR) {
      while (i > 0) DosCloseMutexSem(SaveLocks[--i]);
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
  EncodeHeader(ProfileFileHeader{ProfileSignature, HeaderLength, *Length, 0, 0}, Image);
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
  assert(Position == *Length);
  return Image;
}

}  // namespace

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

// The names a save of Path uses, and room for the other name that shares them.
struct SaveNames {
  char* Temp;
  char* Backup;
  char* Other;
};

// A step on the files beside Path, run with the save lock of its names held.
using LockedStep = int32_t (*)(const char* Path, const SaveNames& Names, void* Context);

// Runs Step on Path's save names with their save lock held (so that it never sees the moment
// inside a save of the other name when that name is missing). Returns Step's result, or -1 when a
// name would be too long or the lock cannot be had.
int32_t WithSaveNames(const char* Path, LockedStep Step, void* Context) {
  assert(WriterReady);
  if (!SaveNamesFit(Path, strlen(Path))) return -1;
  // On the heap: server threads run on small stacks.
  char* Block = static_cast<char*>(AllocateMemory(3 * SaveNameCapacity));
  SaveNames Names = {Block, Block + SaveNameCapacity, Block + 2 * SaveNameCapacity};
  DeriveSaveNames(Path, Names.Temp, Names.Backup);
  HMTX Lock = SaveLockFor(Names.Temp);
  int32_t Result = -1;
  if (DosRequestMutexSem(Lock, SEM_INDEFINITE_WAIT) == NO_ERROR) {
    Result = Step(Path, Names, Context);
    DosReleaseMutexSem(Lock);
  }
  FreeMemory(Block);
  return Result;
}

struct ImageBlock {
  const uint8_t* Bytes;
  uint32_t Length;
};

int32_t ReplaceStep(const char* Path, const SaveNames& Names, void* Context) {
  const auto* Image = static_cast<const ImageBlock*>(Context);
  return ReplaceFile(Path, Names.Temp, Names.Backup, Names.Other, Image->Bytes, Image->Length);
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

int32_t WriteProfileFile(const char* Path, const ItemList* Apps) {
  assert(WriterReady);
  uint64_t Measured = MeasureProfileImage(Apps);
  if (Measured > MaxFileLength) return -1;
  uint32_t Length = 0;
  uint8_t* Image = EncodeProfileImage(Apps, Measured, &Length);
  ImageBlock Block = {Image, Length};
  int32_t Result = WithSaveNames(Path, ReplaceStep, &Block);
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

namespace {

// Whether the file at Entry->ResolvedPath is another than the one last loaded or saved: replacing
// it would lose what was written there. A missing file is no change (the save makes it anew), nor
// is one the system cannot tell about (the save then fails on its own).
bool ChangedBehindUs(const ProfileEntry* Entry) {
  HostFileStamp Now;
  if (HostQueryFileStamp(Entry->ResolvedPath, &Now) != NO_ERROR) return false;
  return !SameFileStamp(Now, Entry->File.Stamp);
}

}  // namespace

int32_t SaveProfile(ProfileEntry* Entry) {
  assert(HostOwnsMutexSem(Entry->EntryLock));  // Caller holds Entry->EntryLock.
  FileState* File = &Entry->File;
  int32_t Result = -1;
  HostResetSystemError();
  if (File->ReadOnly != 0) {
    File->LastSaveError = File->ReadOnly;
  } else if (ChangedBehindUs(Entry)) {
    File->ChangedOutside = 1;
    File->LastSaveError = SaveErrorChangedOutside;
  } else if ((Result = WriteProfileFile(Entry->ResolvedPath, &Entry->Apps)) != 0) {
    File->LastSaveError = HostLastSystemError();
    // A save that failed late (its directory flush) leaves its own new file under the name: that
    // is no change made behind our back, and the next save must not take it for one.
    HostFileStamp Now;
    if (HostQueryFileStamp(Entry->ResolvedPath, &Now) == NO_ERROR) File->Stamp = Now;
  }
  if (Result != 0) {
    File->LastSaveFailedNs = HostQueryWallClockNs();
    return Result;
  }
  Entry->Dirty = 0;
  File->LastSaveError = 0;
  File->ChangedOutside = 0;
  if (HostQueryFileStamp(Entry->ResolvedPath, &File->Stamp) != NO_ERROR) File->Stamp = {};
  return 0;
}
