// Inside the platform layer only: the dispatch point every call passes first, and the table of
// 32-bit handles that files and pipes share.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/platform/fault.h"
#include "host/platform/os2.h"

extern std::atomic<bool> FaultArmed;

// The slow path, taken only while a test has armed something: counts the call, lets a script take
// it over, fires an armed failure, shortens a write (by lowering Args.Count) or applies a crash.
// Returns true when the call is answered with *Result and must not be done.
bool DispatchFault(Service S, CallArgs& Args, APIRET* Result);

// Whether the last call that DispatchFault answered on this thread was answered by an armed failure
// or a crash rather than by a script. DosClose releases the handle in that case all the same, as a
// failed close does on Linux, so that tests that fail every call do not leak descriptors.
bool FaultAnswerWasInjected();

// Every call starts with this. One predictable branch while nothing is armed.
inline bool Intercept(Service S, CallArgs& Args, APIRET* Result) {
  if (__builtin_expect(FaultArmed.load(std::memory_order_relaxed), false)) {
    return DispatchFault(S, Args, Result);
  }
  return false;
}

enum class HandleKind : uint8_t { Free, File, PipeInstance, PipeClient };

struct HandleSlot {
  HandleKind Kind;
  int Fd;       // the file's or connection's descriptor; -1 when an instance has no client
  void* Extra;  // kind-specific state owned by the code of that kind (pipes.cpp), or null
  uint32_t AcceptFailures = 0;  // an instance's accepts that failed in a row (pipes.cpp)
  // Whether an instance may take itself back from its client (pipes.cpp): 0 never, 1 once the
  // client has sent a request on the connection, 2 yes.
  uint8_t GiveBack = 0;
  // The arena told on a connection (pipe_io.cpp). A client's: 1 once it has sent its server the
  // descriptor of the arena it maps. An instance's: 1 while the generation Arena counts this
  // connection (TakeToldArena), which DosDisConnectNPipe lets go of.
  uint8_t ArenaTold = 0;
  uint32_t Arena = 0;  // an instance's: the arena its client told (HostProcess::Arena)
};

// Stores a new slot and returns its handle (never 0). ERROR_TOO_MANY_OPEN_FILES when the table is
// full.
APIRET NewHandle(const HandleSlot& Slot, HFILE* Handle);
// Copies the slot of Handle; false for a handle that is not in use.
bool LookupHandle(HFILE Handle, HandleSlot* Slot);
// Replaces the slot of a handle in use (for example an instance that took a client).
bool UpdateHandle(HFILE Handle, const HandleSlot& Slot);
// Frees the slot; the descriptor is the caller's to close.
void FreeHandle(HFILE Handle);
// Copies the slot of Handle and frees it in one step, so that of two threads closing one handle
// only one gets the descriptor; false for a handle that is not in use.
bool TakeHandle(HFILE Handle, HandleSlot* Slot);

// The OS/2 error number for a Linux errno value (ERROR_GEN_FAILURE for one without a better match).
APIRET ErrorFromErrno(int Errno);
