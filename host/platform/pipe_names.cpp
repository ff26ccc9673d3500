// The pipe names this process serves: each name's lock file, its listening socket, and their
// restore when someone removes or replaces them.
//
// The convention, for clients written in any language: the pipe "\\PIPE\\A\\B" is the Unix-domain
// stream socket <root>/pipe/A/B (names upper-cased), served by the one process that holds an
// exclusive lock on <root>/pipe/A/B.lock: an open-file-description lock (fcntl F_OFD_SETLK,
// F_WRLCK over the whole file), which a client can test with F_OFD_GETLK without taking it, and
// on the same open a flock (LOCK_EX). Linux keeps the two kinds apart, so a server takes both and
// serves only when it got both: a server that follows either convention excludes this one. The
// server listens with a backlog of at least 128; when an instance takes a client it sends the
// client one byte, 0, and from then on the connection is a plain byte stream in both directions. A
// client waits for that byte: until it comes, no instance is serving it. A client that finds no
// socket, or whose connect is refused, while no process holds the lock, knows at once that nobody
// serves the name and stops waiting.
//
// A served name's record moves between these states, under NamesLock:
//   Unused     ListenFd -1 (PrepareNames sets every record so once).
//   Serving    the first instance took the lock file, then bound and listened (AddInstance,
//              ListenOnName); further instances count themselves in.
//   Restored   before every accept, and whenever HostRestorePipeNames is called (a thread of the
//              server that runs while every instance is busy), a lock file or socket that is gone
//              or is another file is made and taken again in the same descriptors (RestoreName);
//              back to Serving, or
//              ERROR_PIPE_BUSY while another process has taken the lock meanwhile.
//   Stopped    HostStopServingPipes removes the sockets and wakes the accepts; nothing is bound
//              again, and the lock files stay held until the process ends.
//   Unused     the last instance closed: the socket is removed, then the lock released
//              (DropInstance).
// A server that is killed leaves its socket behind, and the free lock file tells clients that it
// is stale. NamesLock is never held across a blocking call.
#include "host/platform/pipe_names.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/platform/namespace.h"
#include "host/platform/pipe_io.h"

PlatformMutex NamesLock(RankNames);

