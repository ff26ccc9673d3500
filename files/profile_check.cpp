// Judging and writing profile files outside the daemon, by the loader's and the writer's own code.
#include "files/profile_check.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "files/profile_format.h"
#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "store/profile_entry.h"
#include "store/profile_tree.h"

namespace {

constexpr ULONG ReadOnlyFlags = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG ReadOnlyMode = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_SEQUENTIAL |
                               OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;
// As the daemon makes a missing profile: an empty file, 0666 less the umask.
constexpr ULONG CreateFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG CreateMode =
    OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYWRITE | OPEN_ACCESS_READWRITE;

int32_t Refuse(FileFault* Fault, uint32_t Offset, const char* Record, int32_t NotAProfile,
               const char* Format, ...) __attribute__((format(printf, 5, 6)));
int32_t Refuse(FileFault* Fault, uint32_t Offset, const char* Record, int32_t NotAProfile,
               const char* Format, ...) {
  Fault->NotAProfile = NotAProfile;
  Fault->Offset = Offset;
  Fault->Record = Record;
  va_list Arguments;
  va_start(Arguments, Format);
  vsnprintf(Fault->Rule, sizeof Fault->Rule, Format, Arguments);
  va_end(Arguments);
  return -1;
}

// Whether the first bytes of a file (up to a header's worth) are those of a profile, its damage
// aside: a signature of FFFFFFFF, or else a first application offset of 20. A file with neither is
// another kind of file; one with either is a damaged profile, which recover may read.
bool BeginsAsAProfile(const uint8_t* Bytes, uint32_t Length) {
  const uint8_t Signature[] = {0xFF, 0xFF, 0xFF, 0xFF}, FirstApp[] = {20, 0, 0, 0};
  uint32_t SignatureBytes = Length < 4 ? Length : 4;
  if (memcmp(Bytes, Signature, SignatureBytes) == 0) return true;
  return Length >= 8 && memcmp(Bytes + 4, FirstApp, 4) == 0;
}

// Reads up to Count bytes into At; *Got receives how many came. Returns 0 or an errno.
int32_t ReadUpTo(HFILE File, uint8_t* At, uint32_t Count, uint32_t* Got) {
  ULONG Actual = 0;
  HostResetSystemError();
  if (DosRead(File, At, Count, &Actual) != NO_ERROR) {
    return HostLastSystemError() != 0 ? HostLastSystemError() : EIO;
  }
  *Got = Actual;
  return 0;
}

// Reads the header and then the rest of the length it gives (no more than the file holds).
int32_t ReadOpenProfile(HFILE File, uint8_t** Bytes, uint32_t* Length) {
  uint8_t Header[HeaderLength];
  uint32_t Got = 0;
  int32_t Error = ReadUpTo(File, Header, HeaderLength, &Got);
  if (Error != 0 || Got == 0) return Error;
  uint32_t Want = Got;
  if (Got == HeaderLength && CheckProfileHeader(Header) == 0) {
    ProfileFileHeader H;
    DecodeHeader(Header, &H);
    ULONG FileSize = 0;
    if (HostQueryFileSize(File, &FileSize) != NO_ERROR) return EIO;
    // A header that claims more than the file holds must not make us ask for gigabytes.
    Want = H.FileLength < FileSize ? H.FileLength : static_cast<uint32_t>(FileSize);
    if (Want < HeaderLength) Want = HeaderLength;
  }
  uint8_t* Image = static_cast<uint8_t*>(AllocateMemory(Want));
  memcpy(Image, Header, Got);
  uint32_t Body = 0;
  if (Want > Got) Error = ReadUpTo(File, Image + Got, Want - Got, &Body);
  if (Error != 0) {
    FreeMemory(Image);
    return Error;
  }
  *Bytes = Image;
  *Length = Got + Body;
  return 0;
}

}  // namespace

int32_t ReadProfileBytes(const char* Path, uint8_t** Bytes, uint32_t* Length) {
  *Bytes = nullptr;
  *Length = 0;
  ULONG Kind = HOST_PATH_MISSING;
  HostResetSystemError();
  if (HostQueryPathKind(Path, &Kind) != NO_ERROR) {
    return HostLastSystemError() != 0 ? HostLastSystemError() : EIO;
  }
  if (Kind == HOST_PATH_MISSING) return ENOENT;
  if (Kind != HOST_PATH_REGULAR) return EINVAL;
  HFILE File = 0;
  ULONG Action = 0;
  HostResetSystemError();
  if (DosOpen(Path, &File, &Action, 0, FILE_NORMAL, ReadOnlyFlags, ReadOnlyMode, nullptr) !=
      NO_ERROR) {
    return HostLastSystemError() != 0 ? HostLastSystemError() : EIO;
  }
  int32_t Error = ReadOpenProfile(File, Bytes, Length);
  DosClose(File);
  return Error;
}

