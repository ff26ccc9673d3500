// Files mapped from the namespace root: a block of memory that every process of the user maps by
// name, for what one process publishes and others read without asking it (the daemon's ring of
// served requests). Such a block is kept from ending the process when another process cuts its
// file short (cut_mappings.h): it reads as zeros from then on, and its owner can map a new file
// over it.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "host/platform/cut_mappings.h"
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

// Opens the file Name under the root (made anew with Create) and checks that it can be mapped
// for Size bytes; -1 and *Result when not.
int OpenRootFile(const char* Name, ULONG Size, BOOL32 Create, APIRET* Result) {
  char Path[NamespacePathCapacity];
  *Result = PathUnderRoot(Name, Path, sizeof Path);
  if (*Result != NO_ERROR) return -1;
  int Fd = Create ? CreateInPlace(Path, Size) : open(Path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0) {
    *Result = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    return -1;
  }
  struct stat St;
  if (fstat(Fd, &St) != 0 || !S_ISREG(St.st_mode) || St.st_uid != geteuid() ||
      St.st_size < static_cast<off_t>(Size)) {
    close(Fd);
    *Result = ERROR_INVALID_PARAMETER;
    return -1;
  }
  return Fd;
}

}  // namespace

APIRET HostMapRootFile(const char* Name, ULONG Size, BOOL32 Create, void** Base) {
  *Base = nullptr;
  if (Size == 0) return ERROR_INVALID_PARAMETER;
  APIRET Result;
  int Fd = OpenRootFile(Name, Size, Create, &Result);
  if (Fd < 0) return Result;
  void* Mapped = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_SHARED, Fd, 0);
  if (Mapped == MAP_FAILED) {
    close(Fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  KeepWhenCut(Mapped, Size, Fd);
  *Base = Mapped;
  return NO_ERROR;
}

APIRET HostRenewRootFile(const char* Name, ULONG Size, void* Base) {
  if (Base == nullptr || Size == 0) return ERROR_INVALID_PARAMETER;
  APIRET Result;
  int Fd = OpenRootFile(Name, Size, 1, &Result);
  if (Fd < 0) return Result;
  // The mark goes first: a cut of the new file from now on marks the block again.
  TakeCutMark(Base);
  // The system call itself: other threads go on with their atomic reads and writes of the block
  // meanwhile, which a sanitizer that counts the mapping as a plain write of every byte would
  // call a race.
  long Mapped =
      syscall(SYS_mmap, Base, Size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, Fd, 0);
  if (Mapped == -1) {
    close(Fd);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  KeepFileOf(Base, Fd);
  return NO_ERROR;
}

void HostUnmapRootFile(void* Base, ULONG Size) {
  if (Base == nullptr) return;
  StopKeeping(Base);
  munmap(Base, Size);
}

int64_t HostQueryMonotonicNs() {
  struct timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return int64_t{Now.tv_sec} * 1000000000 + Now.tv_nsec;
}
