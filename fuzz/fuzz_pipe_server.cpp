// Fuzzes the pipe server's loop: ServePipe runs on a scripted stand-in for the pipe calls, which
// the input drives. Creating the instance and connecting fail now and then (the server retries),
// the client identity may be remote or its process unknown, each read delivers the next chunk of
// the input (a request whose address fields name the harness's blocks, see daemon_harness.h), and a
// reply may fail or be cut short. When the input is used up the client goes (a read of 0 bytes) and
// the disconnect fails, which is the one way ServePipe returns.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/daemon_harness.h"
#include "host/pipe_server.h"
#include "host/protocol.h"

namespace {

constexpr HPIPE ScriptedPipe = 0;  // ServePipe's handle before a create that the script answers

InputCursor In;
uint8_t LastRequest[MaxRequestLength];
uint32_t LastLength;

bool PipeScript(Service S, CallArgs& Args, APIRET* Result) {
  switch (S) {
    case Service::CreateNPipe:
      *Result = !In.AtEnd() && In.Byte() % 8 == 0 ? ERROR_PIPE_BUSY : NO_ERROR;
      return true;
    case Service::Sleep:
      *Result = NO_ERROR;
      return true;
    case Service::ConnectNPipe:
      *Result = !In.AtEnd() && In.Byte() % 8 == 0 ? ERROR_PIPE_NOT_CONNECTED : NO_ERROR;
      return true;
    case Service::QueryNPipeInfo: {
      uint8_t B = In.Byte();
      ULONG Identity = B % 16 == 1 ? 1 : 0;
      if (Args.Count != 2 || Args.Buffer == nullptr) abort();
      memcpy(Args.Buffer, &Identity, 4);
      *Result = B % 16 == 2 ? ERROR_INVALID_HANDLE : NO_ERROR;
      return true;
    }
    case Service::QueryNPipeClient: {
      uint8_t B = In.Byte();
      *static_cast<HostProcess*>(Args.Buffer) = HarnessClient(B);
      *Result = B % 16 == 15 ? ERROR_BROKEN_PIPE : NO_ERROR;
      return true;
    }
    case Service::Read: {
      if (Args.Handle != ScriptedPipe) return false;
      if (Args.Count < MaxRequestLength) abort();  // one read must be able to take a whole request
      uint32_t Length =
          static_cast<uint32_t>(In.Take(LastRequest, In.Word() % (MaxRequestLength + 1)));
      RelocateRequest(LastRequest, Length);
      memcpy(Args.Buffer, LastRequest, Length);
      *Args.Actual = Length;
      LastLength = Length;
      *Result = NO_ERROR;
      return true;
    }
    case Service::Write: {
      if (Args.Handle != ScriptedPipe) return false;
      CheckReply(LastRequest, LastLength, Args.Buffer, Args.Count);
      uint8_t B = In.Byte();
      *Args.Actual = B % 16 == 1 ? Args.Count - 1 : Args.Count;
      *Result = B % 16 == 0 && !In.AtEnd() ? ERROR_BROKEN_PIPE : NO_ERROR;
      return true;
    }
    case Service::DisConnectNPipe:
      *Result = In.AtEnd() ? ERROR_PIPE_NOT_CONNECTED : NO_ERROR;
      return true;
    case Service::Close:
      if (Args.Handle != ScriptedPipe) return false;
      *Result = NO_ERROR;
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  static bool Started = false;
  if (!Started) {
    StartHarness(&PipeScript);
    Started = true;
  }
  In = {Data, Size, 0};
  FillBlocks(&In);
  ServePipe(0);
  ResetHarness();
  return 0;
}
