// The pipe server: the life of one pipe instance (create, connect, check, serve, disconnect), the
// decoding of requests by code and exact length, and the handling of client shared memory around
// the query, write, snapshot and change set operations.
//
// Client blocks are shared with a process that may rewrite or free them at any moment. The daemon
// therefore touches them only while it holds a grant (a grant keeps the block's units allocated),
// checks each length against what is left of the block, and copies names into the serving thread's
// own storage before an operation walks them: a name that changes after the check can then neither
// lose its terminator nor grow past its block.
#include "host/pipe_server.h"

#include <atomic>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/protocol.h"
#include "host/request_ring.h"
#include "ops/change_set.h"
#include "ops/query.h"
#include "ops/snapshot.h"
#include "ops/status.h"
#include "ops/write.h"
#include "store/profile_table.h"
#include "store/profile_tree.h"

static_assert(std::endian::native == std::endian::little, "the wire format is read in place");

namespace {

// The longest name a record can hold, and its zero byte.
constexpr ULONG NameCapacity = MaxNameChars + 1;

// The fixed storage of one server thread. Static, not on the thread's small stack and not
// thread-local (glibc carves static thread-local storage out of the thread's stack).
struct ServerStorage {
  HostProcess Client;  // the process whose request is being handled
  uint8_t Request[MaxRequestLength];
  Reply Answer;
  char AppName[NameCapacity];
  char KeyName[NameCapacity];
  uint8_t Value[MaxValueLength];  // a written value, copied out of the client's block
  // While a monitor is attached: the event of the request being handled, the names its query or
  // write saw (null for a field left out), and the client's command name, read once a connection.
  bool Watched;
  bool CommandKnown;
  char Command[StatusCommandLength];
  const char* SeenApp;
  const char* SeenKey;
  RingEvent Event;
};

ServerStorage Storage[ServerSlotCount];

// What each server thread counts for the status, a cache line of its own per thread so that the
// threads never write to one line; only the status reads them.
struct alignas(64) ServerCounts {
  std::atomic<uint64_t> Requests[StatusKindCount];
  std::atomic<uint32_t> Created;    // 1 once the thread's instance exists
  std::atomic<uint32_t> Connected;  // 1 while a client is connected to it
  std::atomic<uint32_t> Answering;  // 1 from a request's read to the end of its reply
};
ServerCounts Counts[ServerSlotCount];
std::atomic<int64_t> StartedNs{0};
// Set once by the stop (DrainRequests): a request read after it is not run.
std::atomic<bool> Stopping{false};

void Count(ServerStorage* S, StatusRequestKind Kind) {
  std::atomic<uint64_t>& Counter = Counts[S - Storage].Requests[Kind];
  Counter.store(Counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// A name longer than any record can hold, so it equals no stored name. It stands in for a client's
// name that is too long to be stored: that name is never copied, and the operations see a name
// that matches nothing (and that a write refuses to store).
struct LongName {
  char Bytes[NameCapacity + 1];
};
constexpr LongName MakeUnmatchableName() {
  LongName Name{};
  for (ULONG i = 0; i < NameCapacity; ++i) Name.Bytes[i] = 'x';
  Name.Bytes[NameCapacity] = 0;
  return Name;
}
constexpr LongName UnmatchableName = MakeUnmatchableName();

// The address fields of a query or a write, in the order they are granted and given back: the
// application name, the key name, and the buffer or the value.
constexpr ULONG BlockFieldCount = 3;
enum BlockField { AppNameField, KeyNameField, BytesField };

// Whether the granted field has at least Size bytes from its address on. An absent field or a Size
// of 0 or less needs nothing: the operations treat those as no bytes.
bool BlockHolds(const HostGrant& Field, int32_t Size) {
  if (Field.Address == nullptr || Size <= 0) return true;
  return Field.Bytes >= static_cast<ULONG>(Size);
}

// A name read out of a client's block under the guard: its zero byte looked for within Bytes
// bytes, and the name copied into Copy (NameCapacity bytes) when it fits there.
struct NameWork {
  const char* Source;
  ULONG Bytes;
  char* Copy;
  size_t Length;  // SIZE_MAX when no zero byte lies inside the block
};

void ReadName(void* Context) {
  auto* W = static_cast<NameWork*>(Context);
  const void* Zero = memchr(W->Source, 0, W->Bytes);
  W->Length =
      Zero == nullptr ? SIZE_MAX : static_cast<size_t>(static_cast<const char*>(Zero) - W->Source);
  // The client may change the bytes meanwhile; the copy still ends at the length measured.
  if (W->Length <= static_cast<size_t>(MaxNameChars)) {
    memcpy(W->Copy, W->Source, W->Length);
    W->Copy[W->Length] = 0;
  }
}

// Sets *Name to what the operation sees of the zero-terminated name in the granted field: null for
// an absent field, a copy in Copy (NameCapacity bytes), or UnmatchableName for a name too long to
// be stored. Returns false when the name's zero byte does not lie inside its block, or when the
// client cut the block short before it was read.
bool TakeName(const HostGrant& Field, char* Copy, const char** Name) {
  *Name = nullptr;
  if (Field.Address == nullptr) return true;
  NameWork Work = {static_cast<const char*>(Field.Here), Field.Bytes, Copy, SIZE_MAX};
  if (!HostRunGuarded(ReadName, &Work) || Work.Length == SIZE_MAX) return false;
  *Name = Work.Length > static_cast<size_t>(MaxNameChars) ? UnmatchableName.Bytes : Copy;
  return true;
}

// The grants asked for by a request's three address fields (0: the field is left out).
void AskFields(ULONG AppName, ULONG KeyName, ULONG Bytes, HostGrant* Fields) {
  Fields[AppNameField] = {HostPointerAt(AppName), NameAccess, false, 0};
  Fields[KeyNameField] = {HostPointerAt(KeyName), NameAccess, false, 0};
  Fields[BytesField] = {HostPointerAt(Bytes), BufferAccess, false, 0};
}

// Copies a written value of ValueSize bytes out of the client's block into S->Value, so that what
// the write stores and the monitor shows cannot change or vanish under them. Value is null for an
// absent field, and for a size the write refuses without reading a byte. False when the client cut
// the block short.
bool TakeValue(ServerStorage* S, const HostGrant& Field, int32_t ValueSize, const uint8_t** Value) {
  *Value = nullptr;
  if (Field.Address == nullptr) return true;
  if (ValueSize <= 0 || ValueSize > MaxValueLength) {
    *Value = static_cast<const uint8_t*>(Field.Here);  // no byte of it is read
    return true;
  }
  if (!HostCopyClientMemory(S->Value, Field.Here, static_cast<size_t>(ValueSize))) return false;
  *Value = S->Value;
  return true;
}

// The first bytes of a written value, for a monitor that shows values.
void KeepValue(ServerStorage* S, const uint8_t* Value, int32_t ValueSize) {
  uint32_t Kept = Value == nullptr || ValueSize <= 0 ? 0 : static_cast<uint32_t>(ValueSize);
  if (Kept > RingValueRoom) Kept = RingValueRoom;
  if (Kept > 0) memcpy(S->Event.Value, Value, Kept);
  S->Event.ValueKept = Kept;
}

int32_t HandleQuery(ServerStorage* S, const QueryRequest& Q, int32_t* Size) {
  HostGrant Fields[BlockFieldCount];
  AskFields(Q.AppName, Q.KeyName, Q.Buffer, Fields);
  int32_t Result = ResultFailed;
  if (HostGetClientSharedMem(Fields, BlockFieldCount, &S->Client) == NO_ERROR) {
    const char* AppName = nullptr;
    const char* KeyName = nullptr;
    if (TakeName(Fields[AppNameField], S->AppName, &AppName) &&
        TakeName(Fields[KeyNameField], S->KeyName, &KeyName) &&
        BlockHolds(Fields[BytesField], Q.BufferSize)) {
      S->SeenApp = AppName;
      S->SeenKey = KeyName;
      uint8_t* Buffer = static_cast<uint8_t*>(Fields[BytesField].Here);
      Result =
          QueryProfile(Q.Handle, Q.Mode, AppName, KeyName, Buffer, Q.BufferSize, Size, &S->Client);
    }
  }
  HostFreeClientSharedMem(Fields, BlockFieldCount);
  return Result;
}

int32_t HandleWrite(ServerStorage* S, const WriteRequest& W) {
  HostGrant Fields[BlockFieldCount];
  AskFields(W.AppName, W.KeyName, W.Value, Fields);
  int32_t Result = ResultFailed;
  if (HostGetClientSharedMem(Fields, BlockFieldCount, &S->Client) == NO_ERROR) {
    const char* AppName = nullptr;
    const char* KeyName = nullptr;
    // A size beyond what a value can hold is refused by the write without reading a byte.
    const uint8_t* Value = nullptr;
    if (TakeName(Fields[AppNameField], S->AppName, &AppName) &&
        TakeName(Fields[KeyNameField], S->KeyName, &KeyName) &&
        (W.ValueSize > MaxValueLength || BlockHolds(Fields[BytesField], W.ValueSize)) &&
        TakeValue(S, Fields[BytesField], W.ValueSize, &Value)) {
      S->SeenApp = AppName;
      S->SeenKey = KeyName;
      // Only a copied value is shown: a refused size reads no byte of the block.
      if (S->Watched) KeepValue(S, Value, Value == S->Value ? W.ValueSize : 0);
      Result = WriteProfile(W.Handle, AppName, KeyName, Value, W.ValueSize, &S->Client);
    }
  }
  HostFreeClientSharedMem(Fields, BlockFieldCount);
  return Result;
}

// The snapshot writes into the one block it names, which must hold the BufferSize bytes.
int32_t HandleSnapshot(ServerStorage* S, const SnapshotRequest& R, int32_t* Size) {
  HostGrant Field = {HostPointerAt(R.Buffer), BufferAccess, false, 0};
  int32_t Result = ResultFailed;
  if (HostGetClientSharedMem(&Field, 1, &S->Client) == NO_ERROR &&
      BlockHolds(Field, R.BufferSize)) {
    Result = SnapshotProfile(R.Handle, static_cast<uint8_t*>(Field.Here), R.BufferSize, Size,
                             &S->Client);
  }
  HostFreeClientSharedMem(&Field, 1);
  return Result;
}

// The changes are copied out of the client's block, whole, before a byte of them is judged, so
// that what is checked is what is applied; the grant goes back before the profile is touched.
int32_t HandleChangeSet(ServerStorage* S, const ChangeSetRequest& R, int32_t* Size) {
  *Size = -1;
  if (R.ChangesSize < 0) return ResultFailed;
  uint8_t* Copy = nullptr;
  if (R.ChangesSize > 0) {
    HostGrant Field = {HostPointerAt(R.Changes), NameAccess, false, 0};
    bool Held = HostGetClientSharedMem(&Field, 1, &S->Client) == NO_ERROR &&
                Field.Address != nullptr && BlockHolds(Field, R.ChangesSize);
    if (Held) {
      Copy = static_cast<uint8_t*>(AllocateMemory(static_cast<size_t>(R.ChangesSize)));
      Held = HostCopyClientMemory(Copy, Field.Here, static_cast<size_t>(R.ChangesSize));
    }
    HostFreeClientSharedMem(&Field, 1);
    if (!Held) {
      FreeMemory(Copy);
      return ResultFailed;
    }
  }
  int32_t Result = ApplyChangeSet(R.Handle, Copy, R.ChangesSize, R.ChangeCount, Size, &S->Client);
  FreeMemory(Copy);
  return Result;
}

// The status is written into the one block the request names, which must hold BufferSize bytes.
int32_t HandleStatus(ServerStorage* S, const StatusRequest& R, int32_t* Size) {
  StatusHeader Header{};
  Header.DaemonPid = HostCurrentPid();
  for (ULONG Slot = 0; Slot < ServerSlotCount; ++Slot) {
    uint32_t Created = Counts[Slot].Created.load(std::memory_order_relaxed);
    uint32_t Connected = Counts[Slot].Connected.load(std::memory_order_relaxed);
    Header.InstancesBusy += Created & Connected;
    Header.InstancesIdle += Created & (Connected ^ 1);
    for (uint32_t Kind = 0; Kind < StatusKindCount; ++Kind) {
      Header.Requests[Kind] += Counts[Slot].Requests[Kind].load(std::memory_order_relaxed);
    }
  }
  Header.ClientsWaiting = HostPipeHasWaiters(ProfilePipeName) != 0 ? 1 : 0;
  Header.StartedNs = StartedNs.load(std::memory_order_relaxed);
  Header.Monitors = SweepMonitors();
  strncpy(Header.Version, ProductVersion, sizeof Header.Version - 1);
  HostGrant Field = {HostPointerAt(R.Buffer), BufferAccess, false, 0};
  int32_t Result = ResultFailed;
  if (HostGetClientSharedMem(&Field, 1, &S->Client) == NO_ERROR &&
      BlockHolds(Field, R.BufferSize)) {
    Result = WriteStatus(Header, static_cast<uint8_t*>(Field.Here), R.BufferSize, Size);
  }
  HostFreeClientSharedMem(&Field, 1);
  return Result;
}

// The kind a request's code is counted under once it was answered.
StatusRequestKind KindOf(uint32_t Code) {
  switch (Code) {
    case RequestOpen:
      return StatusCountOpen;
    case RequestClose:
      return StatusCountClose;
    case RequestQuery:
      return StatusCountQuery;
    case RequestWrite:
      return StatusCountWrite;
    case RequestSnapshot:
      return StatusCountSnapshot;
    case RequestChangeSet:
      return StatusCountChangeSet;
    case RequestStatus:
      return StatusCountStatus;
    case RequestLookup:
      return StatusCountLookup;
    default:
      return StatusCountDropped;
  }
}

// Copies a name the operation saw into an event field of RingNameRoom bytes, cut to fit.
int32_t KeepName(const char* Name, char* Field) {
  if (Name == nullptr) return RingAbsent;
  if (Name == UnmatchableName.Bytes) return RingTooLong;
  size_t Length = strlen(Name);
  memcpy(Field, Name, Length < RingNameRoom ? Length : RingNameRoom);
  return static_cast<int32_t>(Length);
}

int32_t FieldAt(const uint8_t* Request, size_t Offset) {
  int32_t Value;
  memcpy(&Value, Request + Offset, sizeof Value);
  return Value;
}

// Fills the event of the request just answered and puts it in the ring.
void RecordRequest(ServerStorage* S, uint32_t Code, const uint8_t* Request, const Reply& Answer,
                   int64_t DurationNs) {
  RingEvent& E = S->Event;
  uint32_t Kept = E.ValueKept;
  memset(&E, 0, offsetof(RingEvent, Value));
  E.ValueKept = Kept;
  E.TimeNs = HostQueryWallClockNs() - DurationNs;
  E.DurationNs = DurationNs;
  E.Pid = S->Client.Pid;
  E.Code = Code;
  E.Handle = -1;
  E.Result = Answer.Result;
  E.Size = Code == RequestOpen || Code == RequestClose || Code == RequestWrite ? 0 : Answer.Size;
  if (!S->CommandKnown) {
    HostQueryProcessName(S->Client.Pid, S->Command, sizeof S->Command);
    S->CommandKnown = true;
  }
  memcpy(E.Command, S->Command, sizeof E.Command);
  E.AppLength = KeepName(S->SeenApp, E.App);
  E.KeyLength = KeepName(S->SeenKey, E.Key);
  switch (Code) {
    case RequestOpen:
    case RequestLookup:
      E.FileNameLength = Request[offsetof(OpenRequest, FileNameLength)];
      memcpy(E.FileName, Request + offsetof(OpenRequest, FileName), E.FileNameLength);
      if (Code == RequestOpen) E.Handle = Answer.Result;
      break;
    case RequestQuery:
      E.Handle = FieldAt(Request, offsetof(QueryRequest, Handle));
      E.Asked = FieldAt(Request, offsetof(QueryRequest, BufferSize));
      break;
    case RequestWrite:
      E.Handle = FieldAt(Request, offsetof(WriteRequest, Handle));
      E.Asked = FieldAt(Request, offsetof(WriteRequest, ValueSize));
      if (FieldAt(Request, offsetof(WriteRequest, Value)) != 0) E.Flags = RingValueGiven;
      break;
    case RequestChangeSet:
      E.Handle = FieldAt(Request, offsetof(ChangeSetRequest, Handle));
      E.Asked = FieldAt(Request, offsetof(ChangeSetRequest, ChangeCount));
      break;
    case RequestClose:
    case RequestSnapshot:
      E.Handle = FieldAt(Request, sizeof(uint32_t));
      break;
    default:
      break;
  }
  PublishEvent(E);
}

RequestOutcome Decode(ServerStorage* S, HostProcess Client, const uint8_t* Request, ULONG Length,
                      Reply* Answer, ULONG* ReplyLength) {
  Answer->Result = ResultFailed;
  Answer->Size = 0;
  *ReplyLength = 0;
  // A read too short to hold a code is valid for no request, but says nothing against the client.
  if (Length < sizeof(uint32_t)) return RequestOutcome::Drop;
  uint32_t Code = 0;
  memcpy(&Code, Request, sizeof Code);
  switch (Code) {
    case RequestOpen: {
      const uint8_t* FileName = Request + offsetof(OpenRequest, FileNameLength);
      if (Length != OpenRequestLength || FileName[0] == 0) return RequestOutcome::Drop;
      Answer->Result = OpenProfile(FileName, Client);
      *ReplyLength = ShortReplyLength;
      return RequestOutcome::Reply;
    }
    case RequestClose: {
      if (Length != CloseRequestLength) return RequestOutcome::Drop;
      CloseRequest C;
      memcpy(&C, Request, sizeof C);
      Answer->Result = CloseProfile(C.Handle, Client);
      *ReplyLength = ShortReplyLength;
      return RequestOutcome::Reply;
    }
    case RequestQuery: {
      if (Length != QueryRequestLength) return RequestOutcome::Drop;
      QueryRequest Q;
      memcpy(&Q, Request, sizeof Q);
      int32_t Size = 0;
      Answer->Result = HandleQuery(S, Q, &Size);
      Answer->Size = Size;
      *ReplyLength = QueryReplyLength;
      return RequestOutcome::Reply;
    }
    case RequestWrite: {
      if (Length != WriteRequestLength) return RequestOutcome::Drop;
      WriteRequest W;
      memcpy(&W, Request, sizeof W);
      Answer->Result = HandleWrite(S, W);
      *ReplyLength = ShortReplyLength;
      return RequestOutcome::Reply;
    }
    case RequestSnapshot: {
      if (Length != SnapshotRequestLength) return RequestOutcome::Drop;
      SnapshotRequest R;
      memcpy(&R, Request, sizeof R);
      int32_t Size = 0;
      Answer->Result = HandleSnapshot(S, R, &Size);
      Answer->Size = Size;
      *ReplyLength = ExtensionReplyLength;
      return RequestOutcome::Reply;
    }
    case RequestChangeSet: {
      if (Length != ChangeSetRequestLength) return RequestOutcome::Drop;
      ChangeSetRequest R;
      memcpy(&R, Request, sizeof R);
      int32_t Size = -1;
      Answer->Result = HandleChangeSet(S, R, &Size);
      Answer->Size = Size;
      *ReplyLength = ExtensionReplyLength;
      return RequestOutcome::Reply;
    }
    case RequestStatus: {
      if (Length != StatusRequestLength) return RequestOutcome::Drop;
      StatusRequest R;
      memcpy(&R, Request, sizeof R);
      int32_t Size = 0;
      Answer->Result = HandleStatus(S, R, &Size);
      Answer->Size = Size;
      *ReplyLength = ExtensionReplyLength;
      return RequestOutcome::Reply;
    }
    case RequestLookup: {
      const uint8_t* FileName = Request + offsetof(LookupRequest, FileNameLength);
      if (Length != LookupRequestLength || FileName[0] == 0) return RequestOutcome::Drop;
      int32_t State = 0;
      Answer->Result = LookupProfile(FileName, Client, &State);
      Answer->Size = State;
      *ReplyLength = LookupReplyLength;
      return RequestOutcome::Reply;
    }
    default:
      return RequestOutcome::Disconnect;
  }
}

}  // namespace

RequestOutcome HandleRequest(ULONG ServerSlot, HostProcess Client, const uint8_t* Request,
                             ULONG Length, Reply* Answer, ULONG* ReplyLength) {
  assert(ServerSlot < ServerSlotCount);
  ServerStorage* S = &Storage[ServerSlot];
  S->Client = Client;
  S->Watched = RingWatched();
  int64_t Started = 0;
  if (S->Watched) {
    Started = HostQueryMonotonicNs();
    S->SeenApp = S->SeenKey = nullptr;
    S->Event.ValueKept = 0;
  }
  RequestOutcome Outcome = Decode(S, Client, Request, Length, Answer, ReplyLength);
  uint32_t Code = UINT32_MAX;
  if (Length >= sizeof Code) memcpy(&Code, Request, sizeof Code);
  Count(S, Outcome == RequestOutcome::Reply ? KindOf(Code) : StatusCountDropped);
  if (S->Watched && Outcome == RequestOutcome::Reply) {
    RecordRequest(S, Code, Request, *Answer, HostQueryMonotonicNs() - Started);
  }
  return Outcome;
}

namespace {

// Whether the connected client runs on this machine. The word starts as "not local" so that a
// call that fails without writing it leaves the client refused.
bool ClientIsLocal(HPIPE Pipe) {
  ULONG Identity = 0xFFFFFFFF;
  return DosQueryNPipeInfo(Pipe, PipeInfoClientIdentity, &Identity, sizeof Identity) == NO_ERROR &&
         Identity == LocalClientIdentity;
}

// Runs the Received bytes read as one request and writes its reply; false when the connection
// is to end.
bool AnswerOne(HPIPE Pipe, ULONG ServerSlot, HostProcess Client, ULONG Received) {
  ServerStorage* S = &Storage[ServerSlot];
  ULONG ReplyLength = 0;
  RequestOutcome Outcome =
      HandleRequest(ServerSlot, Client, S->Request, Received, &S->Answer, &ReplyLength);
  if (Outcome == RequestOutcome::Disconnect) return false;
  if (Outcome == RequestOutcome::Drop) return true;
  ULONG Written = 0;
  return DosWrite(Pipe, &S->Answer, ReplyLength, &Written) == NO_ERROR && Written == ReplyLength;
}

// Answers the requests of the connected client, run by process Client, one at a time until it
// goes, sends a code that is no request, or cannot take its reply. Once the stop has begun a
// request read is not run and the connection ends, as the end of the daemon would end it.
void ServeClient(HPIPE Pipe, ULONG ServerSlot, HostProcess Client) {
  ServerStorage* S = &Storage[ServerSlot];
  std::atomic<uint32_t>& Answering = Counts[ServerSlot].Answering;
  S->CommandKnown = false;
  for (;;) {
    ULONG Received = 0;
    if (DosRead(Pipe, S->Request, sizeof S->Request, &Received) != NO_ERROR || Received == 0)
      return;
    // The arena the client's blocks lie in, which a request may have told just now.
    (void)HostQueryNPipeArena(Pipe, &Client.Arena);
    // The mark goes up before the flag is read, and the stop sets the flag before it reads the
    // marks: a request is either refused here or waited for by the stop.
    Answering.store(1, std::memory_order_seq_cst);
    bool Go =
        !Stopping.load(std::memory_order_seq_cst) && AnswerOne(Pipe, ServerSlot, Client, Received);
    Answering.store(0, std::memory_order_release);
    if (!Go) return;
  }
}

}  // namespace

void ServePipe(ULONG ServerSlot) {
  assert(ServerSlot < ServerSlotCount);
  HPIPE Pipe = 0;
  // Another process may hold the pipe's instances; wait until they are gone.
  while (DosCreateNPipe(ProfilePipeName, &Pipe, PipeOpenMode, PipeMode, PipeOutBufferSize,
                        PipeInBufferSize, PipeDefaultWaitMs) != NO_ERROR) {
    DosSleep(CreateRetryDelayMs);
  }
  // Clients can connect from now on (the lock is held and the socket listens), so a service
  // manager that waits for the daemon may let them come; only the first instance tells it.
  HostNotifyServiceReady();
  // The first instance of this process to exist makes the ring: the pipe's lock is held now.
  int64_t Unset = 0;
  if (StartedNs.compare_exchange_strong(Unset, HostQueryWallClockNs(), std::memory_order_relaxed)) {
    CreateRequestRing();
  }
  Counts[ServerSlot].Created.store(1, std::memory_order_relaxed);
  for (;;) {
    while (DosConnectNPipe(Pipe) != NO_ERROR) {
    }
    Counts[ServerSlot].Connected.store(1, std::memory_order_relaxed);
    // A remote client is refused before a byte of it is read, and so is one whose process cannot
    // be named: opens are counted per process, and only their opener may close them.
    HostProcess Client{};
    if (ClientIsLocal(Pipe) && HostQueryNPipeClient(Pipe, &Client) == NO_ERROR) {
      ServeClient(Pipe, ServerSlot, Client);
    }
    Counts[ServerSlot].Connected.store(0, std::memory_order_relaxed);
    if (DosDisConnectNPipe(Pipe) != NO_ERROR) {
      DosClose(Pipe);
      return;
    }
  }
}

bool DrainRequests(ULONG TimeMs) {
  Stopping.store(true, std::memory_order_seq_cst);
  constexpr ULONG PauseMs = 1;
  ULONG Start = HostQueryMsCount();
  for (;;) {
    bool Busy = false;
    for (const ServerCounts& Slot : Counts) {
      Busy = Busy || Slot.Answering.load(std::memory_order_seq_cst) != 0;
    }
    if (!Busy) return true;
    if (HostQueryMsCount() - Start >= TimeMs) return false;
    DosSleep(PauseMs);
  }
}
