// The client library's C interface, built on the client half of the platform layer: the pipe for
// requests and replies (host/protocol.h), gettable shared memory for names, values and buffers.
//
// Each connection keeps one gettable block of its own and lays every request's fields out in it:
// the application name, then the key name, then the buffer or the value. The block grows when a
// request needs more and is otherwise reused, so a request allocates nothing. Because the four
// requests wait for their reply without limit, the daemon is done with the block before the next
// request writes into it.
//
// A connection holds a pipe instance only while it talks (the lease of the platform layer): a call
// takes one when the connection has none, and the instance goes back once the connection has been
// idle for ConnectionLingerUs, so that programs which stay connected do not keep the daemon's
// three instances from the others. The daemon's handles belong to the daemon, not to the
// connection, so nothing is lost when an instance goes.
//
// The header's macros restate host/protocol.h, which is the source: the static_asserts below tie
// each one to it. The offline calls live in offline_files.cpp, the table of the header's numbers
// in header_facts.cpp.
#include "client/ombrix_client.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "host/platform/os2.h"
#include "host/protocol.h"

// The header's numbers are the daemon's and the platform's own.
static_assert(OMBRIX_ERROR_ACCESS_DENIED == ERROR_ACCESS_DENIED);
static_assert(OMBRIX_ERROR_NOT_ENOUGH_MEMORY == ERROR_NOT_ENOUGH_MEMORY);
static_assert(OMBRIX_ERROR_INVALID_PARAMETER == ERROR_INVALID_PARAMETER);
static_assert(OMBRIX_ERROR_BROKEN_PIPE == ERROR_BROKEN_PIPE);
static_assert(OMBRIX_ERROR_FILENAME_EXCED_RANGE == ERROR_FILENAME_EXCED_RANGE);
static_assert(OMBRIX_ERROR_PIPE_BUSY == ERROR_PIPE_BUSY);
static_assert(OMBRIX_ERROR_NO_DAEMON == ERROR_PIPE_NOT_CONNECTED);
static_assert(OMBRIX_ERROR_TIMEOUT == ERROR_TIMEOUT);
static_assert(OMBRIX_QUERY_SIZE == QuerySize && OMBRIX_QUERY_DATA == QueryData);
static_assert(OMBRIX_RESULT_DONE == ResultDone && OMBRIX_RESULT_NOTHING == ResultNothing &&
              OMBRIX_RESULT_FAILED == ResultFailed);
static_assert(OMBRIX_MAX_NAME_LENGTH == MaxNameChars && OMBRIX_MAX_VALUE_SIZE == MaxValueLength &&
              OMBRIX_MAX_FILE_NAME_LENGTH == MaxFileNameLength);
static_assert(OMBRIX_PIPE_INSTANCES == PipeInstanceCount);
static_assert(std::string_view(OMBRIX_PIPE_NAME) == ProfilePipeName);
static_assert(OMBRIX_STATUS_UNSAVED == StatusUnsaved && OMBRIX_STATUS_READ_ONLY == StatusReadOnly &&
              OMBRIX_STATUS_CHANGED_OUTSIDE == StatusChangedOutside);
static_assert(OMBRIX_RESULT_TOO_SMALL == ResultTooSmall &&
              OMBRIX_RESULT_NOT_SAVED == ResultNotSaved &&
              OMBRIX_RESULT_BAD_NAME == ResultBadName &&
              OMBRIX_RESULT_BAD_VALUE == ResultBadValue &&
              OMBRIX_RESULT_TOO_LARGE == ResultTooLarge);
static_assert(OMBRIX_CHANGE_SET_KEY == ChangeSetKey &&
              OMBRIX_CHANGE_DELETE_KEY == ChangeDeleteKey &&
              OMBRIX_CHANGE_DELETE_APP == ChangeDeleteApp &&
              OMBRIX_CHANGE_DELETE_ALL == ChangeDeleteAll);

static_assert(OMBRIX_LOOKUP_CAUSE_MASK == LookupCauseMask &&
              OMBRIX_CAUSE_NOT_A_PROFILE == CauseNotAProfile &&
              OMBRIX_CAUSE_TABLE_FULL == CauseTableFull &&
              OMBRIX_CAUSE_CHANGED_OUTSIDE == CauseChangedOutside &&
              OMBRIX_LOOKUP_READ_ONLY == LookupReadOnly && OMBRIX_LOOKUP_UNSAVED == LookupUnsaved &&
              OMBRIX_LOOKUP_CHANGED_OUTSIDE == LookupChangedOutside);

// A profile that the connection opened and has not closed: the open request that opened it, the
// handle the daemon answered, and how many of those opens are still counted. Inherited is the
// handle a forked child got from its parent for it (-1 for a profile opened in this process).
struct OpenedProfile {
  OpenRequest Request;
  int32_t Handle;
  int32_t Inherited;
  int32_t Opens;
};

