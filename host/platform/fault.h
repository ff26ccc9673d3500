// The fault seam of the platform layer: every call of os2.h passes through one dispatch point,
// where a test can make the Nth call of a service fail, make a DosWrite short, simulate a crash, or
// take a call over with a script of its own. Off unless a test arms it, and then it costs one
// predictable branch per call. Nothing outside the process can arm it: there is no environment
// variable, file or request for it, only these functions, which the daemon itself never calls.
#pragma once

#include <cstdint>

#include "host/platform/os2.h"

// The services in rows, as the layer groups them.
// clang-format off
enum class Service : uint8_t {
  Open, Read, Write, ResetBuffer, Close, Move, Delete,
  FlushDirectory, QueryPathKind, CopyFileMode, QueryNameMax, ResolvePath, QueryFileSize,
  CreateMutexSem, RequestMutexSem, ReleaseMutexSem, CloseMutexSem,
  CreateThread, SetPriority, Sleep, Exit, QueryProcess, QueryProcessState,
  CreateNPipe, ConnectNPipe, QueryNPipeInfo, QueryNPipeClient, QueryNPipeArena, DisConnectNPipe, OpenPipeClient, WaitReadable,
  AllocSharedMem, GetSharedMem, FreeMem, QueryMem,
  Count
};
// clang-format on

const char* ServiceName(Service S);

// Makes the Nth call of S from now on (1 = the next one) fail with Code; with Persistent, that call
// and every later call of S fail.
void FaultFailNth(Service S, uint32_t N, APIRET Code, bool Persistent);

// Makes the Nth DosWrite from now on write only Bytes bytes and report success with that count.
void FaultShortWrite(uint32_t N, uint32_t Bytes);

// Simulates a crash: from the Nth file-changing call from now on (DosOpen that creates or replaces,
// DosWrite on a file, DosResetBuffer, DosMove, DosDelete, HostCopyFileMode, HostFlushDirectory),
// nothing more reaches the disk and every file call fails with ERROR_GEN_FAILURE.
void FaultCrashAt(uint32_t N);

// The arguments of a call as a script sees them. Unused fields are null or 0. DosOpen passes its
// name, its open flags in Count, its out handle (HFILE*) in Buffer and its out action in Actual;
// HostCopyFileMode its source name and its handle; DosMove its old and new names.
struct CallArgs {
  HFILE Handle;
  void* Buffer;       // DosRead's buffer, DosWrite's bytes, DosQueryNPipeInfo's buffer, an address
  ULONG Count;        // bytes to read or write; DosSleep's milliseconds; access flags
  ULONG* Actual;      // DosRead's and DosWrite's out count
  const char* Name;   // a file or pipe name; DosMove's old name
  const char* Name2;  // DosMove's new name
};

// A script sees every call before the layer does it. Returning true answers the call with *Result
// (and whatever the script wrote through the arguments) without doing it; returning false lets the
// layer go on as usual. Used to record calls and to script the pipe for tests and fuzzing.
using CallScript = bool (*)(Service S, CallArgs& Args, APIRET* Result);
void FaultSetScript(CallScript Script);

// Calls of S that reached the dispatch point since the last FaultReset. Counting starts with the
// first call of any function of this header (FaultReset is the usual one) and goes on for the life
// of the process, so a test can count the calls of an operation without arming anything.
uint32_t FaultCallCount(Service S);
// Whether any armed failure, short write or crash has fired since the last FaultReset.
bool FaultFired();

// Disarms everything (failures, short write, crash, script) and zeroes the counts.
void FaultReset();
