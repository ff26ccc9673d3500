// The pipe server: one instance of "\PIPE\OMBX\PRF" per server thread, the decoding of the four
// requests and of ours beyond them, the access to client shared memory for the length of one
// request, and the replies. The operations themselves live in store/ (open, close) and ops/
// (query, write, snapshot, change set, status).
#pragma once

#include <cstdint>

#include "host/platform/os2.h"
#include "host/protocol.h"

// The instance every server thread creates.
constexpr ULONG PipeOpenMode = NP_ACCESS_DUPLEX;                                           // 2
constexpr ULONG PipeMode = NP_WAIT | NP_TYPE_BYTE | NP_READMODE_BYTE | PipeInstanceCount;  // 3
constexpr ULONG PipeOutBufferSize = MaxReplyLength;                                        // 8
constexpr ULONG PipeInBufferSize = MaxRequestLength;                                       // 260
constexpr ULONG PipeDefaultWaitMs = NP_DEFAULT_WAIT;                                       // 5000
constexpr ULONG CreateRetryDelayMs = 2000;

constexpr ULONG PipeInfoClientIdentity = 2;  // DosQueryNPipeInfo level: the 4-byte client identity
constexpr ULONG LocalClientIdentity = 0;

// Access asked for client blocks: names are only read; a buffer or a value is read and written.
constexpr ULONG NameAccess = PAG_READ;                // 1
constexpr ULONG BufferAccess = PAG_READ | PAG_WRITE;  // 3

// One server thread per pipe instance; each has a slot of fixed storage of its own.
constexpr ULONG ServerSlotCount = PipeInstanceCount;

// Serves one pipe instance for the life of the calling thread: creates it (retrying every
// CreateRetryDelayMs), tells a service manager once the process's first instance exists
// (HostNotifyServiceReady), waits for a client, accepts only a local one whose process it can
// name and answers its requests one at a time until it goes, then waits for the next. Returns
// only when the instance cannot be disconnected; its handle is closed then. ServerSlot (0 to
// ServerSlotCount - 1) picks the fixed storage the thread works in; no two running servers may
// share one. Allocates no memory of its own beyond the copy of a change set while it is applied
// and the status while it is built.
void ServePipe(ULONG ServerSlot);

// What follows one read.
enum class RequestOutcome : uint8_t {
  Reply,       // write the first *ReplyLength bytes of *Answer
  Drop,        // no reply; read the next request on the same connection
  Disconnect,  // a code that is no request: end the connection without a reply
};

// Decodes the Length bytes that one read delivered and runs the operation they ask for, in the
// storage of ServerSlot, for the client process Client (opens and closes are counted for it). On
// Reply, *Answer holds Result (and for a query, a snapshot or a change set Size) and *ReplyLength
// is 4 or 8. Client blocks named by a request are held only while the operation runs (a change
// set's only while it is copied), and only blocks that Client allocated or holds a grant on are
// reached: a request naming any other block fails (-1). Each read is counted by kind for the
// status, and while a monitor is attached each answered request is recorded in the request ring
// (host/request_ring.h); with none attached that costs one relaxed load.
RequestOutcome HandleRequest(ULONG ServerSlot, HostProcess Client, const uint8_t* Request,
                             ULONG Length, Reply* Answer, ULONG* ReplyLength);

// Begins the stop of the serving: a request read from now on is not run (its connection ends
// without a reply), and the requests already running are waited for, up to TimeMs, until their
// replies are written. True when none is left running.
bool DrainRequests(ULONG TimeMs);
