// Named pipes on Linux: both halves, and DosRead, DosWrite and DosClose on pipe handles (which
// files.cpp hands over through pipe_io.h).
//
// The convention, for clients written in any language: the pipe "\PIPE\A\B" is the Unix-domain
// stream socket <root>/pipe/A/B (names upper-cased), served by the one process that holds an
// exclusive lock on <root>/pipe/A/B.lock: an open-file-description lock (fcntl F_OFD_SETLK,
// F_WRLCK over the whole file), which a client can test with F_OFD_GETLK without taking it. The
// server listens with a backlog of at least 128; when an instance takes a client it sends the
// client one byte, 0, and from then on the connection is a plain byte stream in both directions. A
// client waits for that byte: until it comes, no instance is serving it. A client that finds no
// socket, or whose connect is refused, while no process holds the lock, knows at once that nobody
// serves the name and stops waiting.
//
// A server that stops (HostStopServingPipes) removes its sockets first and holds its lock files
// until it has ended; one that is killed leaves its socket behind, and the free lock file tells
// clients that it is stale.
//
// Instances of one name in one process share its listening socket; each instance handle carries
// the connection it accepted. The table of served names is guarded by NamesLock, which is never
// held across a blocking call.
//
// Giving an instance back: a client that binds its socket before it connects (Linux's autobind,
// a bind with the address family alone, as the client library does) tells the server that it
// takes a failed write (EPIPE) of a request as "not received" and sends the request again on a
// new connection. Of such a client, an instance that has heard nothing for GiveBackLookMs while
// another client waits (one has announced itself, or a connect waits in the queue), and that has
// answered at least one request of the connection, takes itself back: it shuts its reading side,
// which makes the client's next write fail at once; a request that had arrived before is still read
// and answered, and the next read ends the connection. So a client stopped (SIGSTOP) or starved
// while it held an instance keeps it no longer than its current exchange whenever someone else
// needs it. A client that does not bind keeps its instance for as long as it stays connected, as a
// plain blocking pipe would.
//
// Every wait for bytes on a connection (DosRead on an instance or a client pipe, the client's wait
// for the instance's byte and HostWaitReadable) first polls without sleeping for up to
// PollBudgetUs, yielding the processor between polls, and only then sleeps in the kernel as a plain
// blocking read does. The answer to a request usually comes within a few microseconds, and waking
// a sleeping thread on another processor costs ten times that; a reader that finds nothing within
// the budget sleeps, so an idle connection costs no processor time beyond one budget after its
// last message.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "host/platform/dispatch.h"
#include "host/platform/namespace.h"
#include "host/platform/pipe_io.h"
#include "host/platform/processes.h"
#include "host/platform/shared_memory.h"

namespace {

constexpr int ListenBacklog = 128;
constexpr ULONG ServedNameCount = 16;  // names one process can serve at once
constexpr char PipePrefix[] = "\\PIPE\\";
constexpr size_t PipePrefixLength = sizeof(PipePrefix) - 1;
constexpr char LockSuffix[] = ".lock";
// The file beside the socket on which each client that waits for an instance holds a read lock.
constexpr char WaitSuffix[] = ".wait";
static_assert(sizeof(WaitSuffix) == sizeof(LockSuffix));
// The file beside the socket on which a client that gives its instance back to a waiting one holds
// a write lock until its own next connect is through: one such client at a time.
constexpr char TurnSuffix[] = ".turn";
static_assert(sizeof(TurnSuffix) == sizeof(LockSuffix));

// The name of a file beside the socket SocketPath: the lock file, or the waiting clients' file.
struct SidePathText {
  char Text[sizeof(sockaddr_un::sun_path) + sizeof(LockSuffix)];
  operator const char*() const { return Text; }
};
SidePathText SidePathOf(const char* SocketPath, const char* Suffix) {
  SidePathText Path;
  snprintf(Path.Text, sizeof(Path.Text), "%s%s", SocketPath, Suffix);
  return Path;
}

SidePathText LockPathOf(const char* SocketPath) { return SidePathOf(SocketPath, LockSuffix); }

// The credentials the kernel recorded for the peer of the connected socket Fd when it connected.
bool PeerCredentials(int Fd, ucred* Peer) {
  socklen_t Length = sizeof(*Peer);
  return getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, Peer, &Length) == 0;
}
constexpr int64_t FirstRetryDelayMs = 1;  // a client's first pause between connect attempts
constexpr LONG WaitUnannouncedMs = 1;     // see WaitForInstance
constexpr int64_t LongestRetryDelayMs = 50;
constexpr uint8_t InstanceByte = 0;  // what an instance sends a client it has taken
// An instance whose accepts keep failing (no descriptor left, no memory) waits before the next
// attempt: not after the first failure, then FirstAcceptPauseMs, doubling up to
// LongestAcceptPauseMs while the failures last.
constexpr ULONG FirstAcceptPauseMs = 1;
constexpr ULONG LongestAcceptPauseMs = 100;
// How often an instance waiting for a client looks whether its runtime files are still its own.
constexpr int WatchPeriodMs = 250;
// A client asking for no wait at all makes one attempt, which still gives a free instance this
// long to take it (an accept and one byte; a busy daemon sends nothing).
constexpr int64_t SingleTryGreetingMs = 100;

