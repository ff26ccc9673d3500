// Gettable shared memory on Linux: one arena at the same address in every process of a namespace
// root, so that a block's 32-bit address means the same bytes everywhere.
//
// The convention, for clients written in any language: the arena is the file <root>/arena,
// ArenaBytes long (sparse), mapped shared at ArenaBase. Its first TableUnits units hold an
// ArenaHeader and then one ArenaEntry per 64 KiB unit; the table is changed only under the
// header's robust process-shared mutex. A block takes whole units: its first unit's entry holds
// the block (UnitStart), the others name that first unit (UnitPart). A process allocating a block
// reserves its memory with fallocate before it records it; freed units are punched out of the
// file, so a free unit always reads as zeros. The layout is fixed by ArenaVersion.
//
// Any process of the user can write the table, so every entry is checked when it is read; an
// entry that does not hold together is treated as no block at all.
#include "host/platform/shared_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>

#include "host/platform/dispatch.h"
#include "host/platform/namespace.h"
#include "host/platform/processes.h"

namespace {

constexpr ULONG PageBytes = 4096;
constexpr char ArenaFileName[] = "/arena";
constexpr ULONG AllocationFlags = PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_COMMIT | OBJ_GETTABLE;
constexpr ULONG AccessFlags = PAG_READ | PAG_WRITE | PAG_EXECUTE;

// This process's view of the arena. Arena is set once the mapping is made and never cleared; a
// server may later put the arena that replaced it at the same address (RemapArena), under
// RemapLock taken for writing. Every call that touches the mapping holds RemapLock for reading.
std::atomic<ArenaHeader*> Arena{nullptr};
int ArenaFd = -1;
pthread_mutex_t AttachLock = PTHREAD_MUTEX_INITIALIZER;
pthread_rwlock_t RemapLock = PTHREAD_RWLOCK_INITIALIZER;
char ArenaPath[NamespacePathCapacity];  // the file mapped, as named when it was opened
// Grants this process holds, in every block: the mapping is never replaced while one is out.
std::atomic<int64_t> HeldGrants{0};

// Holds RemapLock for reading while it lives.
class MappingUse {
 public:
  MappingUse() { pthread_rwlock_rdlock(&RemapLock); }
  ~MappingUse() { pthread_rwlock_unlock(&RemapLock); }
  MappingUse(const MappingUse&) = delete;
  MappingUse& operator=(const MappingUse&) = delete;
};

// The client processes a server has taken (NoteClient), under AttachLock: while the arena file is
// replaced, those that still have the old one mapped keep it mapped here. A process counts
// whether or not it holds a pipe instance at the moment: a client that is idle gives its instance
// back, but goes on using its blocks in the old file.
constexpr ULONG KnownClientCount = 256;
int32_t KnownClients[KnownClientCount];
ULONG NextKnownClient = 0;

// Who this process is in the table; recomputed in a forked child.
std::atomic<int32_t> SelfPid{0};
std::atomic<uint32_t> SelfTag{0};
pthread_once_t ForkHandlerOnce = PTHREAD_ONCE_INIT;

void ForgetSelf() { SelfPid.store(0, std::memory_order_relaxed); }

void RegisterForkHandler() { pthread_atfork(nullptr, nullptr, ForgetSelf); }

// This process's pid and tag. A system call only the first time in a process.
void Self(int32_t* Pid, uint32_t* Tag) {
  int32_t Known = SelfPid.load(std::memory_order_acquire);
  if (__builtin_expect(Known != 0, true)) {
    *Pid = Known;
    *Tag = SelfTag.load(std::memory_order_relaxed);
    return;
  }
  pthread_once(&ForkHandlerOnce, RegisterForkHandler);
  int32_t Pid_ = static_cast<int32_t>(getpid());
  uint32_t Tag_ = ProcessTag(Pid_);
  SelfTag.store(Tag_, std::memory_order_relaxed);
  SelfPid.store(Pid_, std::memory_order_release);
  *Pid = Pid_;
  *Tag = Tag_;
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

// Returns the memory of Units units at Unit to the system; false where the file system cannot.
bool PunchUnits(ULONG Unit, ULONG Units) {
  return fallocate(ArenaFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                   static_cast<off_t>(Unit) * ArenaUnitBytes,
                   static_cast<off_t>(Units) * ArenaUnitBytes) == 0;
}

// Returns the memory of Units units at Unit to the system and marks them free, the first unit
// last so that a holder dying half way leaves parts without a start, which the repair frees.
// Caller holds the table lock.
void ReleaseUnits(ArenaHeader* Header, ULONG Unit, ULONG Units) {
  PunchUnits(Unit, Units);
  ArenaEntry* Entries = Table(Header);
  for (ULONG i = Units; i-- > 0;) memset(&Entries[Unit + i], 0, sizeof(ArenaEntry));
}

// Rebuilds a table whose last locker died holding the lock: whatever does not hold together is
// freed. Caller holds the table lock.
void RepairTable(ArenaHeader* Header) {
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
      ReleaseUnits(Header, Unit, 1);
      Unit++;
    }
  }
}

