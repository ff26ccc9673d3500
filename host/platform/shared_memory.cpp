// The gettable shared memory calls (DosAllocSharedMem, DosGetSharedMem, DosFreeMem, DosQueryMem)
// and the server's grants on a request's fields, over the arena this process maps
// (arena_mapping.cpp) and its table (arena_table.cpp).
//
// A call's steps: attach (maps the arena at first use), hold the mapping for reading, take the
// table's lock, look at the entry of the address, change it, and let go in the reverse order. A
// grant pass (GrantPass) takes those once for all of a request's fields.
#include "host/platform/shared_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cassert>

#include "host/platform/arena_mapping.h"
#include "host/platform/arena_table.h"
#include "host/platform/dispatch.h"
#include "host/platform/platform_mutex.h"
#include "host/platform/processes.h"

namespace {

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

// Finds and reserves room for Units units. Caller holds the table lock and a MappingUse.
APIRET TakeUnits(ArenaHeader* Header, ULONG Units, int64_t* Start) {
  assert(TableLockTaken(Header));  // Caller holds the table lock.
  int Fd = ArenaFileDescriptor();
  *Start = FindRoom(Header, Fd, Units);
  if (*Start < 0) return ERROR_NOT_ENOUGH_MEMORY;
  // Free units were punched out when freed; punching again drops whatever a stray write left
  // there since, so the block starts at 0 without touching its pages.
  bool Zero = fallocate(Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                        static_cast<off_t>(*Start) * ArenaUnitBytes,
                        static_cast<off_t>(Units) * ArenaUnitBytes) == 0;
  // Reserving now makes a full memory file system fail this call instead of faulting a write.
  int Reserved;
  do {
    Reserved = fallocate(Fd, 0, static_cast<off_t>(*Start) * ArenaUnitBytes,
                         static_cast<off_t>(Units) * ArenaUnitBytes);
  } while (Reserved != 0 && errno == EINTR);
  if (Reserved != 0 && errno != EOPNOTSUPP) return ERROR_NOT_ENOUGH_MEMORY;
  if (!Zero) {
    memset(reinterpret_cast<char*>(Header) + static_cast<size_t>(*Start) * ArenaUnitBytes, 0,
           static_cast<size_t>(Units) * ArenaUnitBytes);
  }
  return NO_ERROR;
}

// The bytes of the arena file that the table fills, and that the block of View reaches.
constexpr off_t TableReach = static_cast<off_t>(TableUnits) * ArenaUnitBytes;
off_t BlockReach(const TableView& View) {
  return static_cast<off_t>(View.Start) * ArenaUnitBytes + BlockExtent(View.Entries[View.Start]);
}

// Takes the table lock of Header for a call about Address; false when the table cannot be used.
// Caller holds a MappingUse.
bool LockForAddress(ArenaHeader* Header, const void* Address, TableView* View) {
  assert(MappingUse::HeldHere());  // Caller holds a MappingUse.
  Self(&View->Pid, &View->Tag);
  int Fd = ArenaFileDescriptor();
  if (!LockTable(Header, Fd, ClientTableWaitMs)) return false;
  ViewAddress(Header, Fd, Address, View);
  return true;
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
  Result = AttachArena(&Header);
  if (Result != NO_ERROR) return Result;
  MappingUse Use;  // after AttachArena, which may wait for AttachLock
  ULONG Units = Size / ArenaUnitBytes + (Size % ArenaUnitBytes != 0 ? 1 : 0);
  if (Units > ArenaUnitCount - TableUnits) return ERROR_NOT_ENOUGH_MEMORY;
  if (!LockTable(Header, ArenaFileDescriptor(), ClientTableWaitMs)) return ERROR_NOT_ENOUGH_MEMORY;
  int64_t Start = -1;
  Result = TakeUnits(Header, Units, &Start);
  if (Result == NO_ERROR) {
    int32_t Pid;
    uint32_t Tag;
    Self(&Pid, &Tag);
    RecordBlock(Table(Header), static_cast<ULONG>(Start), Units, Size, Flags | PAG_COMMIT, Pid,
                Tag);
  }
  UnlockTable(Header);
  if (Result == NO_ERROR)
    *Base = HostPointerAt(static_cast<ULONG>(BaseOf(static_cast<ULONG>(Start))));
  return Result;
}

namespace {

// Grants a server could not give back because the table lock stayed held past ServerTableWaitMs:
// they are given back by the next server pass that gets the lock, before anything else (their
// blocks stay taken until then, as while a request runs). A server has only so many grants out
// at a time, and a held lock lets no new ones be taken, so the list stays short; when it is full,
// the give-back waits for the lock.
// An owed grant counts as out in its generation until it is given back, which keeps the
// generation mapped.
constexpr ULONG OwedCapacity = 64;
struct OwedGrant {
  PVOID Address;
  uint32_t Arena;  // the generation whose table holds it
  bool Counted;    // counted as taken by a server's grant, whatever the table says of it later
};
PlatformMutex OwedLock(RankOwed);
OwedGrant Owed[OwedCapacity];  // under OwedLock
ULONG OwedCount = 0;           // under OwedLock
std::atomic<bool> AnyOwed{false};

bool Owe(PVOID Address, uint32_t Arena, bool Counted) {
  PlatformLock Held(OwedLock);
  bool Kept = OwedCount < OwedCapacity;
  if (Kept) Owed[OwedCount++] = OwedGrant{Address, Arena, Counted};
  AnyOwed.store(OwedCount > 0, std::memory_order_relaxed);
  return Kept;
}

// Gives back every grant owed in the generation Arena, whose table Header is; false when a page
// of the table was cut away under it (Guarded). Each goes from the list either way: one the table
// no longer holds (cut short, or changed by another process) is not held any more. Caller holds
// the table lock of Header.
bool PayOwed(ArenaHeader* Header, int Fd, uint32_t Arena, bool Guarded) {
  assert(TableLockTaken(Header));  // Caller holds the table lock.
  if (!AnyOwed.load(std::memory_order_relaxed)) return true;
  PlatformLock Held(OwedLock);
  bool Reached = OnTable(Guarded, [&] {
    for (ULONG i = 0; i < OwedCount; ++i) {
      if (Owed[i].Arena != Arena) continue;
      TableView View;
      Self(&View.Pid, &View.Tag);
      ViewAddress(Header, Fd, Owed[i].Address, &View);
      bool WasGrant = false;
      if (View.Start >= 0) GiveBack(View, Owed[i].Address, &WasGrant);
      Owed[i].Counted = Owed[i].Counted || WasGrant;
    }
  });
  ULONG Kept = 0;
  for (ULONG i = 0; i < OwedCount; ++i) {
    if (Owed[i].Arena != Arena) {
      Owed[Kept++] = Owed[i];
    } else if (Owed[i].Counted) {
      NoteGrantGiven(Arena);
    }
  }
  OwedCount = Kept;
  AnyOwed.store(OwedCount > 0, std::memory_order_relaxed);
  return Reached;
}

// The grants of one call or of one request's fields, in one pass, in one generation of the arena:
// the mapping held for reading and the table locked once, each taken at the first field that needs
// it and kept for the fields after it, so that a request costs one round of the shared locks and
// not one per field. Everything is let go when the pass ends.
//
// A process of the user may cut the arena file at any moment, and touching the mapping past the
// file's end would end this process: a server's pass touches the table only under the guard, the
// table's last byte is read under the guard once a pass before the table is touched, and a block
// is granted only within the size last seen, which is looked at again (a system call) only for a
// block that reaches beyond it. A cut after that is met by the guarded copies of the block's bytes.
//
// While a test has armed the dispatch point, every field's call still passes it first (its
// script may call the layer, which takes these locks again): the pass lets everything go before
// it and takes it again for the next field, just as separate calls would.
class GrantPass {
 public:
  // A server's pass waits for the table lock only ServerTableWaitMs, and touches the table only
  // under the guard. Arena is the generation whose table and mapping the pass uses: a server's
  // pass for a connection that counts on it.
  explicit GrantPass(bool ForServer = false, uint32_t Arena = OwnGeneration)
      : Bounded(ForServer), Server(ForServer), Gen(Arena) {}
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
  // of the block from Address on, and *Here to where this process reaches Address.
  APIRET Grant(PVOID Address, ULONG Flags, const HostProcess* Client, ULONG* Bytes, PVOID* Here) {
    if (Flags != PAG_READ && Flags != (PAG_READ | PAG_WRITE)) return ERROR_INVALID_PARAMETER;
    APIRET Result = Use(true);
    if (Result != NO_ERROR) return Result;
    if (!TableThere) {
      if (!GenerationHolds(Gen, TableReach) || !TableReachable(Gen, Header)) {
        return ERROR_INVALID_ADDRESS;
      }
      TableThere = true;
    }
    TableView View;
    if (!Lock(&View)) return ERROR_NOT_ENOUGH_MEMORY;
    bool Reached = OnTable(Server, [&] {
      ViewAddress(Header, Fd, Address, &View);
      if (View.Start < 0 || !GenerationHolds(Gen, BlockReach(View))) {
        Result = ERROR_INVALID_ADDRESS;
      } else if (Client != nullptr && !BlockIsClients(View, Client->Pid, Client->StartTag)) {
        Result = ERROR_ACCESS_DENIED;
      } else {
        Result = AddGrant(View, Flags);
        if (Result == NO_ERROR) {
          ULONG Offset =
              HostAddressOf(Address) - static_cast<ULONG>(BaseOf(static_cast<ULONG>(View.Start)));
          *Bytes = BlockExtent(View.Entries[View.Start]) - Offset;
          *Here = reinterpret_cast<char*>(Header) + (HostAddressOf(Address) - ArenaBase);
        }
      }
    });
    // A grant whose page went with the cut went with it.
    if (!Reached) return Drop(ERROR_INVALID_ADDRESS);
    if (Result == NO_ERROR) NoteGrantTaken(Gen);
    return Result;
  }