struct OmbrixConnection {
  HLEASE Pipe;
  uint8_t* Block;      // the connection's gettable block, null until a request needs one
  uint32_t BlockSize;  // its size in bytes
  ULONG BlockForks;    // HostForkCount when the block was allocated
  // What the connection holds open, OpenedCount of OpenedRoom records (null while the room is 0),
  // as of the process HostForkCount named OpenedForks.
  OpenedProfile* Opened;
  uint32_t OpenedCount;
  uint32_t OpenedRoom;
  ULONG OpenedForks;
};

namespace {

// How long a connection keeps its pipe instance after its last call, in microseconds. A burst of
// calls reuses one instance, since taking one costs some 20 times a query; an idle program gives
// its instance back at once after that, so that many programs calling now and then share the
// daemon's three instances. Benchmark trees alone set OMBRIX_CONNECTION_LINGER_US, to measure
// another linger.
#ifndef OMBRIX_CONNECTION_LINGER_US
#define OMBRIX_CONNECTION_LINGER_US 100
#endif
constexpr ULONG ConnectionLingerUs = OMBRIX_CONNECTION_LINGER_US;

constexpr uint32_t BlockGranule = 64u << 10;  // the arena's unit: smaller blocks save nothing
constexpr ULONG GettableFlags = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE;

// Makes the connection's block at least Need bytes long. The old block is freed only once the new
// one is there, so a failure leaves the connection as it was.
int32_t EnsureBlock(OmbrixConnection* Connection, uint64_t Need) {
  // In a forked child the block is the parent's, which the parent goes on using.
  if (Connection->Block != nullptr && Connection->BlockForks != HostForkCount()) {
    Connection->Block = nullptr;
    Connection->BlockSize = 0;
  }
  if (Need <= Connection->BlockSize) return NO_ERROR;
  uint64_t Size = (Need + BlockGranule - 1) / BlockGranule * BlockGranule;
  if (Size > UINT32_MAX) return ERROR_NOT_ENOUGH_MEMORY;
  PVOID Base = nullptr;
  APIRET Result = DosAllocSharedMem(&Base, nullptr, static_cast<ULONG>(Size), GettableFlags);
  if (Result != NO_ERROR) return static_cast<int32_t>(Result);
  if (Connection->Block != nullptr) DosFreeMem(Connection->Block);
  Connection->Block = static_cast<uint8_t*>(Base);
  Connection->BlockSize = static_cast<uint32_t>(Size);
  Connection->BlockForks = HostForkCount();
  return NO_ERROR;
}

// Where a request's fields lie in the connection's block: 32-bit addresses, 0 for an absent one.
struct Layout {
  uint32_t AppName;
  uint32_t KeyName;
  uint32_t Data;  // the buffer or the value
};

// Copies the names into the block and places the data area of DataBytes after them. A present
// data area always gets an address inside the block, even when it is empty.
int32_t LayOut(OmbrixConnection* Connection, const char* AppName, const char* KeyName, bool HasData,
               uint32_t DataBytes, Layout* Fields) {
  size_t AppBytes = AppName != nullptr ? strlen(AppName) + 1 : 0;
  size_t KeyBytes = KeyName != nullptr ? strlen(KeyName) + 1 : 0;
  uint64_t Need = uint64_t{AppBytes} + KeyBytes + DataBytes + 1;
  if (Need > 1) {
    int32_t Result = EnsureBlock(Connection, Need);
    if (Result != NO_ERROR) return Result;
  }
  uint8_t* At = Connection->Block;
  // GCC 12 takes the caller's name for a possible part of the block and warns of an overlap that
  // a block of this connection's own never has with a name the caller passes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (AppName != nullptr) memcpy(At, AppName, AppBytes);
#pragma GCC diagnostic pop
  if (KeyName != nullptr) memcpy(At + AppBytes, KeyName, KeyBytes);
  Fields->AppName = AppName != nullptr ? HostAddressOf(At) : 0;
  Fields->KeyName = KeyName != nullptr ? HostAddressOf(At + AppBytes) : 0;
  Fields->Data = HasData ? HostAddressOf(At + AppBytes + KeyBytes) : 0;
  return NO_ERROR;
}

// Writes a request in one write.
int32_t Send(HFILE Pipe, const void* Request, uint32_t Length) {
  ULONG Written = 0;
  APIRET Result = DosWrite(Pipe, Request, Length, &Written);
  if (Result == NO_ERROR && Written != Length) Result = ERROR_BROKEN_PIPE;
  return static_cast<int32_t>(Result);
}

// Reads a whole reply of Length bytes, however the stream cuts it; 109 when the daemon hangs up.
int32_t ReceiveReply(HFILE Pipe, Reply* Answer, uint32_t Length) {
  uint8_t* Bytes = reinterpret_cast<uint8_t*>(Answer);
  uint32_t Have = 0;
  while (Have < Length) {
    ULONG Got = 0;
    APIRET Result = DosRead(Pipe, Bytes + Have, Length - Have, &Got);
    if (Result != NO_ERROR) return static_cast<int32_t>(Result);
    if (Got == 0) return ERROR_BROKEN_PIPE;
    Have += Got;
  }
  return NO_ERROR;
}

// One request and its reply on one instance. A request that could not be sent on the instance the
// connection kept (the daemon that served it has gone, or took the instance back for a waiting
// client) reached no daemon, so it is sent once more on a new one; a reply that does not come
// whole breaks the exchange (109), and the instance goes.
int32_t Exchange(OmbrixConnection* Connection, const void* Request, uint32_t RequestLength,
                 Reply* Answer, uint32_t ReplyLength) {
  for (int Attempt = 0;; ++Attempt) {
    HFILE Pipe = 0;
    int32_t Result = static_cast<int32_t>(HostTakePipe(Connection->Pipe, &Pipe));
    if (Result != NO_ERROR) return Result;
    Result = Send(Pipe, Request, RequestLength);
    bool Sent = Result == NO_ERROR;
    if (Sent) Result = ReceiveReply(Pipe, Answer, ReplyLength);
    HostGivePipe(Connection->Pipe, Result == NO_ERROR);
    if (Sent || Result != ERROR_BROKEN_PIPE || Attempt > 0) return Result;
  }
}

// Copies what the daemon wrote into the data area back to Buffer. A value or a list in data mode
// is its first Size bytes; a list's closing zero byte lies after the bytes the list takes (Size,
// or in size mode Size less the closing byte it counts) and is stored while it is inside Buffer.
void CopyBack(const uint8_t* Data, int32_t Mode, bool Listing, int32_t BufferSize, int32_t Size,
              uint8_t* Buffer) {
  if (BufferSize <= 0 || Size < 0) return;
  if (Mode == OMBRIX_QUERY_DATA) memcpy(Buffer, Data, Size < BufferSize ? Size : BufferSize);
  if (!Listing) return;
  int32_t End = Mode == OMBRIX_QUERY_SIZE && Size > 0 ? Size - 1 : Size;
  if (End < BufferSize) Buffer[End] = Data[End];
}

// Puts FileName into the open request as the daemon is to see it: an absolute name as given, a
// relative one after this process's working directory and a '/' (the daemon's own directory means
// nothing to the caller). 87 for an empty name, a result over 255 bytes (never cut), or a relative
// name when the working directory cannot be told.
int32_t AbsoluteName(const char* FileName, OpenRequest* Request) {
  size_t Length = strnlen(FileName, FileNameFieldLength + 1);
  if (Length == 0) return ERROR_INVALID_PARAMETER;
  size_t Prefix = 0;
  if (FileName[0] != '/') {
    char Directory[FileNameFieldLength + 1];
    if (HostQueryCurrentDir(Directory, sizeof(Directory)) != NO_ERROR) {
      return ERROR_INVALID_PARAMETER;
    }
    Prefix = strlen(Directory);
    // The root directory already ends with its '/'.
    if (Prefix > 0 && Directory[Prefix - 1] != '/') Directory[Prefix++] = '/';
    if (Prefix > FileNameFieldLength) return ERROR_INVALID_PARAMETER;
    memcpy(Request->FileName, Directory, Prefix);
  }
  if (Length > FileNameFieldLength - Prefix) return ERROR_INVALID_PARAMETER;
  memcpy(Request->FileName + Prefix, FileName, Length);
  Request->FileNameLength = static_cast<uint8_t>(Prefix + Length);
  return NO_ERROR;
}

// A block for one request beyond the four: the connection's own when it is large enough, or else
// one of the request's own, freed with it, so that one large snapshot or change set does not keep
// its size of the arena for the life of the connection.
class RequestBlock {
 public:
  RequestBlock() = default;
  ~RequestBlock() {
    if (Own_ != nullptr) DosFreeMem(Own_);
  }
  RequestBlock(const RequestBlock&) = delete;
  RequestBlock& operator=(const RequestBlock&) = delete;

