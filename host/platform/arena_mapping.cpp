// This process's mapping of the shared memory arena: one arena at the same address in every
// process of a namespace root, so that a block's 32-bit address means the same bytes everywhere.
//
// The convention, for clients written in any language: the arena is the file <root>/arena,
// ArenaBytes long (sparse), mapped shared at ArenaBase. Its first TableUnits units hold an
// ArenaHeader and then one ArenaEntry per 64 KiB unit (arena_table.cpp); the table is changed
// only under the header's robust process-shared mutex. A process allocating a block reserves its
// memory with fallocate before it records it; freed units are punched out of the file, so a free
// unit always reads as zeros. The layout is fixed by ArenaVersion. A client may tell its server the
// file it maps, by its descriptor beside a request (pipe_io.cpp); one that does not is served from
// the server's <root>/arena.
//
// The mapping's states in one process:
//   Unmapped  no call has needed the arena yet (Arena null).
//   Mapped    the first call that needs it maps <root>/arena under AttachLock (AttachArena),
//             laying it out under the file's flock when it is new. Arena is never cleared.
//   Replaced  (a server only) the file mapped is no longer <root>/arena; WatchArena notices at an
//             accept, and once no noted client maps the old file, no connection told it and no
//             grant in it is out, maps the new file elsewhere and moves it over the old one
//             (mremap) under RemapLock taken for writing, which makes it Mapped again. Every call
//             that touches the mapping holds RemapLock for reading (MappingUse). Until then the
//             clients that tell their file (below) are served from it all the same; only those
//             that tell nothing wait for the move.
//
// A server's other generations (arena_mapping.h), one record each, under AttachLock:
//   Free      no file (Header null).
//   Mapped    a connection told a file that no record holds (TakeToldArena): checked, mapped
//             anywhere, counted as used by that connection; more connections of the same file
//             count on the same record.
//   Idle      no connection counts on it and no grant in it is out; after GenerationLingerMs the
//             watch at an accept unmaps it and closes its file (Free again), and when every record
//             is taken a new file takes the place of an idle one at once.
#include "host/platform/arena_mapping.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cassert>

#include "host/platform/arena_table.h"
#include "host/platform/namespace.h"
#include "host/platform/platform_mutex.h"
#include "host/platform/processes.h"

