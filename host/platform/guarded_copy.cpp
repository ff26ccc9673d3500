// Touching a client's block that the client may cut short at any moment: a process of the user can
// shorten the arena file while the server copies into or out of one of its blocks, and the pages
// past the file's new end then fault (SIGBUS) when touched. The server's copies run under a guard:
// a thread marks the work it is doing, and the fault handler, finding the mark, jumps back to it
// instead of letting the process end. A fault outside any guard goes on as it would have without
// this file: to the handler the process had before, or to the default action, which ends it.
//
// States of one thread: unguarded (ActiveGuard null) -> guarded (HostRunGuarded set its mark) ->
// unguarded again, either when the work returns or when a fault jumps back to the mark. Guards
// nest: the inner one puts the outer mark back.
//
// The same handler keeps the blocks mapped from root files (root_files.cpp) from ending the
// process: a fault inside one of them, whichever code touched it, replaces the whole block by
// zeros of this process's own and marks it cut; the faulting access then runs again on them. A
// block's states: kept (registered, file-backed) -> cut (standing in with private zeros) -> kept
// again when its owner maps a new file over it (HostRenewRootFile) -> gone when it is unmapped.
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "host/platform/cut_mappings.h"
#include "host/platform/os2.h"

namespace {

// The blocks kept from ending the process when their file is cut. A place is free while its Base
// is 0; Bytes is stored before Base, which publishes the place to the handler.
struct KeptBlock {
  std::atomic<uintptr_t> Base{0};
  std::atomic<size_t> Bytes{0};
  std::atomic<bool> Cut{false};
  std::atomic<int> Fd{-1};  // the file mapped, for a look at its size
};
constexpr int KeptBlockRoom = 8;
KeptBlock KeptBlocks[KeptBlockRoom];

KeptBlock* KeptAt(const void* Base) {
  uintptr_t At = reinterpret_cast<uintptr_t>(Base);
  for (KeptBlock& K : KeptBlocks) {
    if (At != 0 && K.Base.load(std::memory_order_acquire) == At) return &K;
  }
  return nullptr;
}

// Puts private zeros in place of the kept block that holds Address; false when none holds it.
// Only system calls: it runs in the signal handler. Two threads faulting on one block at once
// both replace it, which leaves zeros all the same.
bool StandIn(const void* Address) {
  uintptr_t At = reinterpret_cast<uintptr_t>(Address);
  for (KeptBlock& K : KeptBlocks) {
    uintptr_t Base = K.Base.load(std::memory_order_acquire);
    size_t Bytes = K.Bytes.load(std::memory_order_relaxed);
    if (Base == 0 || At < Base || At - Base >= Bytes) continue;
    // The system call itself, not a sanitizer's wrapper of it (which is no signal handler's to
    // call, and counts the mapping as a write that other threads' accesses race with).
    long Got = syscall(SYS_mmap, Base, Bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (Got == -1) return false;
    K.Cut.store(true, std::memory_order_release);
    return true;
  }
  return false;
}

struct Guard {
  sigjmp_buf Jump;
};

// The mark of the guarded work this thread is doing, null outside any.
thread_local Guard* ActiveGuard = nullptr;

struct sigaction PreviousAction;
pthread_once_t HandlerOnce = PTHREAD_ONCE_INIT;

void OnBusFault(int Signal, siginfo_t* Info, void* Context) {
  // The access that faulted runs again on return, on the zeros now there.
  if (StandIn(Info->si_addr)) return;
  Guard* G = ActiveGuard;
  if (G != nullptr) {
    // The jump keeps the signal mask as it is now (sigsetjmp saved none, which keeps a guard
    // cheap). SA_NODEFER leaves the signal unblocked, but a runtime that runs handlers from its
    // own (a sanitizer's) may have blocked it: a later fault would then end the process.
    sigset_t Bus;
    sigemptyset(&Bus);
    sigaddset(&Bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &Bus, nullptr);
    siglongjmp(G->Jump, 1);
  }
  if ((PreviousAction.sa_flags & SA_SIGINFO) != 0) {
    PreviousAction.sa_sigaction(Signal, Info, Context);
  } else if (PreviousAction.sa_handler != SIG_DFL && PreviousAction.sa_handler != SIG_IGN) {
    PreviousAction.sa_handler(Signal);
  } else {
    // The faulting instruction runs again on return, and the default action ends the process
    // as if no handler had been there.
    signal(SIGBUS, SIG_DFL);
  }
}

void InstallHandler() {
  struct sigaction Action;
  memset(&Action, 0, sizeof Action);
  Action.sa_sigaction = OnBusFault;
  // SA_NODEFER: the jump back leaves the signal mask as it was (sigsetjmp saves none), so the
  // signal must not be blocked while the handler runs.
  Action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGBUS, &Action, &PreviousAction);
}

struct CopyWork {
  void* To;
  const void* From;
  size_t Bytes;
};

void Copy(void* Context) {
  const auto* W = static_cast<const CopyWork*>(Context);
  memcpy(W->To, W->From, W->Bytes);
}

}  // namespace