  // DosFreeMem without the dispatch point. A server's grant that cannot be given back for a held
  // table lock is owed (NO_ERROR): the next server pass that gets the lock gives it back. Counted:
  // Address is a grant of this pass's Grant, which goes from this process's count however the
  // table answers (its client may have rewritten the entry meanwhile, or cut its page away),
  // unless it is owed.
  APIRET Free(PVOID Address, bool Counted = false) {
    bool Owing = false;
    bool WasGrant = false;
    APIRET Result = GiveBackOnce(Address, Counted, &Owing, &WasGrant);
    if ((Counted && !Owing) || WasGrant) NoteGrantGiven(Gen);
    return Result;
  }

 private:
  APIRET GiveBackOnce(PVOID Address, bool Counted, bool* Owing, bool* WasGrant) {
    APIRET Result = Use(false);
    if (Result != NO_ERROR) return Result;
    TableView View;
    if (!Lock(&View)) {
      if (!Bounded) return ERROR_NOT_ENOUGH_MEMORY;
      if (Owe(Address, Gen, Counted)) {
        *Owing = true;
        return NO_ERROR;
      }
      Bounded = false;  // the list is full: this one waits
      if (!Lock(&View)) return ERROR_NOT_ENOUGH_MEMORY;  // only a cut fails it
    }
    Result = ERROR_INVALID_ADDRESS;
    bool Reached = OnTable(Server, [&] {
      ViewAddress(Header, Fd, Address, &View);
      if (View.Start >= 0) Result = GiveBack(View, Address, WasGrant);
    });
    if (!Reached) Drop(ERROR_INVALID_ADDRESS);
    if (Counted) *WasGrant = false;  // counted by the caller
    return Result;
  }