namespace {

constexpr char ArenaFileName[] = "/arena";

std::atomic<ArenaHeader*> Arena{nullptr};
int ArenaFd = -1;
PlatformMutex AttachLock(RankAttach);
pthread_rwlock_t RemapLock = PTHREAD_RWLOCK_INITIALIZER;

// A fork holds RemapLock for reading across it, so that no move is half made in the child; the
// child lets go of it and makes it anew, since the readers among the parent's other threads are
// not there.
void TakeRemapForFork(void*) { pthread_rwlock_rdlock(&RemapLock); }
void ReleaseRemapAfterFork(void*, bool InChild) {
  pthread_rwlock_unlock(&RemapLock);
  if (InChild) pthread_rwlock_init(&RemapLock, nullptr);
}
const bool RemapHeldAcrossForks =
    (HoldAcrossForks({RankRemap, TakeRemapForFork, ReleaseRemapAfterFork, nullptr}), true);
char ArenaPath[NamespacePathCapacity];  // the file mapped, as named when it was opened

// The generations: [OwnGeneration] describes the mapping above (its header and file are Arena and
// ArenaFd), the others the files clients told. Header, Fd and the identity change under AttachLock
// only; a grant pass reads them without it, for a generation its connection keeps counted.
struct Generation {
  std::atomic<ArenaHeader*> Header{nullptr};  // the others': null while the record is free
  int Fd = -1;
  dev_t Dev = 0;
  ino_t Ino = 0;
  uint32_t Connections = 0;  // connections that told this file, under AttachLock
  int64_t IdleSinceNs = 0;   // when Connections last came to 0, under AttachLock
  std::atomic<int64_t> Grants{0};
  std::atomic<off_t> SeenBytes{0};  // the file's size when last looked at
};
Generation Generations[GenerationCount];
#ifndef NDEBUG
thread_local uint32_t MappingUsesHere = 0;  // MappingUses this thread holds, for the checks
#endif

// The client processes a server has taken (NoteClient), under AttachLock: while the arena file is
// replaced, those that still have the old one mapped keep it mapped here. A process counts
// whether or not it holds a pipe instance at the moment: a client that is idle gives its instance
// back, but goes on using its blocks in the old file.
constexpr ULONG KnownClientCount = 256;
int32_t KnownClients[KnownClientCount];
ULONG NextKnownClient = 0;

// The calling process's pid namespace, 0 when /proc cannot tell.
uint64_t OwnPidNamespace() {
  struct stat St;
  return stat("/proc/self/ns/pid", &St) == 0 ? static_cast<uint64_t>(St.st_ino) : 0;
}

// Whether St is that of this user's private regular file.
bool PrivateFileStat(const struct stat& St) {
  return S_ISREG(St.st_mode) && St.st_uid == geteuid() && (St.st_mode & 077) == 0;
}

// Whether the open file Fd is this user's private regular file.
bool PrivateFile(int Fd) {
  struct stat St;
  return fstat(Fd, &St) == 0 && PrivateFileStat(St);
}

// Opens <root>/arena and checks that it is this user's private regular file. -1 and *Result on
// failure.
// Path (NamespacePathCapacity bytes) receives the file's path.
int OpenArenaFile(char* Path, APIRET* Result) {
  *Result = OpenRoot(Path, NamespacePathCapacity - sizeof(ArenaFileName), nullptr, 0);
  if (*Result != NO_ERROR) return -1;
  strcat(Path, ArenaFileName);
  int Fd = open(Path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0 || !PrivateFile(Fd)) {
    if (Fd >= 0) close(Fd);
    *Result = ERROR_ACCESS_DENIED;
    return -1;
  }
  return Fd;
}

// Gives the file its full (sparse) size and maps it at ArenaBase, never over anything; with
// Anywhere, at an address the kernel picks (for RemapArena to move). With Guarded (a server), the
// header is read under the guard: another process may cut the file short meanwhile. Caller holds
// the file's flock.
APIRET MapArena(int Fd, ArenaHeader** Header, bool Anywhere, bool Guarded) {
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
  uint64_t Namespace = OwnPidNamespace();
  bool Reached = OnTable(Guarded, [&] {
    if (__atomic_load_n(&Mapped->Magic, __ATOMIC_ACQUIRE) != ArenaMagic) {
      if (!LayOutTable(Mapped, Namespace)) Result = ERROR_NOT_ENOUGH_MEMORY;
    } else if (!ArenaMatches(Mapped)) {
      Result = ERROR_NOT_ENOUGH_MEMORY;
    } else if (Mapped->PidNamespace != 0 && Namespace != 0 && Mapped->PidNamespace != Namespace) {
      Result = ERROR_ACCESS_DENIED;
    }
  });
  if (!Reached) Result = ERROR_NOT_ENOUGH_MEMORY;
  if (Result != NO_ERROR) {
    munmap(Got, ArenaBytes);
    return Result;
  }
  *Header = Mapped;
  return NO_ERROR;
}

// Maps the file Fd under its flock, which makes one process lay a new arena out while the others
// wait for it: for as long as it takes, or with Bounded only ServerTableWaitMs (another process
// may hold the flock for good), then ERROR_PIPE_BUSY.
APIRET MapLocked(int Fd, ArenaHeader** Header, bool Anywhere, bool Bounded = false) {
  int64_t Deadline = HostQueryMonotonicNs() + int64_t{ServerTableWaitMs} * 1000000;
  while (flock(Fd, LOCK_EX | (Bounded ? LOCK_NB : 0)) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) break;  // a file that takes no flock is mapped without, as ever
    if (HostQueryMonotonicNs() > Deadline) return ERROR_PIPE_BUSY;
    usleep(1000);
  }
  APIRET Result = MapArena(Fd, Header, Anywhere, Bounded);
  flock(Fd, LOCK_UN);
  return Result;
}

// Records the identity and size of Fd, the file now mapped at ArenaBase. Caller holds AttachLock.
void NoteOwnFile(int Fd) {
  AttachLock.AssertHeld();  // Caller holds AttachLock.
  Generation& Own = Generations[OwnGeneration];
  struct stat St;
  if (fstat(Fd, &St) == 0) {
    Own.Dev = St.st_dev;
    Own.Ino = St.st_ino;
  }
  Own.SeenBytes.store(ArenaBytes, std::memory_order_relaxed);
}

// Gives back what dead processes left in the table of Header, unless another process holds the
// table now. With Guarded (a server), under the guard.
void ReclaimNow(ArenaHeader* Header, bool Guarded) {
  if (LockTable(Header, ArenaFd, 0, Guarded)) {
    OnTable(Guarded, [&] { ReclaimDead(Header, ArenaFd); });
    UnlockTable(Header, Guarded);
  }
}