// How long a server waits for the table lock before it fails the request: any process of the
// user can take the lock and keep it (asleep, stopped, or on purpose), and a robust mutex only
// comes back when its holder dies. A process that allocates or frees holds it for microseconds;
// one that reclaims what dead processes left for a few milliseconds.
constexpr LONG ServerTableWaitMs = 50;

// Waits for Mutex until WaitMs have passed. The deadline is on the real-time clock, as
// pthread_mutex_timedlock wants (the monotonic variant is not known to ThreadSanitizer here).
int LockWithin(pthread_mutex_t* Mutex, LONG WaitMs) {
  if (WaitMs == 0) return pthread_mutex_trylock(Mutex);
  struct timespec Deadline;
  clock_gettime(CLOCK_REALTIME, &Deadline);
  Deadline.tv_nsec += static_cast<long>(WaitMs) * 1000000;
  Deadline.tv_sec += Deadline.tv_nsec / 1000000000;
  Deadline.tv_nsec %= 1000000000;
  return pthread_mutex_timedlock(Mutex, &Deadline);
}

// Takes the table lock, waiting at most WaitMs for it (negative: for as long as it takes); false
// when the table cannot be used or the time ran out.
bool LockTable(ArenaHeader* Header, LONG WaitMs = -1) {
  int Locked = WaitMs < 0 ? pthread_mutex_lock(&Header->Lock) : LockWithin(&Header->Lock, WaitMs);
  if (Locked == EOWNERDEAD) {
    RepairTable(Header);
    pthread_mutex_consistent(&Header->Lock);
    return true;
  }
  return Locked == 0;
}

void UnlockTable(ArenaHeader* Header) { pthread_mutex_unlock(&Header->Lock); }

// The calling process's pid namespace, 0 when /proc cannot tell.
uint64_t OwnPidNamespace() {
  struct stat St;
  return stat("/proc/self/ns/pid", &St) == 0 ? static_cast<uint64_t>(St.st_ino) : 0;
}

