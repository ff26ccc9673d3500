// The namespace root: where it is, creating it, and the checks that keep other users out
// (see namespace.h). The pipes and the shared memory arena build their paths on it.
#include "host/platform/namespace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t RootMode = 0700;

// Writes a formatted sentence to Why when the caller asked for one.
template <typename... Args>
void Explain(char* Why, ULONG WhyCapacity, const char* Format, Args... Values) {
  if (Why != nullptr && WhyCapacity > 0) snprintf(Why, WhyCapacity, Format, Values...);
}

// Checks what fstat or lstat said of the root Path.
APIRET CheckRoot(const struct stat& St, const char* Path, char* Why, ULONG WhyCapacity) {
  if (S_ISLNK(St.st_mode)) {
    Explain(Why, WhyCapacity, "the namespace root %s is a symbolic link", Path);
    return ERROR_ACCESS_DENIED;
  }
  if (!S_ISDIR(St.st_mode)) {
    Explain(Why, WhyCapacity, "the namespace root %s is not a directory", Path);
    return ERROR_ACCESS_DENIED;
  }
  if (St.st_uid != geteuid()) {
    Explain(Why, WhyCapacity, "the namespace root %s belongs to uid %u, not to this user (uid %u)",
            Path, static_cast<unsigned>(St.st_uid), static_cast<unsigned>(geteuid()));
    return ERROR_ACCESS_DENIED;
  }
  if ((St.st_mode & 077) != 0) {
    Explain(Why, WhyCapacity,
            "the namespace root %s is open to group or others (mode %04o); it must be 0700", Path,
            static_cast<unsigned>(St.st_mode & 07777));
    return ERROR_ACCESS_DENIED;
  }
  return NO_ERROR;
}

// Explains why the root Path could not be opened, with Error the open's errno.
APIRET RefuseUnopenable(const char* Path, int Error, char* Why, ULONG WhyCapacity) {
  struct stat St;
  if (lstat(Path, &St) != 0 || CheckRoot(St, Path, Why, WhyCapacity) == NO_ERROR) {
    Explain(Why, WhyCapacity, "the namespace root %s cannot be opened: %s", Path, strerror(Error));
  }
  return ERROR_ACCESS_DENIED;
}

// Creates the root with exactly RootMode (the umask could take bits away, never add them).
// EEXIST is no failure: another process made it first, and the checks that follow decide.
APIRET CreateRoot(const char* Path, char* Why, ULONG WhyCapacity) {
  if (mkdir(Path, RootMode) == 0) {
    int Fd = open(Path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (Fd >= 0) {
      fchmod(Fd, RootMode);
      close(Fd);
    }
    return NO_ERROR;
  }
  if (errno == EEXIST) return NO_ERROR;
  int Error = errno;
  Explain(Why, WhyCapacity, "the namespace root %s cannot be created: %s", Path, strerror(Error));
  return Error == ENOENT || Error == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
}

}  // namespace

APIRET RootPath(char* Path, ULONG Capacity) {
  const char* Named = getenv("OS2EMU_ROOT");
  int Length;
  if (Named != nullptr && Named[0] != '\0') {
    Length = snprintf(Path, Capacity, "%s", Named);
  } else {
    struct stat St;
    const char* Parent = stat("/dev/shm", &St) == 0 && S_ISDIR(St.st_mode) ? "/dev/shm" : "/tmp";
    Length = snprintf(Path, Capacity, "%s/os2emu-%u", Parent, static_cast<unsigned>(geteuid()));
  }
  if (Length < 0 || static_cast<ULONG>(Length) >= Capacity) return ERROR_FILENAME_EXCED_RANGE;
  return NO_ERROR;
}

APIRET OpenRoot(char* Path, ULONG Capacity, char* Why, ULONG WhyCapacity) {
  APIRET Result = RootPath(Path, Capacity);
  if (Result != NO_ERROR) {
    Explain(Why, WhyCapacity, "the namespace root's path is too long");
    return Result;
  }
  // A relative root would be another directory for every working directory: a daemon and its
  // clients started in different folders would never meet.
  if (Path[0] != '/') {
    Explain(Why, WhyCapacity,
            "OS2EMU_ROOT names the relative path %s; the namespace root must be an absolute path, "
            "since each program would take a relative one from its own working directory",
            Path);
    return ERROR_ACCESS_DENIED;
  }
  // Opening with O_NOFOLLOW and checking the open directory leaves no gap between the check and
  // what was checked; a symbolic link fails the open.
  int Fd = open(Path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (Fd < 0 && errno == ENOENT) {
    Result = CreateRoot(Path, Why, WhyCapacity);
    if (Result != NO_ERROR) return Result;
    Fd = open(Path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (Fd < 0) return RefuseUnopenable(Path, errno, Why, WhyCapacity);
  struct stat St;
  if (fstat(Fd, &St) != 0) {
    close(Fd);
    return RefuseUnopenable(Path, errno, Why, WhyCapacity);
  }
  Result = CheckRoot(St, Path, Why, WhyCapacity);
  close(Fd);
  return Result;
}

APIRET MakeDirectoriesBelowRoot(const char* Path, ULONG RootLength) {
  char Partial[NamespacePathCapacity];
  size_t Length = strlen(Path);
  if (Length >= sizeof(Partial)) return ERROR_FILENAME_EXCED_RANGE;
  memcpy(Partial, Path, Length + 1);
  for (size_t i = RootLength + 1; i < Length; i++) {
    if (Partial[i] != '/') continue;
    Partial[i] = '\0';
    if (mkdir(Partial, RootMode) != 0 && errno != EEXIST) {
      return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    Partial[i] = '/';
  }
  return NO_ERROR;
}

// These two only report: they change nothing a caller relies on, so no test needs to fail them
// and they do not pass the dispatch point.
APIRET HostQueryRoot(char* Path, ULONG Capacity) {
  if (Path == nullptr || Capacity == 0) return ERROR_INVALID_PARAMETER;
  return RootPath(Path, Capacity);
}

APIRET HostCheckRoot(char* Message, ULONG Capacity) {
  if (Message != nullptr && Capacity > 0) Message[0] = '\0';
  char Path[NamespacePathCapacity];
  return OpenRoot(Path, sizeof(Path), Message, Capacity);
}
