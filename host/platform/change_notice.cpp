// The notice of changes in the directories of files the daemon holds: one inotify instance for the
// process, a watch on each directory asked for (counted, so that two files of one directory share
// it), and a generation that grows whenever the kernel reported anything in one of them.
//
// The kernel queues an event within the call that made the change, so a change that a program
// finished before it sent a request is in the queue before the request arrives: one look at the
// queue after the request tells whether anything watched may have changed since the last look. The
// look asks how many bytes are queued (an ioctl, cheaper than a read that finds nothing), and only
// reads what is there. The looks of several threads take turns on a lock; a thread that finds it
// taken cannot tell and is answered 0, so that it looks for itself.
#include <errno.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "host/platform/dispatch.h"
#include "host/platform/os2.h"
#include "host/platform/platform_mutex.h"

namespace {

// Every change a name in the directory can undergo, or the directory itself.
constexpr uint32_t NoticedEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                   IN_ONLYDIR;

// Two watches for each of the daemon's profile slots, at most: far more directories than held.
constexpr int32_t WatchCount = 2048;

struct DirectoryWatch {
  int Wd;          // the kernel's watch descriptor; -1 while the slot is free
  uint32_t Users;  // the files that asked for it
};

struct ChangeNotice {
  PlatformMutex Lock{RankLeaf};  // guards Fd's creation, Watches and reads
  int Fd = -1;
  DirectoryWatch Watches[WatchCount];
  bool WatchesReady = false;
  std::atomic<uint64_t> Generation{1};
};

ChangeNotice Notice;

// Caller holds Notice.Lock. The slot of Wd, or of a free slot when Wd is -1; null when none.
DirectoryWatch* FindWatch(int Wd) {
  Notice.Lock.AssertHeld();  // Caller holds Notice.Lock.
  if (!Notice.WatchesReady) {
    for (DirectoryWatch& Each : Notice.Watches) Each = DirectoryWatch{-1, 0};
    Notice.WatchesReady = true;
  }
  for (DirectoryWatch& Each : Notice.Watches) {
    if (Each.Wd == Wd) return &Each;
  }
  return nullptr;
}

// Caller holds Notice.Lock. Reads the events queued when it looked; true when there were any (or
// the queue ran over and dropped some). A call that fails counts as a change: the caller looks.
bool DrainEvents() {
  Notice.Lock.AssertHeld();  // Caller holds Notice.Lock.
  int Queued = 0;
  if (ioctl(Notice.Fd, FIONREAD, &Queued) != 0) return true;
  if (Queued == 0) return false;
  // Events come whole, and those queued when the ioctl looked are taken by reads of that many
  // bytes at least; events queued since count at the next look.
  alignas(struct inotify_event) char Events[4096];
  for (ssize_t Left = Queued; Left > 0;) {
    ssize_t Got = read(Notice.Fd, Events, sizeof Events);
    if (Got > 0) {
      Left -= Got;
      continue;
    }
    if (Got < 0 && errno == EINTR) continue;
    break;  // nothing left to take, or a failure: the answer is a change either way
  }
  return true;
}

// The directory of the absolute name FileName, into Dir of PATH_MAX bytes.
APIRET DirectoryOf(const char* FileName, char* Dir) {
  const char* Slash = strrchr(FileName, '/');
  if (Slash == nullptr) return ERROR_PATH_NOT_FOUND;
  size_t Length = Slash == FileName ? 1 : static_cast<size_t>(Slash - FileName);
  if (Length >= PATH_MAX) return ERROR_FILENAME_EXCED_RANGE;
  memcpy(Dir, FileName, Length);
  Dir[Length] = '\0';
  return NO_ERROR;
}

}  // namespace

APIRET HostWatchDirectoryChanges(const char* FileName, LONG* Watch) {
  *Watch = -1;
  if (FileName == nullptr) return ERROR_INVALID_PARAMETER;
  char* Dir = static_cast<char*>(AllocateMemory(PATH_MAX));
  APIRET Result = DirectoryOf(FileName, Dir);
  Notice.Lock.Lock();
  if (Result == NO_ERROR && Notice.Fd < 0) {
    Notice.Fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (Notice.Fd < 0) Result = ErrorFromErrno(errno);
  }
  int Wd = Result == NO_ERROR ? inotify_add_watch(Notice.Fd, Dir, NoticedEvents) : -1;
  if (Result == NO_ERROR && Wd < 0) Result = ErrorFromErrno(errno);
  DirectoryWatch* Slot = Wd >= 0 ? FindWatch(Wd) : nullptr;
  if (Wd >= 0 && Slot == nullptr) Slot = FindWatch(-1);
  if (Wd >= 0 && Slot == nullptr) {
    Result = ERROR_TOO_MANY_OPEN_FILES;  // the directory's watch stays for the files that have it
  } else if (Slot != nullptr) {
    *Slot = DirectoryWatch{Wd, Slot->Users + 1};
    *Watch = Wd;
  }
  Notice.Lock.Unlock();
  FreeMemory(Dir);
  return Result;
}

void HostUnwatchDirectoryChanges(LONG Watch) {
  if (Watch < 0) return;
  Notice.Lock.Lock();
  DirectoryWatch* Slot = FindWatch(static_cast<int>(Watch));
  if (Slot != nullptr && --Slot->Users == 0) {
    inotify_rm_watch(Notice.Fd, Slot->Wd);
    *Slot = DirectoryWatch{-1, 0};
  }
  Notice.Lock.Unlock();
}

uint64_t HostDirectoryChangeGeneration() {
  if (!Notice.Lock.TryLock()) return 0;
  if (Notice.Fd >= 0 && DrainEvents()) {
    Notice.Generation.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t Generation = Notice.Generation.load(std::memory_order_relaxed);
  Notice.Lock.Unlock();
  return Generation;
}
