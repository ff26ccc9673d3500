// Client pipes held only while they are used (HostOpenPipeLease and the calls after it in os2.h):
// the state of each lease, the thread that gives idle instances back, and what a forked child
// does with its parent's instances. The pipes themselves are pipes.cpp's.
//
// A lease's state word says who may touch its pipe handle:
//   Empty   no instance; whoever moves the word away from Empty takes one.
//   Idle    an instance nobody uses; a holder (HostTakePipe) or the reaper may claim it.
//   Busy    its holder uses it (between HostTakePipe and HostGivePipe).
//   Closing the reaper gives it back this moment.
//   Stale   a forked child's copy of its parent's instance, whose descriptor is already closed:
//           only the handle slot is left to free.
// The word moves with compare-and-swap, so that a call and the reaper never both think they own
// the instance; a call that finds an instance held costs two atomic operations and a clock read.
//
// Sharing with waiting clients: a program that calls without pause would keep its instance for as
// long as it runs, and three such programs would keep every other client out. So a use that ends
// gives the instance back at once, instead of keeping it for the linger, when another client waits
// for one and no other program has given one back for it within the last moment (TakePipeTurn),
// so that one waiting client costs the busy ones one instance, not three. Asking costs some 6 us
// (seven system calls), so a lease asks at most once per WaitLookPeriodUs; between two looks, the
// end of a use costs one comparison with the clock read it makes anyway. The client that waits sits
// in the server's queue of connections, ahead of this lease's next connect, so it is the one that
// the instance takes next.
//
// Registry.Lock guards the list of leases and the reaper's start; it is held while the reaper
// scans and closes (a close never blocks), so that HostClosePipeLease, after unlinking a lease
// under it, knows the reaper is done with that lease, and so that a fork never copies a reaper
// in the middle of a close. Lock order: Registry.Lock, then the handle table's lock; nothing is
// taken while either is held.
#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "host/platform/dispatch.h"
#include "host/platform/pipe_io.h"
#include "host/platform/pipe_names.h"
#include "host/platform/platform_mutex.h"

namespace {

enum LeaseState : uint32_t { LeaseEmpty, LeaseIdle, LeaseBusy, LeaseClosing, LeaseStale };

constexpr size_t LeaseNameCapacity = 260;  // pipe names are far shorter: their socket path is
// How often a lease in use asks whether another client waits for an instance, in microseconds.
constexpr int64_t WaitLookPeriodUs = 1000;
// How long a lease that gave its instance to a waiting client waits for its next one before it
// says that it waits too. Longer than a plain client's wait (WaitUnannouncedMs): the client it gave
// way to gives the instance back within its own calls and linger, and a lease that asked at once
// would make another busy one give way, and so on, one after the other without end.
constexpr LONG GaveWayQuietMs = 5;

}  // namespace

struct HostPipeLease {
  char Name[LeaseNameCapacity];
  LONG TimeoutMs;
  int64_t LingerUs;
  std::atomic<uint32_t> State;
  std::atomic<int64_t> LastUseUs;  // when the last use ended
  // Touched only by whoever moved State away from Idle or Empty, or under a fork's single thread.
  int64_t NextWaitLookUs;  // when a use that ends asks next whether others wait
  int64_t TurnUntilUs;     // its last instance went to a waiting client, in a turn until then
  HFILE Pipe;
  int Fd;  // the pipe's descriptor, for a forked child to close
  // The server process that took the lease's first instance (Pid 0: not known). Whatever the
  // holder was given by that server, such as the handles of open profiles, means nothing to
  // another one, so an instance taken from another server process breaks the lease for good.
  HostProcess Server;
  bool Broken;
  HostPipeLease* Next;  // the registry's list, under Registry.Lock
  HostPipeLease* Previous;
};

