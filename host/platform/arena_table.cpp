// The shared memory arena's table: which unit belongs to which block, and who holds grants on it.
// The operations here touch only the table's bytes and the arena file's units (punched out when
// freed), so they run the same over a mapping or a plain buffer.
//
// A unit's entry moves between these states, always under the header's robust lock:
//   Free   nothing there, and its memory reads as zeros (punched out).
//   Start  the first unit of a block (RecordBlock): the entry holds the owner, size, flags and
//          the holders' grants. A grant is added (AddGrant) and given back (GiveBack); the owner's
//          free marks it Freed, and the block goes back to Free with its last grant
//          (ReleaseIfDone), or when its owner and holders have died (ReclaimDead).
//   Part   a further unit of the block that starts at Start; it goes with its start.
//   Table  the table's own units, laid out once (LayOutTable) and never handed out.
// A block is recorded parts first and freed start last, so that a process dying half way leaves
// parts without a start, which the repair after a dead locker frees (RepairTable).
//
// Any process of the user can write the table, so every entry is checked when it is read; an
// entry that does not hold together is treated as no block at all.
#include "host/platform/arena_table.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cassert>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "host/platform/processes.h"

namespace {

#ifndef NDEBUG
// The table this thread has locked, for the owner checks; the robust lock itself cannot tell.
thread_local const ArenaHeader* LockedHere = nullptr;
#endif

// The header of the table whose entries begin at Entries.
[[maybe_unused]] ArenaHeader* HeaderOf(ArenaEntry* Entries) {
  return reinterpret_cast<ArenaHeader*>(reinterpret_cast<char*>(Entries) - sizeof(ArenaHeader));
}

// Whether the UnitStart entry at Unit holds together.
bool ValidStart(const ArenaEntry& E, ULONG Unit) {
  return E.State == UnitStart && E.Units >= 1 && E.Units <= ArenaUnitCount - Unit && E.Size > 0 &&
         E.Size <= E.Units * ArenaUnitBytes && (E.Flags & ~AllocationFlags) == 0;
}

// The first unit of the block that holds Unit, or -1 when Unit is in no valid block. Caller
// holds the table lock.
int64_t BlockOf(ArenaEntry* Entries, ULONG Unit) {
  if (Unit < TableUnits || Unit >= ArenaUnitCount) return -1;
  const ArenaEntry& E = Entries[Unit];
  ULONG Start = Unit;
  if (E.State == UnitPart) {
    Start = E.Start;
    if (Start < TableUnits || Start >= Unit) return -1;
  } else if (E.State != UnitStart) {
    return -1;
  }
  const ArenaEntry& S = Entries[Start];
  if (!ValidStart(S, Start) || Start + S.Units <= Unit) return -1;
  return Start;
}

uint32_t GrantsOn(const ArenaEntry& E) {
  uint32_t Total = 0;
  for (const ArenaHolder& H : E.Holders) Total += H.Count;
  return Total;
}

// Returns the memory of Units units at Unit to the system and marks them free, the first unit
// last so that a holder dying half way leaves parts without a start, which the repair frees.
// Where the file system cannot punch (or there is no file), the units are only marked free: the
// allocation that takes them next clears them. Caller holds the table lock.
void ReleaseUnits(ArenaHeader* Header, int Fd, ULONG Unit, ULONG Units) {
  assert(TableLockTaken(Header));  // Caller holds the table lock.
  if (Fd >= 0) {
    fallocate(Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              static_cast<off_t>(Unit) * ArenaUnitBytes,
              static_cast<off_t>(Units) * ArenaUnitBytes);
  }
  ArenaEntry* Entries = Table(Header);
  for (ULONG i = Units; i-- > 0;) memset(&Entries[Unit + i], 0, sizeof(ArenaEntry));
}

// Rebuilds a table whose last locker died holding the lock: whatever does not hold together is
// freed. Caller holds the table lock.
void RepairTable(ArenaHeader* Header, int Fd) {
  assert(TableLockTaken(Header));  // Caller holds the table lock.
  ArenaEntry* Entries = Table(Header);
  for (ULONG Unit = TableUnits; Unit < ArenaUnitCount;) {
    ArenaEntry& E = Entries[Unit];
    if (E.State == UnitFree) {
      Unit++;
      continue;
    }
    bool Whole = ValidStart(E, Unit);
    for (ULONG i = 1; Whole && i < E.Units; i++) {
      Whole = Entries[Unit + i].State == UnitPart && Entries[Unit + i].Start == Unit;
    }
    if (Whole) {
      Unit += E.Units;
    } else {
      ReleaseUnits(Header, Fd, Unit, 1);
      Unit++;
    }
  }
}

// The block that holds Address within its extent, or -1. Caller holds the table lock.
int64_t BlockAt(ArenaEntry* Entries, const void* Address) {
  assert(TableLockTaken(HeaderOf(Entries)));  // Caller holds the table lock.
  int64_t Unit = UnitAt(Address);
  if (Unit < 0) return -1;
  int64_t Start = BlockOf(Entries, static_cast<ULONG>(Unit));
  if (Start < 0) return -1;
  uintptr_t Offset = reinterpret_cast<uintptr_t>(Address) - BaseOf(static_cast<ULONG>(Start));
  return Offset < BlockExtent(Entries[Start]) ? Start : -1;
}

// Frees a block whose owner has freed it (or died) once no grant is left. Caller holds the lock.
void ReleaseIfDone(ArenaHeader* Header, int Fd, ULONG Start) {
  assert(TableLockTaken(Header));  // Caller holds the table lock.
  ArenaEntry& S = Table(Header)[Start];
  if (S.Freed != 0 && GrantsOn(S) == 0) ReleaseUnits(Header, Fd, Start, S.Units);
}

// The first run of Units free units, or -1. Caller holds the table lock.
int64_t FindFree(ArenaEntry* Entries, ULONG Units) {
  assert(TableLockTaken(HeaderOf(Entries)));  // Caller holds the table lock.
  ULONG Run = 0;
  for (ULONG Unit = TableUnits; Unit < ArenaUnitCount;) {
    const ArenaEntry& E = Entries[Unit];
    if (E.State == UnitFree) {
      if (++Run == Units) return Unit + 1 - Units;
      Unit++;
      continue;
    }
    Run = 0;
    Unit += ValidStart(E, Unit) ? E.Units : 1;
  }
  return -1;
}

}  // namespace

