// Mutex semaphores: unnamed and private to the process, on error-checking pthread mutexes kept in
// a table of 32-bit handles. As on OS/2, the owner may request a semaphore again and must release
// it as often; only the owner may release it (ERROR_NOT_OWNER otherwise), and a semaphore that is
// owned cannot be closed (ERROR_SEM_BUSY). A waiter tries a held semaphore for a few microseconds
// before it sleeps in the kernel.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

#include "host/platform/dispatch.h"
#include "host/platform/platform_mutex.h"

namespace {

constexpr uint32_t SemaphoreCapacity = 16384;
constexpr ULONG DC_SEM_SHARED = 0x01;
constexpr long NanosecondsPerMs = 1000000;
constexpr long NanosecondsPerSecond = 1000000000;

// One semaphore. Owner is the thread number (HostThreadNumber) of the owner, 0 when free; only the
// owner changes Depth. Owner is atomic because other threads read it to learn that they are not
// the owner.
struct Semaphore {
  pthread_mutex_t Mutex;
  std::atomic<ULONG> Owner;
  uint32_t Depth;
};

// Each semaphore lives in a block of its own, so that it never moves while the table changes.
// Handles are index + 1. Lock order: Semaphores.Lock comes after any semaphore; while it is held
// a semaphore's mutex is only tried (DosCloseMutexSem), never waited for.
struct SemaphoreTable {
  PlatformMutex Lock;
  Semaphore* Slots[SemaphoreCapacity];
  uint32_t Next;
};

SemaphoreTable Semaphores;

Semaphore* FindSemaphore(HMTX Handle) {
  if (Handle == 0 || Handle > SemaphoreCapacity) return nullptr;
  Semaphores.Lock.Lock();
  Semaphore* Found = Semaphores.Slots[Handle - 1];
  Semaphores.Lock.Unlock();
  return Found;
}

// Stores Mutex in a free slot; false when the table is full.
bool StoreSemaphore(Semaphore* Sem, HMTX* Handle) {
  Semaphores.Lock.Lock();
  bool Stored = false;
  for (uint32_t i = 0; i < SemaphoreCapacity && !Stored; ++i) {
    uint32_t Index = (Semaphores.Next + i) % SemaphoreCapacity;
    if (Semaphores.Slots[Index] == nullptr) {
      Semaphores.Slots[Index] = Sem;
      Semaphores.Next = (Index + 1) % SemaphoreCapacity;
      *Handle = Index + 1;
      Stored = true;
    }
  }
  Semaphores.Lock.Unlock();
  return Stored;
}

APIRET InitMutex(pthread_mutex_t* Mutex) {
  pthread_mutexattr_t Attributes;
  if (pthread_mutexattr_init(&Attributes) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  int Error = pthread_mutexattr_settype(&Attributes, PTHREAD_MUTEX_ERRORCHECK);
  if (Error == 0) Error = pthread_mutex_init(Mutex, &Attributes);
  pthread_mutexattr_destroy(&Attributes);
  return ErrorFromErrno(Error);
}

// Waits for Mutex until TimeoutMs have passed. The deadline is on the real-time clock, as
// pthread_mutex_timedlock wants (the monotonic variant is not known to ThreadSanitizer here).
int LockWithTimeout(pthread_mutex_t* Mutex, LONG TimeoutMs) {
  if (TimeoutMs == 0) return pthread_mutex_trylock(Mutex);
  struct timespec Deadline;
  clock_gettime(CLOCK_REALTIME, &Deadline);
  Deadline.tv_sec += TimeoutMs / 1000;
  Deadline.tv_nsec += (TimeoutMs % 1000) * NanosecondsPerMs;
  if (Deadline.tv_nsec >= NanosecondsPerSecond) {
    Deadline.tv_sec += 1;
    Deadline.tv_nsec -= NanosecondsPerSecond;
  }
  return pthread_mutex_timedlock(Mutex, &Deadline);
}

// How long a waiter tries a held mutex before it sleeps. The daemon's locks are held for a lookup
// or a copy, a few microseconds, and a waiter that sleeps instead pays a wake-up of its own (and
// the global lock it may hold meanwhile makes every other server thread pay it too). A save holds
// a lock for milliseconds; its waiters try for this long and then sleep as before.
constexpr int64_t MutexSpinUs = 25;

int64_t MonotonicUs() {
  struct timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000000 + Now.tv_nsec / 1000;
}

// Tries Mutex, which was just found held, for up to MutexSpinUs: the trylock's result, EBUSY when
// the time ran out. Between tries the thread yields, so a holder that waits for a processor gets
// this one.
int SpinForMutex(pthread_mutex_t* Mutex) {
  int64_t Deadline = MonotonicUs() + MutexSpinUs;
  for (;;) {
    sched_yield();
    int Error = pthread_mutex_trylock(Mutex);
    if (Error != EBUSY || MonotonicUs() >= Deadline) return Error;
  }
}

// Caller has just locked Sem->Mutex.
void TakeOwnership(Semaphore* Sem) {
  Sem->Owner.store(HostThreadNumber(), std::memory_order_relaxed);
  Sem->Depth = 1;
}

}  // namespace

APIRET DosCreateMutexSem(const char* Name, HMTX* Handle, ULONG Attributes, BOOL32 InitialState) {
  CallArgs Args{};
  Args.Name = Name;
  Args.Count = Attributes;
  APIRET Result;
  if (Intercept(Service::CreateMutexSem, Args, &Result)) return Result;
  if (Handle == nullptr) return ERROR_INVALID_PARAMETER;
  *Handle = 0;
  // Named and shared semaphores are not needed by anything here, so they are refused, not faked.
  if (Name != nullptr || (Attributes & DC_SEM_SHARED) != 0 || Attributes != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  auto* Sem = static_cast<Semaphore*>(AllocateMemory(sizeof(Semaphore)));
  Result = InitMutex(&Sem->Mutex);
  if (Result != NO_ERROR) {
    FreeMemory(Sem);
    return Result;
  }
  Sem->Owner.store(0, std::memory_order_relaxed);
  Sem->Depth = 0;
  if (InitialState) {
    pthread_mutex_lock(&Sem->Mutex);
    TakeOwnership(Sem);
  }
  if (!StoreSemaphore(Sem, Handle)) {
    if (InitialState) pthread_mutex_unlock(&Sem->Mutex);
    pthread_mutex_destroy(&Sem->Mutex);
    FreeMemory(Sem);
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  return NO_ERROR;
}

APIRET DosRequestMutexSem(HMTX Handle, LONG TimeoutMs) {
  CallArgs Args{};
  Args.Handle = Handle;
  Args.Count = static_cast<ULONG>(TimeoutMs);
  APIRET Result;
  if (Intercept(Service::RequestMutexSem, Args, &Result)) return Result;
  if (TimeoutMs < SEM_INDEFINITE_WAIT) return ERROR_INVALID_PARAMETER;
  Semaphore* Sem = FindSemaphore(Handle);
  if (Sem == nullptr) return ERROR_INVALID_HANDLE;
  // Only this thread can have stored its own number, so the relaxed load is exact for that test.
  if (Sem->Owner.load(std::memory_order_relaxed) == HostThreadNumber()) {
    ++Sem->Depth;
    return NO_ERROR;
  }
  int Error = pthread_mutex_trylock(&Sem->Mutex);
  if (Error == EBUSY && TimeoutMs != 0) Error = SpinForMutex(&Sem->Mutex);
  if (Error == EBUSY && TimeoutMs != 0) {
    Error = TimeoutMs == SEM_INDEFINITE_WAIT ? pthread_mutex_lock(&Sem->Mutex)
                                             : LockWithTimeout(&Sem->Mutex, TimeoutMs);
  }
  if (Error == EBUSY || Error == ETIMEDOUT) return ERROR_TIMEOUT;
  if (Error != 0) return ErrorFromErrno(Error);
  TakeOwnership(Sem);
  return NO_ERROR;
}

bool HostOwnsMutexSem(HMTX Handle) {
  Semaphore* Sem = FindSemaphore(Handle);
  // Only this thread can have stored its own number, so the relaxed load is exact for this test.
  return Sem != nullptr && Sem->Owner.load(std::memory_order_relaxed) == HostThreadNumber();
}

APIRET DosReleaseMutexSem(HMTX Handle) {
  CallArgs Args{};
  Args.Handle = Handle;
  APIRET Result;
  if (Intercept(Service::ReleaseMutexSem, Args, &Result)) return Result;
  Semaphore* Sem = FindSemaphore(Handle);
  if (Sem == nullptr) return ERROR_INVALID_HANDLE;
  if (Sem->Owner.load(std::memory_order_relaxed) != HostThreadNumber()) return ERROR_NOT_OWNER;
  if (--Sem->Depth != 0) return NO_ERROR;
  Sem->Owner.store(0, std::memory_order_relaxed);
  int Error = pthread_mutex_unlock(&Sem->Mutex);
  return Error == EPERM ? ERROR_NOT_OWNER : ErrorFromErrno(Error);
}

APIRET DosCloseMutexSem(HMTX Handle) {
  CallArgs Args{};
  Args.Handle = Handle;
  APIRET Result;
  if (Intercept(Service::CloseMutexSem, Args, &Result)) return Result;
  if (Handle == 0 || Handle > SemaphoreCapacity) return ERROR_INVALID_HANDLE;
  Semaphores.Lock.Lock();
  Semaphore* Sem = Semaphores.Slots[Handle - 1];
  Result = ERROR_INVALID_HANDLE;
  // An owned semaphore stays (also when the caller owns it: an error-checking trylock fails for
  // the owner too); destroying it under its owner would be undefined.
  if (Sem != nullptr && pthread_mutex_trylock(&Sem->Mutex) != 0) {
    Result = ERROR_SEM_BUSY;
  } else if (Sem != nullptr) {
    pthread_mutex_unlock(&Sem->Mutex);
    Semaphores.Slots[Handle - 1] = nullptr;
    Result = NO_ERROR;
  }
  Semaphores.Lock.Unlock();
  if (Result == NO_ERROR) {
    pthread_mutex_destroy(&Sem->Mutex);
    FreeMemory(Sem);
  }
  return Result;
}
