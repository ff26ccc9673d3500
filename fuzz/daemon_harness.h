// What the fuzz targets of the request decoder and the pipe server share: a daemon in the fuzzing
// process with its profile table, real gettable blocks for requests to name, profiles in a
// scratch folder of their own (no flushes: nothing here has to survive a crash), and the undoing
// of every input's effects so that each input starts from the same state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/platform/fault.h"
#include "host/platform/os2.h"

// Reads the fuzz input front to back; past its end every read gives zeros.
struct InputCursor {
  const uint8_t* Data;
  size_t Size;
  size_t At;
  bool AtEnd() const { return At >= Size; }
  uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  // Copies up to Length bytes into Out and returns how many there were.
  size_t Take(uint8_t* Out, size_t Length);
};

// Prepares the process once: the namespace root, the blocks, the table and the writer, and the
// scratch folder, where plain file names resolve. Script, when not null, answers the calls it
// wants first; every file change it lets through must then lie inside the scratch folder.
void StartHarness(CallScript Script);

// Fills the blocks from the input: a count of patches, then for each its block, offset, length and
// bytes. Every input starts from zeroed blocks.
void FillBlocks(InputCursor* In);

// Turns the address fields of a query or write request in place into addresses of the harness's
// blocks: a field from 1 MiB to below 16 MiB names block (value >> 20) - 1 at offset
// (value & 0xFFFFF), both modulo what the harness has (one block is not gettable, one freed);
// other values stay as they are (0 is an absent field, the rest lie outside the arena).
constexpr uint32_t BlockField(uint32_t Block, uint32_t Offset) {
  return (Block + 1) << 20 | Offset;
}
void RelocateRequest(uint8_t* Request, uint32_t Length);

// Checks what a reply may be for a request of Length bytes (aborts on a reply no request has).
void CheckReply(const uint8_t* Request, uint32_t Length, const void* Reply, uint32_t ReplyLength);

// The client processes an input may speak for: this process, and two that have ended (this pid
// with other start tags), whose opens the table may reclaim.
constexpr uint32_t HarnessClientCount = 3;
HostProcess HarnessClient(uint32_t Which);

// The byte before each request of fuzz_request: bits 0-1 pick the client process
// (HarnessClient); with bit 7 set the arena file is cut short during the request, at the start of
// writable block (bits 4-5), or one page into it with bit 6, at the moment bits 2-3 name: when the
// grant of the request's address field 0, 1 or 2 passes the dispatch point (the grants before it
// then hold, and the copies out of their blocks meet missing pages), or, for 3, once the operation
// holds its profile, before it copies into the buffer. EndArenaCut grows the file back. With bit
// 7 clear and bits 4-6 set, another thread takes the arena table's lock at that moment and
// sleeps holding it until the request ends (at most four times an input: each may cost the
// daemon's bounded wait).
constexpr uint8_t ArenaCutFlag = 0x80;
constexpr uint8_t TableHoldBits = 0x70;
constexpr uint8_t ArenaCutByte(uint32_t Field, uint32_t Block, bool PageIn) {
  return static_cast<uint8_t>(ArenaCutFlag | (PageIn ? 0x40 : 0) | (Block & 3) << 4 |
                              (Field & 3) << 2);
}
constexpr uint8_t TableHoldByte(uint32_t Field) {
  return static_cast<uint8_t>(TableHoldBits | (Field & 3) << 2);
}
void ArmArenaCut(uint8_t Control);
void EndArenaCut();

// Closes every profile the input left open and empties the scratch folder.
void ResetHarness();