namespace {

struct LeaseRegistry {
  PlatformMutex Lock{RankLease};
  pthread_cond_t Wake;                                // on CLOCK_MONOTONIC, made by Prepare
  pthread_cond_t Started = PTHREAD_COND_INITIALIZER;  // the reaper runs its own code
  HostPipeLease* First = nullptr;
  bool ReaperRunning = false;
  bool ReaperStarted = false;
};

LeaseRegistry Registry;
pthread_once_t RegistryOnce = PTHREAD_ONCE_INIT;
std::atomic<ULONG> ForkCount{0};

void MakeWake() {
  pthread_condattr_t Attributes;
  pthread_condattr_init(&Attributes);
  pthread_condattr_setclock(&Attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&Registry.Wake, &Attributes);
  pthread_condattr_destroy(&Attributes);
}

// In the child, before it runs: the parent's instances are the parent's. Their descriptors are
// closed here, so that the parent's giving one back reaches the server, and the slots are freed at
// the child's next use of the lease. A lease that a thread of the parent was using is idle here:
// that thread does not exist in the child. The reaper does not exist either. The fork held
// Registry.Lock across it (HoldAcrossForks) and has let go of it already; nothing else runs here.
void AfterForkInChild() {
  Registry.Lock.Lock();
  ForkCount.fetch_add(1, std::memory_order_relaxed);
  for (HostPipeLease* L = Registry.First; L != nullptr; L = L->Next) {
    uint32_t S = L->State.load(std::memory_order_relaxed);
    if (S == LeaseEmpty || S == LeaseStale) continue;
    if (L->Fd >= 0) close(L->Fd);
    L->Fd = -1;
    L->State.store(LeaseStale, std::memory_order_relaxed);
  }
  Registry.ReaperRunning = false;
  Registry.ReaperStarted = false;
  MakeWake();
  pthread_cond_init(&Registry.Started, nullptr);
  Registry.Lock.Unlock();
}

void Prepare() {
  MakeWake();
  pthread_atfork(nullptr, nullptr, AfterForkInChild);
}

void PrepareRegistry() { pthread_once(&RegistryOnce, Prepare); }

// Closes the lease's pipe without passing the dispatch point: giving an instance back is the
// layer's own doing, not a call of the lease's holder.
void ClosePipe(HostPipeLease* L) {
  HandleSlot Slot;
  if (LookupHandle(L->Pipe, &Slot)) PipeClose(L->Pipe, Slot);
  L->Pipe = 0;
  L->Fd = -1;
}

// Frees the slot of a child's copy of its parent's instance; the descriptor is already closed.
void DropStalePipe(HostPipeLease* L) {
  FreeHandle(L->Pipe);
  L->Pipe = 0;
}

// Caller holds Registry.Lock. Gives back every idle instance whose linger has passed; returns when
// the next one is due (INT64_MAX when no lease holds an instance).
int64_t ReapLocked(int64_t Now) {
  Registry.Lock.AssertHeld();  // Caller holds Registry.Lock.
  int64_t Next = INT64_MAX;
  for (HostPipeLease* L = Registry.First; L != nullptr; L = L->Next) {
    uint32_t S = L->State.load(std::memory_order_acquire);
    int64_t Due = Now + L->LingerUs;  // a busy lease is looked at again one linger on
    if (S == LeaseIdle) {
      Due = L->LastUseUs.load(std::memory_order_relaxed) + L->LingerUs;
      if (Due <= Now &&
          L->State.compare_exchange_strong(S, LeaseClosing, std::memory_order_acquire)) {
        ClosePipe(L);
        L->State.store(LeaseEmpty, std::memory_order_release);
        continue;
      }
      if (Due <= Now) Due = Now + L->LingerUs;  // taken meanwhile
    } else if (S != LeaseBusy) {
      continue;
    }
    if (Due < Next) Next = Due;
  }
  return Next;
}

void* Reap(void*) {
  // Signals are the program's: none is delivered to this thread.
  sigset_t All;
  sigfillset(&All);
  pthread_sigmask(SIG_BLOCK, &All, nullptr);
  Registry.Lock.Lock();
  Registry.ReaperStarted = true;
  pthread_cond_broadcast(&Registry.Started);
  for (;;) {
    int64_t Next = ReapLocked(PipeClockUs());
    if (Next == INT64_MAX) {
      Registry.Lock.Wait(&Registry.Wake);
      continue;
    }
    timespec Until{static_cast<time_t>(Next / 1000000), static_cast<long>(Next % 1000000) * 1000};
    Registry.Lock.Wait(&Registry.Wake, &Until);
  }
  return nullptr;
}

// Caller holds Registry.Lock. Tells the reaper that a lease holds an instance, starting it in a
// process where it does not run yet. When no thread can be started, instances stay until their
// next use or the lease's close, as a plain client pipe's do.
//
// A started reaper has begun running its own code before this returns: a program that forks
// right after the call that started it never copies a thread in the middle of its start-up, where
// the C library or a sanitizer's runtime may hold locks of its own that the child would then
// find held for ever (seen with AddressSanitizer's allocator).
void WakeReaperLocked() {
  Registry.Lock.AssertHeld();  // Caller holds Registry.Lock.
  if (!Registry.ReaperRunning) {
    pthread_t Thread;
    if (pthread_create(&Thread, nullptr, Reap, nullptr) != 0) return;
    pthread_detach(Thread);
    Registry.ReaperRunning = true;
    while (!Registry.ReaperStarted) Registry.Lock.Wait(&Registry.Started);
  }
  pthread_cond_signal(&Registry.Wake);
}

// Takes a new instance for a lease whose state the caller moved to Busy. The reaper, which sleeps
// without a deadline while no lease holds an instance, is told; a lease that keeps its instance
// from one use to the next needs no such word, because the reaper looks at it again by itself.
APIRET Connect(HostPipeLease* L) {
  if (L->Broken) return ERROR_BROKEN_PIPE;
  APIRET Result =
      OpenPipeClient(L->Name, L->TimeoutMs, true,
                     L->TurnUntilUs != 0 ? GaveWayQuietMs : WaitUnannouncedMs, &L->Pipe);
  if (L->TurnUntilUs != 0) EndPipeTurn(L->Name, L->TurnUntilUs);  // the client it gave way to is in
  L->TurnUntilUs = 0;
  if (Result != NO_ERROR) {
    L->Pipe = 0;
    return Result;
  }
  HandleSlot Slot;
  L->Fd = LookupHandle(L->Pipe, &Slot) ? Slot.Fd : -1;
  // A new instance serves the lease for one look period before it may go to a waiting client, so
  // that programs that wait in turn never pass an instance on without using it.
  L->NextWaitLookUs = PipeClockUs() + WaitLookPeriodUs;
  HostProcess Server{0, 0};  // stays unknown for a server this process cannot name
  if (L->Fd >= 0 && PeerProcessOf(L->Fd, &Server) != NO_ERROR) Server = HostProcess{0, 0};
  if (L->Server.Pid == 0) {
    L->Server = Server;
  } else if (Server.Pid != 0 &&
             (Server.Pid != L->Server.Pid || Server.StartTag != L->Server.StartTag)) {
    ClosePipe(L);
    L->Broken = true;
    return ERROR_BROKEN_PIPE;
  }
  Registry.Lock.Lock();
  WakeReaperLocked();
  Registry.Lock.Unlock();
  return NO_ERROR;
}

// Caller holds the lease (Busy). Whether the lease is to give its instance back to a waiting
// client now, having taken the turn to (asked at most once per WaitLookPeriodUs; false between).
bool GivesWay(HostPipeLease* L, int64_t Now) {
  if (Now < L->NextWaitLookUs) return false;
  L->NextWaitLookUs = Now + WaitLookPeriodUs;
  return TakePipeTurn(L->Name, &L->TurnUntilUs);
}

}  // namespace

