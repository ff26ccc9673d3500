// Fuzzes the request decoder with the operations behind it: each input fills the client blocks and
// then hands a series of reads, as one pipe read each, to HandleRequest, each for one of the
// harness's client processes. Address fields are moved
// into the harness's blocks (daemon_harness.h), so that the names, buffers and values the input
// writes are reached. The byte before each read may cut the arena file short in the middle of the
// request (daemon_harness.h). Every reply must be one the request may get.
#include <cstdint>
#include <cstring>

#include "fuzz/daemon_harness.h"
#include "host/pipe_server.h"
#include "host/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static bool Started = false;
  if (!Started) {
    StartHarness(nullptr);
    Started = true;
  }
  InputCursor In{Data, Size, 0};
  FillBlocks(&In);
  while (!In.AtEnd()) {
    uint8_t Control = In.Byte();
    HostProcess Client = HarnessClient(Control & 3);
    ArmArenaCut(Control);
    uint8_t Request[MaxRequestLength];
    uint32_t Length = static_cast<uint32_t>(In.Take(Request, In.Word() % (MaxRequestLength + 1)));
    RelocateRequest(Request, Length);
    Reply Answer;
    ULONG ReplyLength = 0;
    RequestOutcome Outcome = HandleRequest(0, Client, Request, Length, &Answer, &ReplyLength);
    EndArenaCut();
    if (Outcome == RequestOutcome::Reply) CheckReply(Request, Length, &Answer, ReplyLength);
    if (Outcome == RequestOutcome::Disconnect) {
      uint32_t Code = 0;
      if (Length >= 4) memcpy(&Code, Request, 4);
      if (Code <= RequestWrite) __builtin_trap();  // the four requests never end a connection
    }
  }
  ResetHarness();
  return 0;
}
