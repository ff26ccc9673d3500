// Files mapped from the namespace root: a block of memory that every process of the user maps by
// name, for what one process publishes and others read without asking it (the daemon's ring of
// served requests).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "host/platform/namespace.h"
#include "host/platform/os2.h"

namespace {

constexpr mode_t RootFileMode = 0600;

APIRET PathUnderRoot(const char* Name, char* Path, ULONG Capacity) {
  char Root[NamespacePathCapacity];
  APIRET Result = OpenRoot(Root, sizeof Root, nullptr, 0);
  if (Result != NO_ERROR) return Result;
  int Length = snprintf(Path, Capacity, "%s/%s", Root, Name);
  return Length < 0 || static_cast<ULONG>(Length) >= Capacity ? ERROR_FILENAME_EXCED_RANGE
                                                              : NO_ERROR;
}

// A new file of Size zero bytes under a temporary name, renamed over Path once it is whole.
int CreateInPlace(const char* Path, ULONG Size) {
  char Temp[NamespacePathCapacity + 16];
  snprintf(Temp, sizeof Temp, "%s.%d", Path, static_cast<int>(getpid()));
  int Fd = open(Temp, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, RootFileMode);
  if (Fd < 0) return -1;
  if (ftruncate(Fd, static_cast<off_t>(Size)) != 0 || rename(Temp, Path) != 0) {
    close(Fd);
    unlink(Temp);
    return -1;
  }
  return Fd;
}

}  // namespace

APIRET HostMapRootFile(const char* Name, ULONG Size, BOOL32 Create, void** Base) {
  *Base = nullptr;
  if (Size == 0) return ERROR_INVALID_PARAMETER;
  char Path[NamespacePathCapacity];
  APIRET Result = PathUnderRoot(Name, Path, sizeof Path);
  if (Result != NO_ERROR) return Result;
  int Fd = Create ? CreateInPlace(Path, Size) : open(Path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  struct stat St;
  if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_uid != geteuid() ||
      St.st_size < static_cast<off_t>(Size)) {
    close(Fd);
    return ERROR_INVALID_PARAMETER;
  }
  void* Mapped = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
  close(Fd);
  if (Mapped == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
  *Base = Mapped;
  return NO_ERROR;
}

void HostUnmapRootFile(void* Base, ULONG Size) {
  if (Base != nullptr) munmap(Base, Size);
}

int64_t HostQueryMonotonicNs() {
  struct timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return int64_t{Now.tv_sec} * 1000000000 + Now.tv_nsec;
}
