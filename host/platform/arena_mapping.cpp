// This process's mapping of the shared memory arena: one arena at the same address in every
// process of a namespace root, so that a block's 32-bit address means the same bytes everywhere.
//
// The convention, for clients written in any language: the arena is the file <root>/arena,
// ArenaBytes long (sparse), mapped shared at ArenaBase. Its first TableUnits units hold an
// ArenaHeader and then one ArenaEntry per 64 KiB unit (arena_table.cpp); the table is changed
// only under the header's robust process-shared mutex. A process allocating a block reserves its
// memory with fallocate before it records it; freed units are punched out of the file, so a free
// unit always reads as zeros. The layout is fixed by ArenaVersion.
//
// The mapping's states in one process:
//   Unmapped  no call has needed the arena yet (Arena null).
//   Mapped    the first call that needs it maps <root>/arena under AttachLock (AttachArena),
//             laying it out under the file's flock when it is new. Arena is never cleared.
//   Replaced  (a server only) the file mapped is no longer <root>/arena; WatchArena notices at an
//             accept, and once no noted client maps the old file and no grant is out, maps the
//             new file elsewhere and moves it over the old one (mremap) under RemapLock taken for
//             writing, which makes it Mapped again. Every call that touches the mapping holds
//             RemapLock for reading (MappingUse).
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
std::atomic<int64_t> HeldGrants{0};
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

// Whether the open file Fd is this user's private regular file.
bool PrivateFile(int Fd) {
  struct stat St;
  return fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_uid == geteuid() &&
         (St.st_mode & 077) == 0;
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
  bool Free = HeldGrants.load(std::memory_order_relaxed) == 0;
  bool Moved = Free && mremap(Fresh, ArenaBytes, ArenaBytes, MREMAP_MAYMOVE | MREMAP_FIXED,
                              HostPointerAt(ArenaBase)) != MAP_FAILED;
  if (Moved) {
    close(ArenaFd);
    ArenaFd = Fd;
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

off_t ArenaFileBytes() {
  assert(MappingUse::HeldHere());  // Caller holds a MappingUse.
  // The end of the file is its size, and lseek tells it for about half of what an fstat costs
  // (this runs for every request). Nothing reads or writes ArenaFd at its offset.
  off_t End = lseek(ArenaFd, 0, SEEK_END);
  return End > 0 ? End : 0;
}

void NoteGrantTaken() { HeldGrants.fetch_add(1, std::memory_order_relaxed); }

void NoteGrantGiven() { HeldGrants.fetch_sub(1, std::memory_order_relaxed); }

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
  if (Arena.load(std::memory_order_acquire) == nullptr) return NO_ERROR;
  AttachLock.Lock();
  APIRET Result = NO_ERROR;
  struct stat Mine;
  if (ArenaReplaced(&Mine) && HeldGrants.load(std::memory_order_relaxed) == 0 &&
      !OldFileInUse(Mine.st_dev, Mine.st_ino)) {
    Result = RemapArena();
  }
  AttachLock.Unlock();
  return Result;
}