// Maps the arena of the current root into this process at its first use.
APIRET AttachSlow(ArenaHeader** Header, bool Bounded) {
  AttachLock.Lock();
  APIRET Result = NO_ERROR;
  ArenaHeader* Mapped = Arena.load(std::memory_order_acquire);
  if (Mapped == nullptr) {
    int Fd = OpenArenaFile(ArenaPath, &Result);
    if (Fd >= 0) {
      Result = MapLocked(Fd, &Mapped, false, Bounded);
      if (Result == NO_ERROR) {
        ArenaFd = Fd;
        NoteOwnFile(Fd);
        // What dead processes left behind is given back once per process, at its first use, as
        // well as whenever space runs short.
        ReclaimNow(Mapped, Bounded);
        Arena.store(Mapped, std::memory_order_release);
      } else {
        close(Fd);
      }
    }
  }
  AttachLock.Unlock();
  *Header = Mapped;
  return Result;
}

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
// is out. NO_ERROR when it moved, or when a grant taken meanwhile holds the old one (the next
// watch tries again); otherwise why the new file cannot be mapped (ERROR_PIPE_BUSY while another
// process holds its flock past ServerTableWaitMs). Caller holds AttachLock.
APIRET RemapArena() {
  AttachLock.AssertHeld();  // Caller holds AttachLock.
  int Fd = open(ArenaPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0)
    return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  if (!PrivateFile(Fd)) {
    close(Fd);
    return ERROR_ACCESS_DENIED;
  }
  ArenaHeader* Fresh = nullptr;
  APIRET Result = MapLocked(Fd, &Fresh, true, true);  // a held flock: the next watch tries again
  if (Result != NO_ERROR) {
    close(Fd);
    return Result;
  }
  // Writing: no call is inside the mapping while it moves.
  pthread_rwlock_wrlock(&RemapLock);
  bool Free = Generations[OwnGeneration].Grants.load(std::memory_order_relaxed) == 0;
  bool Moved = Free && mremap(Fresh, ArenaBytes, ArenaBytes, MREMAP_MAYMOVE | MREMAP_FIXED,
                              HostPointerAt(ArenaBase)) != MAP_FAILED;
  if (Moved) {
    close(ArenaFd);
    ArenaFd = Fd;
    NoteOwnFile(Fd);
  }
  pthread_rwlock_unlock(&RemapLock);
  if (!Moved) {
    munmap(Fresh, ArenaBytes);
    close(Fd);
    return Free ? ERROR_NOT_ENOUGH_MEMORY : NO_ERROR;
  }
  ReclaimNow(Arena.load(std::memory_order_acquire), true);
  return NO_ERROR;
}

// Whether the file mapped is no longer <root>/arena, with the mapped file's identity in *Mine.
// Caller holds AttachLock.
bool ArenaReplaced(struct stat* Mine) {
  AttachLock.AssertHeld();  // Caller holds AttachLock.
  char Path[NamespacePathCapacity];
  // A process whose root has changed keeps the arena of the root it first used.
  bool OtherRoot = RootPath(Path, sizeof(Path) - sizeof(ArenaFileName)) != NO_ERROR ||
                   strcmp(strcat(Path, ArenaFileName), ArenaPath) != 0;
  if (OtherRoot || fstat(ArenaFd, Mine) != 0) return false;
  struct stat There;
  if (stat(ArenaPath, &There) != 0) return errno == ENOENT || errno == ENOTDIR;
  return There.st_dev != Mine->st_dev || There.st_ino != Mine->st_ino;
}

// Whether a noted client still has the file (Dev, Ino) mapped. A client that does not have it now
// never will (a process maps the arena once), so it is not looked at again. Caller holds
// AttachLock.
bool OldFileInUse(dev_t Dev, ino_t Ino) {
  AttachLock.AssertHeld();  // Caller holds AttachLock.
  bool InUse = false;
  for (int32_t& Client : KnownClients) {
    if (Client == 0) continue;
    if (MapsArena(Client, Dev, Ino)) {
      InUse = true;
    } else {
      Client = 0;
    }
  }
  return InUse;
}

// The size of generation G's file now (0 when it cannot be told), which is also noted as seen. The
// end of the file is its size, and lseek tells it for about half of what an fstat costs. Nothing
// reads or writes the file at its offset.
off_t LookAtSize(ULONG G) {
  off_t End = lseek(G == OwnGeneration ? ArenaFd : Generations[G].Fd, 0, SEEK_END);
  if (End < 0) End = 0;
  Generations[G].SeenBytes.store(End, std::memory_order_relaxed);
  return End;
}

struct TableEnd {
  const volatile char* Byte;
};

