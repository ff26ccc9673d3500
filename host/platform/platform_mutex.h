// Inside the platform layer only: the mutex every lock of this layer's own state uses, which knows
// the thread that holds it so that a procedure whose caller must hold it can check (AssertHeld),
// and the order in which the layer's locks are taken.
//
// Lock order: a thread holding a lock takes only locks further down this list, never one above.
//   1. AttachLock      (arena_mapping.cpp) the arena's attach, the noted clients, the watch and
//                      the generations told by clients
//   2. RemapLock       (arena_mapping.cpp, read-write) the mapping; written only to move it
//   3. the arena table's robust process-shared lock (arena_table.cpp), in the shared mapping;
//      a server waits for it only ServerTableWaitMs
//      OwedLock        (shared_memory.cpp) the grants a server owes; taken alone or under 3
//   4. NamesLock       (pipe_names.cpp) the names this process serves; never held across a wait,
//                      and not held while the arena is watched (WatchArena takes 1 to 3)
//   5. Registry.Lock   (pipe_lease.cpp) the leases and the reaper
//   6. Handles.Lock    (dispatch.cpp) the handle table, and
//      State.Lock      (dispatch.cpp) the armed failures: never one while the other is held
// These take nothing while held: HoldsLock (directory_locks.cpp), Notice.Lock
// (change_notice.cpp) and the semaphores' table lock (semaphores.cpp). A semaphore's own mutex is
// the program's, not this layer's.
//
// Forks: a child starts with one thread, the one that forked, and with every lock as it was at the
// fork, also one that another thread held in the middle of a call: taken in the child, that lock
// would never come. So the forking thread takes every lock of this layer, in the order above, just
// before the fork, and lets go of them just after it, in the parent and in the child
// (HoldAcrossForks; the locks give their rank when they are made). The arena table's lock is not
// among them: it is shared with other processes, and its holder, alive in the parent, lets go.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cassert>

// The ranks of the list above, the order in which a fork takes the locks.
constexpr int RankAttach = 1;
constexpr int RankRemap = 2;
constexpr int RankOwed = 3;
constexpr int RankNames = 4;
constexpr int RankLease = 5;
constexpr int RankHandles = 6;  // and State.Lock, never held with it
constexpr int RankLeaf = 7;

// One lock a fork takes before it and lets go of after it (InChild: in the child, else in the
// parent).
struct ForkHold {
  int Rank;
  void (*Take)(void* Lock);
  void (*Release)(void* Lock, bool InChild);
  void* Lock;
};
// Adds Hold to the locks every fork takes, in rank order (among equal ranks, in the order they
// came). The layer's locks are static objects: this runs before the program's main, in one thread.
void HoldAcrossForks(const ForkHold& Hold);

class PlatformMutex {
 public:
  // Rank: where the lock comes in the order above, for forks.
  explicit PlatformMutex(int Rank) { HoldAcrossForks({Rank, &ForkTake, &ForkRelease, this}); }
  PlatformMutex(const PlatformMutex&) = delete;
  PlatformMutex& operator=(const PlatformMutex&) = delete;

  void Lock() {
    pthread_mutex_lock(&Mutex_);
    Owner_.store(Self(), std::memory_order_relaxed);
  }
  // True when the lock was free and is now the caller's.
  bool TryLock() {
    if (pthread_mutex_trylock(&Mutex_) != 0) return false;
    Owner_.store(Self(), std::memory_order_relaxed);
    return true;
  }
  void Unlock() {
    AssertHeld();
    Owner_.store(nullptr, std::memory_order_relaxed);
    pthread_mutex_unlock(&Mutex_);
  }
  // Waits on Condition, which lets the lock go while it waits, as pthread_cond_wait does; with
  // Until, until that time on Condition's clock at the latest. Caller holds the lock.
  void Wait(pthread_cond_t* Condition, const timespec* Until = nullptr) {
    AssertHeld();
    Owner_.store(nullptr, std::memory_order_relaxed);
    if (Until == nullptr) {
      pthread_cond_wait(Condition, &Mutex_);
    } else {
      pthread_cond_timedwait(Condition, &Mutex_, Until);
    }
    Owner_.store(Self(), std::memory_order_relaxed);
  }
  // Whether the calling thread holds the lock. Only the holder writes the owner while it holds
  // it, so a relaxed load tells the caller the truth about itself.
  bool HeldHere() const { return Owner_.load(std::memory_order_relaxed) == Self(); }
  void AssertHeld() const { assert(HeldHere()); }

 private:
  // An address unique to each living thread, cheaper to find than its id.
  static const void* Self() {
    static thread_local char Marker;
    return &Marker;
  }

  static void ForkTake(void* Lock) { static_cast<PlatformMutex*>(Lock)->Lock(); }
  // The forking thread is the child's one thread, and the same thread to the owner check.
  static void ForkRelease(void* Lock, bool) { static_cast<PlatformMutex*>(Lock)->Unlock(); }

  pthread_mutex_t Mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<const void*> Owner_{nullptr};
};

// Holds a PlatformMutex while it lives.
class PlatformLock {
 public:
  explicit PlatformLock(PlatformMutex& Mutex) : Mutex_(Mutex) { Mutex_.Lock(); }
  ~PlatformLock() { Mutex_.Unlock(); }
  PlatformLock(const PlatformLock&) = delete;
  PlatformLock& operator=(const PlatformLock&) = delete;

 private:
  PlatformMutex& Mutex_;
};
