// The client library's test server: the daemon's own request handler behind the pipe, with three
// instances, serving the profiles of its working directory. Two requests are scripted for what no
// working daemon does, so that the library's handling of them can be tested: a close of handle 640
// is never answered, and a close of handle 109 hangs up.
//
// Usage: ombrix_test_server (the namespace root comes from OS2EMU_ROOT as for every process).
// It prints "ready" once its instances exist and runs until it is ended.
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "host/pipe_server.h"
#include "store/profile_table.h"

namespace {

constexpr int32_t SilentHandle = 640;
constexpr int32_t HangUpHandle = 109;

// The scripted handle of a close request, or 0 for any other request.
int32_t ScriptedClose(const uint8_t* Request, ULONG Length) {
  if (Length != CloseRequestLength) return 0;
  CloseRequest Close;
  memcpy(&Close, Request, sizeof Close);
  bool Scripted =
      Close.Code == RequestClose && (Close.Handle == SilentHandle || Close.Handle == HangUpHandle);
  return Scripted ? Close.Handle : 0;
}

// Answers the requests of one local client until it goes (or a script hangs up).
void ServeClient(HPIPE Pipe, ULONG Slot, HostProcess Client) {
  uint8_t Request[MaxRequestLength];
  ULONG Got = 0;
  while (DosRead(Pipe, Request, sizeof Request, &Got) == NO_ERROR && Got > 0) {
    int32_t Script = ScriptedClose(Request, Got);
    if (Script == HangUpHandle) return;
    if (Script == SilentHandle) continue;
    Reply Answer{};
    ULONG ReplyLength = 0;
    RequestOutcome Outcome = HandleRequest(Slot, Client, Request, Got, &Answer, &ReplyLength);
    if (Outcome == RequestOutcome::Disconnect) return;
    if (Outcome == RequestOutcome::Drop) continue;
    ULONG Written = 0;
    if (DosWrite(Pipe, &Answer, ReplyLength, &Written) != NO_ERROR || Written != ReplyLength) {
      return;
    }
  }
}

void Serve(HPIPE Pipe, ULONG Slot) {
  for (;;) {
    if (DosConnectNPipe(Pipe) != NO_ERROR) continue;
    ULONG Identity = ~LocalClientIdentity;
    HostProcess Client{};
    if (DosQueryNPipeInfo(Pipe, PipeInfoClientIdentity, &Identity, sizeof Identity) == NO_ERROR &&
        Identity == LocalClientIdentity && HostQueryNPipeClient(Pipe, &Client) == NO_ERROR) {
      ServeClient(Pipe, Slot, Client);
    }
    DosDisConnectNPipe(Pipe);
  }
}

}  // namespace

int main() {
  if (InitProfileTable() != 0) {
    fprintf(stderr, "ombrix_test_server: cannot ready the profile table\n");
    return 1;
  }
  HPIPE Pipes[ServerSlotCount];
  for (HPIPE& Pipe : Pipes) {
    APIRET Result = DosCreateNPipe(ProfilePipeName, &Pipe, PipeOpenMode, PipeMode,
                                   PipeOutBufferSize, PipeInBufferSize, PipeDefaultWaitMs);
    if (Result != NO_ERROR) {
      fprintf(stderr, "ombrix_test_server: cannot create the pipe: error %u\n", Result);
      return 1;
    }
  }
  printf("ready\n");
  fflush(stdout);
  std::vector<std::thread> Threads;
  for (ULONG Slot = 0; Slot < ServerSlotCount; ++Slot)
    Threads.emplace_back(Serve, Pipes[Slot], Slot);
  for (std::thread& T : Threads) T.join();
  return 0;
}
