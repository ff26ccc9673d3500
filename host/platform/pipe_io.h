// Inside the platform layer only: what DosRead, DosWrite and DosClose (files.cpp) call for a handle
// of a pipe instance or a client pipe. pipes.cpp defines them.
#pragma once

#include "host/platform/dispatch.h"

// One read of at most Count bytes; *Actual = 0 means the other side has gone.
APIRET PipeRead(HFILE Handle, const HandleSlot& Slot, PVOID Buffer, ULONG Count, ULONG* Actual);
// Writes all of Count or reports the failure (*Actual tells how much went); never raises SIGPIPE.
APIRET PipeWrite(HFILE Handle, const HandleSlot& Slot, const void* Buffer, ULONG Count,
                 ULONG* Actual);
// Releases everything Handle holds, its slot in the handle table included (FreeHandle).
APIRET PipeClose(HFILE Handle, const HandleSlot& Slot);
// The process at the other end of the connected socket Fd, with its start tag:
// ERROR_ACCESS_DENIED when it lies in a pid namespace this process cannot see.
APIRET PeerProcessOf(int Fd, HostProcess* Process);
// The monotonic clock in microseconds.
int64_t PipeClockUs();
// Client half: HostOpenPipeClient, for a client that GivesBack: one that takes a write failing
// with ERROR_BROKEN_PIPE before any byte went as "not received" and sends the request again on a
// new connection, so that the server may take its instance back between two requests while others
// wait (pipes.cpp says how).
APIRET OpenPipeClient(const char* Name, LONG TimeoutMs, bool GivesBack, HFILE* Handle);
// Client half: when some client waits for an instance of the pipe Name (HostPipeHasWaiters) and no
// other client is giving one back for the waiting ones right now, takes that turn: a descriptor
// that holds it until closed. The caller gives its instance back, and closes the descriptor once
// its own next connect has been through or has failed. -1 when nobody waits or the turn is taken.
int TakePipeTurn(const char* Name);