constexpr int64_t PollBudgetUs = HOST_PIPE_POLL_US;  // how long a reader polls (see above)
// How long an instance whose client may give it back hears nothing before it looks whether others
// wait (see above); far beyond the client library's linger.
constexpr int GiveBackLookMs = 2;

// The fields of a pipe's open mode (its direction) and pipe mode (the instance count), and the
// pipe-mode bits this layer does not provide: non-blocking, message type, message read mode.
constexpr ULONG NpAccessMask = 0x0003;
constexpr ULONG NP_ICOUNT = 0x00FF;
constexpr ULONG NP_NOWAIT = 0x8000;
constexpr ULONG NP_TYPE_MESSAGE = 0x0400;
constexpr ULONG NP_READMODE_MESSAGE = 0x0100;
constexpr ULONG PipeModeUnsupported = NP_NOWAIT | NP_TYPE_MESSAGE | NP_READMODE_MESSAGE;
// The mode of the pipe's socket and lock file: its user's alone.
constexpr mode_t OwnerOnlyMode = S_IRUSR | S_IWUSR;

// One pipe name this process serves.
struct ServedName {
  char SocketPath[sizeof(sockaddr_un::sun_path)];
  ULONG RootLength;  // of SocketPath's first bytes, the namespace root
  int ListenFd;      // -1 while the record is unused; its accepts time out (WatchPeriodMs)
  int LockFd;
  dev_t SocketDev;  // the socket file bound, to tell when its name is another file's
  ino_t SocketIno;
  ULONG Instances;     // open instance handles
  ULONG MaxInstances;  // NP_UNLIMITED_INSTANCES for no limit
};

ServedName ServedNames[ServedNameCount];
pthread_mutex_t NamesLock = PTHREAD_MUTEX_INITIALIZER;
bool NamesReady = false;  // set under NamesLock once every ListenFd is -1
// Set under NamesLock by HostStopServingPipes: no socket is bound or made again from then on.
bool NamesStopped = false;

int64_t NowUs() { return PipeClockUs(); }

int64_t NowMs() { return NowUs() / 1000; }

void WaitOrGiveBack(int Fd, const ServedName* Name);