int32_t JudgeProfileBytes(const uint8_t* Bytes, uint32_t Length, ItemList* List, FileFault* Fault) {
  if (Length == 0) return 0;  // a file of 0 bytes is an empty profile
  if (!BeginsAsAProfile(Bytes, Length)) {
    return Refuse(Fault, 0, "header", 1, "the signature is not FFFFFFFF");
  }
  if (Length < HeaderLength) {
    return Refuse(Fault, 0, "header", 0,
                  "the file holds %" PRIu32 " bytes, fewer than a 20-byte header", Length);
  }
  ParseFault Parse{};
  if (CheckProfileHeader(Bytes, &Parse) != 0) {
    return Refuse(Fault, Parse.Offset, Parse.Record, 0, "%s", Parse.Rule);
  }
  ProfileFileHeader Header;
  DecodeHeader(Bytes, &Header);
  if (Length < Header.FileLength) {
    return Refuse(Fault, 8, "header", 0,
                  "the header gives a file length of %" PRIu32
                  " bytes but the file holds only %" PRIu32,
                  Header.FileLength, Length);
  }
  // Bytes behind the header's file length are not read.
  if (ParseProfileImage(Bytes, Header.FileLength, List, &Parse) != 0) {
    FreeProfileTree(List);
    return Refuse(Fault, Parse.Offset, Parse.Record, 0, "%s", Parse.Rule);
  }
  return 0;
}

int32_t WriteProfileAnew(const char* Path, const ItemList* Apps, char* Why, size_t Capacity) {
  if (InitProfileWriter() != 0) {
    snprintf(Why, Capacity, "cannot set up the profile writer");
    return -1;
  }
  uint64_t Length = MeasureProfileImage(Apps);
  if (Length > MaxFileLength) {
    snprintf(Why, Capacity,
             "the profile would take %" PRIu64 " bytes, more than a profile file can hold", Length);
    return ResultTooLarge;
  }
  // The writer replaces an existing file, or the old copy in its backup; a new one starts as the
  // empty file the daemon would make.
  size_t PathLength = strlen(Path);
  char* Names = static_cast<char*>(AllocateMemory(2 * SaveNameCapacity + ResolvedPathCapacity));
  char* Backup = Names + SaveNameCapacity;
  char* Resolved = Names + 2 * SaveNameCapacity;
  int32_t Result = -1;
  bool Created = false;
  ULONG Kind = HOST_PATH_MISSING, BackupKind = HOST_PATH_MISSING;
  if (!SaveNamesFit(Path, PathLength)) {
    snprintf(Why, Capacity, "cannot write %s: the names of its save would be too long", Path);
  } else {
    DeriveSaveNames(Path, Names, Backup);
    HostQueryPathKind(Path, &Kind);
    HostQueryPathKind(Backup, &BackupKind);
    if (Kind == HOST_PATH_MISSING && BackupKind == HOST_PATH_MISSING) {
      HFILE File = 0;
      ULONG Action = 0;
      HostResetSystemError();
      if (DosOpen(Path, &File, &Action, 0, FILE_NORMAL, CreateFlags, CreateMode, nullptr) !=
          NO_ERROR) {
        snprintf(Why, Capacity, "cannot create %s: %s", Path, strerror(HostLastSystemError()));
        FreeMemory(Names);
        return -1;
      }
      DosClose(File);
      Created = Action == FILE_CREATED;
    }
    if (HostResolvePath(Path, Resolved, ResolvedPathCapacity) != NO_ERROR) {
      snprintf(Why, Capacity, "cannot write %s: its folder cannot be resolved", Path);
    } else if (WriteProfileFile(Resolved, Apps) != 0) {
      DescribeSaveFailure(Resolved, LastWriteFailure(), Why, Capacity);
    } else {
      Result = 0;
    }
  }
  if (Result != 0 && Created) DosDelete(Path);
  FreeMemory(Names);
  return Result;
}