  // Makes Bytes() at least Need bytes long (Need at most INT32_MAX).
  int32_t Take(OmbrixConnection* Connection, uint64_t Need) {
    if (Need > INT32_MAX) return ERROR_NOT_ENOUGH_MEMORY;
    if (Own_ != nullptr) {
      DosFreeMem(Own_);
      Own_ = nullptr;
    }
    // A small request grows the connection's block as any request does; a large one only uses it.
    int32_t Kept = EnsureBlock(Connection, Need <= BlockGranule ? BlockGranule : 0);
    if (Kept != NO_ERROR) return Kept;
    if (Connection->BlockSize >= Need) {
      Bytes_ = Connection->Block;
      Size_ = Connection->BlockSize;
      return NO_ERROR;
    }
    PVOID Base = nullptr;
    APIRET Result = DosAllocSharedMem(&Base, nullptr, static_cast<ULONG>(Need), GettableFlags);
    if (Result != NO_ERROR) return static_cast<int32_t>(Result);
    Own_ = static_cast<uint8_t*>(Base);
    Bytes_ = Own_;
    Size_ = static_cast<uint32_t>(Need);
    return NO_ERROR;
  }
  uint8_t* Bytes() const { return Bytes_; }
  uint32_t Size() const { return Size_; }

 private:
  uint8_t* Own_ = nullptr;
  uint8_t* Bytes_ = nullptr;
  uint32_t Size_ = 0;
};

// Asks the daemon with Send (which sends its request for Block's bytes and capacity and receives
// the reply) into a block as large as the daemon says it needs: BlockGranule first, then an eighth
// more than a too-small answer names, since what it holds may grow before the next request. On
// NO_ERROR *Result is the daemon's answer and, when that is 0, *Size the bytes it wrote into Block;
// an answer of more bytes than Block holds is ERROR_GEN_FAILURE.
template <typename SendFunction>
int32_t FetchSized(OmbrixConnection* Connection, RequestBlock* Block, SendFunction Send,
                   int32_t* Result, uint32_t* Size) {
  *Size = 0;
  uint64_t Need = BlockGranule;
  for (;;) {
    int32_t Status = Block->Take(Connection, Need);
    if (Status != NO_ERROR) return Status;
    Reply Answer{};
    Status = Send(HostAddressOf(Block->Bytes()), static_cast<int32_t>(Block->Size()), &Answer);
    if (Status != NO_ERROR) return Status;
    *Result = Answer.Result;
    if (Answer.Result == OMBRIX_RESULT_TOO_SMALL && Answer.Size > 0) {
      Need = uint64_t{static_cast<uint32_t>(Answer.Size)} * 9 / 8;
      if (Need > INT32_MAX) Need = INT32_MAX;
      continue;
    }
    if (Answer.Result != OMBRIX_RESULT_DONE) return NO_ERROR;
    if (Answer.Size < 0 || static_cast<uint32_t>(Answer.Size) > Block->Size()) {
      return ERROR_GEN_FAILURE;
    }
    *Size = static_cast<uint32_t>(Answer.Size);
    return NO_ERROR;
  }
}

// Whether a change is one the library can lay out: a known kind with the fields it needs.
bool ChangeIsSendable(const OmbrixChange& Change) {
  if (Change.Kind == OMBRIX_CHANGE_DELETE_ALL) return true;
  if (Change.AppName == nullptr || Change.ValueSize < 0) return false;
  switch (Change.Kind) {
    case OMBRIX_CHANGE_SET_KEY:
      return Change.KeyName != nullptr && (Change.Value != nullptr || Change.ValueSize == 0);
    case OMBRIX_CHANGE_DELETE_KEY:
      return Change.KeyName != nullptr;
    case OMBRIX_CHANGE_DELETE_APP:
      return true;
    default:
      return false;
  }
}

// The bytes of one change in the change set form.
uint64_t ChangeBytes(const OmbrixChange& Change) {
  if (Change.Kind == OMBRIX_CHANGE_DELETE_ALL) return ChangeHeaderLength;
  uint64_t Bytes = ChangeHeaderLength + strlen(Change.AppName);
  if (Change.Kind != OMBRIX_CHANGE_DELETE_APP) Bytes += strlen(Change.KeyName);
  if (Change.Kind == OMBRIX_CHANGE_SET_KEY) Bytes += static_cast<uint32_t>(Change.ValueSize);
  return Bytes;
}

// Lays one change out at At; returns where the next one goes.
uint8_t* PutChange(const OmbrixChange& Change, uint8_t* At) {
  if (Change.Kind == OMBRIX_CHANGE_DELETE_ALL) {
    ChangeHeader Header{ChangeDeleteAll, 0, 0, 0};
    memcpy(At, &Header, sizeof Header);
    return At + sizeof Header;
  }
  ChangeHeader Header{static_cast<uint32_t>(Change.Kind),
                      static_cast<uint32_t>(strlen(Change.AppName)), 0, 0};
  if (Change.Kind != OMBRIX_CHANGE_DELETE_APP) {
    Header.KeyNameLength = static_cast<uint32_t>(strlen(Change.KeyName));
  }
  if (Change.Kind == OMBRIX_CHANGE_SET_KEY)
    Header.ValueLength = static_cast<uint32_t>(Change.ValueSize);
  memcpy(At, &Header, sizeof Header);
  At += sizeof Header;
  memcpy(At, Change.AppName, Header.AppNameLength);
  At += Header.AppNameLength;
  if (Header.KeyNameLength > 0) memcpy(At, Change.KeyName, Header.KeyNameLength);
  At += Header.KeyNameLength;
  if (Header.ValueLength > 0) memcpy(At, Change.Value, Header.ValueLength);
  return At + Header.ValueLength;
}

// The handle of an inherited profile that could not be opened again: the daemon gives no handle
// below 0, so every request on it fails.
constexpr int32_t LostHandle = -1;

// The record of the profile open under Handle in this process, or null.
OpenedProfile* FindOpened(OmbrixConnection* Connection, int32_t Handle) {
  for (uint32_t i = 0; i < Connection->OpenedCount; ++i) {
    if (Connection->Opened[i].Handle == Handle) return &Connection->Opened[i];
  }
  return nullptr;
}

// Counts one more open of Handle, made by Request. Returns false when no record could be made (the
// open is counted by the daemon all the same).
bool NoteOpened(OmbrixConnection* Connection, const OpenRequest& Request, int32_t Handle) {
  OpenedProfile* Record = FindOpened(Connection, Handle);
  if (Record != nullptr) {
    ++Record->Opens;
    return true;
  }
  if (Connection->OpenedCount == Connection->OpenedRoom) {
    uint32_t Room = Connection->OpenedRoom == 0 ? 4 : 2 * Connection->OpenedRoom;
    auto* Grown = new (std::nothrow) OpenedProfile[Room];
    if (Grown == nullptr) return false;
    if (Connection->OpenedCount > 0) {
      memcpy(Grown, Connection->Opened, Connection->OpenedCount * sizeof(OpenedProfile));
    }
    delete[] Connection->Opened;
    Connection->Opened = Grown;
    Connection->OpenedRoom = Room;
  }
  Connection->Opened[Connection->OpenedCount++] = OpenedProfile{Request, Handle, -1, 1};
  return true;
}

// Takes back one open of Handle after the daemon closed it.
void NoteClosed(OmbrixConnection* Connection, int32_t Handle) {
  OpenedProfile* Record = FindOpened(Connection, Handle);
  if (Record == nullptr || --Record->Opens > 0) return;
  *Record = Connection->Opened[--Connection->OpenedCount];
}

// Forgets the inherited profile that the parent's Handle named and that could not be opened again.
void NoteClosedInherited(OmbrixConnection* Connection, int32_t Handle) {
  for (uint32_t i = 0; i < Connection->OpenedCount; ++i) {
    OpenedProfile* Record = &Connection->Opened[i];
    if (Record->Inherited == Handle && Record->Handle == LostHandle) {
      *Record = Connection->Opened[--Connection->OpenedCount];
      return;
    }
  }
}

// In a forked child, on its first call: the daemon counts opens per process, so the profiles the
// parent held through this connection are opened again by name for the child, as often as the
// parent held them. The parent's handle numbers stay valid in the child (HandleFor), and reach the
// files they named even when the parent has ended and the daemon gave its numbers to other files.
// A profile that no longer opens (its parent's opens were taken back and the table is full) is
// kept with the handle -1: the old number then fails, as a bad handle does, rather than reach the
// file the daemon may since have given that number to.
void AdoptAfterFork(OmbrixConnection* Connection) {
  if (Connection->OpenedForks == HostForkCount()) return;
  Connection->OpenedForks = HostForkCount();
  uint32_t Kept = 0;
  for (uint32_t i = 0; i < Connection->OpenedCount; ++i) {
    OpenedProfile Record = Connection->Opened[i];
    int32_t Handle = -1;
    int32_t Opens = 0;
    for (int32_t n = 0; n < Record.Opens; ++n) {
      Reply Answer{};
      if (Exchange(Connection, &Record.Request, OpenRequestLength, &Answer, ShortReplyLength) !=
              NO_ERROR ||
          Answer.Result < 0) {
        break;
      }
      Handle = Answer.Result;
      ++Opens;
    }
    Record.Inherited = Record.Inherited >= 0 ? Record.Inherited : Record.Handle;
    Record.Handle = Opens > 0 ? Handle : LostHandle;
    Record.Opens = Opens > 0 ? Opens : 1;
    Connection->Opened[Kept++] = Record;
  }
  Connection->OpenedCount = Kept;
}

// The daemon's handle for Handle as this process's caller knows it: after a fork, a number the
// parent used is turned into the child's own open of the same file.
int32_t HandleFor(OmbrixConnection* Connection, int32_t Handle) {
  AdoptAfterFork(Connection);
  if (Handle != LostHandle && FindOpened(Connection, Handle) != nullptr) return Handle;
  for (uint32_t i = 0; i < Connection->OpenedCount; ++i) {
    if (Connection->Opened[i].Inherited == Handle) return Connection->Opened[i].Handle;
  }
  return Handle;
}

}  // namespace