void TouchTableEnd(void* Context) { (void)*static_cast<TableEnd*>(Context)->Byte; }

// Whether generation G is mapped and free of connections and grants: one that may be unmapped.
// Caller holds AttachLock.
bool GenerationIdle(ULONG G) {
  AttachLock.AssertHeld();  // Caller holds AttachLock.
  const Generation& Gen = Generations[G];
  return Gen.Header.load(std::memory_order_relaxed) != nullptr && Gen.Connections == 0 &&
         Gen.Grants.load(std::memory_order_relaxed) == 0;
}

// Unmaps generation G (one other than the own) and closes its file. Caller holds AttachLock, and
// G is idle.
void DropGeneration(ULONG G) {
  AttachLock.AssertHeld();  // Caller holds AttachLock.
  assert(G != OwnGeneration && GenerationIdle(G));
  Generation& Gen = Generations[G];
  munmap(Gen.Header.load(std::memory_order_relaxed), ArenaBytes);
  close(Gen.Fd);
  Gen.Header.store(nullptr, std::memory_order_relaxed);
  Gen.Fd = -1;
  Gen.Dev = 0;
  Gen.Ino = 0;
}

// Unmaps the generations that have been idle for GenerationLingerMs. Caller holds AttachLock.
void DropLingering() {
  AttachLock.AssertHeld();  // Caller holds AttachLock.
  int64_t Now = HostQueryMonotonicNs();
  for (ULONG G = OwnGeneration + 1; G < GenerationCount; ++G) {
    if (GenerationIdle(G) && Now - Generations[G].IdleSinceNs >= GenerationLingerMs * 1000000) {
      DropGeneration(G);
    }
  }
}

// The generation whose file is St's, or GenerationCount when none is. The own mapping is looked at
// first: a file told and mapped at ArenaBase is served from there. Caller holds AttachLock.
ULONG FindGeneration(const struct stat& St) {
  AttachLock.AssertHeld();  // Caller holds AttachLock.
  for (ULONG G = OwnGeneration; G < GenerationCount; ++G) {
    const Generation& Gen = Generations[G];
    bool Mapped = G == OwnGeneration ? Arena.load(std::memory_order_relaxed) != nullptr
                                     : Gen.Header.load(std::memory_order_relaxed) != nullptr;
    if (Mapped && Gen.Dev == St.st_dev && Gen.Ino == St.st_ino) return G;
  }
  return GenerationCount;
}

// Whether the arena header Copy (read out of a told file) is one of a table this process may
// serve: laid out, of this build's layout and of this pid namespace.
bool TableServable(const ArenaHeader& Copy) {
  if (Copy.Magic != ArenaMagic || !ArenaMatches(&Copy)) return false;
  uint64_t Own = OwnPidNamespace();
  return Copy.PidNamespace == 0 || Own == 0 || Copy.PidNamespace == Own;
}

// Maps the told file Fd (St its identity) into a free record, or in the place of an idle one, and
// checks its table: *Found the record, which takes Fd. Caller holds AttachLock.
APIRET MapTold(int Fd, const struct stat& St, ULONG* Found) {
  AttachLock.AssertHeld();  // Caller holds AttachLock.
  ULONG Free = GenerationCount;
  for (ULONG G = OwnGeneration + 1; G < GenerationCount && Free == GenerationCount; ++G) {
    if (Generations[G].Header.load(std::memory_order_relaxed) == nullptr) Free = G;
  }
  for (ULONG G = OwnGeneration + 1; G < GenerationCount && Free == GenerationCount; ++G) {
    if (GenerationIdle(G)) {
      DropGeneration(G);
      Free = G;
    }
  }
  if (Free == GenerationCount) return ERROR_NOT_ENOUGH_MEMORY;
  void* Got = mmap(nullptr, ArenaBytes, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
  if (Got == MAP_FAILED) return errno == EACCES ? ERROR_INVALID_PARAMETER : ERROR_NOT_ENOUGH_MEMORY;
  // Read under the guard: the client may have cut its file since it was looked at.
  ArenaHeader Copy;
  if (!HostCopyClientMemory(&Copy, Got, sizeof Copy) || !TableServable(Copy)) {
    munmap(Got, ArenaBytes);
    return ERROR_INVALID_PARAMETER;
  }
  Generation& Gen = Generations[Free];
  Gen.Fd = Fd;
  Gen.Dev = St.st_dev;
  Gen.Ino = St.st_ino;
  Gen.Connections = 0;
  Gen.SeenBytes.store(St.st_size, std::memory_order_relaxed);
  Gen.Header.store(static_cast<ArenaHeader*>(Got), std::memory_order_release);
  *Found = Free;
  return NO_ERROR;
}

}  // namespace