namespace {

// The bytes one item takes in a block of items: the record, the name and its zero, the value.
uint64_t ItemBytes(uint32_t NameLength, uint32_t ValueLength) {
  return sizeof(ProfileItem) + NameLength + 1 + ValueLength;
}

// Lays out the applications of List as items in one block.
ProfileItem* FlattenTree(const ItemList* List, uint32_t* Count) {
  uint64_t Bytes = 0;
  uint32_t Items = 0;
  for (const ListNode* A = List->Head; A != nullptr; A = A->Next) {
    const auto* App = static_cast<const AppRecord*>(A->Item);
    Bytes += ItemBytes(App->NameLength - 1u, 0);
    ++Items;
    for (const ListNode* K = App->Keys.Head; K != nullptr; K = K->Next) {
      const auto* Key = static_cast<const KeyRecord*>(K->Item);
      Bytes += ItemBytes(Key->NameLength - 1u, Key->ValueLength);
      ++Items;
    }
  }
  *Count = Items;
  if (Items == 0) return nullptr;
  auto* Block = static_cast<ProfileItem*>(AllocateMemory(Bytes));
  char* Text = reinterpret_cast<char*>(Block + Items);
  ProfileItem* Out = Block;
  // A record's name holds its zero byte already: NameLength bytes copy the name and the zero.
  auto Put = [&Text](const char* Name, uint16_t NameLength, const uint8_t* Value,
                     uint16_t ValueLength, int32_t Size, ProfileItem* Item) {
    memcpy(Text, Name, NameLength - 1u);
    Text[NameLength - 1u] = '\0';
    Item->Name = Text;
    Item->NameLength = NameLength - 1u;
    Text += NameLength;
    Item->ValueSize = Size;
    Item->Value = Size < 0 ? nullptr : Text;
    if (ValueLength > 0) memcpy(Text, Value, ValueLength);
    Text += ValueLength;
  };
  for (const ListNode* A = List->Head; A != nullptr; A = A->Next) {
    const auto* App = static_cast<const AppRecord*>(A->Item);
    Put(App->Name, App->NameLength, nullptr, 0, -1, Out++);
    for (const ListNode* K = App->Keys.Head; K != nullptr; K = K->Next) {
      const auto* Key = static_cast<const KeyRecord*>(K->Item);
      Put(Key->Name, Key->NameLength, Key->Value, Key->ValueLength, Key->ValueLength, Out++);
    }
  }
  return Block;
}

bool ItemFits(const ProfileItem& Item) {
  if (Item.Name == nullptr || Item.NameLength > static_cast<uint32_t>(MaxNameChars)) return false;
  if (Item.ValueSize < 0) return Item.ValueSize == -1;
  return Item.ValueSize <= MaxValueLength && (Item.Value != nullptr || Item.ValueSize == 0);
}

}  // namespace

int32_t JudgeProfileItems(const uint8_t* Bytes, uint32_t Length, ProfileItem** Items,
                          uint32_t* Count, FileFault* Fault) {
  *Items = nullptr;
  *Count = 0;
  ItemList List;
  ListInit(&List, ListFreeOwned);
  if (JudgeProfileBytes(Bytes, Length, &List, Fault) != 0) return -1;
  *Items = FlattenTree(&List, Count);
  FreeProfileTree(&List);
  return 0;
}

int32_t WriteProfileItems(const char* Path, const ProfileItem* Items, uint32_t Count, char* Why,
                          size_t Capacity) {
  for (uint32_t i = 0; i < Count; ++i) {
    if (!ItemFits(Items[i]) || (i == 0 && Items[i].ValueSize >= 0)) return ERROR_INVALID_PARAMETER;
  }
  ItemList Apps;
  ListInit(&Apps, ListFreeOwned);
  AppRecord* App = nullptr;
  for (uint32_t i = 0; i < Count; ++i) {
    // A record's name is its bytes and a zero byte: the item's name carries that zero after it.
    uint16_t NameLength = static_cast<uint16_t>(Items[i].NameLength + 1);
    if (Items[i].ValueSize < 0) {
      App = AppendApp(&Apps, Items[i].Name, NameLength);
    } else {
      AppendKey(App, Items[i].Name, NameLength, Items[i].Value,
                static_cast<uint16_t>(Items[i].ValueSize));
    }
  }
  int32_t Result = WriteProfileAnew(Path, &Apps, Why, Capacity);
  FreeProfileTree(&Apps);
  return Result;
}

int32_t QueryBackupName(const char* Path, char* Backup, size_t Capacity) {
  size_t Length = strlen(Path);
  if (Length + SaveSuffixLength >= Capacity || Length + SaveSuffixLength >= SaveNameCapacity) {
    return ERROR_INVALID_PARAMETER;
  }
  char* Temp = static_cast<char*>(AllocateMemory(SaveNameCapacity));
  DeriveSaveNames(Path, Temp, Backup);
  FreeMemory(Temp);
  return 0;
}