extern "C" {

int32_t OmbrixConnect(int32_t TimeoutMs, OmbrixConnection** Connection) {
  if (Connection == nullptr) return ERROR_INVALID_PARAMETER;
  *Connection = nullptr;
  OmbrixConnection* Made =
      new (std::nothrow) OmbrixConnection{nullptr, nullptr, 0, 0, nullptr, 0, 0, HostForkCount()};
  if (Made == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  APIRET Result = HostOpenPipeLease(ProfilePipeName, TimeoutMs, ConnectionLingerUs, &Made->Pipe);
  if (Result != NO_ERROR) {
    delete Made;
    return static_cast<int32_t>(Result);
  }
  *Connection = Made;
  return NO_ERROR;
}

int32_t OmbrixYieldToWaiting(OmbrixConnection* Connection) {
  if (Connection == nullptr || !HostPipeHasWaiters(ProfilePipeName)) return 0;
  return HostReleasePipe(Connection->Pipe) ? 1 : 0;
}

void OmbrixDisconnect(OmbrixConnection* Connection) {
  if (Connection == nullptr) return;
  HostClosePipeLease(Connection->Pipe);
  // A forked child leaves its parent's block to the parent.
  if (Connection->Block != nullptr && Connection->BlockForks == HostForkCount()) {
    DosFreeMem(Connection->Block);
  }
  delete[] Connection->Opened;
  delete Connection;
}

int32_t OmbrixOpenProfile(OmbrixConnection* Connection, const char* FileName, int32_t* Handle) {
  if (Connection == nullptr || FileName == nullptr || Handle == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  OpenRequest Request;
  memset(&Request, 0, sizeof(Request));
  Request.Code = RequestOpen;
  int32_t Status = AbsoluteName(FileName, &Request);
  if (Status != NO_ERROR) return Status;
  AdoptAfterFork(Connection);
  Reply Answer{};
  int32_t Result = Exchange(Connection, &Request, OpenRequestLength, &Answer, ShortReplyLength);
  if (Result != NO_ERROR) return Result;
  *Handle = Answer.Result;
  if (Answer.Result >= 0) NoteOpened(Connection, Request, Answer.Result);
  return NO_ERROR;
}

int32_t OmbrixLookupProfile(OmbrixConnection* Connection, const char* FileName, int32_t* Holders,
                            int32_t* State) {
  if (Connection == nullptr || FileName == nullptr || Holders == nullptr || State == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  OpenRequest Request;
  memset(&Request, 0, sizeof(Request));
  int32_t Status = AbsoluteName(FileName, &Request);
  if (Status != NO_ERROR) return Status;
  Request.Code = RequestLookup;
  Reply Answer{};
  Status = Exchange(Connection, &Request, LookupRequestLength, &Answer, LookupReplyLength);
  if (Status != NO_ERROR) return Status;
  *Holders = Answer.Result;
  *State = Answer.Size;
  return NO_ERROR;
}

int32_t OmbrixCloseProfile(OmbrixConnection* Connection, int32_t Handle, int32_t* Result) {
  if (Connection == nullptr || Result == nullptr) return ERROR_INVALID_PARAMETER;
  CloseRequest Request{RequestClose, HandleFor(Connection, Handle)};
  Reply Answer{};
  int32_t Status = Exchange(Connection, &Request, CloseRequestLength, &Answer, ShortReplyLength);
  if (Status != NO_ERROR) return Status;
  *Result = Answer.Result;
  if (Answer.Result != OMBRIX_RESULT_FAILED) {
    NoteClosed(Connection, Request.Handle);
  } else if (Request.Handle == LostHandle) {
    NoteClosedInherited(Connection, Handle);
  }
  return NO_ERROR;
}

int32_t OmbrixQueryProfile(OmbrixConnection* Connection, int32_t Handle, int32_t Mode,
                           const char* AppName, const char* KeyName, void* Buffer,
                           int32_t BufferSize, int32_t* Result, int32_t* Size) {
  if (Connection == nullptr || Result == nullptr || Size == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  uint32_t DataBytes = Buffer != nullptr && BufferSize > 0 ? static_cast<uint32_t>(BufferSize) : 0;
  Layout Fields;
  int32_t Status = LayOut(Connection, AppName, KeyName, Buffer != nullptr, DataBytes, &Fields);
  if (Status != NO_ERROR) return Status;
  QueryRequest Request{RequestQuery,   HandleFor(Connection, Handle),
                       Mode,           Fields.AppName,
                       Fields.KeyName, Fields.Data,
                       BufferSize};
  Reply Answer{};
  Status = Exchange(Connection, &Request, QueryRequestLength, &Answer, QueryReplyLength);
  if (Status != NO_ERROR) return Status;
  *Result = Answer.Result;
  *Size = Answer.Size;
  // A failed request (-1: bad handle, or a block the daemon could not use) wrote nothing.
  if (Buffer != nullptr && Answer.Result != OMBRIX_RESULT_FAILED) {
    bool Listing = AppName == nullptr || KeyName == nullptr;
    CopyBack(static_cast<const uint8_t*>(HostPointerAt(Fields.Data)), Mode, Listing,
             static_cast<int32_t>(DataBytes), Answer.Size, static_cast<uint8_t*>(Buffer));
  }
  return NO_ERROR;
}

int32_t OmbrixWriteProfile(OmbrixConnection* Connection, int32_t Handle, const char* AppName,
                           const char* KeyName, const void* Value, int32_t ValueSize,
                           int32_t* Result) {
  if (Connection == nullptr || Result == nullptr) return ERROR_INVALID_PARAMETER;
  uint32_t DataBytes = Value != nullptr && ValueSize > 0 ? static_cast<uint32_t>(ValueSize) : 0;
  Layout Fields;
  int32_t Status = LayOut(Connection, AppName, KeyName, Value != nullptr, DataBytes, &Fields);
  if (Status != NO_ERROR) return Status;
  if (DataBytes > 0) memcpy(HostPointerAt(Fields.Data), Value, DataBytes);
  WriteRequest Request{RequestWrite,   HandleFor(Connection, Handle),
                       Fields.AppName, Fields.KeyName,
                       Fields.Data,    ValueSize};
  Reply Answer{};
  Status = Exchange(Connection, &Request, WriteRequestLength, &Answer, ShortReplyLength);
  if (Status == NO_ERROR) *Result = Answer.Result;
  return Status;
}

int32_t OmbrixSnapshotProfile(OmbrixConnection* Connection, int32_t Handle, void** Image,
                              uint32_t* ImageSize, int32_t* Result) {
  if (Connection == nullptr || Image == nullptr || ImageSize == nullptr || Result == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *Image = nullptr;
  *ImageSize = 0;
  RequestBlock Block;
  uint32_t Size = 0;
  int32_t Status = FetchSized(
      Connection, &Block,
      [&](uint32_t Address, int32_t Capacity, Reply* Answer) {
        SnapshotRequest Request{RequestSnapshot, HandleFor(Connection, Handle), Address, Capacity};
        return Exchange(Connection, &Request, SnapshotRequestLength, Answer, ExtensionReplyLength);
      },
      Result, &Size);
  if (Status != NO_ERROR || *Result != OMBRIX_RESULT_DONE) return Status;
  if (Size > 0) {
    uint8_t* Copy = new (std::nothrow) uint8_t[Size];
    if (Copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    memcpy(Copy, Block.Bytes(), Size);
    *Image = Copy;
  }
  *ImageSize = Size;
  return NO_ERROR;
}

void OmbrixFreeSnapshot(void* Image) { delete[] static_cast<uint8_t*>(Image); }

static_assert(sizeof(OmbrixStatusHeader) == sizeof(StatusHeader) &&
              offsetof(OmbrixStatusHeader, Requests) == offsetof(StatusHeader, Requests) &&
              sizeof(OmbrixStatusHeader::Requests) == sizeof(StatusHeader::Requests));
static_assert(sizeof(OmbrixStatusProfile) == sizeof(StatusProfile) &&
              offsetof(OmbrixStatusProfile, LastSaveFailedNs) ==
                  offsetof(StatusProfile, LastSaveFailedNs));
static_assert(sizeof(OmbrixStatusHolder) == sizeof(StatusHolder));

int32_t OmbrixQueryStatus(OmbrixConnection* Connection, void** Status, uint32_t* StatusSize,
                          int32_t* Result) {
  if (Connection == nullptr || Status == nullptr || StatusSize == nullptr || Result == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  *Status = nullptr;
  *StatusSize = 0;
  RequestBlock Block;
  uint32_t Size = 0;
  int32_t Code = FetchSized(
      Connection, &Block,
      [&](uint32_t Address, int32_t Capacity, Reply* Answer) {
        StatusRequest Request{RequestStatus, Address, Capacity};
        return Exchange(Connection, &Request, StatusRequestLength, Answer, ExtensionReplyLength);
      },
      Result, &Size);
  if (Code != NO_ERROR || *Result != OMBRIX_RESULT_DONE) return Code;
  if (Size < sizeof(StatusHeader)) return ERROR_GEN_FAILURE;
  auto* Copy = static_cast<uint8_t*>(malloc(Size));
  if (Copy == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(Copy, Block.Bytes(), Size);
  *Status = Copy;
  *StatusSize = Size;
  return NO_ERROR;
}

void OmbrixFreeStatus(void* Status) { free(Status); }

int32_t OmbrixApplyChanges(OmbrixConnection* Connection, int32_t Handle,
                           const OmbrixChange* Changes, uint32_t Count, int32_t* Result,
                           int32_t* At) {
  if (Connection == nullptr || Result == nullptr || At == nullptr ||
      (Changes == nullptr && Count > 0) || Count > INT32_MAX) {
    return ERROR_INVALID_PARAMETER;
  }
  uint64_t Bytes = 0;
  for (uint32_t i = 0; i < Count; ++i) {
    if (!ChangeIsSendable(Changes[i])) return ERROR_INVALID_PARAMETER;
    Bytes += ChangeBytes(Changes[i]);
  }
  RequestBlock Block;
  int32_t Status = Block.Take(Connection, Bytes > 0 ? Bytes : 1);
  if (Status != NO_ERROR) return Status;
  uint8_t* Next = Block.Bytes();
  for (uint32_t i = 0; i < Count; ++i) Next = PutChange(Changes[i], Next);
  ChangeSetRequest Request{RequestChangeSet, HandleFor(Connection, Handle),
                           HostAddressOf(Block.Bytes()), static_cast<int32_t>(Bytes),
                           static_cast<int32_t>(Count)};
  Reply Answer{};
  Status = Exchange(Connection, &Request, ChangeSetRequestLength, &Answer, ExtensionReplyLength);
  if (Status != NO_ERROR) return Status;
  *Result = Answer.Result;
  *At = Answer.Size;
  return NO_ERROR;
}

int32_t OmbrixAllocShared(uint32_t Size, uint32_t* Address) {
  if (Address == nullptr) return ERROR_INVALID_PARAMETER;
  PVOID Base = nullptr;
  APIRET Result = DosAllocSharedMem(&Base, nullptr, Size, GettableFlags);
  *Address = Result == NO_ERROR ? HostAddressOf(Base) : 0;
  return static_cast<int32_t>(Result);
}

int32_t OmbrixFreeShared(uint32_t Address) {
  return static_cast<int32_t>(DosFreeMem(HostPointerAt(Address)));
}

int32_t OmbrixQueryRoot(char* Path, uint32_t Capacity) {
  if (Path == nullptr || Capacity == 0) return OMBRIX_ERROR_INVALID_PARAMETER;
  return static_cast<int32_t>(HostQueryRoot(Path, Capacity));
}

int32_t OmbrixCheckRoot(char* Why, uint32_t Capacity) {
  return static_cast<int32_t>(HostCheckRoot(Capacity > 0 ? Why : nullptr, Capacity));
}

void* OmbrixSharedPointer(uint32_t Address) {
  return Address != 0 ? HostPointerAt(Address) : nullptr;
}

int32_t OmbrixTransact(OmbrixConnection* Connection, const void* Request, uint32_t RequestLength,
                       void* Reply, uint32_t ReplyCapacity, uint32_t* ReplyLength,
                       int32_t TimeoutMs) {
  if (Connection == nullptr || ReplyLength == nullptr ||
      (Request == nullptr && RequestLength > 0) || (Reply == nullptr && ReplyCapacity > 0)) {
    return ERROR_INVALID_PARAMETER;
  }
  *ReplyLength = 0;
  HFILE Pipe = 0;
  int32_t Result = NO_ERROR;
  // As in Exchange: a request the instance kept would not take reached no daemon, and goes once
  // more on a new one.
  for (int Attempt = 0;; ++Attempt) {
    Result = static_cast<int32_t>(HostTakePipe(Connection->Pipe, &Pipe));
    if (Result != NO_ERROR) return Result;
    if (RequestLength > 0) Result = Send(Pipe, Request, RequestLength);
    if (Result != ERROR_BROKEN_PIPE || Attempt > 0) break;
    HostGivePipe(Connection->Pipe, 0);
  }
  if (Result == NO_ERROR) Result = static_cast<int32_t>(HostWaitReadable(Pipe, TimeoutMs));
  if (Result == NO_ERROR && ReplyCapacity > 0) {
    ULONG Got = 0;
    Result = static_cast<int32_t>(DosRead(Pipe, Reply, ReplyCapacity, &Got));
    if (Result == NO_ERROR && Got == 0) Result = ERROR_BROKEN_PIPE;
    if (Result == NO_ERROR) *ReplyLength = Got;
  }
  // After a time-out the instance stays, so that a late reply can still be read.
  HostGivePipe(Connection->Pipe, Result == NO_ERROR || Result == ERROR_TIMEOUT);
  return Result;
}

}  // extern "C"
