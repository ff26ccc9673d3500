// The loader: opens a profile file, reads it whole in two reads, and walks its chains of records
// into an in-memory tree, testing every record before anything is built from it. The records' byte
// layout is profile_format's; the tree's records are the store's.
#include "files/profile_loader.h"

#include <cstring>

#include "files/profile_format.h"
#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "store/profile_entry.h"
#include "store/profile_tree.h"

namespace {

constexpr ULONG LoaderOpenFlags = OPEN_ACTION_CREATE_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG LoaderOpenMode = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_SEQUENTIAL |
                                 OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYWRITE |
                                 OPEN_ACCESS_READWRITE;
// A file the daemon may read but not write, and a file read again, are only read.
constexpr ULONG ReadOnlyOpenFlags = OPEN_ACTION_FAIL_IF_NEW | OPEN_ACTION_OPEN_IF_EXISTS;
constexpr ULONG ReadOnlyOpenMode = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_SEQUENTIAL |
                                   OPEN_FLAGS_NOINHERIT | OPEN_SHARE_DENYWRITE |
                                   OPEN_ACCESS_READONLY;

int32_t Refuse(ParseFault* Fault, uint32_t Offset, const char* Record, const char* Rule) {
  if (Fault != nullptr) *Fault = ParseFault{Offset, Record, Rule};
  return -1;
}

// The state of one walk over an image.
struct Walk {
  const uint8_t* Image;
  uint32_t FileLength;
  uint8_t* Claimed;    // one bit per image byte: set once a record has been read there
  uint64_t SpanBytes;  // name and value bytes copied out so far
  ParseFault* Fault;
};

// Takes the Length bytes of the record at Offset for it. Returns 0, or -1 when the record does not
// lie wholly inside the image or shares a byte with a record already read.
int32_t ClaimRecord(Walk* W, uint32_t Offset, uint32_t Length, const char* Record) {
  if (Offset > W->FileLength || W->FileLength - Offset < Length) {
    return Refuse(W->Fault, Offset, Record,
                  "the record does not lie wholly inside the file length");
  }
  for (uint32_t i = Offset; i < Offset + Length; ++i) {
    uint8_t Bit = static_cast<uint8_t>(1u << (i & 7));
    if (W->Claimed[i >> 3] & Bit) {
      return Refuse(W->Fault, Offset, Record,
                    "the record overlaps one already read (a chain leads back)");
    }
    W->Claimed[i >> 3] |= Bit;
  }
  return 0;
}

// Tests a name span and counts its bytes (and those of the value, when there is one) against the
// image length. Returns 0 or -1.
int32_t CheckSpans(Walk* W, uint32_t At, const char* Record, uint16_t NameLength,
                   uint16_t ValueLength) {
  if (NameLength == 0) return Refuse(W->Fault, At, Record, "the name length is 0");
  W->SpanBytes += static_cast<uint64_t>(NameLength) + ValueLength;
  if (W->SpanBytes > W->FileLength) {
    return Refuse(W->Fault, At, Record, "names and values together exceed the file length");
  }
  return 0;
}

// Reads the key chain that starts at Offset into App's keys. Returns 0 or -1.
int32_t WalkKeys(Walk* W, uint32_t Offset, AppRecord* App) {
  while (Offset != 0) {
    if (ClaimRecord(W, Offset, KeyRecordLength, "key") != 0) return -1;
    KeyFileRecord R;
    DecodeKeyRecord(W->Image + Offset, &R);
    if (BadOffset(R.NextKeyOffset, W->FileLength)) {
      return Refuse(W->Fault, Offset, "key", "the next key offset is not below the file length");
    }
    if (BadSpan(R.NameOffset, R.NameLength, R.NameLength2, W->FileLength)) {
      return Refuse(W->Fault, Offset, "key",
                    "the name's length copies differ or it lies outside the file length");
    }
    if (BadSpan(R.ValueOffset, R.ValueLength, R.ValueLength2, W->FileLength)) {
      return Refuse(W->Fault, Offset, "key",
                    "the value's length copies differ or it lies outside the file length");
    }
    if (CheckSpans(W, Offset, "key", R.NameLength, R.ValueLength) != 0) return -1;
    AppendKey(App, reinterpret_cast<const char*>(W->Image + R.NameOffset), R.NameLength,
              W->Image + R.ValueOffset, R.ValueLength);
    Offset = R.NextKeyOffset;
  }
  return 0;
}

// Reads the application chain that starts at the first record into List. Returns 0 or -1.
int32_t WalkApps(Walk* W, ItemList* List) {
  uint32_t Offset = HeaderLength;
  do {
    if (ClaimRecord(W, Offset, AppRecordLength, "application") != 0) return -1;
    AppFileRecord R;
    DecodeAppRecord(W->Image + Offset, &R);
    if (BadOffset(R.FirstKeyOffset, W->FileLength) || BadOffset(R.NextAppOffset, W->FileLength)) {
      return Refuse(W->Fault, Offset, "application", "a chain offset is not below the file length");
    }
    if (BadSpan(R.NameOffset, R.NameLength, R.NameLength2, W->FileLength)) {
      return Refuse(W->Fault, Offset, "application",
                    "the name's length copies differ or it lies outside the file length");
    }
    if (CheckSpans(W, Offset, "application", R.NameLength, 0) != 0) return -1;
    // Linked into List before its keys are read, so a bad key leaves nothing unowned.
    AppRecord* App =
        AppendApp(List, reinterpret_cast<const char*>(W->Image + R.NameOffset), R.NameLength);
    if (WalkKeys(W, R.FirstKeyOffset, App) != 0) return -1;
    Offset = R.NextAppOffset;
  } while (Offset != 0);
  return 0;
}

// Reads the header and the body of the open File into List. Returns 0 or -1; after -1 List is
// empty.
int32_t ReadProfile(HFILE File, ItemList* List) {
  uint8_t Header[HeaderLength];
  ULONG Actual = 0;
  if (DosRead(File, Header, HeaderLength, &Actual) != NO_ERROR) return -1;
  if (Actual == 0) return 0;  // an empty file is an empty profile
  if (Actual != HeaderLength || CheckProfileHeader(Header) != 0) return -1;
  ProfileFileHeader H;
  DecodeHeader(Header, &H);
  if (H.FileLength == HeaderLength) return 0;
  // Refused before the image is allocated: a damaged header must not make us ask for gigabytes.
  ULONG FileSize = 0;
  if (HostQueryFileSize(File, &FileSize) != NO_ERROR || FileSize < H.FileLength) return -1;
  uint8_t* Image = static_cast<uint8_t*>(AllocateMemory(H.FileLength));
  memcpy(Image, Header, HeaderLength);
  uint32_t BodyLength = H.FileLength - HeaderLength;
  int32_t Result = -1;
  if (DosRead(File, Image + HeaderLength, BodyLength, &Actual) == NO_ERROR &&
      Actual == BodyLength) {
    Result = ParseProfileImage(Image, H.FileLength, List);
  }
  FreeMemory(Image);
  if (Result != 0) FreeProfileTree(List);
  return Result;
}

// Returns 0 when the temporary and backup names of Path can be created beside it, else -1.
int32_t CheckSaveNames(const char* Path, char* Names) {
  if (!SaveNamesFit(Path, strlen(Path))) return -1;
  char* Temp = Names;
  DeriveSaveNames(Path, Temp, Names + SaveNameCapacity);
  const char* Slash = strrchr(Temp, '/');
  size_t Component = strlen(Slash == nullptr ? Temp : Slash + 1);
  ULONG Max = 0;
  if (HostQueryNameMax(Path, &Max) != NO_ERROR || Component > Max) return -1;
  return 0;
}

}  // namespace

