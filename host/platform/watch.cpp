// Watching a directory with inotify: the names of the changes, read in batches.
#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

#include "host/platform/dispatch.h"
#include "host/platform/os2.h"

struct HostDirectoryWatch {
  int Fd;
};

namespace {

constexpr uint32_t WatchedEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                   IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

// Waits for the descriptor to become readable; NO_ERROR, ERROR_TIMEOUT or the poll's error.
APIRET WaitForEvents(int Fd, LONG TimeoutMs) {
  struct pollfd Poll = {Fd, POLLIN, 0};
  for (;;) {
    int Ready = poll(&Poll, 1, TimeoutMs < 0 ? -1 : TimeoutMs);
    if (Ready > 0) return NO_ERROR;
    if (Ready == 0) return ERROR_TIMEOUT;
    if (errno != EINTR) return ErrorFromErrno(errno);
  }
}

}  // namespace

APIRET HostOpenDirectoryWatch(const char* Directory, HWATCH* Watch) {
  int Fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (Fd < 0) return ErrorFromErrno(errno);
  if (inotify_add_watch(Fd, Directory, WatchedEvents | IN_ONLYDIR) < 0) {
    APIRET Result =
        errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    close(Fd);
    return Result;
  }
  *Watch = static_cast<HWATCH>(AllocateMemory(sizeof(HostDirectoryWatch)));
  (*Watch)->Fd = Fd;
  return NO_ERROR;
}

APIRET HostReadDirectoryWatch(HWATCH Watch, LONG TimeoutMs, char* Names, ULONG Capacity,
                              ULONG* Length, ULONG* Happened) {
  *Length = 0;
  *Happened = 0;
  if (Capacity < HostWatchNamesCapacity) return ERROR_INVALID_PARAMETER;
  APIRET Waited = WaitForEvents(Watch->Fd, TimeoutMs);
  if (Waited != NO_ERROR) return Waited;
  // Room for at least one event with the longest name; what does not fit stays for the next read.
  alignas(struct inotify_event) char Events[sizeof(struct inotify_event) + NAME_MAX + 1 + 4096];
  ssize_t Got = read(Watch->Fd, Events, sizeof Events);
  if (Got < 0) return errno == EAGAIN || errno == EINTR ? ERROR_TIMEOUT : ErrorFromErrno(errno);
  for (ssize_t At = 0; At < Got;) {
    const struct inotify_event* Event = reinterpret_cast<const struct inotify_event*>(Events + At);
    At += static_cast<ssize_t>(sizeof(struct inotify_event) + Event->len);
    if ((Event->mask & IN_Q_OVERFLOW) != 0) *Happened |= HOST_WATCH_LOST;
    // The directory itself went (deleted, moved, or its file system unmounted): the kernel ends
    // the watch with IN_IGNORED after telling why.
    if ((Event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) != 0) {
      *Happened |= HOST_WATCH_GONE;
    }
    if ((Event->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) !=
        0) {
      continue;
    }
    size_t NameLength = Event->len == 0 ? 0 : strnlen(Event->name, Event->len);
    // Each batch holds at most 4096 + NAME_MAX bytes of events, far below Capacity.
    std::memcpy(Names + *Length, Event->name, NameLength);
    *Length += static_cast<ULONG>(NameLength);
    Names[(*Length)++] = '\0';
  }
  return NO_ERROR;
}

void HostCloseDirectoryWatch(HWATCH Watch) {
  if (Watch == nullptr) return;
  close(Watch->Fd);
  FreeMemory(Watch);
}