bool LayOutTable(ArenaHeader* Header, uint64_t PidNamespace) {
  pthread_mutexattr_t Attributes;
  if (pthread_mutexattr_init(&Attributes) != 0) return false;
  bool Made = pthread_mutexattr_setpshared(&Attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&Attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutex_init(&Header->Lock, &Attributes) == 0;
  pthread_mutexattr_destroy(&Attributes);
  if (!Made) return false;
  Header->Version = ArenaVersion;
  Header->UnitBytesHere = ArenaUnitBytes;
  Header->UnitCountHere = ArenaUnitCount;
  Header->TableUnitsHere = TableUnits;
  Header->Base = ArenaBase;
  Header->PidNamespace = PidNamespace;
  ArenaEntry* Entries = Table(Header);
  for (ULONG Unit = 0; Unit < TableUnits; Unit++) Entries[Unit].State = UnitTable;
  __atomic_store_n(&Header->Magic, ArenaMagic, __ATOMIC_RELEASE);
  return true;
}

bool ArenaMatches(const ArenaHeader* Header) {
  return Header->Version == ArenaVersion && Header->UnitBytesHere == ArenaUnitBytes &&
         Header->UnitCountHere == ArenaUnitCount && Header->TableUnitsHere == TableUnits &&
         Header->Base == ArenaBase;
}

namespace {

// The state (as /proc tells it, 0 when it cannot) of the thread whose tid is in the lock word Word
// of a robust mutex, which holds its owner's thread id as the kernel's robust futexes want; every
// process of the arena is of one pid namespace.
char HolderState(uint32_t Word) {
  int32_t Tid = static_cast<int32_t>(Word & FUTEX_TID_MASK);
  char State = 0;
  uint64_t Started = 0;
  return Tid > 0 && ReadProcessStat(Tid, &State, &Started) ? State : 0;
}

// Whether that holder is at work: running, or in an uninterruptible wait (the disk, in an
// allocation's fallocate).
bool HolderAtWork(uint32_t Word) {
  char State = HolderState(Word);
  return State == 'R' || State == 'D';
}

// Whether that holder is stopped (by a signal, or by a debugger): it lets go of nothing until it
// is continued.
bool HolderStopped(uint32_t Word) {
  char State = HolderState(Word);
  return State == 'T' || State == 't';
}

// The holder that kept a bounded wait of this process to its end while not at work: the lock and
// the thread id in its word. Any thread's wait that ends so notes it, and any thread that gets the
// lock clears it; a torn pair only costs one more wait or one look at the holder.
std::atomic<const pthread_mutex_t*> StuckMutex{nullptr};
std::atomic<uint32_t> StuckTid{0};

void NoteStuck(const pthread_mutex_t* Mutex, uint32_t Tid) {
  StuckTid.store(Tid, std::memory_order_relaxed);
  StuckMutex.store(Mutex, std::memory_order_relaxed);
}

// pthread_mutex_trylock, with the lock word after it in *Word; EFAULT when the lock's page was
// cut away under it (Guarded).
int TryLock(pthread_mutex_t* Mutex, bool Guarded, uint32_t* Word) {
  int Locked = EBUSY;
  bool Reached = OnTable(Guarded, [&] {
    Locked = pthread_mutex_trylock(Mutex);
    *Word = static_cast<uint32_t>(__atomic_load_n(&Mutex->__data.__lock, __ATOMIC_RELAXED));
  });
  return Reached ? Locked : EFAULT;
}

// Waits for Mutex until WaitMs have passed, and beyond that, up to TableBusyWaitMs in all (or
// WaitMs, when longer), while its holder is at work (a process slowed down, not one that keeps
// the lock): the result of the last try, EBUSY when the time ran out, EFAULT when the lock's page
// went. A holder that kept an earlier wait to its end, not at work, and that holds it still and is
// still not at work, is not waited for again, nor one found stopped once the first tries fail
// (after some 50 yields): neither lets go while the wait lasts. It is tried rather than waited for
// with pthread_mutex_timedlock, which ThreadSanitizer here does not follow when it finds the last
// holder dead (EOWNERDEAD); a holder that lets go soon is met within a yield, one that keeps it
// within a tenth of a millisecond.
int LockWithin(pthread_mutex_t* Mutex, LONG WaitMs, bool Guarded, uint32_t* Word) {
  constexpr int YieldTries = 50;  // then a tenth of a millisecond's sleep between tries
  int64_t Now = HostQueryMonotonicNs();
  int64_t Deadline = Now + int64_t{WaitMs} * 1000000;
  const int64_t Cap = Now + int64_t{WaitMs > TableBusyWaitMs ? WaitMs : TableBusyWaitMs} * 1000000;
  for (int Tries = 0;; ++Tries) {
    int Locked = TryLock(Mutex, Guarded, Word);
    if (Locked != EBUSY) {
      if (StuckMutex.load(std::memory_order_relaxed) == Mutex) {
        StuckMutex.store(nullptr, std::memory_order_relaxed);
      }
      return Locked;
    }
    uint32_t Tid = *Word & FUTEX_TID_MASK;
    if (Tries == 0 && WaitMs > 0 && StuckMutex.load(std::memory_order_relaxed) == Mutex &&
        StuckTid.load(std::memory_order_relaxed) == Tid && !HolderAtWork(*Word)) {
      return Locked;
    }
    if (Tries == YieldTries && WaitMs > 0 && HolderStopped(*Word)) {
      NoteStuck(Mutex, Tid);
      return Locked;
    }
    Now = HostQueryMonotonicNs();
    if (Now >= Deadline) {
      if (WaitMs == 0) return Locked;
      bool AtWork = HolderAtWork(*Word);
      if (!AtWork) NoteStuck(Mutex, Tid);
      if (Now >= Cap || !AtWork) return Locked;
      Deadline = Now + 10 * 1000000;  // looks at the holder again in 10 ms
    }
    if (Tries < YieldTries) {
      sched_yield();
    } else {
      usleep(100);
    }
  }
}

// What a guarded locker took: the thread id the lock word held once this thread had the lock.
// A thread holds one table's lock at a time.
thread_local uint32_t TakenTid = 0;

// The calling thread's robust list, as the kernel was told of it (glibc keeps it in the thread's
// own block, so it stays where it is for the thread's life, and in a forked child).
robust_list_head* OwnRobustList() {
  thread_local robust_list_head* Head = nullptr;
  if (Head == nullptr) {
    size_t Length = 0;
    if (syscall(SYS_get_robust_list, 0, &Head, &Length) != 0) Head = nullptr;
  }
  return Head;
}

// Forgets a table lock that went with its page (cut away, or cut and grown back as zeros): the
// thread does not hold it, and its robust list, which still names the lock's place, is emptied
// so that no later lock or unlock, and no exit, writes into the arena through it. Only for a
// thread that holds no other robust lock (a server's). SawLock: the sanitizer saw it taken.
void ForgetLostLock(pthread_mutex_t* Mutex, bool SawLock) {
  if (robust_list_head* Head = OwnRobustList()) {
    Head->list.next = &Head->list;
    Head->list_op_pending = nullptr;
  }
#if defined(__SANITIZE_THREAD__)
  if (SawLock) {
    __tsan_mutex_pre_unlock(Mutex, 0);
    __tsan_mutex_post_unlock(Mutex, 0);
  }
#else
  (void)Mutex;
  (void)SawLock;
#endif
}

}  // namespace

bool LockTable(ArenaHeader* Header, int Fd, LONG WaitMs, bool Guarded) {
  int Locked;
  uint32_t Word = 0;  // the lock word once this thread has the lock
  if (WaitMs >= 0) {
    Locked = LockWithin(&Header->Lock, WaitMs, Guarded, &Word);
  } else if (!OnTable(Guarded, [&] {
               Locked = pthread_mutex_lock(&Header->Lock);
               Word = static_cast<uint32_t>(
                   __atomic_load_n(&Header->Lock.__data.__lock, __ATOMIC_RELAXED));
             })) {
    Locked = EFAULT;
  }
  if (Locked != 0 && Locked != EOWNERDEAD) {
    // A try cut off half way may have left the lock named in the robust list.
    if (Guarded && Locked == EFAULT) ForgetLostLock(&Header->Lock, false);
    return false;
  }
#ifndef NDEBUG
  LockedHere = Header;
#endif
  if (Guarded) TakenTid = Word & FUTEX_TID_MASK;
  if (Locked == EOWNERDEAD && !OnTable(Guarded, [&] {
        RepairTable(Header, Fd);
        pthread_mutex_consistent(&Header->Lock);
      })) {
    UnlockTable(Header, Guarded);
    return false;
  }
  return true;
}

void UnlockTable(ArenaHeader* Header, bool Guarded) {
#ifndef NDEBUG
  assert(LockedHere == Header);
  LockedHere = nullptr;
#endif
  if (!Guarded) {
    pthread_mutex_unlock(&Header->Lock);
    return;
  }
  // The lock is this thread's only while its word still holds the thread's id: a page cut away
  // and grown back reads 0, and another process may hold the new lock there.
  bool Held = false;
  bool Reached = OnTable(true, [&] {
    uint32_t Word =
        static_cast<uint32_t>(__atomic_load_n(&Header->Lock.__data.__lock, __ATOMIC_RELAXED));
    Held = TakenTid != 0 && (Word & FUTEX_TID_MASK) == TakenTid;
    if (Held) pthread_mutex_unlock(&Header->Lock);
  });
  TakenTid = 0;
  if (!Reached || !Held) ForgetLostLock(&Header->Lock, !Held);
}

bool TableLockTaken(ArenaHeader* Header) {
#ifndef NDEBUG
  return LockedHere == Header;
#else
  (void)Header;
  return true;
#endif
}

int64_t UnitAt(const void* Address) {
  uintptr_t At = reinterpret_cast<uintptr_t>(Address);
  if (At < ArenaBase || At >= ArenaBase + ArenaBytes) return -1;
  return static_cast<int64_t>((At - ArenaBase) / ArenaUnitBytes);
}

ULONG BlockExtent(const ArenaEntry& S) {
  return (S.Size + ArenaPageBytes - 1) / ArenaPageBytes * ArenaPageBytes;
}

uintptr_t BaseOf(ULONG Start) { return ArenaBase + static_cast<uintptr_t>(Start) * ArenaUnitBytes; }

void ViewAddress(ArenaHeader* Header, int Fd, const void* Address, TableView* View) {
  assert(TableLockTaken(Header));  // Caller holds the table lock.
  View->Header = Header;
  View->Entries = Table(Header);
  View->Fd = Fd;
  View->Start = BlockAt(View->Entries, Address);
}

ArenaHolder* HolderOf(ArenaEntry& E, int32_t Pid, uint32_t Tag) {
  for (ArenaHolder& H : E.Holders) {
    if (H.Count > 0 && H.Pid == Pid && H.Tag == Tag) return &H;
  }
  return nullptr;
}

void ReclaimDead(ArenaHeader* Header, int Fd) {
  assert(TableLockTaken(Header));  // Caller holds the table lock.
  ArenaEntry* Entries = Table(Header);
  for (ULONG Unit = TableUnits; Unit < ArenaUnitCount;) {
    ArenaEntry& E = Entries[Unit];
    if (!ValidStart(E, Unit)) {
      Unit++;
      continue;
    }
    for (ArenaHolder& H : E.Holders) {
      if (H.Count > 0 && !ProcessAlive(H.Pid, H.Tag)) memset(&H, 0, sizeof(H));
    }
    if (E.Freed == 0 && !ProcessAlive(E.Owner, E.OwnerTag)) E.Freed = 1;
    ULONG Units = E.Units;
    ReleaseIfDone(Header, Fd, Unit);
    Unit += Units;
  }
}

int64_t FindRoom(ArenaHeader* Header, int Fd, ULONG Units) {
  assert(TableLockTaken(Header));  // Caller holds the table lock.
  int64_t Start = FindFree(Table(Header), Units);
  if (Start >= 0) return Start;
  // System calls for every process named: only when space is short.
  ReclaimDead(Header, Fd);
  return FindFree(Table(Header), Units);
}

void RecordBlock(ArenaEntry* Entries, ULONG Start, ULONG Units, ULONG Size, ULONG Flags,
                 int32_t Pid, uint32_t Tag) {
  assert(TableLockTaken(HeaderOf(Entries)));  // Caller holds the table lock.
  for (ULONG i = 1; i < Units; i++) {
    Entries[Start + i] = ArenaEntry{};
    Entries[Start + i].State = UnitPart;
    Entries[Start + i].Start = Start;
  }
  ArenaEntry Block{};
  Block.State = UnitStart;
  Block.Units = Units;
  Block.Size = Size;
  Block.Owner = Pid;
  Block.OwnerTag = Tag;
  Block.Flags = Flags;
  Entries[Start] = Block;
}

APIRET AddGrant(const TableView& View, ULONG Flags) {
  assert(TableLockTaken(View.Header));  // Caller holds the table lock.
  ArenaEntry& S = View.Entries[View.Start];
  if (S.Freed != 0 || (S.Flags & OBJ_GETTABLE) == 0) return ERROR_INVALID_ADDRESS;
  if ((S.Flags & Flags) != Flags) return ERROR_ACCESS_DENIED;
  ArenaHolder* H = HolderOf(S, View.Pid, View.Tag);
  for (ULONG i = 0; H == nullptr && i < HolderCount; i++) {
    if (S.Holders[i].Count == 0) H = &S.Holders[i];
  }
  for (ULONG i = 0; H == nullptr && i < HolderCount; i++) {
    // Every slot taken: a slot of a holder that has died is given back (system calls, but only
    // when HolderCount processes hold the block at once).
    if (!ProcessAlive(S.Holders[i].Pid, S.Holders[i].Tag)) H = &S.Holders[i];
  }
  if (H == nullptr) return ERROR_NOT_ENOUGH_MEMORY;  // HolderCount live processes hold it
  if (H->Count == 0 || H->Pid != View.Pid || H->Tag != View.Tag) {
    *H = ArenaHolder{View.Pid, View.Tag, 0, 0};
  }
  H->Count++;
  if ((Flags & PAG_WRITE) != 0) H->WriteCount++;
  return NO_ERROR;
}

bool BlockIsClients(const TableView& View, int32_t Pid, uint32_t Tag) {
  assert(TableLockTaken(View.Header));  // Caller holds the table lock.
  ArenaEntry& S = View.Entries[View.Start];
  auto Same = [&](int32_t P, uint32_t T) { return P == Pid && (T == Tag || T == 0 || Tag == 0); };
  if (S.Freed == 0 && Same(S.Owner, S.OwnerTag)) return true;
  for (const ArenaHolder& H : S.Holders) {
    if (H.Count > 0 && Same(H.Pid, H.Tag)) return true;
  }
  return false;
}

APIRET GiveBack(const TableView& View, const void* Address, bool* WasGrant) {
  assert(TableLockTaken(View.Header));  // Caller holds the table lock.
  *WasGrant = false;
  ULONG Start = static_cast<ULONG>(View.Start);
  ArenaEntry& S = View.Entries[Start];
  if (ArenaHolder* H = HolderOf(S, View.Pid, View.Tag); H != nullptr) {
    // Read-only grants go back first, so the access left is what the other grants asked for.
    if (H->Count == H->WriteCount) H->WriteCount--;
    H->Count--;
    *WasGrant = true;
  } else if (S.Owner != View.Pid || S.OwnerTag != View.Tag || S.Freed != 0) {
    return ERROR_ACCESS_DENIED;
  } else if (HostAddressOf(Address) != BaseOf(Start)) {
    return ERROR_INVALID_ADDRESS;  // an owner frees a block by its base
  } else {
    S.Freed = 1;
  }
  ReleaseIfDone(View.Header, View.Fd, Start);
  return NO_ERROR;
}