bool HostRunGuarded(void (*Work)(void*), void* Context) {
  pthread_once(&HandlerOnce, InstallHandler);
  Guard Mark;
  Guard* Outer = ActiveGuard;
  if (sigsetjmp(Mark.Jump, 0) != 0) {
    ActiveGuard = Outer;
    return false;
  }
  ActiveGuard = &Mark;
  // The handler runs on this thread: the mark must be stored before the work touches anything.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  Work(Context);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  ActiveGuard = Outer;
  return true;
}

bool HostCopyClientMemory(void* To, const void* From, size_t Bytes) {
  if (Bytes == 0) return true;
  CopyWork W{To, From, Bytes};
  return HostRunGuarded(Copy, &W);
}

void KeepWhenCut(void* Base, size_t Bytes, int Fd) {
  pthread_once(&HandlerOnce, InstallHandler);
  for (KeptBlock& K : KeptBlocks) {
    // The place is claimed with a base no mapping has (1), then filled, then published.
    uintptr_t Free = 0;
    if (!K.Base.compare_exchange_strong(Free, 1, std::memory_order_relaxed)) continue;
    K.Cut.store(false, std::memory_order_relaxed);
    K.Bytes.store(Bytes, std::memory_order_relaxed);
    K.Fd.store(Fd, std::memory_order_relaxed);
    K.Base.store(reinterpret_cast<uintptr_t>(Base), std::memory_order_release);
    return;
  }
  close(Fd);
}

void KeepFileOf(void* Base, int Fd) {
  KeptBlock* K = KeptAt(Base);
  int Old = K != nullptr ? K->Fd.exchange(Fd, std::memory_order_acq_rel) : Fd;
  if (Old >= 0) close(Old);
}

void StopKeeping(void* Base) {
  KeptBlock* K = KeptAt(Base);
  if (K == nullptr) return;
  int Fd = K->Fd.exchange(-1, std::memory_order_acq_rel);
  if (Fd >= 0) close(Fd);
  K->Base.store(0, std::memory_order_release);
}

bool TakeCutMark(void* Base) {
  KeptBlock* K = KeptAt(Base);
  return K != nullptr && K->Cut.exchange(false, std::memory_order_acq_rel);
}

bool HostRootFileCut(void* Base) {
  KeptBlock* K = KeptAt(Base);
  if (K == nullptr) return false;
  if (K->Cut.load(std::memory_order_acquire)) return true;
  // A cut inside the last page this process touches faults on nothing: the file tells.
  struct stat St;
  int Fd = K->Fd.load(std::memory_order_acquire);
  return Fd >= 0 && fstat(Fd, &St) == 0 &&
         St.st_size < static_cast<off_t>(K->Bytes.load(std::memory_order_relaxed));
}
