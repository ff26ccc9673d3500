// The writer: lays a profile's tree out as one file image and replaces the profile's file with it
// through a temporary file and a backup name. The record layout is profile_format's.
//
// The file steps, in order: create the temporary file afresh, give it the old file's permissions,
// write the image in one call and flush it; delete a stale backup; rename the file to the backup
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

// Creates TempName afresh with the permissions of ModeFrom, writes Image to it and flushes it.
// Returns 0, or -1 with the temporary file gone.
int32_t WriteTempFile(const char* TempName, const char* ModeFrom, const uint8_t* Image,
                      uint32_t Length) {
  // A leftover (or a planted link) is removed, and the new file is created exclusively, so the
  // write can never be redirected through a link.
  DosDelete(TempName);
  HFILE File = 0;
  ULONG Action = 0;
  if (DosOpen(TempName, &File, &Action, Length, FILE_NORMAL, TempOpenFlags, TempOpenMode,
              nullptr) != 0) {
    return -1;
  }
  // Permissions first, so the data never lies in a file more open than the one it replaces.
  bool Good = HostCopyFileMode(ModeFrom, File) == 0;
  if (Good && Length > 0) {
    ULONG Actual = 0;
    Good = DosWrite(File, Image, Length, &Actual) == 0 && Actual == Length;
  }
  // A failed flush is a failed write: the data may never reach the disk.
  Good = Good && DosResetBuffer(File) == 0;
  DosClose(File);
  if (!Good) {
    DosDelete(TempName);
    return -1;
  }
  return 0;
}

// The file steps of a save, with the save lock held. Returns 0 or -1.
int32_t ReplaceFile(const char* Path, const char* TempName, const char* BackupName,
                    const uint8_t* Image, uint32_t Length) {
  ULONG PathKind = HOST_PATH_MISSING;
  ULONG BackupKind = HOST_PATH_MISSING;
  if (HostQueryPathKind(Path, &PathKind) != 0 || HostQueryPathKind(BackupName, &BackupKind) != 0) {
    return -1;
  }
  // When Path is missing, a backup is the old copy left by a failed restoring rename: the first
  // rename is skipped and the backup stays until the new file is in place. With neither, the file
  // was removed behind our back, and nothing is written.
  bool BackupHoldsOld = PathKind == HOST_PATH_MISSING && BackupKind == HOST_PATH_REGULAR;
  if (PathKind == HOST_PATH_OTHER || (PathKind == HOST_PATH_MISSING && !BackupHoldsOld)) return -1;
  if (WriteTempFile(TempName, BackupHoldsOld ? BackupName : Path, Image, Length) != 0) return -1;
  if (!BackupHoldsOld) {
    // A backup beside an existing file is stale (a crash after the second rename, or a failed
    // delete): the file is the newer complete copy. Left there, it would make every rename fail.
    if (BackupKind != HOST_PATH_MISSING) DosDelete(BackupName);
    if (DosMove(Path, BackupName) != 0) {
      DosDelete(TempName);
      return -1;
    }
  }
  if (DosMove(TempName, Path) != 0) {
    DosMove(BackupName, Path);
    DosDelete(TempName);
    return -1;
  }
  // Until the directory is on disk the renames may be lost; the backup stays, so that a later save
  // repeats the whole sequence over a complete file.
  if (HostFlushDirectory(Path) != 0) return -1;
  DosDelete(BackupName);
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

// The steps of RestoreProfileBackup, with the save lock held.
int32_t RestoreLocked(const char* Path, const char* BackupName, char* Other) {
  ULONG Kind = HOST_PATH_MISSING;
  if (HostQueryPathKind(Path, &Kind) != 0) return -1;
  if (Kind != HOST_PATH_MISSING) return 0;
  if (HostQueryPathKind(BackupName, &Kind) != 0) return -1;
  if (Kind != HOST_PATH_REGULAR) return 0;
  // A backup that another name shares may be that file's: which one it belongs to cannot be told.
  SiblingName(Path, Other);
  if (HostQueryPathKind(Other, &Kind) != 0) return -1;
  if (Kind != HOST_PATH_MISSING) return 0;
  // No directory flush: before and after the move the old copy is found, under either name.
  return DosMove(BackupName, Path) == 0 ? 0 : -1;
}

}  // namespace

int32_t InitProfileWriter() {
  if (WriterReady) return 0;
  for (uint32_t i = 0; i < SaveLockCount; ++i) {
    if (DosCreateMutexSem(nullptr, &SaveLocks[i], 0, 0) != 0) {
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

void DeriveSaveNames(const char* FileName, char* TempName, char* BackupName) {
  size_t Length = strlen(FileName);
  if (EndsInIni(FileName, Length)) Length -= IniSuffixLength;
  memcpy(TempName, FileName, Length);
  memcpy(TempName + Length, TempSuffix, sizeof(TempSuffix));
  memcpy(BackupName, FileName, Length);
  memcpy(BackupName + Length, BackupSuffix, sizeof(BackupSuffix));
}

int32_t WriteProfileFile(const char* Path, const ItemList* Apps) {
  assert(WriterReady);
  uint64_t Measured = MeasureProfileImage(Apps);
  if (Measured > MaxFileLength || strlen(Path) + SaveSuffixLength >= SaveNameCapacity) return -1;
  uint32_t Length = 0;
  uint8_t* Image = EncodeProfileImage(Apps, Measured, &Length);
  // On the heap: server threads run on small stacks.
  char* TempName = static_cast<char*>(AllocateMemory(2 * SaveNameCapacity));
  char* BackupName = TempName + SaveNameCapacity;
  DeriveSaveNames(Path, TempName, BackupName);
  HMTX Lock = SaveLockFor(TempName);
  int32_t Result = -1;
  if (DosRequestMutexSem(Lock, SEM_INDEFINITE_WAIT) == 0) {
    Result = ReplaceFile(Path, TempName, BackupName, Image, Length);
    DosReleaseMutexSem(Lock);
  }
  FreeMemory(TempName);
  FreeMemory(Image);
  return Result;
}

int32_t RestoreProfileBackup(const char* Path) {
  assert(WriterReady);
  if (strlen(Path) + SaveSuffixLength >= SaveNameCapacity) return -1;
  // On the heap: server threads run on small stacks.
  char* TempName = static_cast<char*>(AllocateMemory(3 * SaveNameCapacity));
  char* BackupName = TempName + SaveNameCapacity;
  DeriveSaveNames(Path, TempName, BackupName);
  // The lock of the shared names: between the two renames of a save of the sibling name, that
  // name is missing and the backup is its old copy, which must not be taken for ours.
  HMTX Lock = SaveLockFor(TempName);
  int32_t Result = -1;
  if (DosRequestMutexSem(Lock, SEM_INDEFINITE_WAIT) == 0) {
    Result = RestoreLocked(Path, BackupName, TempName + 2 * SaveNameCapacity);
    DosReleaseMutexSem(Lock);
  }
  FreeMemory(TempName);
  return Result;
}

int32_t SaveProfile(ProfileEntry* Entry) {
  int32_t Result = WriteProfileFile(Entry->ResolvedPath, &Entry->Apps);
  if (Result == 0) Entry->Dirty = 0;
  return Result;
}
