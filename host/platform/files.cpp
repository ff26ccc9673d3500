// The file calls of the platform layer: DosOpen, DosRead, DosWrite, DosResetBuffer, DosClose,
// DosMove, DosDelete and the layer's own Host* file calls, on POSIX. DosRead, DosWrite and DosClose
// serve pipe handles too by handing them to pipes.cpp (pipe_io.h). Nothing here flushes unless
// asked: DosResetBuffer and HostFlushDirectory are the only calls that wait for the disk.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "host/platform/dispatch.h"
#include "host/platform/file_names.h"
#include "host/platform/pipe_io.h"

namespace {

// The fields of the open flags (what to do when the file exists, when it does not) and of the open
// mode (access, sharing, locality), and the random locality beside OPEN_FLAGS_SEQUENTIAL.
constexpr ULONG OpenActionExistsMask = 0x000F;
constexpr ULONG OpenActionNewMask = 0x00F0;
constexpr ULONG OpenFlagsKnown =
    OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW;
constexpr ULONG OpenAccessMask = 0x0007;
constexpr ULONG OpenShareMask = 0x0070;
constexpr ULONG OpenLocalityMask = 0x0700;
constexpr ULONG OPEN_FLAGS_RANDOM = 0x0200;
constexpr ULONG OpenModeKnown = OpenAccessMask | OpenShareMask | OPEN_FLAGS_NOINHERIT |
                                OpenLocalityMask | OPEN_FLAGS_FAIL_ON_ERROR;
constexpr ULONG FILE_ARCHIVED = 0x0020;
// The permission bits of a mode, set-user, set-group and sticky included.
constexpr mode_t PermissionBits = S_ISUID | S_ISGID | S_ISVTX | S_IRWXU | S_IRWXG | S_IRWXO;
// The largest size a ULONG reports; a larger file reports it.
constexpr ULONG LargestReportedSize = 0xFFFFFFFF;
constexpr mode_t CreatedFileMode = 0666;  // less the umask, as every program creates files
// A file created exclusively (fail if it exists) is a save's temporary file: it is its creator's
// alone until the creator gives it the mode of the file it replaces (HostCopyFileMode). Created
// with the usual mode it would be open to others for a moment, and a process of another user that
// opened it then could read every byte written to it later. A file created because it was missing
// (the loader's new profile) takes the usual mode.
constexpr mode_t CreatedExclusiveMode = 0600;
// A dangling symbolic link, or a file that comes and goes between our two opens, is looked at this
// many times before the open gives up.
constexpr int OpenAttempts = 3;
constexpr int MaxLinkDepth = 40;

// What DosOpen was asked for, checked and translated.
struct OpenRequest {
  int Flags;  // O_RDONLY / O_WRONLY / O_RDWR with O_NONBLOCK, O_NOCTTY and maybe O_CLOEXEC
  bool OpenIfExists;
  bool ReplaceIfExists;
  bool CreateIfNew;
  int LockMode;  // LOCK_SH, LOCK_EX or 0
  int Advice;    // POSIX_FADV_*, or -1
};

// The sharing modes become whole-file advisory locks (flock, never waiting). An open that only
// reads and lets others read takes a shared lock; every other one (it writes, or it denies reading)
// takes an exclusive lock. So two opens that OS/2 would not let share a file always conflict: when
// one has write access that the other denies, the writer holds an exclusive lock; when one reads
// what the other denies, the denier does. A few pairs that OS/2 allows conflict too (two writers
// that deny nothing), which errs on the side of the data.
int LockModeFor(ULONG Access, ULONG Share) {
  bool ReadOnly = Access == OPEN_ACCESS_READONLY;
  bool DeniesRead = Share == OPEN_SHARE_DENYREAD || Share == OPEN_SHARE_DENYREADWRITE;
  return ReadOnly && !DeniesRead ? LOCK_SH : LOCK_EX;
}

APIRET ParseOpen(ULONG Attribute, ULONG OpenFlags, ULONG OpenMode, PVOID ExtendedAttributes,
                 OpenRequest* Request) {
  ULONG IfExists = OpenFlags & OpenActionExistsMask;
  ULONG IfNew = OpenFlags & OpenActionNewMask;
  ULONG Access = OpenMode & OpenAccessMask;
  ULONG Share = OpenMode & OpenShareMask;
  if ((OpenFlags & ~OpenFlagsKnown) != 0 || IfExists > OPEN_ACTION_REPLACE_IF_EXISTS ||
      (IfExists == OPEN_ACTION_FAIL_IF_EXISTS && IfNew == OPEN_ACTION_FAIL_IF_NEW) ||
      (OpenMode & ~OpenModeKnown) != 0 || Access > OPEN_ACCESS_READWRITE ||
      Share < OPEN_SHARE_DENYREADWRITE || Share > OPEN_SHARE_DENYNONE ||
      (Attribute & ~FILE_ARCHIVED) != 0 || ExtendedAttributes != nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  static const int AccessFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  Request->Flags = AccessFlags[Access] | O_NONBLOCK | O_NOCTTY;
  if (OpenMode & OPEN_FLAGS_NOINHERIT) Request->Flags |= O_CLOEXEC;
  Request->OpenIfExists = IfExists == OPEN_ACTION_OPEN_IF_EXISTS;
  Request->ReplaceIfExists = IfExists == OPEN_ACTION_REPLACE_IF_EXISTS;
  Request->CreateIfNew = IfNew == OPEN_ACTION_CREATE_IF_NEW;
  Request->LockMode = LockModeFor(Access, Share);
  ULONG Locality = OpenMode & OpenLocalityMask;
  Request->Advice = Locality == OPEN_FLAGS_SEQUENTIAL ? POSIX_FADV_SEQUENTIAL
                    : Locality == OPEN_FLAGS_RANDOM   ? POSIX_FADV_RANDOM
                                                      : -1;
  return NO_ERROR;
}

// Creates Name exclusively with Mode. O_EXCL already refuses anything at Name, a symbolic link
// included; O_NOFOLLOW says so once more.
int CreateExclusive(const char* Name, int Flags, mode_t Mode) {
  return open(Name, Flags | O_CREAT | O_EXCL | O_NOFOLLOW, Mode);
}

// Opens or creates the descriptor for Name. *Created tells whether this call made the file.
APIRET OpenDescriptor(const char* Name, const OpenRequest& Request, int* Fd, bool* Created) {
  bool MayExist = Request.OpenIfExists || Request.ReplaceIfExists;
  if (!MayExist) {
    *Fd = CreateExclusive(Name, Request.Flags, CreatedExclusiveMode);
    *Created = true;
    if (*Fd >= 0) return NO_ERROR;
    return errno == EEXIST ? ERROR_FILE_EXISTS : ErrorFromErrno(errno);
  }
  // What is not a regular file is refused before it is opened: opening a device can act on it (a
  // watchdog arms, a tape rewinds), and opening a FIFO makes us its reader or writer. The check
  // after the open (PrepareOpened) still catches a name replaced in between.
  struct stat St;
  if (stat(Name, &St) == 0 && !S_ISREG(St.st_mode)) return ERROR_ACCESS_DENIED;
  // Open what is there, else create it exclusively, so that the action reported is exact and a
  // dangling symbolic link is never followed to create its target.
  for (int Attempt = 0; Attempt < OpenAttempts; ++Attempt) {
    *Fd = open(Name, Request.Flags);
    *Created = false;
    if (*Fd >= 0) return NO_ERROR;
    if (errno != ENOENT || !Request.CreateIfNew) return ErrorFromErrno(errno);
    *Fd = CreateExclusive(Name, Request.Flags, CreatedFileMode);
    *Created = true;
    if (*Fd >= 0) return NO_ERROR;
    if (errno != EEXIST) return ErrorFromErrno(errno);
  }
  return ERROR_ACCESS_DENIED;
}

// Gives a created or replaced file its initial size (zero bytes).
APIRET SetInitialSize(int Fd, bool Created, bool Replace, ULONG Size) {
  if (!Created && !Replace) return NO_ERROR;
  if (!Created && ftruncate(Fd, 0) != 0) return ErrorFromErrno(errno);
  if (Size != 0 && ftruncate(Fd, static_cast<off_t>(Size)) != 0) return ErrorFromErrno(errno);
  return NO_ERROR;
}

// Checks that Fd is a regular file, takes the sharing lock and sets the initial size. On failure
// *Undo tells whether the caller should remove a file this open created: not when another open
// holds the lock, since then the file is no longer only ours. A file this open created is a new
// regular file (every create here is exclusive), so only one it found there is looked at.
APIRET PrepareOpened(int Fd, const OpenRequest& Request, bool Created, ULONG Size, bool* Undo) {
  *Undo = false;
  struct stat St;
  if (!Created && fstat(Fd, &St) != 0) return ErrorFromErrno(errno);
  if (!Created && !S_ISREG(St.st_mode)) return ERROR_ACCESS_DENIED;
  while (flock(Fd, Request.LockMode | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : ErrorFromErrno(errno);
  }
  *Undo = Created;
  APIRET Result = SetInitialSize(Fd, Created, Request.ReplaceIfExists, Size);
  if (Result != NO_ERROR) return Result;
  // Only a hint, and one about reading what the file holds: a file just made holds nothing yet.
  if (Request.Advice >= 0 && !Created) posix_fadvise(Fd, 0, 0, Request.Advice);
  return NO_ERROR;
}

// The handle is valid (it is in the table), so EBADF means that the file was not opened for this
// direction of transfer.
APIRET ErrorOfTransfer(int Errno) {
  return Errno == EBADF ? ERROR_ACCESS_DENIED : ErrorFromErrno(Errno);
}

APIRET ReadFile(int Fd, PVOID Buffer, ULONG Count, ULONG* Actual) {
  char* At = static_cast<char*>(Buffer);
  ULONG Done = 0;
  while (Done < Count) {
    ssize_t N = read(Fd, At + Done, Count - Done);
    if (N > 0) {
      Done += static_cast<ULONG>(N);
    } else if (N == 0) {
      break;  // the end of the file
    } else if (errno != EINTR) {
      *Actual = Done;
      return ErrorOfTransfer(errno);
    }
  }
  *Actual = Done;
  return NO_ERROR;
}

APIRET WriteFile(int Fd, const void* Buffer, ULONG Count, ULONG* Actual) {
  const char* At = static_cast<const char*>(Buffer);
  ULONG Done = 0;
  APIRET Result = NO_ERROR;
  while (Done < Count) {
    ssize_t N = write(Fd, At + Done, Count - Done);
    if (N > 0) {
      Done += static_cast<ULONG>(N);
    } else if (N == 0) {
      Result = ERROR_WRITE_FAULT;  // a regular file that takes nothing: treat as a failed write
      break;
    } else if (errno != EINTR) {
      Result = ErrorOfTransfer(errno);
      break;
    }
  }
  *Actual = Done;
  return Result;
}

// Joins Dir and Last with one slash into Out (Capacity bytes with the terminating zero).
APIRET JoinName(const char* Dir, const char* Last, char* Out, size_t Capacity) {
  size_t DirLength = strlen(Dir);
  bool NeedSlash = DirLength == 0 || Dir[DirLength - 1] != '/';
  size_t Length = DirLength + (NeedSlash ? 1 : 0) + strlen(Last);
  if (Length + 1 > Capacity) return ERROR_FILENAME_EXCED_RANGE;
  // Dir and Out may be the same buffer; Last never overlaps Out.
  memmove(Out, Dir, DirLength);
  if (NeedSlash) Out[DirLength] = '/';
  strcpy(Out + DirLength + (NeedSlash ? 1 : 0), Last);
  return NO_ERROR;
}

bool IsDotOrEmpty(const char* Last) {
  return Last[0] == '\0' || strcmp(Last, ".") == 0 || strcmp(Last, "..") == 0;
}

// Buffers of HostResolvePath, taken from the heap: server threads have small stacks.
struct ResolveScratch {
  char Path[PATH_MAX];
  char Dir[PATH_MAX];
  char Real[PATH_MAX];
};

// The absolute path, without symbolic links, of what the descriptor Fd (O_PATH) was opened on,
// as the kernel walked to it; Name is the name it was opened by, resolved again only where /proc
// cannot tell.
APIRET PathOfDescriptor(int Fd, const char* Name, char* Out, size_t Capacity) {
  char Link[64];
  snprintf(Link, sizeof Link, "/proc/self/fd/%d", Fd);
  ssize_t N = readlink(Link, Out, Capacity);
  if (N > 0 && Out[0] == '/' && static_cast<size_t>(N) < Capacity) {
    Out[N] = '\0';
    return NO_ERROR;
  }
  if (N >= 0 && static_cast<size_t>(N) >= Capacity) return ERROR_FILENAME_EXCED_RANGE;
  if (Capacity < PATH_MAX) return ERROR_FILENAME_EXCED_RANGE;
  return realpath(Name, Out) != nullptr ? NO_ERROR : ErrorFromErrno(errno);
}

// One step of ResolveName for a name that the kernel's walk found missing: Dir is its directory,
// reached by the kernel as well. Resolved gets the directory's path and the last component when
// nothing is there; when a symbolic link is there (one the kernel agreed to follow, since the walk
// got past it), S->Path becomes its target and *Again is set.
APIRET ResolveMissing(ResolveScratch* S, char* Resolved, ULONG Capacity, bool* Again) {
  *Again = false;
  const char* Last;
  APIRET Result = SplitName(S->Path, S->Dir, sizeof S->Dir, &Last);
  if (Result != NO_ERROR) return Result;
  if (IsDotOrEmpty(Last)) return ERROR_PATH_NOT_FOUND;  // a directory that is not there
  int DirFd = open(S->Dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (DirFd < 0) {
    return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
  }
  Result = PathOfDescriptor(DirFd, S->Dir, S->Real, sizeof S->Real);
  struct stat St;
  if (Result == NO_ERROR && fstatat(DirFd, Last, &St, AT_SYMLINK_NOFOLLOW) != 0) {
    Result = errno == ENOENT ? JoinName(S->Real, Last, Resolved, Capacity) : ErrorFromErrno(errno);
  } else if (Result == NO_ERROR) {
    *Again = true;  // a dangling link, or a file that has come since: look again
    if (S_ISLNK(St.st_mode)) {
      ssize_t N = readlinkat(DirFd, Last, S->Dir, sizeof S->Dir - 1);
      if (N < 0) {
        Result = ErrorFromErrno(errno);
      } else {
        S->Dir[N] = '\0';
        Result = S->Dir[0] == '/' ? JoinName("", S->Dir + 1, S->Path, sizeof S->Path)
                                  : JoinName(S->Real, S->Dir, S->Path, sizeof S->Path);
      }
    }
  }
  close(DirFd);
  return Result;
}

// Every step is the kernel's own lookup (open with O_PATH, which follows symbolic links), so a
// link is followed only as the user's own open would follow it: fs.protected_symlinks and the
// permissions of every directory apply. Only a dangling last link is taken further by its text,
// after the kernel has agreed to follow it, to name the file that a create through it makes.
APIRET ResolveName(const char* FileName, ResolveScratch* S, char* Resolved, ULONG Capacity) {
  if (strlen(FileName) + 1 > sizeof S->Path) return ERROR_FILENAME_EXCED_RANGE;
  strcpy(S->Path, FileName);
  for (int Depth = 0; Depth < MaxLinkDepth; ++Depth) {
    int Fd = open(S->Path, O_PATH | O_CLOEXEC);
    if (Fd >= 0) {
      APIRET Result = PathOfDescriptor(Fd, S->Path, S->Real, sizeof S->Real);
      close(Fd);
      if (Result != NO_ERROR) return Result;
      if (strlen(S->Real) + 1 > Capacity) return ERROR_FILENAME_EXCED_RANGE;
      strcpy(Resolved, S->Real);
      return NO_ERROR;
    }
    // EACCES here is also the kernel refusing a link that fs.protected_symlinks guards.
    if (errno != ENOENT) {
      return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
    }
    bool Again = false;
    APIRET Result = ResolveMissing(S, Resolved, Capacity, &Again);
    if (Result != NO_ERROR || !Again) return Result;
  }
  return ERROR_PATH_NOT_FOUND;  // too many links
}

// Flushes the open directory Fd, so that renames and deletions in it are on the disk.
APIRET FlushDirectoryFd(int Fd) {
  while (fsync(Fd) != 0) {
    if (errno == EINTR) continue;
    // EINVAL: the file system cannot sync a directory at all; there is nothing more to wait for,
    // and failing here would make every save on it fail for good.
    return errno == EINVAL ? NO_ERROR : ErrorFromErrno(errno);
  }
  return NO_ERROR;
}

// Flushes the directory Dir.
APIRET FlushDirectory(const char* Dir) {
  int Fd = open(Dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrorFromErrno(errno);
  APIRET Result = FlushDirectoryFd(Fd);
  close(Fd);
  return Result;
}

// The longest last component a name in the directory Dir may have.
APIRET QueryNameMaxOf(const char* Dir, ULONG* Max) {
  errno = 0;
  long Limit = pathconf(Dir, _PC_NAME_MAX);
  if (Limit < 0) {
    if (errno != 0) return ErrorFromErrno(errno);
    Limit = PATH_MAX;  // no limit of its own: a component can still not be longer than a path
  }
  *Max = static_cast<ULONG>(Limit);
  return NO_ERROR;
}

}  // namespace

// Copies the directory part of Name into Dir ("." when there is none, "/" for a name in the root)
// and points *Last at the last component. ERROR_FILENAME_EXCED_RANGE when Dir would not fit.
APIRET SplitName(const char* Name, char* Dir, size_t Capacity, const char** Last) {
  const char* Slash = strrchr(Name, '/');
  if (Slash == nullptr) {
    *Last = Name;
    Dir[0] = '.';
    Dir[1] = '\0';
    return NO_ERROR;
  }
  *Last = Slash + 1;
  size_t Length = Slash == Name ? 1 : static_cast<size_t>(Slash - Name);
  if (Length + 1 > Capacity) return ERROR_FILENAME_EXCED_RANGE;
  memcpy(Dir, Name, Length);
  Dir[Length] = '\0';
  return NO_ERROR;
}

// A block for the directory part of a name (PATH_MAX bytes, freed with FreeMemory), from the heap:
// server threads have small stacks.
char* NewDirectoryBuffer() { return static_cast<char*>(AllocateMemory(PATH_MAX)); }

APIRET DosOpen(const char* Name, HFILE* Handle, ULONG* Action, ULONG Size, ULONG Attribute,
               ULONG OpenFlags, ULONG OpenMode, PVOID ExtendedAttributes) {
  if (Handle != nullptr) *Handle = 0;
  if (Action != nullptr) *Action = 0;
  CallArgs Args{};
  Args.Name = Name;
  Args.Count = OpenFlags;
  Args.Buffer = Handle;
  Args.Actual = Action;
  APIRET Result;
  if (Intercept(Service::Open, Args, &Result)) return Result;
  if (Name == nullptr || Handle == nullptr || Action == nullptr) return ERROR_INVALID_PARAMETER;
  OpenRequest Request;
  Result = ParseOpen(Attribute, OpenFlags, OpenMode, ExtendedAttributes, &Request);
  if (Result != NO_ERROR) return Result;
  int Fd;
  bool Created;
  Result = OpenDescriptor(Name, Request, &Fd, &Created);
  if (Result != NO_ERROR) return Result;
  bool Undo;
  Result = PrepareOpened(Fd, Request, Created, Size, &Undo);
  if (Result == NO_ERROR) Result = NewHandle(HandleSlot{HandleKind::File, Fd, nullptr}, Handle);
  if (Result != NO_ERROR) {
    if (Undo) unlink(Name);
    close(Fd);
    return Result;
  }
  *Action = Created ? FILE_CREATED : Request.ReplaceIfExists ? FILE_TRUNCATED : FILE_EXISTED;
  return NO_ERROR;
}

APIRET DosRead(HFILE Handle, PVOID Buffer, ULONG Count, ULONG* Actual) {
  if (Actual != nullptr) *Actual = 0;
  CallArgs Args{};
  Args.Handle = Handle;
  Args.Buffer = Buffer;
  Args.Count = Count;
  Args.Actual = Actual;
  APIRET Result;
  if (Intercept(Service::Read, Args, &Result)) return Result;
  if (Actual == nullptr || (Buffer == nullptr && Count != 0)) return ERROR_INVALID_PARAMETER;
  HandleSlot Slot;
  if (!LookupHandle(Handle, &Slot)) return ERROR_INVALID_HANDLE;
  if (Slot.Kind == HandleKind::File) return ReadFile(Slot.Fd, Buffer, Count, Actual);
  return PipeRead(Handle, Slot, Buffer, Count, Actual);
}

APIRET DosWrite(HFILE Handle, const void* Buffer, ULONG Count, ULONG* Actual) {
  if (Actual != nullptr) *Actual = 0;
  CallArgs Args{};
  Args.Handle = Handle;
  Args.Buffer = const_cast<void*>(Buffer);
  Args.Count = Count;
  Args.Actual = Actual;
  APIRET Result;
  // A short write armed by a test lowers Args.Count: only that many bytes are written.
  if (Intercept(Service::Write, Args, &Result)) return Result;
  if (Actual == nullptr || (Buffer == nullptr && Count != 0)) return ERROR_INVALID_PARAMETER;
  HandleSlot Slot;
  if (!LookupHandle(Handle, &Slot)) return ERROR_INVALID_HANDLE;
  if (Slot.Kind == HandleKind::File) return WriteFile(Slot.Fd, Buffer, Args.Count, Actual);
  return PipeWrite(Handle, Slot, Buffer, Args.Count, Actual);
}

APIRET DosResetBuffer(HFILE Handle) {
  CallArgs Args{};
  Args.Handle = Handle;
  APIRET Result;
  if (Intercept(Service::ResetBuffer, Args, &Result)) return Result;
  HandleSlot Slot;
  if (!LookupHandle(Handle, &Slot) || Slot.Kind != HandleKind::File) return ERROR_INVALID_HANDLE;
  // fdatasync also writes the size when it changed, which is all a reader needs.
  while (fdatasync(Slot.Fd) != 0) {
    if (errno != EINTR) return ErrorFromErrno(errno);
  }
  return NO_ERROR;
}

APIRET DosClose(HFILE Handle) {
  CallArgs Args{};
  Args.Handle = Handle;
  APIRET Injected;
  bool Answered = Intercept(Service::Close, Args, &Injected);
  if (Answered && !FaultAnswerWasInjected()) return Injected;  // a script did it
  HandleSlot Slot;
  APIRET Result;
  if (!LookupHandle(Handle, &Slot)) {
    Result = ERROR_INVALID_HANDLE;
  } else if (Slot.Kind != HandleKind::File) {
    Result = PipeClose(Handle, Slot);
  } else if (!TakeHandle(Handle, &Slot)) {
    Result = ERROR_INVALID_HANDLE;  // another thread closed it meanwhile
  } else {
    // The descriptor is gone even when close reports an error (also EINTR): never retry.
    Result = close(Slot.Fd) == 0 ? NO_ERROR : ErrorFromErrno(errno);
  }
  return Answered ? Injected : Result;
}

APIRET DosMove(const char* Old, const char* New) {
  CallArgs Args{};
  Args.Name = Old;
  Args.Name2 = New;
  APIRET Result;
  if (Intercept(Service::Move, Args, &Result)) return Result;
  if (Old == nullptr || New == nullptr) return ERROR_INVALID_PARAMETER;
  if (renameat2(AT_FDCWD, Old, AT_FDCWD, New, RENAME_NOREPLACE) == 0) return NO_ERROR;
  if (errno != EINVAL && errno != ENOSYS) return ErrorFromErrno(errno);
  // The file system has no no-replace rename. link refuses an existing New as atomically; then
  // the old name goes. Should that fail, the new name goes again, so that nothing has changed.
  if (link(Old, New) != 0) return ErrorFromErrno(errno);
  if (unlink(Old) != 0) {
    Result = ErrorFromErrno(errno);
    unlink(New);
    return Result;
  }
  return NO_ERROR;
}

APIRET DosDelete(const char* Name) {
  CallArgs Args{};
  Args.Name = Name;
  APIRET Result;
  if (Intercept(Service::Delete, Args, &Result)) return Result;
  if (Name == nullptr) return ERROR_INVALID_PARAMETER;
  return unlink(Name) == 0 ? NO_ERROR : ErrorFromErrno(errno);
}

APIRET HostFlushDirectory(const char* FileName, LONG Lock) {
  CallArgs Args{};
  Args.Name = FileName;
  APIRET Result;
  if (Intercept(Service::FlushDirectory, Args, &Result)) return Result;
  if (FileName == nullptr) return ERROR_INVALID_PARAMETER;
  int LockedFd = LockedDirectoryFd(Lock);
  if (LockedFd >= 0) return FlushDirectoryFd(LockedFd);
  char* Dir = NewDirectoryBuffer();
  const char* Last;
  Result = SplitName(FileName, Dir, PATH_MAX, &Last);
  if (Result == NO_ERROR) Result = FlushDirectory(Dir);
  FreeMemory(Dir);
  return Result;
}

namespace {

void StampOf(const struct stat& St, HostFileStamp* Stamp) {
  Stamp->Device = St.st_dev;
  Stamp->Inode = St.st_ino;
  Stamp->Size = static_cast<uint64_t>(St.st_size);
  Stamp->ModifiedNs = int64_t{St.st_mtim.tv_sec} * 1000000000 + St.st_mtim.tv_nsec;
}

// HostQueryFileFacts past the dispatch point: one stat of Name.
APIRET QueryFacts(const char* Name, HostFileFacts* Facts) {
  *Facts = HostFileFacts{};
  struct stat St;
  if (stat(Name, &St) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return ErrorFromErrno(errno);
    Facts->Kind = HOST_PATH_MISSING;
    return NO_ERROR;
  }
  Facts->Kind = S_ISREG(St.st_mode) ? HOST_PATH_REGULAR : HOST_PATH_OTHER;
  StampOf(St, &Facts->Stamp);
  Facts->Mode = St.st_mode & PermissionBits;
  Facts->Owner = St.st_uid;
  Facts->Group = St.st_gid;
  return NO_ERROR;
}

// Whether the process runs as root, asked once: the daemon never changes its user.
bool RunsAsRoot() {
  static const bool Root = geteuid() == 0;
  return Root;
}

}  // namespace

APIRET HostQueryFileFacts(const char* Name, HostFileFacts* Facts) {
  CallArgs Args{};
  Args.Name = Name;
  APIRET Result;
  if (Intercept(Service::QueryPathKind, Args, &Result)) return Result;
  if (Name == nullptr || Facts == nullptr) return ERROR_INVALID_PARAMETER;
  return QueryFacts(Name, Facts);
}

APIRET HostQueryPathKind(const char* Name, ULONG* Kind) {
  if (Kind == nullptr) return ERROR_INVALID_PARAMETER;
  HostFileFacts Facts;
  APIRET Result = HostQueryFileFacts(Name, &Facts);
  if (Result == NO_ERROR) *Kind = Facts.Kind;
  return Result;
}

APIRET HostCopyFileMode(const HostFileFacts* From, HFILE Handle) {
  CallArgs Args{};
  Args.Handle = Handle;
  APIRET Result;
  if (Intercept(Service::CopyFileMode, Args, &Result)) return Result;
  if (From == nullptr || From->Kind != HOST_PATH_REGULAR) return ERROR_INVALID_PARAMETER;
  HandleSlot Slot;
  if (!LookupHandle(Handle, &Slot) || Slot.Kind != HandleKind::File) return ERROR_INVALID_HANDLE;
  // Owner first: a change of owner clears the set-user and set-group bits that fchmod then sets.
  if (RunsAsRoot() && fchown(Slot.Fd, From->Owner, From->Group) != 0) return ErrorFromErrno(errno);
  if (fchmod(Slot.Fd, From->Mode) != 0) return ErrorFromErrno(errno);
  return NO_ERROR;
}

APIRET HostQueryFileSize(HFILE Handle, ULONG* Size) {
  CallArgs Args{};
  Args.Handle = Handle;
  APIRET Result;
  if (Intercept(Service::QueryFileSize, Args, &Result)) return Result;
  if (Size == nullptr) return ERROR_INVALID_PARAMETER;
  HandleSlot Slot;
  if (!LookupHandle(Handle, &Slot) || Slot.Kind != HandleKind::File) return ERROR_INVALID_HANDLE;
  struct stat St;
  if (fstat(Slot.Fd, &St) != 0) return ErrorFromErrno(errno);
  *Size = St.st_size > static_cast<off_t>(LargestReportedSize) ? LargestReportedSize
                                                               : static_cast<ULONG>(St.st_size);
  return NO_ERROR;
}

APIRET HostQueryNameMax(const char* FileName, ULONG* Max) {
  CallArgs Args{};
  Args.Name = FileName;
  APIRET Result;
  if (Intercept(Service::QueryNameMax, Args, &Result)) return Result;
  if (FileName == nullptr || Max == nullptr) return ERROR_INVALID_PARAMETER;
  char* Dir = NewDirectoryBuffer();
  const char* Last;
  Result = SplitName(FileName, Dir, PATH_MAX, &Last);
  if (Result == NO_ERROR) Result = QueryNameMaxOf(Dir, Max);
  FreeMemory(Dir);
  return Result;
}

APIRET HostResolvePath(const char* FileName, char* Resolved, ULONG Capacity) {
  CallArgs Args{};
  Args.Name = FileName;
  Args.Buffer = Resolved;
  Args.Count = Capacity;
  APIRET Result;
  if (Intercept(Service::ResolvePath, Args, &Result)) return Result;
  if (FileName == nullptr || FileName[0] == '\0' || Resolved == nullptr || Capacity == 0) {
    return ERROR_INVALID_PARAMETER;
  }
  auto* Scratch = static_cast<ResolveScratch*>(AllocateMemory(sizeof(ResolveScratch)));
  Result = ResolveName(FileName, Scratch, Resolved, Capacity);
  FreeMemory(Scratch);
  return Result;
}

bool HostIsTerminal(HFILE Handle) {
  return Handle <= HF_STDERR && isatty(static_cast<int>(Handle)) == 1;
}

APIRET HostQueryCurrentDir(char* Path, ULONG Capacity) {
  if (Path == nullptr || Capacity == 0) return ERROR_INVALID_PARAMETER;
  if (getcwd(Path, Capacity) != nullptr) return NO_ERROR;
  return errno == ERANGE ? ERROR_FILENAME_EXCED_RANGE : ERROR_PATH_NOT_FOUND;
}

APIRET HostQueryFileStamp(const char* Name, HostFileStamp* Stamp) {
  if (Name == nullptr || Stamp == nullptr) return ERROR_INVALID_PARAMETER;
  struct stat St;
  if (stat(Name, &St) != 0) return ErrorFromErrno(errno);
  StampOf(St, Stamp);
  return NO_ERROR;
}

APIRET HostQueryFileStampOf(HFILE Handle, HostFileStamp* Stamp) {
  if (Stamp == nullptr) return ERROR_INVALID_PARAMETER;
  HandleSlot Slot;
  if (!LookupHandle(Handle, &Slot) || Slot.Kind != HandleKind::File) return ERROR_INVALID_HANDLE;
  struct stat St;
  if (fstat(Slot.Fd, &St) != 0) return ErrorFromErrno(errno);
  StampOf(St, Stamp);
  return NO_ERROR;
}

APIRET HostQueryWritable(const char* FileName) {
  if (FileName == nullptr) return ERROR_INVALID_PARAMETER;
  char* Dir = NewDirectoryBuffer();
  const char* Last;
  APIRET Result = SplitName(FileName, Dir, PATH_MAX, &Last);
  if (Result == NO_ERROR && access(Dir, W_OK | X_OK) != 0) Result = ErrorFromErrno(errno);
  if (Result == NO_ERROR && access(FileName, W_OK) != 0 && errno != ENOENT) {
    Result = ErrorFromErrno(errno);
  }
  FreeMemory(Dir);
  return Result;
}

int64_t HostQueryWallClockNs() {
  struct timespec Now;
  clock_gettime(CLOCK_REALTIME, &Now);
  return int64_t{Now.tv_sec} * 1000000000 + Now.tv_nsec;
}