int32_t CheckProfileHeader(const uint8_t* Header, ParseFault* Fault) {
  ProfileFileHeader H;
  DecodeHeader(Header, &H);
  if (H.Signature != ProfileSignature)
    return Refuse(Fault, 0, "header", "the signature is not FFFFFFFF");
  if (H.FirstAppOffset != HeaderLength) {
    return Refuse(Fault, 4, "header", "the first application offset is not 20");
  }
  if (H.FileLength < HeaderLength || H.FileLength > MaxFileLength) {
    return Refuse(Fault, 8, "header", "the file length is below 20 or above 2^31 - 1");
  }
  return 0;
}

int32_t ParseProfileImage(const uint8_t* Image, uint32_t FileLength, ItemList* List,
                          ParseFault* Fault) {
  if (FileLength < HeaderLength)
    return Refuse(Fault, 0, "header", "the file is shorter than a header");
  if (CheckProfileHeader(Image, Fault) != 0) return -1;
  ProfileFileHeader H;
  DecodeHeader(Image, &H);
  if (H.FileLength != FileLength) {
    return Refuse(Fault, 8, "header", "the header's file length is not the image's length");
  }
  if (FileLength == HeaderLength) return 0;
  Walk W{Image, FileLength, static_cast<uint8_t*>(AllocateMemory(FileLength / 8 + 1)), 0, Fault};
  memset(W.Claimed, 0, FileLength / 8 + 1);
  int32_t Result = WalkApps(&W, List);
  FreeMemory(W.Claimed);
  return Result;
}