  // Holds the mapping for reading; with Map, maps this process's own arena first if it has not yet.
  // ERROR_INVALID_ADDRESS when the generation is not mapped.
  APIRET Use(bool Map) {
    if (!Using) {
      if (Map && Gen == OwnGeneration) {
        // Before the read lock: it may wait for AttachLock.
        APIRET Result = AttachArena(&Header, Bounded);
        if (Result != NO_ERROR) return Result;
      }
      MappingUse::Take();
      Using = true;
      Header = GenerationHeader(Gen, &Fd);
    }
    return Header != nullptr ? NO_ERROR : ERROR_INVALID_ADDRESS;
  }

  // Holds the table lock and names the caller in *View, whose table part the caller fills in
  // (ViewAddress) under the same guard as its work; false when the table cannot be used.
  bool Lock(TableView* View) {
    Self(&View->Pid, &View->Tag);
    if (!Locked) {
      LONG WaitMs = Bounded ? ServerTableWaitMs : Server ? -1 : ClientTableWaitMs;
      if (!LockTable(Header, Fd, WaitMs, Server)) return false;
      Locked = true;
      if (!PayOwed(Header, Fd, Gen, Server)) return Drop(false);
    }
    return true;
  }

  // A page of the table went under the pass: the lock goes (if it did not go with the page),
  // and the next field takes it anew. Returns Result.
  template <typename R>
  R Drop(R Result) {
    UnlockTable(Header, Server);
    Locked = false;
    return Result;
  }

