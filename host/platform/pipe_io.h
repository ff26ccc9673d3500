// Inside the platform layer only: bytes on a pipe's connection (pipe_io.cpp), for DosRead, DosWrite
// and DosClose (files.cpp) on a handle of a pipe instance or a client pipe, and the waits and
// clock that both sides of a pipe share.
#pragma once

#include "host/platform/dispatch.h"

// One read of at most Count bytes; *Actual = 0 means the other side has gone.
APIRET PipeRead(HFILE Handle, const HandleSlot& Slot, PVOID Buffer, ULONG Count, ULONG* Actual);
// Writes all of Count or reports the failure (*Actual tells how much went); never raises SIGPIPE.
APIRET PipeWrite(HFILE Handle, const HandleSlot& Slot, const void* Buffer, ULONG Count,
                 ULONG* Actual);
// Releases everything Handle holds, its slot in the handle table included (FreeHandle). pipes.cpp
// defines it.
APIRET PipeClose(HFILE Handle, const HandleSlot& Slot);
// The process at the other end of the connected socket Fd, with its start tag:
// ERROR_ACCESS_DENIED when it lies in a pid namespace this process cannot see. pipes.cpp defines
// it.
APIRET PeerProcessOf(int Fd, HostProcess* Process);
// The monotonic clock in microseconds, and in milliseconds.
int64_t PipeClockUs();
int64_t NowMs();
// Closes Fd unless it is negative. Linux frees the descriptor even when close reports EINTR.
void CloseRetry(int Fd);
// The result for a failed send or receive with errno Error.
APIRET ErrorOfSocket(int Error);
// Waits until Fd has bytes to read (or has hung up) or TimeoutMs passes (negative: no limit).
// 0, or ERROR_TIMEOUT.
APIRET WaitForInput(int Fd, LONG TimeoutMs);
// Whether a connect shows up on the listening socket ListenFd within one poll budget: the server's
// wait for its next client polls as reads do before it sleeps in accept.
bool PollForConnection(int ListenFd);
// Sleeps Ms milliseconds, signals or not.
void PauseMs(int64_t Ms);
// Client half (pipe_client.cpp): HostOpenPipeClient, for a client that GivesBack: one that takes a
// write failing with ERROR_BROKEN_PIPE before any byte went as "not received" and sends the request
// again on a new connection, so that the server may take its instance back between two requests
// while others wait (pipes.cpp says how). A client that no instance has taken within QuietMs says
// that it waits (HostPipeHasWaiters); HostOpenPipeClient waits WaitUnannouncedMs, the time a free
// instance needs to take a client.
constexpr LONG WaitUnannouncedMs = 1;
APIRET OpenPipeClient(const char* Name, LONG TimeoutMs, bool GivesBack, LONG QuietMs,
                      HFILE* Handle);
