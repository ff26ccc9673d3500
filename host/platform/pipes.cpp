// The server side of a pipe: instances of a served name (DosCreateNPipe), each taking one client
// at a time, and what the server learns of that client. Instances of one name in one process
// share its listening socket (pipe_names.cpp); each instance handle carries the connection it
// accepted.
//
// An instance handle's states:
//   Listening     created, no client (its slot's Fd -1); DosConnectNPipe restores the name's files,
//                 watches the arena, polls for a client for one poll budget (pipe_io.cpp), then
//                 waits in accept, looking at the files again every watch period. Accepts that
//                 keep failing pause before the next (AcceptPauseMs).
//   Connected     accepted and greeted with the instance byte (Fd set); the client's process is
//                 noted for the arena watch, and whether it may give the instance back (below).
//   Taking back   a client that may give it back has been silent for a while with others
//                 waiting: the reading side is shut (pipe_io.cpp); what the client sent before is
//                 still read and answered, then the next read finds the end and the server
//                 disconnects.
//   Listening     again after DosDisConnectNPipe, which drops the connection and unread bytes.
//   Closed        DosClose (PipeClose) frees the slot; the name's last instance gives the name up.
//
// Giving an instance back: a client that binds its socket before it connects (Linux's autobind,
// a bind with the address family alone, as the client library does) tells the server that it
// takes a failed write (EPIPE) of a request as "not received" and sends the request again on a
// new connection. Of such a client, an instance that has answered at least one request of the
// connection and then heard nothing for 2 ms while another client waits (one has announced
// itself, or a connect waits in the queue) takes itself back: it shuts its reading side, which
// makes the client's next write fail at once. So a client stopped (SIGSTOP) or starved while it
// held an instance keeps it no longer than its current exchange whenever someone else needs it.
// A client that does not bind keeps its instance for as long as it stays connected, as a plain
// blocking pipe would.
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host/platform/arena_mapping.h"
#include "host/platform/dispatch.h"
#include "host/platform/pipe_io.h"
#include "host/platform/pipe_names.h"
#include "host/platform/processes.h"

namespace {

// An instance whose accepts keep failing (no descriptor left, no memory) waits before the next
// attempt: not after the first failure, then FirstAcceptPauseMs, doubling up to
// LongestAcceptPauseMs while the failures last.
constexpr ULONG FirstAcceptPauseMs = 1;
constexpr ULONG LongestAcceptPauseMs = 100;

// The fields of a pipe's open mode (its direction) and pipe mode (the instance count), and the
// pipe-mode bits this layer does not provide: non-blocking, message type, message read mode.
constexpr ULONG NpAccessMask = 0x0003;
constexpr ULONG NP_ICOUNT = 0x00FF;
constexpr ULONG NP_NOWAIT = 0x8000;
constexpr ULONG NP_TYPE_MESSAGE = 0x0400;
constexpr ULONG NP_READMODE_MESSAGE = 0x0100;
constexpr ULONG PipeModeUnsupported = NP_NOWAIT | NP_TYPE_MESSAGE | NP_READMODE_MESSAGE;

// The credentials the kernel recorded for the peer of the connected socket Fd when it connected.
bool PeerCredentials(int Fd, ucred* Peer) {
  socklen_t Length = sizeof(*Peer);
  return getsockopt(Fd, SOL_SOCKET, SO_PEERCRED, Peer, &Length) == 0;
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

// The credentials the kernel recorded when the client of instance Slot connected.
APIRET PeerOf(const HandleSlot& Slot, ucred* Peer) {
  if (Slot.Fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  return PeerCredentials(Slot.Fd, Peer) ? NO_ERROR : ERROR_BROKEN_PIPE;
}

}  // namespace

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
  NamesLock.Lock();
  PrepareNames();
  Result = AddInstance(SocketPath, RootLength, MaxInstances, &Served);
  if (Result == NO_ERROR) {
    Result = NewHandle(HandleSlot{HandleKind::PipeInstance, -1, Served}, Handle);
    if (Result != NO_ERROR) DropInstance(Served);
  }
  NamesLock.Unlock();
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
  for (bool Polled = false;; Polled = true) {
    // Before every accept: the runtime files are this process's own, or are made so.
    NamesLock.Lock();
    Result = RestoreName(Name);
    // The accept below waits without the lock. The number read here stays this instance's socket
    // until the instance is closed: the record keeps it while any instance of the name is open,
    // a restore puts a new socket in its place under the same number, and a stop only shuts it.
    int Listen = Name->ListenFd;
    NamesLock.Unlock();
    // A switch that fails leaves the old arena mapped and is tried again at the next accept.
    if (Result == NO_ERROR) (void)WatchArena();
    // The next client often comes at once (a program taking an instance again, a queue of them):
    // polled for, it is taken without a wake-up.
    if (Result == NO_ERROR && !Polled) PollForConnection(Listen);
    sockaddr_un Bound;
    socklen_t BoundLength = sizeof(Bound);
    int Fd = Result == NO_ERROR
                 ? accept4(Listen, reinterpret_cast<sockaddr*>(&Bound), &BoundLength, SOCK_CLOEXEC)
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
    Slot.ArenaTold = 0;  // until the client tells its arena (pipe_io.cpp)
    Slot.Arena = 0;
    Slot.AcceptFailures = 0;
    Slot.GiveBack = BoundLength > sizeof(Bound.sun_family) ? 1 : 0;  // a bound client (see above)
    if (!UpdateHandle(Handle, Slot)) {
      CloseRetry(Fd);
      return ERROR_INVALID_HANDLE;
    }
    return NO_ERROR;
  }
}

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
  APIRET Known = PeerProcessOf(Slot.Fd, Client);
  Client->Arena = Slot.Arena;
  return Known;
}

APIRET HostQueryNPipeArena(HPIPE Handle, uint32_t* Arena) {
  CallArgs Args{};
  Args.Handle = Handle;
  Args.Buffer = Arena;
  APIRET Result;
  if (Intercept(Service::QueryNPipeArena, Args, &Result)) return Result;
  HandleSlot Slot;
  if (!LookupInstance(Handle, &Slot)) return ERROR_INVALID_HANDLE;
  if (Slot.Fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  *Arena = Slot.Arena;
  return NO_ERROR;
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
  HandleSlot Told = Slot;
  Slot.Fd = -1;
  Slot.ArenaTold = 0;
  Slot.Arena = 0;
  if (!UpdateHandle(Handle, Slot)) return ERROR_INVALID_HANDLE;
  if (Told.ArenaTold != 0) ReleaseToldArena(Told.Arena);
  CloseRetry(Fd);  // unread bytes are dropped with the connection
  return NO_ERROR;
}

APIRET PipeClose(HFILE Handle, const HandleSlot& Slot) {
  // The slot taken now, not the copy passed in: an instance may have taken a client since.
  HandleSlot Current;
  if (!TakeHandle(Handle, &Current) || Current.Kind != Slot.Kind) return ERROR_INVALID_HANDLE;
  CloseRetry(Current.Fd);
  if (Current.Kind == HandleKind::PipeInstance) {
    if (Current.ArenaTold != 0) ReleaseToldArena(Current.Arena);
    NamesLock.Lock();
    DropInstance(static_cast<ServedName*>(Current.Extra));
    NamesLock.Unlock();
  }
  return NO_ERROR;
}
