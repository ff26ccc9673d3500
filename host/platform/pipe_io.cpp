// Bytes on a pipe's connection: DosRead, DosWrite and the waits for input on instance and client
// pipes alike (files.cpp hands those handles over through pipe_io.h).
//
// Every wait for bytes on a connection (DosRead on an instance or a client pipe, the client's wait
// for the instance's byte and HostWaitReadable) first polls without sleeping for up to
// PollBudgetUs, yielding the processor between polls, and only then sleeps in the kernel as a plain
// blocking read does. The answer to a request usually comes within a few microseconds, and waking
// a sleeping thread on another processor costs ten times that; a reader that finds nothing within
// the budget sleeps, so an idle connection costs no processor time beyond one budget after its
// last message. A reader's states: Polling (until the budget is spent), Sleeping (in recv or
// poll), Done (bytes, the peer's hang-up, a timeout or a failure). An instance whose client may
// give it back sleeps in poll instead, looking every GiveBackLookMs whether others wait, and then
// shuts its reading side (pipes.cpp says why).
//
// The arena a client maps goes to its server beside the request bytes: the first write of a
// connection made while the process maps its arena carries the arena file's descriptor as
// SCM_RIGHTS data (pipe_io.h says what the server does with it). A server's reads take at most
// ToldCapacity descriptors; any beyond the first are closed.
#include "host/platform/pipe_io.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "host/platform/arena_mapping.h"
#include "host/platform/pipe_names.h"

namespace {

constexpr size_t ToldCapacity = 4;

// One receive of at most Count bytes on Fd, as recv. With Told (a server's read), a descriptor sent
// beside the bytes is kept in *Told (the caller's to close), and any further ones are closed.
ssize_t ReceiveOnce(int Fd, void* Buffer, size_t Count, int Flags, int* Told) {
  if (Told == nullptr) return recv(Fd, Buffer, Count, Flags);
  iovec Bytes{Buffer, Count};
  alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int) * ToldCapacity)];
  msghdr Message{};
  Message.msg_iov = &Bytes;
  Message.msg_iovlen = 1;
  Message.msg_control = Control;
  Message.msg_controllen = sizeof Control;
  ssize_t Got = recvmsg(Fd, &Message, Flags | MSG_CMSG_CLOEXEC);
  if (Got < 0 || Message.msg_controllen == 0) return Got;
  for (cmsghdr* C = CMSG_FIRSTHDR(&Message); C != nullptr; C = CMSG_NXTHDR(&Message, C)) {
    if (C->cmsg_level != SOL_SOCKET || C->cmsg_type != SCM_RIGHTS) continue;
    size_t Count_ = (C->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < Count_; ++i) {
      int Passed;
      memcpy(&Passed, CMSG_DATA(C) + i * sizeof(int), sizeof Passed);
      if (*Told < 0) {
        *Told = Passed;
      } else {
        CloseRetry(Passed);
      }
    }
  }
  return Got;
}

// Sends the bytes with the descriptor of the arena this process maps beside them, as send with
// MSG_NOSIGNAL; *Told says whether the descriptor went. A process that maps no arena yet sends the
// bytes alone.
ssize_t SendTelling(int Fd, const char* Bytes, size_t Count, bool* Told) {
  *Told = false;
  if (MappedArena() == nullptr) return send(Fd, Bytes, Count, MSG_NOSIGNAL);
  MappingUse Use;  // the descriptor stays this arena's while it goes
  int ArenaFd = ArenaToTell();
  if (ArenaFd < 0) return send(Fd, Bytes, Count, MSG_NOSIGNAL);
  iovec Data{const_cast<char*>(Bytes), Count};
  alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(int))];
  msghdr Message{};
  Message.msg_iov = &Data;
  Message.msg_iovlen = 1;
  Message.msg_control = Control;
  Message.msg_controllen = sizeof Control;
  cmsghdr* C = CMSG_FIRSTHDR(&Message);
  C->cmsg_level = SOL_SOCKET;
  C->cmsg_type = SCM_RIGHTS;
  C->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(C), &ArenaFd, sizeof ArenaFd);
  ssize_t Sent = sendmsg(Fd, &Message, MSG_NOSIGNAL);
  *Told = Sent > 0;
  return Sent;
}

constexpr int64_t PollBudgetUs = HOST_PIPE_POLL_US;  // how long a reader polls (see above)
// How long an instance whose client may give it back hears nothing before it looks whether others
// wait; far beyond the client library's linger.
constexpr int GiveBackLookMs = 2;

int64_t NowUs() { return PipeClockUs(); }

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