  void Close() {
    if (Locked) UnlockTable(Header, Server);
    if (Using) MappingUse::Give();
    Locked = false;
    Using = false;
    TableThere = false;
    Header = nullptr;
    Fd = -1;
  }

  ArenaHeader* Header = nullptr;
  int Fd = -1;              // the generation's file
  bool Using = false;       // RemapLock is held for reading
  bool Locked = false;      // the table lock is held
  bool TableThere = false;  // the table's bytes were found in the file in this pass
  bool Bounded;             // the table lock is waited for only ServerTableWaitMs
  const bool Server;        // a server's pass: the table is touched under the guard
  uint32_t Gen;             // the generation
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
  PVOID Here = nullptr;
  return Pass.Grant(Address, Flags, nullptr, &Bytes, &Here);
}

APIRET HostGetClientSharedMem(HostGrant* Fields, ULONG Count, const HostProcess* Client) {
  uint32_t Arena = Client != nullptr ? Client->Arena : OwnGeneration;
  for (ULONG i = 0; i < Count; ++i) {
    Fields[i].Held = false;
    Fields[i].Bytes = 0;
    Fields[i].Here = Fields[i].Address;
    Fields[i].Arena = Arena;
    Fields[i].Counted = false;
  }
  GrantPass Pass(true, Arena < GenerationCount ? Arena : OwnGeneration);
  APIRET Result = NO_ERROR;
  for (ULONG i = 0; i < Count && Result == NO_ERROR; ++i) {
    HostGrant& Field = Fields[i];
    if (Field.Address == nullptr) continue;
    if (!Pass.Intercepted(Service::GetSharedMem, Field.Address, Field.Flags, &Result)) {
      if (Client == nullptr || Client->Pid <= 0) {
        Result = ERROR_INVALID_PARAMETER;
      } else if (Arena >= GenerationCount) {
        Result = ERROR_ACCESS_DENIED;  // its told arena was refused: no block is the client's
      } else {
        Result = Pass.Grant(Field.Address, Field.Flags, Client, &Field.Bytes, &Field.Here);
        Field.Counted = Result == NO_ERROR;
      }
    }
    Field.Held = Result == NO_ERROR;
  }
  return Result;
}

APIRET HostFreeClientSharedMem(HostGrant* Fields, ULONG Count) {
  // The fields of one request lie in one generation, the one their grants were taken in.
  uint32_t Arena = OwnGeneration;
  for (ULONG i = 0; i < Count; ++i) {
    if (Fields[i].Held) {
      Arena = Fields[i].Arena;
      break;
    }
  }
  GrantPass Pass(true, Arena);
  APIRET First = NO_ERROR;
  for (ULONG i = 0; i < Count; ++i) {
    HostGrant& Field = Fields[i];
    if (!Field.Held) continue;
    assert(Field.Arena == Arena);
    bool Counted = Field.Counted;
    Field.Held = false;
    Field.Counted = false;
    Field.Bytes = 0;
    Field.Here = Field.Address;
    APIRET Result;
    if (!Pass.Intercepted(Service::FreeMem, Field.Address, 0, &Result)) {
      Result = Pass.Free(Field.Address, Counted);
    } else if (Counted) {
      NoteGrantGiven(Arena);  // a test's script answered the give-back: the table keeps it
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
  ArenaHeader* Header = MappedArena();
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
