// Directory locks (HostLockDirectory, HostUnlockDirectory): one flock on the directory that holds
// a file, shared by the threads of this process that save files in that directory.
//
// A hold's states, under HoldsLock:
//   Free     no open of the directory (Fd -1).
//   Held     a thread opened the directory and took its flock; Holders counts the threads that
//            hold the lock through it.
//   Joined   up to MaxJoins further threads came and share it without waiting; the next ones
//            wait for the flock as another process would.
//   Free     the last holder's unlock closes the open, which lets the flock go.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/platform/dispatch.h"
#include "host/platform/file_names.h"
#include "host/platform/platform_mutex.h"

namespace {

// The directory locks this process holds. Threads of the process share one hold of a directory
// (one flock on one open of it), so that their saves of different files in it run side by side;
// the writer keeps their steps on shared names apart with locks of its own. A hold that has taken
// MaxJoins threads beside the first takes no more: they wait for the lock as another process
// would, behind those already waiting, so that a busy process does not keep others out for good.
constexpr uint32_t DirectoryHoldCount = 64;  // far more directories than saves at once
constexpr uint32_t MaxJoins = 8;
struct DirectoryHold {
  dev_t Dev;
  ino_t Ino;
  int Fd;            // the locked open of the directory; -1 while the slot is free
  uint32_t Holders;  // threads that hold the lock through this hold
  uint32_t Joins;    // threads that came after the first
};
DirectoryHold DirectoryHolds[DirectoryHoldCount];
bool DirectoryHoldsReady = false;  // under HoldsLock: every Fd is -1
PlatformMutex HoldsLock(RankLeaf);

// Caller holds HoldsLock. The hold of the directory (Dev, Ino), or null.
DirectoryHold* FindHold(dev_t Dev, ino_t Ino) {
  HoldsLock.AssertHeld();  // Caller holds HoldsLock.
  if (!DirectoryHoldsReady) {
    for (DirectoryHold& Hold : DirectoryHolds) Hold.Fd = -1;
    DirectoryHoldsReady = true;
  }
  for (DirectoryHold& Hold : DirectoryHolds) {
    if (Hold.Fd >= 0 && Hold.Dev == Dev && Hold.Ino == Ino) return &Hold;
  }
  return nullptr;
}

// Opens the directory that holds FileName into *Fd; -1 with NO_ERROR for one that may be searched
// but not read.
APIRET OpenDirectoryOf(const char* FileName, int* Fd) {
  *Fd = -1;
  char* Dir = NewDirectoryBuffer();
  const char* Last;
  APIRET Result = SplitName(FileName, Dir, PATH_MAX, &Last);
  if (Result == NO_ERROR) {
    *Fd = open(Dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*Fd < 0 && errno != EACCES) {
      Result = errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    }
  }
  FreeMemory(Dir);
  return Result;
}

}  // namespace

APIRET HostLockDirectory(const char* FileName, LONG* Lock) {
  *Lock = -1;
  if (FileName == nullptr) return ERROR_INVALID_PARAMETER;
  int Fd = -1;
  APIRET Result = OpenDirectoryOf(FileName, &Fd);
  // A directory that cannot be read cannot be locked; saves beside it go on without the lock, as
  // they would in a process that takes none.
  if (Fd < 0) return Result;
  struct stat St;
  if (fstat(Fd, &St) != 0) {
    Result = ErrorFromErrno(errno);
    close(Fd);
    return Result;
  }
  HoldsLock.Lock();
  DirectoryHold* Hold = FindHold(St.st_dev, St.st_ino);
  if (Hold != nullptr && Hold->Joins < MaxJoins) {
    Hold->Holders++;
    Hold->Joins++;
    *Lock = static_cast<LONG>(Hold - DirectoryHolds);
    HoldsLock.Unlock();
    close(Fd);
    return NO_ERROR;
  }
  HoldsLock.Unlock();
  while (flock(Fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    Result = ErrorFromErrno(errno);
    close(Fd);
    return Result;
  }
  // The lock is this open's alone: any hold of the directory before it has ended.
  HoldsLock.Lock();
  Hold = FindHold(St.st_dev, St.st_ino);
  for (DirectoryHold& Free : DirectoryHolds) {
    if (Hold != nullptr) break;
    if (Free.Fd < 0) Hold = &Free;
  }
  if (Hold == nullptr) {
    HoldsLock.Unlock();
    close(Fd);
    return ERROR_TOO_MANY_OPEN_FILES;
  }
  *Hold = DirectoryHold{St.st_dev, St.st_ino, Fd, 1, 0};
  *Lock = static_cast<LONG>(Hold - DirectoryHolds);
  HoldsLock.Unlock();
  return NO_ERROR;
}

void HostUnlockDirectory(LONG Lock) {
  if (Lock < 0 || Lock >= static_cast<LONG>(DirectoryHoldCount)) return;
  HoldsLock.Lock();
  DirectoryHold& Hold = DirectoryHolds[Lock];
  if (Hold.Fd >= 0 && --Hold.Holders == 0) {
    close(Hold.Fd);  // the lock goes with the last descriptor of its open
    Hold.Fd = -1;
  }
  HoldsLock.Unlock();
}

int LockedDirectoryFd(LONG Lock) {
  if (Lock < 0 || Lock >= static_cast<LONG>(DirectoryHoldCount)) return -1;
  HoldsLock.Lock();
  int Fd = DirectoryHolds[Lock].Fd;
  HoldsLock.Unlock();
  return Fd;
}
