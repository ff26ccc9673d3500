// Threads, time and the process: DosCreateThread, DosExit, DosSetPriority, DosSleep and the small
// thread numbers (HostThreadNumber) that name threads in reports and own semaphores.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "host/platform/dispatch.h"

namespace {

constexpr ULONG CREATE_SUSPENDED = 0x0001;
constexpr ULONG PRTYS_THREAD = 2;
constexpr ULONG PRTYC_NOCHANGE = 0;
constexpr ULONG PRTYC_IDLETIME = 1;
constexpr ULONG PRTYC_REGULAR = 2;
constexpr ULONG PRTYC_TIMECRITICAL = 3;
constexpr LONG PriorityDeltaLimit = 31;
constexpr int LowestNiceness = 19;
constexpr int NiceLimitBase = 20;  // RLIMIT_NICE counts as 20 - niceness
#ifdef OMBRIX_SANITIZER_BUILD
// Sanitizers make frames several times larger and keep their own state on the stack.
constexpr size_t SanitizerStackBytes = 1024 * 1024;
#endif
constexpr long NanosecondsPerMs = 1000000;

constexpr ULONG MainThreadNumber = 1;

// Numbers given to threads other than the main thread so far; the next one is one more.
std::atomic<ULONG> LastThreadNumber{MainThreadNumber};
thread_local ULONG ThreadNumber = 0;

// What a new thread needs to start; freed by the thread before it calls Entry.
struct ThreadStart {
  ThreadEntry Entry;
  ULONG Parameter;
  ULONG Number;
};

void* RunThread(void* Argument) {
  auto* Start = static_cast<ThreadStart*>(Argument);
  ThreadStart Copy = *Start;
  FreeMemory(Start);
  ThreadNumber = Copy.Number;
  Copy.Entry(Copy.Parameter);
  return nullptr;
}

size_t StackBytesFor(ULONG StackSize) {
  size_t Bytes = StackSize;
  size_t Minimum = PTHREAD_STACK_MIN;
#ifdef OMBRIX_SANITIZER_BUILD
  if (Minimum < SanitizerStackBytes) Minimum = SanitizerStackBytes;
#endif
  if (Bytes < Minimum) Bytes = Minimum;
  size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (Bytes + Page - 1) / Page * Page;
}

// The lowest niceness the process may set without privileges: what RLIMIT_NICE allows, never more.
int LowestPermittedNiceness() {
  struct rlimit Limit;
  if (getrlimit(RLIMIT_NICE, &Limit) != 0) return NiceLimitBase;  // raise nothing
  if (Limit.rlim_cur == RLIM_INFINITY) return -NiceLimitBase;
  long Lowest = NiceLimitBase - static_cast<long>(Limit.rlim_cur);
  return Lowest < -NiceLimitBase ? -NiceLimitBase : static_cast<int>(Lowest);
}

// Lowers the niceness of the calling thread to Target if that raises its priority.
APIRET RaiseTo(int Target) {
  errno = 0;
  int Current = getpriority(PRIO_PROCESS, 0);
  if (Current == -1 && errno != 0) return ErrorFromErrno(errno);
  if (Target >= Current) return NO_ERROR;  // already as high as it may go
  return setpriority(PRIO_PROCESS, 0, Target) == 0 ? NO_ERROR : ErrorFromErrno(errno);
}

bool IsMainThread() { return syscall(SYS_gettid) == getpid(); }

}  // namespace

// The main thread is thread 1, as on OS/2; the others are numbered from 2 as they start (threads
// made by DosCreateThread) or first ask (threads made otherwise).
ULONG HostThreadNumber() {
  if (ThreadNumber == 0) {
    ThreadNumber = IsMainThread() ? MainThreadNumber : LastThreadNumber.fetch_add(1) + 1;
  }
  return ThreadNumber;
}

