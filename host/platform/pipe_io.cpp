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
#include "host/platform/pipe_io.h"

#include <errno.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "host/platform/pipe_names.h"

namespace {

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
// of that name takes itself back while it blocks when others wait (WaitOrGiveBack).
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
