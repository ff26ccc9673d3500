// The dispatch point of the platform layer with its fault seam, the table of 32-bit handles that
// files and pipes share, and the one mapping from Linux errno values to OS/2 error numbers. The
// calls themselves live in files.cpp, semaphores.cpp, threads.cpp, memory.cpp and the pipe and
// shared memory sources; each starts with Intercept (dispatch.h).
#include "host/platform/dispatch.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cassert>
#include <iterator>

#include "host/platform/platform_mutex.h"

std::atomic<bool> FaultArmed{false};

namespace {

constexpr size_t ServiceCount = static_cast<size_t>(Service::Count);

const char* const ServiceNames[] = {
    "DosOpen",
    "DosRead",
    "DosWrite",
    "DosResetBuffer",
    "DosClose",
    "DosMove",
    "DosDelete",
    "HostFlushDirectory",
    "HostQueryPathKind",
    "HostCopyFileMode",
    "HostQueryNameMax",
    "HostResolvePath",
    "HostQueryFileSize",
    "DosCreateMutexSem",
    "DosRequestMutexSem",
    "DosReleaseMutexSem",
    "DosCloseMutexSem",
    "DosCreateThread",
    "DosSetPriority",
    "DosSleep",
    "DosExit",
    "HostQueryProcess",
    "HostQueryProcessState",
    "DosCreateNPipe",
    "DosConnectNPipe",
    "DosQueryNPipeInfo",
    "HostQueryNPipeClient",
    "HostQueryNPipeArena",
    "DosDisConnectNPipe",
    "HostOpenPipeClient",
    "HostWaitReadable",
    "DosAllocSharedMem",
    "DosGetSharedMem",
    "DosFreeMem",
    "DosQueryMem",
};
static_assert(std::size(ServiceNames) == ServiceCount, "one name for every service, in order");

// One armed failure of a service. At is the ordinal of the call that fails (counted as Calls), 0
// when nothing is armed.
struct FailArm {
  uint32_t At;
  APIRET Code;
  bool Persistent;
};

// Everything the seam knows, guarded by Lock. Only tests get here, so one lock for all of it is
// simpler than anything finer and costs nothing that matters.
//
// Locks of this file: State.Lock and Handles.Lock (below). Neither is ever taken while the other
// is held, and neither is held while a script runs, so a script may call the layer.
struct FaultState {
  PlatformMutex Lock{RankHandles};
  uint32_t Calls[ServiceCount];
  FailArm Fail[ServiceCount];
  uint32_t ShortWriteAt;  // ordinal of the DosWrite to shorten, 0 = none
  uint32_t ShortWriteBytes;
  uint32_t CrashAt;  // the crash comes with this file-changing call since FaultCrashAt, 0 = none
  uint32_t FileChanges;  // file-changing calls since FaultCrashAt
  bool Crashed;
  bool Fired;
  CallScript Script;
};

FaultState State;
thread_local bool LastAnswerInjected = false;

// Holds a mutex for the rest of a scope.
class Hold {
 public:
  explicit Hold(PlatformMutex* Mutex) : Mutex_(Mutex) { Mutex_->Lock(); }
  ~Hold() { Mutex_->Unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  PlatformMutex* Mutex_;
};

class StateLock : public Hold {
 public:
  StateLock() : Hold(&State.Lock) {}
};

size_t IndexOf(Service S) { return static_cast<size_t>(S); }

bool IsFileHandle(HFILE Handle) {
  HandleSlot Slot;
  return LookupHandle(Handle, &Slot) && Slot.Kind == HandleKind::File;
}

// Whether a call works on files, and so fails once the simulated crash has come.
bool IsFileCall(Service S, const CallArgs& Args) {
  switch (S) {
    case Service::Open:
    case Service::Move:
    case Service::Delete:
    case Service::FlushDirectory:
    case Service::QueryPathKind:
    case Service::CopyFileMode:
    case Service::QueryNameMax:
    case Service::ResolvePath:
      return true;
    case Service::QueryFileSize:
    case Service::Read:
    case Service::Write:
    case Service::ResetBuffer:
    case Service::Close:
      return IsFileHandle(Args.Handle);
    default:
      return false;
  }
}

// Whether a file call would change what is on the disk. A DosOpen does when it may replace, or when
// it may create and nothing is there yet.
bool ChangesFiles(Service S, const CallArgs& Args) {
  switch (S) {
    case Service::Open: {
      if (Args.Count & OPEN_ACTION_REPLACE_IF_EXISTS) return true;
      struct stat St;
      return (Args.Count & OPEN_ACTION_CREATE_IF_NEW) && Args.Name != nullptr &&
             lstat(Args.Name, &St) != 0;
    }
    case Service::Write:
    case Service::ResetBuffer:
    case Service::Move:
    case Service::Delete:
    case Service::CopyFileMode:
    case Service::FlushDirectory:
      return true;
    default:
      return false;
  }
}

// Caller holds State.Lock. Decides an armed failure or the crash for the call numbered Ordinal.
bool InjectLocked(Service S, uint32_t Ordinal, bool FileCall, bool Changes, CallArgs& Args,
                  APIRET* Result) {
  State.Lock.AssertHeld();  // Caller holds State.Lock.
  if (FileCall && !State.Crashed && Changes && State.CrashAt != 0 &&
      ++State.FileChanges >= State.CrashAt) {
    State.Crashed = true;
    State.Fired = true;
  }
  if (FileCall && State.Crashed) {
    *Result = ERROR_GEN_FAILURE;
    return true;
  }
  const FailArm& Arm = State.Fail[IndexOf(S)];
  if (Arm.At != 0 && (Ordinal == Arm.At || (Arm.Persistent && Ordinal > Arm.At))) {
    State.Fired = true;
    *Result = Arm.Code;
    return true;
  }
  if (S == Service::Write && State.ShortWriteAt != 0 && Ordinal == State.ShortWriteAt) {
    State.ShortWriteAt = 0;
    State.Fired = true;
    if (State.ShortWriteBytes < Args.Count) Args.Count = State.ShortWriteBytes;
  }
  return false;
}

// Every function of fault.h goes through here first: from then on every call takes the slow path
// and is counted.
void ArmSeam() { FaultArmed.store(true, std::memory_order_relaxed); }

}  // namespace

bool DispatchFault(Service S, CallArgs& Args, APIRET* Result) {
  // Looking at the handle table and the disk is done outside State.Lock: the table has its own lock
  // and a script may call the layer.
  bool FileCall = IsFileCall(S, Args);
  bool Changes = FileCall && ChangesFiles(S, Args);
  uint32_t Ordinal;
  CallScript Script;
  {
    StateLock Held;
    Ordinal = ++State.Calls[IndexOf(S)];
    Script = State.Script;
  }
  if (Script != nullptr && Script(S, Args, Result)) {
    LastAnswerInjected = false;
    return true;
  }
  StateLock Held;
  bool Answered = InjectLocked(S, Ordinal, FileCall, Changes, Args, Result);
  LastAnswerInjected = Answered;
  return Answered;
}

bool FaultAnswerWasInjected() { return LastAnswerInjected; }

const char* ServiceName(Service S) {
  return IndexOf(S) < ServiceCount ? ServiceNames[IndexOf(S)] : "unknown";
}

void FaultFailNth(Service S, uint32_t N, APIRET Code, bool Persistent) {
  assert(IndexOf(S) < ServiceCount && N >= 1);
  ArmSeam();
  StateLock Held;
  State.Fail[IndexOf(S)] = FailArm{State.Calls[IndexOf(S)] + N, Code, Persistent};
}

void FaultShortWrite(uint32_t N, uint32_t Bytes) {
  assert(N >= 1);
  ArmSeam();
  StateLock Held;
  State.ShortWriteAt = State.Calls[IndexOf(Service::Write)] + N;
  State.ShortWriteBytes = Bytes;
}

void FaultCrashAt(uint32_t N) {
  assert(N >= 1);
  ArmSeam();
  StateLock Held;
  State.CrashAt = N;
  State.FileChanges = 0;
  State.Crashed = false;
}

void FaultSetScript(CallScript Script) {
  ArmSeam();
  StateLock Held;
  State.Script = Script;
}

uint32_t FaultCallCount(Service S) {
  ArmSeam();
  StateLock Held;
  return IndexOf(S) < ServiceCount ? State.Calls[IndexOf(S)] : 0;
}

bool FaultFired() {
  ArmSeam();
  StateLock Held;
  return State.Fired;
}

void FaultReset() {
  ArmSeam();
  StateLock Held;
  for (size_t i = 0; i < ServiceCount; ++i) {
    State.Calls[i] = 0;
    State.Fail[i] = FailArm{0, 0, false};
  }
  State.ShortWriteAt = 0;
  State.ShortWriteBytes = 0;
  State.CrashAt = 0;
  State.FileChanges = 0;
  State.Crashed = false;
  State.Fired = false;
  State.Script = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The handle table. Handles are slot index + 1, so 0 is never a handle. New handles are taken
// round-robin from the slot after the last one given out, so that a handle just closed is not at
// once given to another file: a stale handle then fails instead of reaching someone else's file.

namespace {

constexpr uint32_t HandleCapacity = 4096;

struct HandleTable {
  PlatformMutex Lock{RankHandles};
  HandleSlot Slots[HandleCapacity];  // zero-initialised: every Kind is HandleKind::Free
  uint32_t Next;
};

HandleTable Handles;

class TableLock : public Hold {
 public:
  TableLock() : Hold(&Handles.Lock) {}
};

// Caller holds Handles.Lock. The slot of a handle in use, or null.
HandleSlot* SlotInUse(HFILE Handle) {
  Handles.Lock.AssertHeld();  // Caller holds Handles.Lock.
  if (Handle == 0 || Handle > HandleCapacity) return nullptr;
  HandleSlot* Slot = &Handles.Slots[Handle - 1];
  return Slot->Kind == HandleKind::Free ? nullptr : Slot;
}

}  // namespace

APIRET NewHandle(const HandleSlot& Slot, HFILE* Handle) {
  assert(Slot.Kind != HandleKind::Free);
  TableLock Held;
  for (uint32_t i = 0; i < HandleCapacity; ++i) {
    uint32_t Index = (Handles.Next + i) % HandleCapacity;
    if (Handles.Slots[Index].Kind == HandleKind::Free) {
      Handles.Slots[Index] = Slot;
      Handles.Next = (Index + 1) % HandleCapacity;
      *Handle = Index + 1;
      return NO_ERROR;
    }
  }
  return ERROR_TOO_MANY_OPEN_FILES;
}

bool LookupHandle(HFILE Handle, HandleSlot* Slot) {
  TableLock Held;
  HandleSlot* Found = SlotInUse(Handle);
  if (Found == nullptr) return false;
  *Slot = *Found;
  return true;
}

bool UpdateHandle(HFILE Handle, const HandleSlot& Slot) {
  assert(Slot.Kind != HandleKind::Free);
  TableLock Held;
  HandleSlot* Found = SlotInUse(Handle);
  if (Found == nullptr) return false;
  *Found = Slot;
  return true;
}

void FreeHandle(HFILE Handle) {
  TableLock Held;
  HandleSlot* Found = SlotInUse(Handle);
  if (Found != nullptr) *Found = HandleSlot{HandleKind::Free, -1, nullptr};
}

bool TakeHandle(HFILE Handle, HandleSlot* Slot) {
  TableLock Held;
  HandleSlot* Found = SlotInUse(Handle);
  if (Found == nullptr) return false;
  *Slot = *Found;
  *Found = HandleSlot{HandleKind::Free, -1, nullptr};
  return true;
}

// ---------------------------------------------------------------------------------------------

namespace {
thread_local int LastSystemError = 0;
}  // namespace

int HostLastSystemError() { return LastSystemError; }
void HostResetSystemError() { LastSystemError = 0; }

APIRET ErrorFromErrno(int Errno) {
  if (Errno != 0) LastSystemError = Errno;
  switch (Errno) {
    case 0:
      return NO_ERROR;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case ENXIO:  // opening a FIFO without reader, a socket or a device without driver
    case ENODEV:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EIO:
      return ERROR_GEN_FAILURE;
    case EBUSY:
    case ETXTBSY:
    case EWOULDBLOCK:
      return ERROR_SHARING_VIOLATION;
    case EEXIST:
    case ENOTEMPTY:
      return ERROR_FILE_EXISTS;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EPIPE:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EFAULT:
      return ERROR_INVALID_ADDRESS;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    default:
      return ERROR_GEN_FAILURE;
  }
}