APIRET DosCreateThread(TID* Tid, ThreadEntry Entry, ULONG Parameter, ULONG Flags, ULONG StackSize) {
  CallArgs Args{};
  Args.Count = StackSize;
  APIRET Result;
  if (Intercept(Service::CreateThread, Args, &Result)) return Result;
  if (Tid == nullptr || Entry == nullptr || (Flags & CREATE_SUSPENDED) != 0 ||
      (Flags & ~(CREATE_SUSPENDED | STACK_COMMITTED)) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  auto* Start = static_cast<ThreadStart*>(AllocateMemory(sizeof(ThreadStart)));
  *Start = ThreadStart{Entry, Parameter, LastThreadNumber.fetch_add(1) + 1};
  pthread_attr_t Attributes;
  int Error = pthread_attr_init(&Attributes);
  if (Error == 0) {
    Error = pthread_attr_setstacksize(&Attributes, StackBytesFor(StackSize));
    if (Error == 0) Error = pthread_attr_setdetachstate(&Attributes, PTHREAD_CREATE_DETACHED);
    pthread_t Thread;
    TID Number = Start->Number;  // Start belongs to the thread once it runs
    if (Error == 0) Error = pthread_create(&Thread, &Attributes, RunThread, Start);
    pthread_attr_destroy(&Attributes);
    if (Error == 0) *Tid = Number;
  }
  if (Error == 0) return NO_ERROR;
  FreeMemory(Start);
  return Error == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ErrorFromErrno(Error);
}

void DosExit(ULONG Action, ULONG Code) {
  CallArgs Args{};
  Args.Count = Code;
  APIRET Ignored;
  Intercept(Service::Exit, Args, &Ignored);  // counted; it cannot be answered, as it never returns
  // On OS/2 the process ends with its first thread, so the main thread ends all of it.
  if (Action == EXIT_THREAD && !IsMainThread()) pthread_exit(nullptr);
  // Other threads may still run: _exit ends the process without running destructors under them.
  fflush(stdout);
  _exit(static_cast<int>(Code));
}

APIRET DosSetPriority(ULONG Scope, ULONG PriorityClass, LONG Delta, ULONG Id) {
  CallArgs Args{};
  Args.Count = PriorityClass;
  APIRET Result;
  if (Intercept(Service::SetPriority, Args, &Result)) return Result;
  if ((Scope != PRTYS_PROCESS && Scope != PRTYS_THREAD) || Id != 0 ||
      PriorityClass > PRTYC_FOREGROUNDSERVER || Delta < -PriorityDeltaLimit ||
      Delta > PriorityDeltaLimit) {
    return ERROR_INVALID_PARAMETER;
  }
  // Linux keeps the niceness per thread; threads created later inherit it, so called at start-up
  // it covers the whole process.
  switch (PriorityClass) {
    case PRTYC_NOCHANGE:
    case PRTYC_REGULAR:
      return NO_ERROR;
    case PRTYC_IDLETIME:
      return setpriority(PRIO_PROCESS, 0, LowestNiceness) == 0 ? NO_ERROR : ErrorFromErrno(errno);
    case PRTYC_TIMECRITICAL:
    case PRTYC_FOREGROUNDSERVER:
    default:
      return RaiseTo(LowestPermittedNiceness());
  }
}

APIRET DosSleep(ULONG Milliseconds) {
  CallArgs Args{};
  Args.Count = Milliseconds;
  APIRET Result;
  if (Intercept(Service::Sleep, Args, &Result)) return Result;
  if (Milliseconds == 0) {
    sched_yield();
    return NO_ERROR;
  }
  struct timespec Left;
  Left.tv_sec = Milliseconds / 1000;
  Left.tv_nsec = static_cast<long>(Milliseconds % 1000) * NanosecondsPerMs;
  while (nanosleep(&Left, &Left) != 0) {
    if (errno != EINTR) return ErrorFromErrno(errno);
  }
  return NO_ERROR;
}

ULONG HostQueryMsCount() {
  struct timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  uint64_t Ms = static_cast<uint64_t>(Now.tv_sec) * 1000 +
                static_cast<uint64_t>(Now.tv_nsec) / NanosecondsPerMs;
  return static_cast<ULONG>(Ms);
}
