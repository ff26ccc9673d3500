// The client side of a pipe: connecting to a name's socket, waiting for an instance to take the
// client (and saying that it waits), and the retries until the caller's timeout.
//
// One open (HostOpenPipeClient) moves through these states:
//   Connecting  a connect to the socket (a client that gives instances back binds its socket
//               first: pipes.cpp says why); refused or missing while nobody holds the lock file
//               means nobody serves the name: ERROR_PIPE_NOT_CONNECTED at once.
//   Waiting     connected, in the server's backlog, until an instance's byte comes
//   (WaitForInstance);
//               after QuietMs (WaitUnannouncedMs unless the caller says) the client announces
//               itself on the name's wait file, so
//               that a program holding an instance it can spare gives it back.
//   Pausing     no instance took it in time: a pause (doubling up to LongestRetryDelayMs), then
//               Connecting again while time is left.
//   Open        the byte came: the socket is a handle of the handle table.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/platform/dispatch.h"
#include "host/platform/pipe_io.h"
#include "host/platform/pipe_names.h"

namespace {

constexpr int64_t FirstRetryDelayMs = 1;  // a client's first pause between connect attempts
constexpr int64_t LongestRetryDelayMs = 50;
// A client asking for no wait at all makes one attempt, which still gives a free instance this
// long to take it (an accept and one byte; a busy daemon sends nothing).
constexpr int64_t SingleTryGreetingMs = 100;

// Says, while the returned descriptor stays open, that a client waits for an instance of the
// socket SocketPath: a read lock on the file beside it, which goes with the descriptor, or with the
// process. -1 when the file cannot be made or locked; the client then waits unannounced.
int AnnounceWaiting(const char* SocketPath) {
  // O_NONBLOCK: a FIFO that another process put at the name would hold the open until a writer
  // came; on a regular file the flag changes nothing.
  int Fd = open(SidePathOf(SocketPath, WaitSuffix),
                O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (Fd < 0) return -1;
  struct flock Lock = WholeFileLock(F_RDLCK);
  if (fcntl(Fd, F_OFD_SETLK, &Lock) != 0) {
    CloseRetry(Fd);
    return -1;
  }
  return Fd;
}

// Waits until Deadline for the instance's byte on the connected socket Client. A client that no
// instance has taken within QuietMs (WaitUnannouncedMs: the time a free instance needs to take it)
// says that it waits for as long as it does, so that a program holding an instance it can spare
// gives it back (HostPipeHasWaiters).
APIRET WaitForInstance(const char* SocketPath, int Client, LONG QuietMs, int64_t Deadline) {
  int64_t Remaining = Deadline - NowMs();
  if (Remaining <= QuietMs) {
    return WaitForInput(Client, Remaining > 0 ? static_cast<LONG>(Remaining) : 0);
  }
  APIRET Result = WaitForInput(Client, QuietMs);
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
APIRET TryConnect(const sockaddr_un& Address, bool GivesBack, LONG QuietMs, int64_t Deadline,
                  int* Fd) {
  int Client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (Client < 0) return ERROR_NOT_ENOUGH_MEMORY;
  if (GivesBack) {
    // Autobind: the server sees a bound peer. Should it fail, the client keeps its instances as a
    // plain one does.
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
  APIRET Result = WaitForInstance(Address.sun_path, Client, QuietMs, Deadline);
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

APIRET HostOpenPipeClient(const char* Name, LONG TimeoutMs, HFILE* Handle) {
  return OpenPipeClient(Name, TimeoutMs, false, WaitUnannouncedMs, Handle);
}

APIRET OpenPipeClient(const char* Name, LONG TimeoutMs, bool GivesBack, LONG QuietMs,
                      HFILE* Handle) {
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
    Result = TryConnect(Address, GivesBack, QuietMs,
                        TimeoutMs == 0 ? Start + SingleTryGreetingMs : Deadline, &Fd);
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