APIRET AttachArena(ArenaHeader** Header, bool Bounded) {
  ArenaHeader* Mapped = Arena.load(std::memory_order_acquire);
  if (__builtin_expect(Mapped != nullptr, true)) {
    *Header = Mapped;
    return NO_ERROR;
  }
  return AttachSlow(Header, Bounded);
}

ArenaHeader* MappedArena() { return Arena.load(std::memory_order_acquire); }

int ArenaFileDescriptor() {
  assert(MappingUse::HeldHere());  // Caller holds a MappingUse.
  return ArenaFd;
}

void NoteGrantTaken(ULONG Generation) {
  Generations[Generation].Grants.fetch_add(1, std::memory_order_relaxed);
}

void NoteGrantGiven(ULONG Generation) {
  Generations[Generation].Grants.fetch_sub(1, std::memory_order_relaxed);
}

int ArenaToTell() {
  assert(MappingUse::HeldHere());  // Caller holds a MappingUse.
  return Arena.load(std::memory_order_acquire) != nullptr ? ArenaFd : -1;
}

ArenaHeader* GenerationHeader(ULONG G, int* Fd) {
  assert(MappingUse::HeldHere());  // Caller holds a MappingUse.
  if (G == OwnGeneration) {
    *Fd = ArenaFd;
    return Arena.load(std::memory_order_acquire);
  }
  if (G >= GenerationCount) return nullptr;
  *Fd = Generations[G].Fd;
  return Generations[G].Header.load(std::memory_order_acquire);
}

bool GenerationHolds(ULONG G, off_t Bytes) {
  Generation& Gen = Generations[G];
  if (__builtin_expect(Bytes <= Gen.SeenBytes.load(std::memory_order_relaxed), true)) return true;
  return Bytes <= LookAtSize(G);
}

bool TableReachable(ULONG G, ArenaHeader* Header) {
  TableEnd End{reinterpret_cast<const volatile char*>(Header) + TableBytes - 1};
  if (__builtin_expect(HostRunGuarded(TouchTableEnd, &End), true)) return true;
  LookAtSize(G);
  return false;
}

APIRET TakeToldArena(int Fd, ULONG* Told) {
  struct stat St;
  if (fstat(Fd, &St) != 0 || !PrivateFileStat(St) || St.st_size != static_cast<off_t>(ArenaBytes)) {
    close(Fd);
    return ERROR_INVALID_PARAMETER;
  }
  PlatformLock Held(AttachLock);
  ULONG Found = FindGeneration(St);
  if (Found != GenerationCount) {
    close(Fd);
  } else {
    APIRET Result = MapTold(Fd, St, &Found);
    if (Result != NO_ERROR) {
      close(Fd);
      return Result;
    }
  }
  Generations[Found].Connections++;
  *Told = Found;
  return NO_ERROR;
}

void ReleaseToldArena(ULONG G) {
  if (G >= GenerationCount) return;
  PlatformLock Held(AttachLock);
  Generation& Gen = Generations[G];
  assert(Gen.Connections > 0);
  if (Gen.Connections > 0 && --Gen.Connections == 0) Gen.IdleSinceNs = HostQueryMonotonicNs();
}

void MappingUse::Take() {
  pthread_rwlock_rdlock(&RemapLock);
#ifndef NDEBUG
  MappingUsesHere++;
#endif
}

void MappingUse::Give() {
#ifndef NDEBUG
  assert(MappingUsesHere > 0);
  MappingUsesHere--;
#endif
  pthread_rwlock_unlock(&RemapLock);
}

bool MappingUse::HeldHere() {
#ifndef NDEBUG
  return MappingUsesHere > 0;
#else
  return true;
#endif
}

void NoteClient(int32_t Pid) {
  if (Pid <= 0) return;
  AttachLock.Lock();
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
  AttachLock.Unlock();
}

APIRET WatchArena() {
  AttachLock.Lock();
  APIRET Result = NO_ERROR;
  struct stat Mine;
  const Generation& Own = Generations[OwnGeneration];
  if (Arena.load(std::memory_order_acquire) != nullptr && ArenaReplaced(&Mine) &&
      Own.Grants.load(std::memory_order_relaxed) == 0 && Own.Connections == 0 &&
      !OldFileInUse(Mine.st_dev, Mine.st_ino)) {
    Result = RemapArena();
  }
  DropLingering();
  AttachLock.Unlock();
  return Result;
}