namespace {

// Reads the open File into List and notes its stamp and whether it may be written in Loaded.
int32_t ReadOpenFile(HFILE File, const char* Path, bool Existed, ItemList* List,
                     LoadedFile* Loaded) {
  HostResetSystemError();
  int32_t Result = Existed ? ReadProfile(File, List) : 0;  // created: empty profile
  if (Result != 0) {
    Loaded->Error = HostLastSystemError() != 0 ? HostLastSystemError() : LoadErrorNotAProfile;
    return Result;
  }
  if (HostQueryFileStampOf(File, &Loaded->Stamp) != NO_ERROR) Loaded->Stamp = HostFileStamp{};
  Loaded->ReadOnly = HostQueryWritable(Path) == NO_ERROR ? 0 : HostLastSystemError();
  return 0;
}

}  // namespace

int32_t LoadProfileFile(const uint8_t* Name, const char* ResolvedPath, ItemList* List,
                        LoadedFile* Loaded) {
  ListInit(List, ListFreeOwned);
  LoadedFile Ignored;
  if (Loaded == nullptr) Loaded = &Ignored;
  *Loaded = LoadedFile{};
  // A work area for the derived names, and the zero-terminated given name; on the heap because
  // server threads run on small stacks.
  char* Names = static_cast<char*>(AllocateMemory(2 * SaveNameCapacity + MaxFileNameLength + 1));
  const char* Path = ResolvedPath;
  if (Path == nullptr) {
    char* Given = Names + 2 * SaveNameCapacity;
    memcpy(Given, Name + 1, Name[0]);
    Given[Name[0]] = 0;
    Path = Given;
  }
  int32_t Result = -1;
  HostResetSystemError();
  if (CheckSaveNames(Path, Names) == 0 && RestoreProfileBackup(Path) == 0) {
    HFILE File = 0;
    ULONG Action = 0;
    // Anything but a regular file is refused by DosOpen without blocking.
    APIRET Opened =
        DosOpen(Path, &File, &Action, 0, FILE_NORMAL, LoaderOpenFlags, LoaderOpenMode, nullptr);
    // A file that may be read but not written is served read only.
    if (Opened == ERROR_ACCESS_DENIED) {
      int32_t Denied = HostLastSystemError();
      Opened = DosOpen(Path, &File, &Action, 0, FILE_NORMAL, ReadOnlyOpenFlags, ReadOnlyOpenMode,
                       nullptr);
      if (Opened != NO_ERROR) Loaded->Error = Denied;
    }
    if (Opened == NO_ERROR) {
      Result = ReadOpenFile(File, Path, Action == FILE_EXISTED, List, Loaded);
      DosClose(File);
    } else if (Loaded->Error == 0) {
      Loaded->Error = HostLastSystemError();
    }
  } else {
    Loaded->Error = HostLastSystemError();
  }
  if (Result != 0 && Loaded->Error == 0) Loaded->Error = LoadErrorNotAProfile;
  FreeMemory(Names);
  return Result;
}

int32_t ReloadProfileFile(const char* ResolvedPath, ItemList* List, LoadedFile* Loaded) {
  ListInit(List, ListFreeOwned);
  *Loaded = LoadedFile{};
  HFILE File = 0;
  ULONG Action = 0;
  HostResetSystemError();
  if (DosOpen(ResolvedPath, &File, &Action, 0, FILE_NORMAL, ReadOnlyOpenFlags, ReadOnlyOpenMode,
              nullptr) != NO_ERROR) {
    Loaded->Error = HostLastSystemError() != 0 ? HostLastSystemError() : LoadErrorNotAProfile;
    return -1;
  }
  int32_t Result = ReadOpenFile(File, ResolvedPath, true, List, Loaded);
  DosClose(File);
  return Result;
}