// One receive of at most Count bytes on Fd that polls for up to PollBudgetUs before it blocks:
// what recv(Fd, Buffer, Count, Flags) returns, with EINTR retried. With GiveBackTo, the instance
// of that name takes itself back while it blocks when others wait (WaitOrGiveBack). With Told, as
// ReceiveOnce.
ssize_t PollingReceive(int Fd, void* Buffer, size_t Count, int Flags,
                       const ServedName* GiveBackTo = nullptr, int* Told = nullptr) {
  ssize_t Got;
  if (PollBudgetUs > 0) {
    int64_t Deadline = 0;  // taken at the first miss: a ready reply costs no clock read
    for (;;) {
      Got = ReceiveOnce(Fd, Buffer, Count, Flags | MSG_DONTWAIT, Told);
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
    Got = ReceiveOnce(Fd, Buffer, Count, Flags, Told);
  } while (Got < 0 && errno == EINTR);
  return Got;
}

// Whether Ready() comes true within one poll budget, asked again after each yield of the processor.
template <typename Condition>
bool PollWithinBudget(Condition Ready) {
  if (PollBudgetUs == 0) return false;
  int64_t Deadline = 0;
  for (;;) {
    if (Ready()) return true;
    int64_t Now = NowUs();
    if (Deadline == 0) {
      Deadline = Now + PollBudgetUs;
    } else if (Now >= Deadline) {
      return false;
    }
    sched_yield();
  }
}

// Whether bytes to read (or the peer's hang-up) show up on Fd within one poll budget.
bool PollForInput(int Fd) {
  return PollWithinBudget([Fd] {
    uint8_t Byte;
    ssize_t Got = recv(Fd, &Byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // A failure other than "nothing yet" counts: the poll that follows reports it.
    return Got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  });
}

}  // namespace

bool PollForConnection(int ListenFd) {
  return PollWithinBudget([ListenFd] {
    pollfd Queue{ListenFd, POLLIN, 0};
    return poll(&Queue, 1, 0) != 0;  // a connect waits, or poll reports a failure
  });
}

int64_t PipeClockUs() {
  timespec Now;
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return static_cast<int64_t>(Now.tv_sec) * 1000000 + Now.tv_nsec / 1000;
}

int64_t NowMs() { return NowUs() / 1000; }

void CloseRetry(int Fd) {
  // Linux frees the descriptor even when close reports EINTR, so it is never retried.
  if (Fd >= 0) close(Fd);
}

APIRET ErrorOfSocket(int Error) {
  if (Error == EPIPE || Error == ECONNRESET || Error == ENOTCONN) return ERROR_BROKEN_PIPE;
  return ERROR_GEN_FAILURE;
}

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
  int Told = -1;
  bool Instance = Slot.Kind == HandleKind::PipeInstance;
  ssize_t Got = PollingReceive(Slot.Fd, Buffer, Count, 0, GiveBackTo, Instance ? &Told : nullptr);
  if (Got < 0) {
    CloseRetry(Told);
    return ErrorOfSocket(errno);
  }
  *Actual = static_cast<ULONG>(Got);
  HandleSlot Heard = Slot;
  // Between requests from now on: a client that was starved between the instance's byte and its
  // first request would otherwise lose the new instance before it could use it.
  if (Got > 0 && Slot.GiveBack == 1) Heard.GiveBack = 2;
  if (Told >= 0) {
    // The requests from this one on are served from the arena told; one refused serves none.
    ULONG Generation = 0;
    bool Taken = TakeToldArena(Told, &Generation) == NO_ERROR;
    if (Slot.ArenaTold != 0) ReleaseToldArena(Slot.Arena);
    Heard.ArenaTold = Taken ? 1 : 0;
    Heard.Arena = Taken ? Generation : HOST_ARENA_REFUSED;
  }
  if (Heard.GiveBack != Slot.GiveBack || Told >= 0) {
    if (!UpdateHandle(Handle, Heard) && Heard.ArenaTold != 0) ReleaseToldArena(Heard.Arena);
  }
  return NO_ERROR;
}

APIRET PipeWrite(HFILE Handle, const HandleSlot& Slot, const void* Buffer, ULONG Count,
                 ULONG* Actual) {
  if (Actual == nullptr) return ERROR_INVALID_PARAMETER;
  *Actual = 0;
  if (Slot.Fd < 0) return ERROR_PIPE_NOT_CONNECTED;
  const char* Bytes = static_cast<const char*>(Buffer);
  bool Telling = Slot.Kind == HandleKind::PipeClient && Slot.ArenaTold == 0 && Count > 0;
  while (*Actual < Count) {
    // MSG_NOSIGNAL: a peer that has gone makes the write fail; it never raises SIGPIPE.
    ssize_t Sent;
    if (Telling) {
      bool Told = false;
      Sent = SendTelling(Slot.Fd, Bytes + *Actual, Count - *Actual, &Told);
      if (Told) {
        Telling = false;
        HandleSlot Now = Slot;
        Now.ArenaTold = 1;
        UpdateHandle(Handle, Now);
      }
    } else {
      Sent = send(Slot.Fd, Bytes + *Actual, Count - *Actual, MSG_NOSIGNAL);
    }
    if (Sent < 0) {
      if (errno == EINTR) continue;
      return ErrorOfSocket(errno);
    }
    *Actual += static_cast<ULONG>(Sent);
  }
  return NO_ERROR;
}