// One receive of at most Count bytes on Fd that polls for up to PollBudgetUs before it blocks:
// what recv(Fd, Buffer, Count, Flags) returns, with EINTR retried. With GiveBackTo, the instance
// of that name takes itself back while it blocks when others wait (see above).
ssize_t PollingReceive(int Fd, void* Buffer, size_t Count, int Flags,
                       const ServedName* GiveBackTo = nullptr) {
  ssize_t Got;
  if (PollBudgetUs > 0) {
    int64_t Deadline = 0;  // taken at the first miss: a ready reply costs no clock read
    for (;;) {
      Got = recv(Fd, Buffer, Count, Flags | MSG_DONTWAIT);
      if (Got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return Got;
      int64_t Now = NowUs();
      if (Deadline == 0) {
        Deadline = Now + PollBudgetUs;
      } else if (Now >= Deadline) {
        break;
      }
      // Yield rather than spin: where readers outnumber free processors, the thread that is to
      // send the awaited bytes may be waiting for this one's processor.
      sched_yield();
    }
  }
  if (GiveBackTo != nullptr) WaitOrGiveBack(Fd, GiveBackTo);
  do {
    Got = recv(Fd, Buffer, Count, Flags);
  } while (Got < 0 && errno == EINTR);
  return Got;
}

// Whether bytes to read (or the peer's hang-up) show up on Fd within one poll budget.
bool PollForInput(int Fd) {
  if (PollBudgetUs == 0) return false;
  uint8_t Byte;
  int64_t Deadline = 0;
  for (;;) {
    ssize_t Got = recv(Fd, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (Got >= 0) return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;  // poll reports it
    int64_t Now = NowUs();
    if (Deadline == 0) {
      Deadline = Now + PollBudgetUs;
    } else if (Now >= Deadline) {
      return false;
    }
    sched_yield();
  }
}

// Builds <root>/pipe/<NAME> for the pipe Name in SocketPath (sizeof sun_path bytes) and the
// root's length in *RootLength. Each component after the prefix must be non-empty and may not be
// "." or "..", nor hold a '/'.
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

// The lock a server holds on a name's lock file, and a client looks for.
struct flock WholeFileLock(short Type) {
  struct flock Lock;
  memset(&Lock, 0, sizeof(Lock));
  Lock.l_type = Type;
  Lock.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file
  return Lock;
}

// Whether a live process holds a lock on the whole file Path (without taking one): false when the
// file is missing, Untestable when it cannot be told.
bool FileIsLocked(const char* Path, bool Untestable) {
  int Fd = open(Path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (Fd < 0) return errno != ENOENT && Untestable;
  struct flock Lock = WholeFileLock(F_WRLCK);
  int Tested;
  do {
    Tested = fcntl(Fd, F_OFD_GETLK, &Lock);
  } while (Tested != 0 && errno == EINTR);
  close(Fd);
  return Tested != 0 ? Untestable : Lock.l_type != F_UNLCK;
}

// Whether a live process holds the lock of the socket SocketPath, that is, serves the name or is
// about to. A lock file that is missing or unlocked means nobody does; one that cannot be tested
// counts as held, so that the client waits as it always did.
bool NameHasServer(const char* SocketPath) { return FileIsLocked(LockPathOf(SocketPath), true); }

// Whether a client waits for an instance of Name: one announced itself on the waiting clients'
// file, or a connect waits in the listening socket's queue.
bool OthersWaitFor(const ServedName* Name) {
  pollfd Queue{Name->ListenFd, POLLIN, 0};
  if (poll(&Queue, 1, 0) > 0 && (Queue.revents & POLLIN) != 0) return true;
  return FileIsLocked(SidePathOf(Name->SocketPath, WaitSuffix), false);
}

// Waits until the connection Fd of an instance of Name has bytes to read (or has hung up); while
// it hears nothing, looks every GiveBackLookMs whether others wait, and if so shuts its reading
// side: the client's writes fail from then on, and what it wrote before stays to be read.
void WaitOrGiveBack(int Fd, const ServedName* Name) {
  for (;;) {
    pollfd Client{Fd, POLLIN, 0};
    int Ready = poll(&Client, 1, GiveBackLookMs);
    if (Ready > 0 || (Ready < 0 && errno != EINTR)) return;
    if (Ready == 0 && OthersWaitFor(Name)) {
      shutdown(Fd, SHUT_RD);
      return;
    }
  }
}

sockaddr_un SocketAddress(const char* SocketPath) {
  sockaddr_un Address;
  memset(&Address, 0, sizeof(Address));
  Address.sun_family = AF_UNIX;
  // PipeSocketPath made SocketPath fit with its zero.
  memcpy(Address.sun_path, SocketPath, strnlen(SocketPath, sizeof(Address.sun_path) - 1));
  return Address;
}

void CloseRetry(int Fd) {
  // Linux frees the descriptor even when close reports EINTR, so it is never retried.
  if (Fd >= 0) close(Fd);
}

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
  if (Locked != 0) {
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
// the number use the new file from their next call on. Fresh is closed.
void ReplaceDescriptor(int Fresh, int Fd) {
  dup3(Fresh, Fd, O_CLOEXEC);
  CloseRetry(Fresh);
}

// Restores Name's lock file and socket when a cleaner (or anyone) has removed or replaced them
// (or the whole root): the lock file is made and locked again, so that no second daemon starts
// beside this one, and a new socket is bound where clients look for it. 0 when the name is this
// process's again; ERROR_PIPE_BUSY when another process has taken the lock meanwhile (this
// process then serves nobody new until that one has gone). Caller holds NamesLock.
APIRET RestoreName(ServedName* Name) {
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
    ReplaceDescriptor(Fresh, Name->LockFd);  // the old lock, on a file no one can find, goes
  }
  if (!SocketKept) {
    int Fresh = -1;
    Result = BindSocket(Name, &Fresh);
    if (Result != NO_ERROR) return Result;
    ReplaceDescriptor(Fresh, Name->ListenFd);
  }
  return NO_ERROR;
}

// Caller holds NamesLock.
void PrepareNames() {
  if (NamesReady) return;
  for (ServedName& Name : ServedNames) Name.ListenFd = -1;
  NamesReady = true;
}

// Caller holds NamesLock. The record serving SocketPath, or null.
ServedName* FindName(const char* SocketPath) {
  for (ServedName& Name : ServedNames) {
    if (Name.ListenFd >= 0 && strcmp(Name.SocketPath, SocketPath) == 0) return &Name;
  }
  return nullptr;
}

// Caller holds NamesLock. Adds one instance of SocketPath, listening first when this process does
// not serve the name yet.
APIRET AddInstance(const char* SocketPath, ULONG RootLength, ULONG MaxInstances,
                   ServedName** Served) {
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

// Caller holds NamesLock. The last instance removes the socket, then releases the lock: in this
// order a process that takes the lock next never finds a socket it did not bind.
void DropInstance(ServedName* Name) {
  if (--Name->Instances > 0) return;
  unlink(Name->SocketPath);
  CloseRetry(Name->ListenFd);
  CloseRetry(Name->LockFd);
  Name->ListenFd = -1;
  Name->LockFd = -1;
}

// The pause before an instance's next accept after Failures failed in a row (2 or more).
ULONG AcceptPauseMs(uint32_t Failures) {
  ULONG Pause = FirstAcceptPauseMs;
  for (uint32_t i = 2; i < Failures && Pause < LongestAcceptPauseMs; ++i) Pause *= 2;
  return Pause < LongestAcceptPauseMs ? Pause : LongestAcceptPauseMs;
}

bool LookupInstance(HPIPE Handle, HandleSlot* Slot) {
  return LookupHandle(Handle, Slot) && Slot->Kind == HandleKind::PipeInstance;
}

// Sends the one byte that tells a client an instance has taken it. False when the client has
// gone while it waited in the backlog.
bool GreetClient(int Fd) {
  ssize_t Sent;
  do {
    Sent = send(Fd, &InstanceByte, 1, MSG_NOSIGNAL);
  } while (Sent < 0 && errno == EINTR);
  return Sent == 1;
}

APIRET ErrorOfSocket(int Error) {
  if (Error == EPIPE || Error == ECONNRESET || Error == ENOTCONN) return ERROR_BROKEN_PIPE;
  return ERROR_GEN_FAILURE;
}

// Waits until Fd has bytes to read (or has hung up) or TimeoutMs passes (negative: no limit).
// 0, or ERROR_TIMEOUT.
APIRET WaitForInput(int Fd, LONG TimeoutMs) {
  if (TimeoutMs != 0 && PollForInput(Fd)) return NO_ERROR;
  int64_t Deadline = TimeoutMs < 0 ? 0 : NowMs() + TimeoutMs;
  for (;;) {
    int Left = -1;
    if (TimeoutMs >= 0) {
      int64_t Remaining = Deadline - NowMs();
      Left = Remaining > 0 ? static_cast<int>(Remaining) : 0;
    }
    pollfd Poll{Fd, POLLIN, 0};
    int Ready = poll(&Poll, 1, Left);
    if (Ready > 0) return NO_ERROR;
    if (Ready == 0) return ERROR_TIMEOUT;
    if (errno != EINTR) return ERROR_GEN_FAILURE;
  }
}

void PauseMs(int64_t Ms) {
  timespec Pause{static_cast<time_t>(Ms / 1000), static_cast<long>(Ms % 1000) * 1000000};
  while (nanosleep(&Pause, &Pause) != 0 && errno == EINTR) {
  }
}

// Says, while the returned descriptor stays open, that a client waits for an instance of the
// socket SocketPath: a read lock on the file beside it, which goes with the descriptor, or with the
// process. -1 when the file cannot be made or locked; the client then waits unannounced.
int AnnounceWaiting(const char* SocketPath) {
  int Fd =
      open(SidePathOf(SocketPath, WaitSuffix), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (Fd < 0) return -1;
  struct flock Lock = WholeFileLock(F_RDLCK);
  if (fcntl(Fd, F_OFD_SETLK, &Lock) != 0) {
    CloseRetry(Fd);
    return -1;
  }
  return Fd;
}

// Waits until Deadline for the instance's byte on the connected socket Client. A client that no
// instance has taken within WaitUnannouncedMs (the time a free instance needs to take it) says
// that it waits for as long as it does, so that a program holding an instance it can spare gives
// it back (HostPipeHasWaiters).
APIRET WaitForInstance(const char* SocketPath, int Client, int64_t Deadline) {
  int64_t Remaining = Deadline - NowMs();
  if (Remaining <= WaitUnannouncedMs) {
    return WaitForInput(Client, Remaining > 0 ? static_cast<LONG>(Remaining) : 0);
  }
  APIRET Result = WaitForInput(Client, WaitUnannouncedMs);
  if (Result == NO_ERROR) return Result;
  int Announced = AnnounceWaiting(SocketPath);
  Remaining = Deadline - NowMs();
  Result = WaitForInput(Client, Remaining > 0 ? static_cast<LONG>(Remaining) : 0);
  if (Announced >= 0) CloseRetry(Announced);
  return Result;
}

// One attempt to reach a serving instance: connect (bound first when the client GivesBack), then
// wait until Deadline for its byte.
// 0 with *Fd connected; ERROR_PIPE_BUSY when no instance took the client in time (worth another
// attempt while time is left); ERROR_PIPE_NOT_CONNECTED when no process serves the name at all
// (no socket, or a refused connect, and nobody holds the lock); ERROR_ACCESS_DENIED when the
// socket may not be reached.
APIRET TryConnect(const sockaddr_un& Address, bool GivesBack, int64_t Deadline, int* Fd) {
  int Client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Client < 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (GivesBack) {
    // Autobind: the server sees a bound peer (see above). Should it fail, the client keeps its
    // instance as a plain one does.
    sockaddr_un Auto{};
    Auto.sun_family = AF_UNIX;
    bind(Client, reinterpret_cast<const sockaddr*>(&Auto), sizeof(Auto.sun_family));
  }
  int Connected;
  do {
    Connected = connect(Client, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address));
  } while (Connected != 0 && errno == EINTR);
  if (Connected != 0) {
    int Error = errno;
    CloseRetry(Client);
    // No socket, or a stale one: a server that holds the lock is starting (it binds and listens
    // just after it takes the lock), or ending; otherwise nobody serves the name.
    if (Error == ENOENT || Error == ECONNREFUSED) {
      return NameHasServer(Address.sun_path) ? ERROR_PIPE_BUSY : ERROR_PIPE_NOT_CONNECTED;
    }
    // A full backlog: nobody can take the client now.
    if (Error == EAGAIN) return ERROR_PIPE_BUSY;
    return Error == EACCES || Error == EPERM ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;
  }
  APIRET Result = WaitForInstance(Address.sun_path, Client, Deadline);
  if (Result != NO_ERROR) {
    CloseRetry(Client);
    return ERROR_PIPE_BUSY;
  }
  uint8_t Byte = 0xFF;
  ssize_t Got;
  do {
    Got = recv(Client, &Byte, 1, 0);
  } while (Got < 0 && errno == EINTR);
  // End of stream here: the server closed its socket with the client still in the backlog.
  if (Got != 1 || Byte != InstanceByte) {
    CloseRetry(Client);
    return Got == 1 ? ERROR_BROKEN_PIPE : ERROR_PIPE_BUSY;
  }
  int Flags = fcntl(Client, F_GETFL);
  if (Flags < 0 || fcntl(Client, F_SETFL, Flags & ~O_NONBLOCK) != 0) {
    CloseRetry(Client);
    return ERROR_GEN_FAILURE;
  }
  *Fd = Client;
  return NO_ERROR;
}

}  // namespace

int64_t PipeClockUs() {
  timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000000 + Now.tv_nsec / 1000;
}

APIRET DosCreateNPipe(const char* Name, HPIPE* Handle, ULONG OpenMode, ULONG PipeMode,
                      ULONG OutBufferSize, ULONG InBufferSize, ULONG TimeoutMs) {
  CallArgs Args{};
  Args.Name = Name;
  Args.Count = PipeMode;
  APIRET Result;
  if (Intercept(Service::CreateNPipe, Args, &Result)) return Result;
  // Socket buffers are the kernel's; the sizes and the default wait are accepted as given.
  (void)OutBufferSize;
  (void)InBufferSize;
  (void)TimeoutMs;
  ULONG MaxInstances = PipeMode & NP_ICOUNT;
  if (Handle == nullptr || (OpenMode & NpAccessMask) != NP_ACCESS_DUPLEX || MaxInstances == 0 ||
      (PipeMode & PipeModeUnsupported) != 0) {
    return ERROR_INVALID_PARAMETER;
  }
  char SocketPath[sizeof(sockaddr_un::sun_path)];
  ULONG RootLength = 0;
  Result = PipeSocketPath(Name, SocketPath, &RootLength);
  if (Result != NO_ERROR) return Result;
  ServedName* Served = nullptr;
  pthread_mutex_lock(&NamesLock);
  PrepareNames();
  Result = AddInstance(SocketPath, RootLength, MaxInstances, &Served);
  if (Result == NO_ERROR) {
    Result = NewHandle(HandleSlot{HandleKind::PipeInstance, -1, Served}, Handle);
    if (Result != NO_ERROR) DropInstance(Served);
  }
  pthread_mutex_unlock(&NamesLock);
  return Result;
}

APIRET DosConnectNPipe(HPIPE Handle) {
  CallArgs Args{};
  Args.Handle = Handle;
  APIRET Result;
  if (Intercept(Service::ConnectNPipe, Args, &Result)) return Result;
  HandleSlot Slot;
  if (!LookupInstance(Handle, &Slot)) return ERROR_INVALID_HANDLE;
  if (Slot.Fd >= 0) return NO_ERROR;  // already serving a client
  if (Slot.AcceptFailures >= 2) DosSleep(AcceptPauseMs(Slot.AcceptFailures));
  ServedName* Name = static_cast<ServedName*>(Slot.Extra);
  for (;;) {
    // Before every accept: the runtime files are this process's own, or are made so.
    pthread_mutex_lock(&NamesLock);
    Result = RestoreName(Name);
    pthread_mutex_unlock(&NamesLock);
    if (Result == NO_ERROR) WatchArena();
    sockaddr_un Bound;
    socklen_t BoundLength = sizeof(Bound);
    int Fd = Result == NO_ERROR ? accept4(Name->ListenFd, reinterpret_cast<sockaddr*>(&Bound),
                                          &BoundLength, SOCK_CLOEXEC)
                                : -1;
    if (Fd < 0 && Result == NO_ERROR) {
      // No client yet: wait, looking at the runtime files again now and then. A client that gave
      // up before it was accepted, or a signal: wait for the next one.
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // WatchPeriodMs passed
      if (errno == EINTR || errno == ECONNABORTED) continue;
      Result = errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_GEN_FAILURE;
    }
    if (Fd < 0) {
      Slot.AcceptFailures++;
      UpdateHandle(Handle, Slot);
      return Result;
    }
    if (!GreetClient(Fd)) {
      CloseRetry(Fd);
      continue;
    }
    ucred Peer;
    if (PeerCredentials(Fd, &Peer)) NoteClient(Peer.pid);
    Slot.Fd = Fd;
    Slot.AcceptFailures = 0;
    Slot.GiveBack = BoundLength > sizeof(Bound.sun_family) ? 1 : 0;  // a bound client (see above)
    if (!UpdateHandle(Handle, Slot)) {
      CloseRetry(Fd);
      return ERROR_INVALID_HANDLE;
    }
    return NO_ERROR;
  }
}

namespace {

// The credentials the kernel recorded when the client of instance Slot connected.
APIRET PeerOf(const HandleSlot& Slot, ucred* Peer) {
  if (Slot.Fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  return PeerCredentials(Slot.Fd, Peer) ? NO_ERROR : ERROR_BROKEN_PIPE;
}

}  // namespace

APIRET PeerProcessOf(int Fd, HostProcess* Process) {
  ucred Peer;
  if (!PeerCredentials(Fd, &Peer)) return ERROR_BROKEN_PIPE;
  // A peer in a pid namespace this process cannot see has pid 0: no process to name.
  if (Peer.pid <= 0) return ERROR_ACCESS_DENIED;
  Process->Pid = Peer.pid;
  Process->StartTag = ProcessTag(Peer.pid);
  return NO_ERROR;
}

APIRET DosQueryNPipeInfo(HPIPE Handle, ULONG InfoLevel, PVOID Buffer, ULONG BufferSize) {
  CallArgs Args{};
  Args.Handle = Handle;
  Args.Buffer = Buffer;
  Args.Count = InfoLevel;
  APIRET Result;
  if (Intercept(Service::QueryNPipeInfo, Args, &Result)) return Result;
  HandleSlot Slot;
  if (!LookupInstance(Handle, &Slot)) return ERROR_INVALID_HANDLE;
  // Level 2, the client's identity, is the only level provided.
  if (InfoLevel != 2 || Buffer == nullptr || BufferSize < sizeof(ULONG)) {
    return ERROR_INVALID_PARAMETER;
  }
  ucred Peer;
  APIRET Known = PeerOf(Slot, &Peer);
  if (Known != NO_ERROR) return Known;
  // A Unix socket only has local peers; one of another user is not this machine's own client.
  ULONG Identity = Peer.uid == geteuid() || Peer.uid == 0 ? 0 : 1;
  memcpy(Buffer, &Identity, sizeof(Identity));
  return NO_ERROR;
}

APIRET HostQueryNPipeClient(HPIPE Handle, HostProcess* Client) {
  CallArgs Args{};
  Args.Handle = Handle;
  Args.Buffer = Client;
  APIRET Result;
  if (Intercept(Service::QueryNPipeClient, Args, &Result)) return Result;
  HandleSlot Slot;
  if (!LookupInstance(Handle, &Slot)) return ERROR_INVALID_HANDLE;
  if (Slot.Fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  return PeerProcessOf(Slot.Fd, Client);
}

APIRET DosDisConnectNPipe(HPIPE Handle) {
  CallArgs Args{};
  Args.Handle = Handle;
  APIRET Result;
  if (Intercept(Service::DisConnectNPipe, Args, &Result)) return Result;
  HandleSlot Slot;
  if (!LookupInstance(Handle, &Slot)) return ERROR_INVALID_HANDLE;
  if (Slot.Fd < 0) return NO_ERROR;
  int Fd = Slot.Fd;
  Slot.Fd = -1;
  if (!UpdateHandle(Handle, Slot)) return ERROR_INVALID_HANDLE;
  CloseRetry(Fd);  // unread bytes are dropped with the connection
  return NO_ERROR;
}

APIRET HostOpenPipeClient(const char* Name, LONG TimeoutMs, HFILE* Handle) {
  return OpenPipeClient(Name, TimeoutMs, false, Handle);
}

APIRET OpenPipeClient(const char* Name, LONG TimeoutMs, bool GivesBack, HFILE* Handle) {
  CallArgs Args{};
  Args.Name = Name;
  Args.Count = static_cast<ULONG>(TimeoutMs);
  APIRET Result;
  if (Intercept(Service::OpenPipeClient, Args, &Result)) return Result;
  if (Handle == nullptr) return ERROR_INVALID_PARAMETER;
  char SocketPath[sizeof(sockaddr_un::sun_path)];
  ULONG RootLength = 0;
  Result = PipeSocketPath(Name, SocketPath, &RootLength);
  if (Result != NO_ERROR) return Result;
  sockaddr_un Address = SocketAddress(SocketPath);
  int64_t Start = NowMs();
  int64_t Deadline = Start + (TimeoutMs < 0 ? NP_DEFAULT_WAIT : TimeoutMs);
  int64_t Delay = FirstRetryDelayMs;
  for (;;) {
    int Fd = -1;
    Result = TryConnect(Address, GivesBack, TimeoutMs == 0 ? Start + SingleTryGreetingMs : Deadline,
                        &Fd);
    if (Result == NO_ERROR) {
      Result = NewHandle(HandleSlot{HandleKind::PipeClient, Fd, nullptr}, Handle);
      if (Result != NO_ERROR) CloseRetry(Fd);
      return Result;
    }
    // Nobody to wait for: told at once, and apart from a busy server.
    if (Result == ERROR_PIPE_NOT_CONNECTED) return Result;
    int64_t Remaining = Deadline - NowMs();
    if (Result != ERROR_PIPE_BUSY || Remaining <= 0) return Result;
    PauseMs(Delay < Remaining ? Delay : Remaining);
    Delay = Delay * 2 < LongestRetryDelayMs ? Delay * 2 : LongestRetryDelayMs;
  }
}

APIRET HostWaitReadable(HFILE Handle, LONG TimeoutMs) {
  CallArgs Args{};
  Args.Handle = Handle;
  Args.Count = static_cast<ULONG>(TimeoutMs);
  APIRET Result;
  if (Intercept(Service::WaitReadable, Args, &Result)) return Result;
  HandleSlot Slot;
  if (!LookupHandle(Handle, &Slot) ||
      (Slot.Kind != HandleKind::PipeClient && Slot.Kind != HandleKind::PipeInstance)) {
    return ERROR_INVALID_HANDLE;
  }
  if (Slot.Fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  return WaitForInput(Slot.Fd, TimeoutMs);
}

APIRET PipeRead(HFILE Handle, const HandleSlot& Slot, PVOID Buffer, ULONG Count, ULONG* Actual) {
  if (Actual == nullptr) return ERROR_INVALID_PARAMETER;
  *Actual = 0;
  if (Slot.Fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  if (Count == 0) return NO_ERROR;
  const ServedName* GiveBackTo = Slot.Kind == HandleKind::PipeInstance && Slot.GiveBack == 2
                                     ? static_cast<const ServedName*>(Slot.Extra)
                                     : nullptr;
  ssize_t Got = PollingReceive(Slot.Fd, Buffer, Count, 0, GiveBackTo);
  if (Got < 0) return ErrorOfSocket(errno);
  *Actual = static_cast<ULONG>(Got);
  if (Got > 0 && Slot.GiveBack == 1) {
    // Between requests from now on: a client that was starved between the instance's byte and
    // its first request would otherwise lose the new instance before it could use it.
    HandleSlot Heard = Slot;
    Heard.GiveBack = 2;
    UpdateHandle(Handle, Heard);
  }
  return NO_ERROR;
}

APIRET PipeWrite(HFILE Handle, const HandleSlot& Slot, const void* Buffer, ULONG Count,
                 ULONG* Actual) {
  (void)Handle;
  if (Actual == nullptr) return ERROR_INVALID_PARAMETER;
  *Actual = 0;
  if (Slot.Fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  const char* Bytes = static_cast<const char*>(Buffer);
  while (*Actual < Count) {
    // MSG_NOSIGNAL: a peer that has gone makes the write fail; it never raises SIGPIPE.
    ssize_t Sent = send(Slot.Fd, Bytes + *Actual, Count - *Actual, MSG_NOSIGNAL);
    if (Sent < 0) {
      if (errno == EINTR) continue;
      return ErrorOfSocket(errno);
    }
    *Actual += static_cast<ULONG>(Sent);
  }
  return NO_ERROR;
}

APIRET PipeClose(HFILE Handle, const HandleSlot& Slot) {
  // The slot taken now, not the copy passed in: an instance may have taken a client since.
  HandleSlot Current;
  if (!TakeHandle(Handle, &Current) || Current.Kind != Slot.Kind) return ERROR_INVALID_HANDLE;
  CloseRetry(Current.Fd);
  if (Current.Kind == HandleKind::PipeInstance) {
    pthread_mutex_lock(&NamesLock);
    DropInstance(static_cast<ServedName*>(Current.Extra));
    pthread_mutex_unlock(&NamesLock);
  }
  return NO_ERROR;
}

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

APIRET HostStopServingPipes() {
  pthread_mutex_lock(&NamesLock);
  NamesStopped = true;
  for (ServedName& Name : ServedNames) {
    if (Name.ListenFd < 0) continue;
    unlink(Name.SocketPath);
    // Wakes the instances that wait in accept; the descriptor stays open (its number is theirs)
    // and the lock file stays held, so no second server starts until this process has ended.
    shutdown(Name.ListenFd, SHUT_RDWR);
  }
  pthread_mutex_unlock(&NamesLock);
  return NO_ERROR;
}

BOOL32 HostPipeHasWaiters(const char* Name) {
  char SocketPath[sizeof(sockaddr_un::sun_path)];
  ULONG RootLength = 0;
  if (PipeSocketPath(Name, SocketPath, &RootLength) != NO_ERROR) return 0;
  return FileIsLocked(SidePathOf(SocketPath, WaitSuffix), false) ? 1 : 0;
}

int TakePipeTurn(const char* Name) {
  char SocketPath[sizeof(sockaddr_un::sun_path)];
  ULONG RootLength = 0;
  if (PipeSocketPath(Name, SocketPath, &RootLength) != NO_ERROR) return -1;
  if (!FileIsLocked(SidePathOf(SocketPath, WaitSuffix), false)) return -1;
  int Fd = open(SidePathOf(SocketPath, TurnSuffix), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                OwnerOnlyMode);
  if (Fd < 0) return -1;
  struct flock Lock = WholeFileLock(F_WRLCK);
  if (fcntl(Fd, F_OFD_SETLK, &Lock) != 0) {
    CloseRetry(Fd);  // another client gives one back this moment
    return -1;
  }
  return Fd;
}