namespace {

constexpr int ListenBacklog = 128;
constexpr ULONG ServedNameCount = 16;  // names one process can serve at once
constexpr char PipePrefix[] = "\\PIPE\\";
constexpr size_t PipePrefixLength = sizeof(PipePrefix) - 1;
constexpr char LockSuffix[] = ".lock";
static_assert(sizeof(WaitSuffix) == sizeof(LockSuffix) && sizeof(TurnSuffix) == sizeof(LockSuffix));
// The longest a turn of giving an instance back to waiting clients lasts (TakePipeTurn): far
// beyond a reconnect, which ends it sooner.
constexpr int64_t TurnHoldUs = 20000;
// How often an instance waiting for a client looks whether its runtime files are still its own.
constexpr int WatchPeriodMs = 250;
// The mode of the pipe's socket and lock file: its user's alone.
constexpr mode_t OwnerOnlyMode = S_IRUSR | S_IWUSR;

ServedName ServedNames[ServedNameCount];
bool NamesReady = false;  // set under NamesLock once every ListenFd is -1
// Set under NamesLock by HostStopServingPipes: no socket is bound or made again from then on.
bool NamesStopped = false;

SidePathText LockPathOf(const char* SocketPath) { return SidePathOf(SocketPath, LockSuffix); }

// Opens and locks the lock file of SocketPath in *Fd. 0, or ERROR_PIPE_BUSY while another live
// process holds the lock; on failure nothing is left open.
APIRET TakeLockFile(const char* SocketPath, int* Fd) {
  SidePathText LockPath = LockPathOf(SocketPath);
  // The lock file is never removed: a process waiting on it would otherwise lock a name that a
  // third process has meanwhile created again, and two would serve.
  int LockFd = open(LockPath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, OwnerOnlyMode);
  if (LockFd < 0) return errno == ENOENT ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  struct flock Lock = WholeFileLock(F_WRLCK);
  int Locked;
  do {
    Locked = fcntl(LockFd, F_OFD_SETLK, &Lock);
  } while (Locked != 0 && errno == EINTR);
  if (Locked == 0) {
    do {
      Locked = flock(LockFd, LOCK_EX | LOCK_NB);
    } while (Locked != 0 && errno == EINTR);
    if (Locked != 0 && errno == EWOULDBLOCK) errno = EAGAIN;
  }
  if (Locked != 0) {
    // Closing the file lets go of whichever lock was taken.
    APIRET Result = errno == EAGAIN || errno == EACCES ? ERROR_PIPE_BUSY : ERROR_ACCESS_DENIED;
    CloseRetry(LockFd);
    return Result;
  }
  *Fd = LockFd;
  return NO_ERROR;
}

// Binds a new listening socket at Name->SocketPath into *Fd and notes the file it
// made. Caller holds the name's lock file, so any socket still there was left by an owner that
// has died or has lost it.
APIRET BindSocket(ServedName* Name, int* Fd) {
  unlink(Name->SocketPath);
  int Listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un Address = SocketAddress(Name->SocketPath);
  // A blocking accept wakes one waiting instance per client (a poll would wake them all), and
  // gives up after WatchPeriodMs, so that the waiting instance looks at its files again.
  timeval Period{WatchPeriodMs / 1000, (WatchPeriodMs % 1000) * 1000};
  if (Listen < 0 || setsockopt(Listen, SOL_SOCKET, SO_RCVTIMEO, &Period, sizeof(Period)) != 0 ||
      bind(Listen, reinterpret_cast<sockaddr*>(&Address), sizeof(Address)) != 0) {
    APIRET Result = Listen < 0 ? ERROR_NOT_ENOUGH_MEMORY : ERROR_ACCESS_DENIED;
    CloseRetry(Listen);
    return Result;
  }
  // bind gives the socket the umask's mode; the root is 0700, so the moment before this is safe.
  struct stat St;
  if (chmod(Name->SocketPath, OwnerOnlyMode) != 0 || listen(Listen, ListenBacklog) != 0 ||
      lstat(Name->SocketPath, &St) != 0) {
    unlink(Name->SocketPath);
    CloseRetry(Listen);
    return ERROR_ACCESS_DENIED;
  }
  Name->SocketDev = St.st_dev;
  Name->SocketIno = St.st_ino;
  *Fd = Listen;
  return NO_ERROR;
}

// Takes the name's lock file and opens its listening socket in Name. 0, or ERROR_PIPE_BUSY while
// another live process holds the lock; on failure nothing is left open.
APIRET ListenOnName(ServedName* Name, ULONG RootLength) {
  APIRET Result = MakeDirectoriesBelowRoot(Name->SocketPath, RootLength);
  if (Result != NO_ERROR) return Result;
  int LockFd = -1;
  Result = TakeLockFile(Name->SocketPath, &LockFd);
  if (Result != NO_ERROR) return Result;
  int Fd = -1;
  Result = BindSocket(Name, &Fd);
  if (Result != NO_ERROR) {
    CloseRetry(LockFd);
    return Result;
  }
  Name->RootLength = RootLength;
  Name->ListenFd = Fd;
  Name->LockFd = LockFd;
  return NO_ERROR;
}

// Whether Path is still the file (Dev, Ino). Only a name that is gone or is another file counts:
// when the name cannot be looked at, nothing is done about it.
bool StillThere(const char* Path, dev_t Dev, ino_t Ino) {
  struct stat St;
  if (lstat(Path, &St) != 0) return errno != ENOENT && errno != ENOTDIR;
  return St.st_dev == Dev && St.st_ino == Ino;
}

// Puts Fresh in the place of the descriptor Fd, which keeps its number, so that threads holding
// the number use the new file from their next call on. Fresh is closed either way; false when the
// old file is still at Fd.
bool ReplaceDescriptor(int Fresh, int Fd) {
  int Placed;
  do {
    Placed = dup3(Fresh, Fd, O_CLOEXEC);
  } while (Placed < 0 && errno == EINTR);
  CloseRetry(Fresh);
  return Placed == Fd;
}

// Caller holds NamesLock. The record serving SocketPath, or null.
ServedName* FindName(const char* SocketPath) {
  NamesLock.AssertHeld();  // Caller holds NamesLock.
  for (ServedName& Name : ServedNames) {
    if (Name.ListenFd >= 0 && strcmp(Name.SocketPath, SocketPath) == 0) return &Name;
  }
  return nullptr;
}

bool FileIsLocked(const char* Path, bool Untestable) {
  // O_NONBLOCK: a FIFO that another process put at the name would hold the open (and the server
  // thread that looks) until a writer came; on a regular file the flag changes nothing.
  int Fd = open(Path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (Fd < 0) return errno != ENOENT && Untestable;
  struct flock Lock = WholeFileLock(F_WRLCK);
  int Tested;
  do {
    Tested = fcntl(Fd, F_OFD_GETLK, &Lock);
  } while (Tested != 0 && errno == EINTR);
  close(Fd);
  return Tested != 0 ? Untestable : Lock.l_type != F_UNLCK;
}

}  // namespace

SidePathText SidePathOf(const char* SocketPath, const char* Suffix) {
  SidePathText Path;
  snprintf(Path.Text, sizeof(Path.Text), "%s%s", SocketPath, Suffix);
  return Path;
}

APIRET PipeSocketPath(const char* Name, char* SocketPath, ULONG* RootLength) {
  if (Name == nullptr || strncasecmp(Name, PipePrefix, PipePrefixLength) != 0) {
    return ERROR_PATH_NOT_FOUND;
  }
  char Path[NamespacePathCapacity];
  APIRET Result = OpenRoot(Path, sizeof(Path), nullptr, 0);
  if (Result != NO_ERROR) return Result;
  size_t Length = strlen(Path);
  *RootLength = static_cast<ULONG>(Length);
  const char Middle[] = "/pipe/";
  if (Length + sizeof(Middle) > sizeof(Path)) return ERROR_FILENAME_EXCED_RANGE;
  memcpy(Path + Length, Middle, sizeof(Middle));
  Length += sizeof(Middle) - 1;
  size_t ComponentStart = Length;
  for (const char* c = Name + PipePrefixLength;; c++) {
    if (*c == '\\' || *c == '\0') {
      size_t Component = Length - ComponentStart;
      bool Dots =
          (Component == 1 && Path[ComponentStart] == '.') ||
          (Component == 2 && Path[ComponentStart] == '.' && Path[ComponentStart + 1] == '.');
      if (Component == 0 || Dots) return ERROR_PATH_NOT_FOUND;
      if (*c == '\0') break;
      ComponentStart = Length + 1;
    } else if (*c == '/') {
      return ERROR_PATH_NOT_FOUND;
    }
    if (Length + 1 >= sizeof(Path)) return ERROR_FILENAME_EXCED_RANGE;
    Path[Length++] = *c == '\\' ? '/' : (*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
  }
  // The lock file's name is longer, but only the socket's path is bound by sun_path.
  if (Length >= sizeof(sockaddr_un::sun_path)) return ERROR_FILENAME_EXCED_RANGE;
  memcpy(SocketPath, Path, Length);
  SocketPath[Length] = '\0';
  return NO_ERROR;
}

struct flock WholeFileLock(short Type) {
  struct flock Lock;
  memset(&Lock, 0, sizeof(Lock));
  Lock.l_type = Type;
  Lock.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file
  return Lock;
}

sockaddr_un SocketAddress(const char* SocketPath) {
  sockaddr_un Address;
  memset(&Address, 0, sizeof(Address));
  Address.sun_family = AF_UNIX;
  // PipeSocketPath made SocketPath fit with its zero.
  memcpy(Address.sun_path, SocketPath, strnlen(SocketPath, sizeof(Address.sun_path) - 1));
  return Address;
}

APIRET RestoreName(ServedName* Name) {
  NamesLock.AssertHeld();  // Caller holds NamesLock.
  if (NamesStopped) return ERROR_PIPE_BUSY;
  SidePathText LockPath = LockPathOf(Name->SocketPath);
  struct stat Lock;
  bool LockKept = fstat(Name->LockFd, &Lock) == 0 && StillThere(LockPath, Lock.st_dev, Lock.st_ino);
  bool SocketKept = StillThere(Name->SocketPath, Name->SocketDev, Name->SocketIno);
  if (LockKept && SocketKept) return NO_ERROR;
  char Root[NamespacePathCapacity];
  APIRET Result = OpenRoot(Root, sizeof(Root), nullptr, 0);  // made again when it is gone
  if (Result == NO_ERROR) Result = MakeDirectoriesBelowRoot(Name->SocketPath, Name->RootLength);
  if (Result != NO_ERROR) return Result;
  if (!LockKept) {
    int Fresh = -1;
    Result = TakeLockFile(Name->SocketPath, &Fresh);
    if (Result != NO_ERROR) return Result;
    // The old lock, on a file no one can find, goes.
    if (!ReplaceDescriptor(Fresh, Name->LockFd)) return ERROR_GEN_FAILURE;
  }
  if (!SocketKept) {
    int Fresh = -1;
    Result = BindSocket(Name, &Fresh);
    if (Result != NO_ERROR) return Result;
    if (!ReplaceDescriptor(Fresh, Name->ListenFd)) return ERROR_GEN_FAILURE;
  }
  return NO_ERROR;
}

void PrepareNames() {
  NamesLock.AssertHeld();  // Caller holds NamesLock.
  if (NamesReady) return;
  for (ServedName& Name : ServedNames) Name.ListenFd = -1;
  NamesReady = true;
}

APIRET AddInstance(const char* SocketPath, ULONG RootLength, ULONG MaxInstances,
                   ServedName** Served) {
  NamesLock.AssertHeld();  // Caller holds NamesLock.
  ServedName* Name = FindName(SocketPath);
  if (Name != nullptr) {
    if (Name->MaxInstances != NP_UNLIMITED_INSTANCES && Name->Instances >= Name->MaxInstances) {
      return ERROR_PIPE_BUSY;
    }
    Name->Instances++;
    *Served = Name;
    return NO_ERROR;
  }
  if (NamesStopped) return ERROR_PIPE_BUSY;
  for (ServedName& Free : ServedNames) {
    if (Free.ListenFd >= 0) continue;
    strcpy(Free.SocketPath, SocketPath);
    APIRET Result = ListenOnName(&Free, RootLength);
    if (Result != NO_ERROR) return Result;
    Free.Instances = 1;
    Free.MaxInstances = MaxInstances;
    *Served = &Free;
    return NO_ERROR;
  }
  return ERROR_TOO_MANY_OPEN_FILES;
}

void DropInstance(ServedName* Name) {
  NamesLock.AssertHeld();  // Caller holds NamesLock.
  if (--Name->Instances > 0) return;
  unlink(Name->SocketPath);
  CloseRetry(Name->ListenFd);
  CloseRetry(Name->LockFd);
  Name->ListenFd = -1;
  Name->LockFd = -1;
}

bool NameHasServer(const char* SocketPath) { return FileIsLocked(LockPathOf(SocketPath), true); }

APIRET HostQueryPipeServer(const char* Name, bool* Served) {
  if (Served == nullptr) return ERROR_INVALID_PARAMETER;
  *Served = false;
  char SocketPath[sizeof(sockaddr_un::sun_path)];
  ULONG RootLength = 0;
  APIRET Result = PipeSocketPath(Name, SocketPath, &RootLength);
  if (Result != NO_ERROR) return Result;
  *Served = NameHasServer(SocketPath);
  return NO_ERROR;
}

APIRET HostRestorePipeNames() {
  NamesLock.Lock();
  APIRET First = NO_ERROR;
  if (NamesReady) {
    for (ServedName& Name : ServedNames) {
      if (Name.ListenFd < 0) continue;
      APIRET Result = RestoreName(&Name);
      if (First == NO_ERROR) First = Result;
    }
  }
  NamesLock.Unlock();
  return First;
}

APIRET HostStopServingPipes() {
  NamesLock.Lock();
  NamesStopped = true;
  for (ServedName& Name : ServedNames) {
    if (Name.ListenFd < 0) continue;
    unlink(Name.SocketPath);
    // Wakes the instances that wait in accept; the descriptor stays open (its number is theirs)
    // and the lock file stays held, so no second server starts until this process has ended.
    shutdown(Name.ListenFd, SHUT_RDWR);
  }
  NamesLock.Unlock();
  return NO_ERROR;
}

BOOL32 HostPipeHasWaiters(const char* Name) {
  char SocketPath[sizeof(sockaddr_un::sun_path)];
  ULONG RootLength = 0;
  if (PipeSocketPath(Name, SocketPath, &RootLength) != NO_ERROR) return 0;
  return FileIsLocked(SidePathOf(SocketPath, WaitSuffix), false) ? 1 : 0;
}

bool OthersWaitFor(const ServedName* Name) {
  pollfd Queue{Name->ListenFd, POLLIN, 0};
  if (poll(&Queue, 1, 0) > 0 && (Queue.revents & POLLIN) != 0) return true;
  return FileIsLocked(SidePathOf(Name->SocketPath, WaitSuffix), false);
}

// The turn file beside the socket SocketPath, opened for reading and writing; -1 when it cannot be.
int OpenTurnFile(const char* SocketPath) {
  return open(SidePathOf(SocketPath, TurnSuffix), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
              OwnerOnlyMode);
}

// The end of the turn written in the turn file Fd (0 when none is).
int64_t TurnEnd(int Fd) {
  int64_t Until = 0;
  return pread(Fd, &Until, sizeof Until, 0) == sizeof Until ? Until : 0;
}

bool TakePipeTurn(const char* Name, int64_t* Until) {
  *Until = 0;
  char SocketPath[sizeof(sockaddr_un::sun_path)];
  ULONG RootLength = 0;
  if (PipeSocketPath(Name, SocketPath, &RootLength) != NO_ERROR) return false;
  if (!FileIsLocked(SidePathOf(SocketPath, WaitSuffix), false)) return false;
  int Fd = OpenTurnFile(SocketPath);
  if (Fd < 0) return true;  // no file to share the turn through: the waiting client comes first
  int64_t Now = PipeClockUs();
  int64_t End = TurnEnd(Fd);
  bool Taken = End > Now && End - Now <= TurnHoldUs;  // a time further on is none this layer wrote
  if (!Taken) {
    *Until = Now + TurnHoldUs;
    (void)!pwrite(Fd, Until, sizeof *Until, 0);
  }
  close(Fd);
  return !Taken;
}

void EndPipeTurn(const char* Name, int64_t Until) {
  char SocketPath[sizeof(sockaddr_un::sun_path)];
  ULONG RootLength = 0;
  if (PipeSocketPath(Name, SocketPath, &RootLength) != NO_ERROR) return;
  int Fd = OpenTurnFile(SocketPath);
  if (Fd < 0) return;
  int64_t None = 0;
  if (TurnEnd(Fd) == Until) (void)!pwrite(Fd, &None, sizeof None, 0);
  close(Fd);
}