// Lays out a new arena in the mapping. Caller holds the arena file's flock.
bool MakeArena(ArenaHeader* Header) {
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
  Header->PidNamespace = OwnPidNamespace();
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

// Opens <root>/arena and checks that it is this user's private regular file. -1 and *Result on
// failure.
// Path (NamespacePathCapacity bytes) receives the file's path.
int OpenArenaFile(char* Path, APIRET* Result) {
  *Result = OpenRoot(Path, NamespacePathCapacity - sizeof(ArenaFileName), nullptr, 0);
  if (*Result != NO_ERROR) return -1;
  strcat(Path, ArenaFileName);
  int Fd = open(Path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat St;
  if (Fd < 0 || fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_uid != geteuid() ||
      (St.st_mode & 077) != 0) {
    if (Fd >= 0) close(Fd);
    *Result = ERROR_ACCESS_DENIED;
    return -1;
  }
  return Fd;
}

// Gives the file its full (sparse) size and maps it at ArenaBase, never over anything; with
// Anywhere, at an address the kernel picks (for RemapArena to move). Caller holds the file's flock.
APIRET MapArena(int Fd, ArenaHeader** Header, bool Anywhere = false) {
  struct stat St;
  if (fstat(Fd, &St) != 0) return ERROR_ACCESS_DENIED;
  if (St.st_size != static_cast<off_t>(ArenaBytes)) {
    // Only a file never laid out may be resized; its magic is written last.
    uint64_t Magic = 0;
    if (St.st_size >= static_cast<off_t>(sizeof(Magic)) &&
        (pread(Fd, &Magic, sizeof(Magic), 0) != sizeof(Magic) || Magic != 0)) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (ftruncate(Fd, ArenaBytes) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  }
  // The table is touched at once, so its memory is reserved now, not faulted in later.
  int Reserved = fallocate(Fd, 0, 0, static_cast<off_t>(TableUnits) * ArenaUnitBytes);
  if (Reserved != 0 && errno != EOPNOTSUPP) return ERROR_NOT_ENOUGH_MEMORY;
  void* Want = Anywhere ? nullptr : HostPointerAt(ArenaBase);
  void* Got = mmap(Want, ArenaBytes, PROT_READ | PROT_WRITE,
                   MAP_SHARED | (Anywhere ? 0 : MAP_FIXED_NOREPLACE), Fd, 0);
  if (Got == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  if (!Anywhere && Got != Want) {  // a kernel that does not know the flag took it as a hint
    munmap(Got, ArenaBytes);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  ArenaHeader* Mapped = static_cast<ArenaHeader*>(Got);
  APIRET Result = NO_ERROR;
  if (__atomic_load_n(&Mapped->Magic, __ATOMIC_ACQUIRE) != ArenaMagic) {
    if (!MakeArena(Mapped)) Result = ERROR_NOT_ENOUGH_MEMORY;
  } else if (!ArenaMatches(Mapped)) {
    Result = ERROR_NOT_ENOUGH_MEMORY;
  } else if (Mapped->PidNamespace != 0 && OwnPidNamespace() != 0 &&
             Mapped->PidNamespace != OwnPidNamespace()) {
    Result = ERROR_ACCESS_DENIED;
  }
  if (Result != NO_ERROR) {
    munmap(Got, ArenaBytes);
    return Result;
  }
  *Header = Mapped;
  return NO_ERROR;
}

void ReclaimDead(ArenaHeader* Header);

// Maps the arena of the current root into this process at its first use.
APIRET AttachSlow(ArenaHeader** Header) {
  pthread_mutex_lock(&AttachLock);
  APIRET Result = NO_ERROR;
  ArenaHeader* Mapped = Arena.load(std::memory_order_acquire);
  if (Mapped == nullptr) {
    int Fd = OpenArenaFile(ArenaPath, &Result);
    if (Fd >= 0) {
      // The flock makes one process lay the arena out while the others wait for it.
      while (flock(Fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      Result = MapArena(Fd, &Mapped);
      flock(Fd, LOCK_UN);
      if (Result == NO_ERROR) {
        ArenaFd = Fd;
        // What dead processes left behind is given back once per process, at its first use, as
        // well as whenever space runs short; not when another process holds the table now.
        if (LockTable(Mapped, 0)) {
          ReclaimDead(Mapped);
          UnlockTable(Mapped);
        }
        Arena.store(Mapped, std::memory_order_release);
      } else {
        close(Fd);
      }
    }
  }
  pthread_mutex_unlock(&AttachLock);
  *Header = Mapped;
  return Result;
}

inline APIRET Attach(ArenaHeader** Header) {
  ArenaHeader* Mapped = Arena.load(std::memory_order_acquire);
  if (__builtin_expect(Mapped != nullptr, true)) {
    *Header = Mapped;
    return NO_ERROR;
  }
  return AttachSlow(Header);
}

// The unit that holds Address, or -1 outside the arena.
int64_t UnitAt(const void* Address) {
  uintptr_t At = reinterpret_cast<uintptr_t>(Address);
  if (At < ArenaBase || At >= ArenaBase + ArenaBytes) return -1;
  return static_cast<int64_t>((At - ArenaBase) / ArenaUnitBytes);
}

// Bytes of the block at Start that Address may reach: its size rounded up to whole pages.
ULONG BlockExtent(const ArenaEntry& S) { return (S.Size + PageBytes - 1) / PageBytes * PageBytes; }

uintptr_t BaseOf(ULONG Start) { return ArenaBase + static_cast<uintptr_t>(Start) * ArenaUnitBytes; }

// The block that holds Address within its extent, or -1. Caller holds the table lock.
int64_t BlockAt(ArenaEntry* Entries, const void* Address) {
  int64_t Unit = UnitAt(Address);
  if (Unit < 0) return -1;
  int64_t Start = BlockOf(Entries, static_cast<ULONG>(Unit));
  if (Start < 0) return -1;
  uintptr_t Offset = reinterpret_cast<uintptr_t>(Address) - BaseOf(static_cast<ULONG>(Start));
  return Offset < BlockExtent(Entries[Start]) ? Start : -1;
}

ArenaHolder* HolderOf(ArenaEntry& E, int32_t Pid, uint32_t Tag) {
  for (ArenaHolder& H : E.Holders) {
    if (H.Count > 0 && H.Pid == Pid && H.Tag == Tag) return &H;
  }
  return nullptr;
}

// Frees a block whose owner has freed it (or died) once no grant is left. Caller holds the lock.
void ReleaseIfDone(ArenaHeader* Header, ULONG Start) {
  ArenaEntry& S = Table(Header)[Start];
  if (S.Freed != 0 && GrantsOn(S) == 0) ReleaseUnits(Header, Start, S.Units);
}

// Gives back the grants of holders that have died, and frees the blocks of owners that have died
// once nothing holds them. System calls for every process named: only when space is short.
// Caller holds the table lock.
void ReclaimDead(ArenaHeader* Header) {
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
    ReleaseIfDone(Header, Unit);
    Unit += Units;
  }
}

// The first run of Units free units, or -1. Caller holds the table lock.
int64_t FindFree(ArenaEntry* Entries, ULONG Units) {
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

// Records a block of Units units at Start, its parts first and its first unit last. Caller holds
// the table lock.
void RecordBlock(ArenaEntry* Entries, ULONG Start, ULONG Units, ULONG Size, ULONG Flags) {
  for (ULONG i = 1; i < Units; i++) {
    Entries[Start + i] = ArenaEntry{};
    Entries[Start + i].State = UnitPart;
    Entries[Start + i].Start = Start;
  }
  ArenaEntry Block{};
  Block.State = UnitStart;
  Block.Units = Units;
  Block.Size = Size;
  Self(&Block.Owner, &Block.OwnerTag);
  Block.Flags = Flags;
  Entries[Start] = Block;
}

// Finds and reserves room for Units units. Caller holds the table lock.
APIRET TakeUnits(ArenaHeader* Header, ULONG Units, int64_t* Start) {
  ArenaEntry* Entries = Table(Header);
  *Start = FindFree(Entries, Units);
  if (*Start < 0) {
    ReclaimDead(Header);
    *Start = FindFree(Entries, Units);
    if (*Start < 0) return ERROR_NOT_ENOUGH_MEMORY;
  }
  // Free units were punched out when freed; punching again drops whatever a stray write left
  // there since, so the block starts at 0 without touching its pages.
  bool Zero = PunchUnits(static_cast<ULONG>(*Start), Units);
  // Reserving now makes a full memory file system fail this call instead of faulting a write.
  int Reserved;
  do {
    Reserved = fallocate(ArenaFd, 0, static_cast<off_t>(*Start) * ArenaUnitBytes,
                         static_cast<off_t>(Units) * ArenaUnitBytes);
  } while (Reserved != 0 && errno == EINTR);
  if (Reserved != 0 && errno != EOPNOTSUPP) return ERROR_NOT_ENOUGH_MEMORY;
  if (!Zero) {
    memset(reinterpret_cast<char*>(Header) + static_cast<size_t>(*Start) * ArenaUnitBytes, 0,
           static_cast<size_t>(Units) * ArenaUnitBytes);
  }
  return NO_ERROR;
}

// The arena file's size now. A process of the user may shorten the file at any moment, and a page
// of the mapping past its end faults (SIGBUS) when touched; 0 when it cannot be told.
off_t ArenaFileBytes() {
  // The end of the file is its size, and lseek tells it for about half of what an fstat costs
  // (this runs for every request). Nothing reads or writes ArenaFd at its offset.
  off_t End = lseek(ArenaFd, 0, SEEK_END);
  return End > 0 ? End : 0;
}

// Whether the table and, for Start >= 0, the extent of the block at Start lie inside the first
// FileBytes bytes of the arena.
bool InsideFile(const ArenaEntry* Entries, int64_t Start, off_t FileBytes) {
  off_t Reach = static_cast<off_t>(TableUnits) * ArenaUnitBytes;
  if (Start >= 0) {
    Reach = static_cast<off_t>(Start) * ArenaUnitBytes + BlockExtent(Entries[Start]);
  }
  return Reach <= FileBytes;
}

// A call's view of the table while it holds the lock: who calls, and the block that holds the
// address it is about.
struct TableView {
  ArenaHeader* Header;
  ArenaEntry* Entries;
  int32_t Pid;
  uint32_t Tag;
  int64_t Start;  // the block's first unit, -1 when the address is in no block
};

// Fills in the table's part of *View for a call about Address. Caller holds the table lock.
void ViewAddress(ArenaHeader* Header, const void* Address, TableView* View) {
  View->Header = Header;
  View->Entries = Table(Header);
  View->Start = BlockAt(View->Entries, Address);
}

// Takes the table lock of Header for a call about Address; false when the table cannot be used.
bool LockForAddress(ArenaHeader* Header, const void* Address, TableView* View) {
  Self(&View->Pid, &View->Tag);
  if (!LockTable(Header)) return false;
  ViewAddress(Header, Address, View);
  return true;
}

// Adds one grant of Flags access on the block at View->Start for the caller. Caller holds the lock.
APIRET AddGrant(const TableView& View, ULONG Flags) {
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
  HeldGrants.fetch_add(1, std::memory_order_relaxed);
  return NO_ERROR;
}

// Whether the process (Pid, Tag) allocated the block at View.Start and has not freed it, or holds a
// grant on it. A tag of 0 (one that /proc could not tell) matches any. Caller holds the lock.
bool BlockIsClients(const TableView& View, int32_t Pid, uint32_t Tag) {
  ArenaEntry& S = View.Entries[View.Start];
  auto Same = [&](int32_t P, uint32_t T) { return P == Pid && (T == Tag || T == 0 || Tag == 0); };
  if (S.Freed == 0 && Same(S.Owner, S.OwnerTag)) return true;
  for (const ArenaHolder& H : S.Holders) {
    if (H.Count > 0 && Same(H.Pid, H.Tag)) return true;
  }
  return false;
}

// Gives back one grant of the caller's, or frees the caller's own block. Caller holds the lock.
APIRET GiveBack(const TableView& View, const void* Address) {
  ULONG Start = static_cast<ULONG>(View.Start);
  ArenaEntry& S = View.Entries[Start];
  if (ArenaHolder* H = HolderOf(S, View.Pid, View.Tag); H != nullptr) {
    // Read-only grants go back first, so the access left is what the other grants asked for.
    if (H->Count == H->WriteCount) H->WriteCount--;
    H->Count--;
    HeldGrants.fetch_sub(1, std::memory_order_relaxed);
  } else if (S.Owner != View.Pid || S.OwnerTag != View.Tag || S.Freed != 0) {
    return ERROR_ACCESS_DENIED;
  } else if (HostAddressOf(Address) != BaseOf(Start)) {
    return ERROR_INVALID_ADDRESS;  // an owner frees a block by its base
  } else {
    S.Freed = 1;
  }
  ReleaseIfDone(View.Header, Start);
  return NO_ERROR;
}

}  // namespace

APIRET DosAllocSharedMem(PVOID* Base, const char* Name, ULONG Size, ULONG Flags) {
  CallArgs Args{};
  Args.Name = Name;
  Args.Count = Size;
  APIRET Result;
  if (Intercept(Service::AllocSharedMem, Args, &Result)) return Result;
  // Named shared memory is not provided: every block is found by its address.
  if (Base == nullptr || Name != nullptr || Size == 0 || (Flags & ~AllocationFlags) != 0 ||
      (Flags & AccessFlags) == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  ArenaHeader* Header;
  Result = Attach(&Header);
  if (Result != NO_ERROR) return Result;
  MappingUse Use;  // after Attach, which may wait for AttachLock
  ULONG Units = Size / ArenaUnitBytes + (Size % ArenaUnitBytes != 0 ? 1 : 0);
  if (Units > ArenaUnitCount - TableUnits) return ERROR_NOT_ENOUGH_MEMORY;
  if (!LockTable(Header)) return ERROR_NOT_ENOUGH_MEMORY;
  int64_t Start = -1;
  Result = TakeUnits(Header, Units, &Start);
  if (Result == NO_ERROR) {
    RecordBlock(Table(Header), static_cast<ULONG>(Start), Units, Size, Flags | PAG_COMMIT);
  }
  UnlockTable(Header);
  if (Result == NO_ERROR)
    *Base = HostPointerAt(static_cast<ULONG>(BaseOf(static_cast<ULONG>(Start))));
  return Result;
}

namespace {

// Grants a server could not give back because the table lock stayed held past its wait: they are
// given back by the next pass that gets the lock, before anything else (their blocks stay taken
// until then, as while a request runs). Guarded by OwedLock, which is taken after the table lock
// when both are held. A server has only so many grants out at a time, and a held lock lets no new
// ones be taken, so the list stays short; when it is full, the give-back waits for the lock.
constexpr ULONG OwedCapacity = 64;
pthread_mutex_t OwedLock = PTHREAD_MUTEX_INITIALIZER;
PVOID Owed[OwedCapacity];
ULONG OwedCount = 0;
std::atomic<bool> AnyOwed{false};

bool Owe(PVOID Address) {
  pthread_mutex_lock(&OwedLock);
  bool Kept = OwedCount < OwedCapacity;
  if (Kept) Owed[OwedCount++] = Address;
  AnyOwed.store(OwedCount > 0, std::memory_order_relaxed);
  pthread_mutex_unlock(&OwedLock);
  return Kept;
}

// Gives back every owed grant. Caller holds the table lock of Header.
void PayOwed(ArenaHeader* Header) {
  if (!AnyOwed.load(std::memory_order_relaxed)) return;
  pthread_mutex_lock(&OwedLock);
  for (ULONG i = 0; i < OwedCount; ++i) {
    TableView View;
    Self(&View.Pid, &View.Tag);
    ViewAddress(Header, Owed[i], &View);
    if (View.Start >= 0) GiveBack(View, Owed[i]);
  }
  OwedCount = 0;
  AnyOwed.store(false, std::memory_order_relaxed);
  pthread_mutex_unlock(&OwedLock);
}

// The grants of one call or of one request's fields, in one pass: the mapping held for reading,
// the arena file's size looked at once and the table locked once, each taken at the first field
// that needs it and kept for the fields after it, so that a request costs one round of the shared
// locks and not one per field. Everything is let go when the pass ends.
//
// While a test has armed the dispatch point, every field's call still passes it first (its
// script may call the layer, which takes these locks again): the pass lets everything go before
// it and takes it again for the next field, just as separate calls would.
class GrantPass {
 public:
  // A server's pass (Bounded) waits for the table lock only ServerTableWaitMs.
  explicit GrantPass(bool Server = false) : Bounded(Server) {}
  ~GrantPass() { Close(); }
  GrantPass(const GrantPass&) = delete;
  GrantPass& operator=(const GrantPass&) = delete;

  // The dispatch point for the call S about Address: true when it answered the call with
  // *Result (the call must then not be done).
  bool Intercepted(Service S, PVOID Address, ULONG Flags, APIRET* Result) {
    if (__builtin_expect(!FaultArmed.load(std::memory_order_relaxed), true)) return false;
    Close();
    CallArgs Args{};
    Args.Buffer = Address;
    Args.Count = Flags;
    return DispatchFault(S, Args, Result);
  }

  // DosGetSharedMem without the dispatch point, for the process Client when it is not null: then
  // only for a block that process allocated or holds a grant on. A grant sets *Bytes to the bytes
  // of the block from Address on.
  APIRET Grant(PVOID Address, ULONG Flags, const HostProcess* Client, ULONG* Bytes) {
    if (Flags != PAG_READ && Flags != (PAG_READ | PAG_WRITE)) return ERROR_INVALID_PARAMETER;
    APIRET Result = Use(true);
    if (Result != NO_ERROR) return Result;
    // A grant is only for bytes the file still holds, and the table itself must be there to be
    // read: touching the mapping past the file's end would end this process. The size is looked
    // at once per pass: a file cut short during the pass fails the requests after it.
    if (FileBytes < 0) FileBytes = ArenaFileBytes();
    if (!InsideFile(nullptr, -1, FileBytes)) return ERROR_INVALID_ADDRESS;
    TableView View;
    if (!Lock(Address, &View)) return ERROR_NOT_ENOUGH_MEMORY;
    if (View.Start < 0 || !InsideFile(View.Entries, View.Start, FileBytes)) {
      return ERROR_INVALID_ADDRESS;
    }
    if (Client != nullptr && !BlockIsClients(View, Client->Pid, Client->StartTag)) {
      return ERROR_ACCESS_DENIED;
    }
    Result = AddGrant(View, Flags);
    if (Result == NO_ERROR) {
      ULONG Offset =
          HostAddressOf(Address) - static_cast<ULONG>(BaseOf(static_cast<ULONG>(View.Start)));
      *Bytes = BlockExtent(View.Entries[View.Start]) - Offset;
    }
    return Result;
  }

  // DosFreeMem without the dispatch point. A server's grant that cannot be given back for a held
  // table lock is owed (and NO_ERROR returned): the next pass that gets the lock gives it back.
  APIRET Free(PVOID Address) {
    APIRET Result = Use(false);
    if (Result != NO_ERROR) return Result;
    TableView View;
    if (!Lock(Address, &View)) {
      if (!Bounded) return ERROR_NOT_ENOUGH_MEMORY;
      if (Owe(Address)) return NO_ERROR;
      Bounded = false;  // the list is full: this one waits
      if (!Lock(Address, &View)) return ERROR_NOT_ENOUGH_MEMORY;
    }
    return View.Start < 0 ? ERROR_INVALID_ADDRESS : GiveBack(View, Address);
  }

 private:
  // Holds the mapping for reading; with Map, maps the arena first if this process has not yet.
  // ERROR_INVALID_ADDRESS without Map when nothing of this process is in an arena.
  APIRET Use(bool Map) {
    if (!Using) {
      if (Map) {
        APIRET Result = Attach(&Header);  // before the read lock: it may wait for AttachLock
        if (Result != NO_ERROR) return Result;
      }
      pthread_rwlock_rdlock(&RemapLock);
      Using = true;
      if (!Map) Header = Arena.load(std::memory_order_acquire);
    }
    return Header != nullptr ? NO_ERROR : ERROR_INVALID_ADDRESS;
  }

  // Holds the table lock and fills *View for Address; false when the table cannot be used.
  bool Lock(const void* Address, TableView* View) {
    Self(&View->Pid, &View->Tag);
    if (!Locked) {
      if (!LockTable(Header, Bounded ? ServerTableWaitMs : -1)) return false;
      Locked = true;
      PayOwed(Header);
    }
    ViewAddress(Header, Address, View);
    return true;
  }

  void Close() {
    if (Locked) UnlockTable(Header);
    if (Using) pthread_rwlock_unlock(&RemapLock);
    Locked = false;
    Using = false;
    Header = nullptr;
    FileBytes = -1;
  }

  ArenaHeader* Header = nullptr;
  off_t FileBytes = -1;  // the arena file's size as this pass saw it; -1 before it looked
  bool Using = false;    // RemapLock is held for reading
  bool Locked = false;   // the table lock is held
  bool Bounded;          // the table lock is waited for only ServerTableWaitMs
};

}  // namespace

APIRET DosGetSharedMem(PVOID Address, ULONG Flags) {
  CallArgs Args{};
  Args.Buffer = Address;
  Args.Count = Flags;
  APIRET Result;
  if (Intercept(Service::GetSharedMem, Args, &Result)) return Result;
  GrantPass Pass;
  ULONG Bytes = 0;
  return Pass.Grant(Address, Flags, nullptr, &Bytes);
}

APIRET HostGetClientSharedMem(HostGrant* Fields, ULONG Count, const HostProcess* Client) {
  for (ULONG i = 0; i < Count; ++i) {
    Fields[i].Held = false;
    Fields[i].Bytes = 0;
  }
  GrantPass Pass(true);
  APIRET Result = NO_ERROR;
  for (ULONG i = 0; i < Count && Result == NO_ERROR; ++i) {
    HostGrant& Field = Fields[i];
    if (Field.Address == nullptr) continue;
    if (!Pass.Intercepted(Service::GetSharedMem, Field.Address, Field.Flags, &Result)) {
      Result = Client == nullptr || Client->Pid <= 0
                   ? ERROR_INVALID_PARAMETER
                   : Pass.Grant(Field.Address, Field.Flags, Client, &Field.Bytes);
    }
    Field.Held = Result == NO_ERROR;
  }
  return Result;
}

APIRET HostFreeClientSharedMem(HostGrant* Fields, ULONG Count) {
  GrantPass Pass(true);
  APIRET First = NO_ERROR;
  for (ULONG i = 0; i < Count; ++i) {
    HostGrant& Field = Fields[i];
    if (!Field.Held) continue;
    Field.Held = false;
    Field.Bytes = 0;
    APIRET Result;
    if (!Pass.Intercepted(Service::FreeMem, Field.Address, 0, &Result)) {
      Result = Pass.Free(Field.Address);
    }
    if (First == NO_ERROR) First = Result;
  }
  return First;
}

APIRET DosFreeMem(PVOID Address) {
  CallArgs Args{};
  Args.Buffer = Address;
  APIRET Result;
  if (Intercept(Service::FreeMem, Args, &Result)) return Result;
  GrantPass Pass;
  return Pass.Free(Address);
}

APIRET DosQueryMem(PVOID Address, ULONG* Size, ULONG* Flags) {
  CallArgs Args{};
  Args.Buffer = Address;
  APIRET Result;
  if (Intercept(Service::QueryMem, Args, &Result)) return Result;
  if (Size == nullptr || Flags == nullptr) return ERROR_INVALID_PARAMETER;
  MappingUse Use;
  ArenaHeader* Header = Arena.load(std::memory_order_acquire);
  if (Header == nullptr) return ERROR_INVALID_ADDRESS;
  TableView View;
  if (!LockForAddress(Header, Address, &View)) return ERROR_NOT_ENOUGH_MEMORY;
  Result = ERROR_INVALID_ADDRESS;
  if (View.Start >= 0) {
    const ArenaEntry& S = View.Entries[View.Start];
    ULONG Access = 0;
    if (const ArenaHolder* H = HolderOf(View.Entries[View.Start], View.Pid, View.Tag)) {
      Access = PAG_READ | (H->WriteCount > 0 ? PAG_WRITE : 0);
    } else if (S.Owner == View.Pid && S.OwnerTag == View.Tag && S.Freed == 0) {
      Access = S.Flags & AccessFlags;
    }
    // A freed block waiting for its last grant is only still there for its holders.
    if (S.Freed == 0 || Access != 0) {
      ULONG Offset =
          HostAddressOf(Address) - static_cast<ULONG>(BaseOf(static_cast<ULONG>(View.Start)));
      *Size = BlockExtent(S) - Offset;
      *Flags = Access | PAG_COMMIT | PAG_SHARED;
      Result = NO_ERROR;
    }
  }
  UnlockTable(Header);
  return Result;
}

namespace {

// Whether process Pid has the file (Dev, Ino) mapped at ArenaBase, from /proc/Pid/maps; true
// when that cannot be told (a process of another user, such as root, keeps its maps to itself).
bool MapsArena(int32_t Pid, dev_t Dev, ino_t Ino) {
  if (Pid <= 0) return true;
  char Path[64];
  snprintf(Path, sizeof Path, "/proc/%d/maps", static_cast<int>(Pid));
  FILE* Maps = fopen(Path, "re");
  if (Maps == nullptr) return errno != ENOENT;  // ENOENT: the process has gone
  char Line[512];
  bool Found = false;
  bool Known = false;
  while (!Known && fgets(Line, sizeof Line, Maps) != nullptr) {
    unsigned long Start = 0, End = 0, Offset = 0, Inode = 0;
    unsigned Major = 0, Minor = 0;
    char Mode[8];
    if (sscanf(Line, "%lx-%lx %7s %lx %x:%x %lu", &Start, &End, Mode, &Offset, &Major, &Minor,
               &Inode) != 7) {
      continue;
    }
    if (Start > ArenaBase) break;  // the lines come in address order
    if (Start != ArenaBase) continue;
    Known = true;
    Found = makedev(Major, Minor) == Dev && Inode == Ino;
  }
  bool Failed = ferror(Maps) != 0;
  fclose(Maps);
  return Found || Failed;
}

// Puts the arena now at ArenaPath in place of the mapped one, at the same address, unless a grant
// is out. Caller holds AttachLock.
void RemapArena() {
  int Fd = open(ArenaPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  struct stat St;
  if (Fd < 0) return;
  if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_uid != geteuid() ||
      (St.st_mode & 077) != 0) {
    close(Fd);
    return;
  }
  // Another process may hold the file's flock for good: the server looks again at its next
  // client rather than wait.
  int64_t Deadline = HostQueryMonotonicNs() + int64_t{ServerTableWaitMs} * 1000000;
  while (flock(Fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || HostQueryMonotonicNs() > Deadline) {
      close(Fd);
      return;
    }
    usleep(1000);
  }
  ArenaHeader* Fresh = nullptr;
  APIRET Result = MapArena(Fd, &Fresh, true);
  flock(Fd, LOCK_UN);
  if (Result != NO_ERROR) {
    close(Fd);
    return;
  }
  // Writing: no call is inside the mapping while it moves.
  pthread_rwlock_wrlock(&RemapLock);
  bool Moved = HeldGrants.load(std::memory_order_relaxed) == 0 &&
               mremap(Fresh, ArenaBytes, ArenaBytes, MREMAP_MAYMOVE | MREMAP_FIXED,
                      HostPointerAt(ArenaBase)) != MAP_FAILED;
  if (Moved) {
    close(ArenaFd);
    ArenaFd = Fd;
  }
  pthread_rwlock_unlock(&RemapLock);
  if (!Moved) {
    munmap(Fresh, ArenaBytes);
    close(Fd);
    return;
  }
  ArenaHeader* Header = Arena.load(std::memory_order_acquire);
  if (LockTable(Header, 0)) {
    ReclaimDead(Header);
    UnlockTable(Header);
  }
}

}  // namespace

void NoteClient(int32_t Pid) {
  if (Pid <= 0) return;
  pthread_mutex_lock(&AttachLock);
  bool Known = false;
  for (int32_t Client : KnownClients) Known = Known || Client == Pid;
  // When every place is taken, one of a process that has ended is used, else the oldest.
  for (ULONG i = 0; !Known && i < KnownClientCount; ++i) {
    ULONG At = (NextKnownClient + i) % KnownClientCount;
    if (KnownClients[At] == 0 || i + 1 == KnownClientCount || !ProcessAlive(KnownClients[At], 0)) {
      KnownClients[At] = Pid;
      NextKnownClient = (At + 1) % KnownClientCount;
      Known = true;
    }
  }
  pthread_mutex_unlock(&AttachLock);
}

void WatchArena() {
  if (Arena.load(std::memory_order_acquire) == nullptr) return;
  pthread_mutex_lock(&AttachLock);
  struct stat Mine;
  struct stat There;
  char Path[NamespacePathCapacity];
  // A process whose root has changed keeps the arena of the root it first used.
  bool OtherRoot = RootPath(Path, sizeof(Path) - sizeof(ArenaFileName)) != NO_ERROR ||
                   strcmp(strcat(Path, ArenaFileName), ArenaPath) != 0;
  bool Replaced = false;
  if (!OtherRoot && fstat(ArenaFd, &Mine) == 0) {
    Replaced = stat(ArenaPath, &There) != 0
                   ? errno == ENOENT || errno == ENOTDIR
                   : There.st_dev != Mine.st_dev || There.st_ino != Mine.st_ino;
  }
  if (Replaced && HeldGrants.load(std::memory_order_relaxed) == 0) {
    // A client that does not have the old file mapped now never will (a process maps the arena
    // once), so it is not looked at again.
    bool OldClient = false;
    for (int32_t& Client : KnownClients) {
      if (Client == 0) continue;
      if (MapsArena(Client, Mine.st_dev, Mine.st_ino)) {
        OldClient = true;
      } else {
        Client = 0;
      }
    }
    if (!OldClient) RemapArena();
  }
  pthread_mutex_unlock(&AttachLock);
}