APIRET HostOpenPipeLease(const char* Name, LONG TimeoutMs, ULONG LingerUs, HLEASE* Lease) {
  if (Lease == nullptr || Name == nullptr) return ERROR_INVALID_PARAMETER;
  *Lease = nullptr;
  size_t Length = strnlen(Name, LeaseNameCapacity);
  if (Length == LeaseNameCapacity) return ERROR_FILENAME_EXCED_RANGE;
  PrepareRegistry();
  HostPipeLease* L = new (std::nothrow) HostPipeLease;
  if (L == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  memcpy(L->Name, Name, Length + 1);
  L->TimeoutMs = TimeoutMs;
  L->LingerUs = LingerUs;
  L->State.store(LeaseBusy, std::memory_order_relaxed);
  L->TurnUntilUs = 0;
  L->Pipe = 0;
  L->Fd = -1;
  L->Server = HostProcess{0, 0};
  L->Broken = false;
  Registry.Lock.Lock();
  L->Previous = nullptr;
  L->Next = Registry.First;
  if (Registry.First != nullptr) Registry.First->Previous = L;
  Registry.First = L;
  Registry.Lock.Unlock();
  APIRET Result = Connect(L);
  if (Result != NO_ERROR) {
    L->State.store(LeaseEmpty, std::memory_order_relaxed);
    HostClosePipeLease(L);
    return Result;
  }
  HostGivePipe(L, 1);
  *Lease = L;
  return NO_ERROR;
}

APIRET HostTakePipe(HLEASE Lease, HFILE* Pipe) {
  if (Lease == nullptr || Pipe == nullptr) return ERROR_INVALID_PARAMETER;
  for (;;) {
    uint32_t S = Lease->State.load(std::memory_order_acquire);
    if (S == LeaseBusy) return ERROR_PIPE_BUSY;
    if (S == LeaseClosing) {  // the reaper is giving it back: a moment
      sched_yield();
      continue;
    }
    if (!Lease->State.compare_exchange_weak(S, LeaseBusy, std::memory_order_acquire)) continue;
    if (S == LeaseIdle) {
      *Pipe = Lease->Pipe;
      return NO_ERROR;
    }
    if (S == LeaseStale) DropStalePipe(Lease);
    break;
  }
  APIRET Result = Connect(Lease);
  if (Result != NO_ERROR) {
    Lease->State.store(LeaseEmpty, std::memory_order_release);
    return Result;
  }
  *Pipe = Lease->Pipe;
  return NO_ERROR;
}

void HostGivePipe(HLEASE Lease, BOOL32 Keep) {
  if (Lease == nullptr || Lease->State.load(std::memory_order_relaxed) != LeaseBusy) return;
  int64_t Now = Keep && Lease->LingerUs != 0 ? PipeClockUs() : 0;
  if (!Keep || Lease->LingerUs == 0 || GivesWay(Lease, Now)) {
    ClosePipe(Lease);
    Lease->State.store(LeaseEmpty, std::memory_order_release);
    return;
  }
  Lease->LastUseUs.store(Now, std::memory_order_relaxed);
  Lease->State.store(LeaseIdle, std::memory_order_release);
}

BOOL32 HostReleasePipe(HLEASE Lease) {
  if (Lease == nullptr) return 0;
  // As the reaper gives an idle instance back, under the registry's lock (see there).
  Registry.Lock.Lock();
  uint32_t S = LeaseIdle;
  bool Release = Lease->State.compare_exchange_strong(S, LeaseClosing, std::memory_order_acquire);
  if (Release) {
    ClosePipe(Lease);
    Lease->State.store(LeaseEmpty, std::memory_order_release);
  }
  Registry.Lock.Unlock();
  return Release ? 1 : 0;
}

void HostClosePipeLease(HLEASE Lease) {
  if (Lease == nullptr) return;
  Registry.Lock.Lock();
  if (Lease->Previous != nullptr) {
    Lease->Previous->Next = Lease->Next;
  } else {
    Registry.First = Lease->Next;
  }
  if (Lease->Next != nullptr) Lease->Next->Previous = Lease->Previous;
  Registry.Lock.Unlock();
  // Unlinked, the lease is out of the reaper's reach; it is not Closing, since the reaper
  // finishes a close before it lets the lock go.
  uint32_t S = Lease->State.load(std::memory_order_acquire);
  if (S == LeaseIdle || S == LeaseBusy) ClosePipe(Lease);
  if (S == LeaseStale) DropStalePipe(Lease);
  delete Lease;
}

ULONG HostForkCount() {
  PrepareRegistry();  // counting starts with the fork handler
  return ForkCount.load(std::memory_order_relaxed);
}
