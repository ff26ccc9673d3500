/*
 * Answers the server's pipe calls from a script and records them as log lines. Run points the
 * global State at the script and a local log, installs PipeCall as the hook and calls ServePipe,
 * which then meets PipeCall at each service call. PipeCall either answers by itself or lets the
 * real call go ahead, and each disconnect moves State on to the next client. State is a single
 * global without a lock, so only one run can be active at a time.
 */
#include "tests/host/scripted_pipe.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "host/pipe_server.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

namespace {

constexpr uint32_t PageBytes = 4096;

// The failure counts are copies that the run counts down, which leaves the script's own numbers
// unchanged.
struct RunState {
  PipeScript* Script = nullptr;
  std::vector<std::string>* Log = nullptr;
  uint32_t CreateFailuresLeft = 0;
  uint32_t ConnectFailuresLeft = 0;
  size_t Client = 0;  // index of the connected client; Clients.size() for the refused last one
  size_t Read = 0;
  HPIPE Instance = 0;  // learnt from the first call on it
};
RunState State;

// Matches the whole extent up to the page end, so an address in the middle of a block, such as a
// second name, still finds it.
const PipeScript::ClientBlock* BlockAt(uint32_t Address) {
  for (const PipeScript::ClientBlock& B : State.Script->Blocks) {
    if (Address >= B.Address && Address < B.Address + B.Extent) return &B;
  }
  return nullptr;
}

std::string NameOf(const void* Address) {
  const PipeScript::ClientBlock* B = BlockAt(HostAddressOf(Address));
  return B != nullptr ? B->Name : "?";
}

// Null once all clients are used up, which stands for the extra client that is refused at the end.
ScriptedClient* Connected() {
  if (State.Client >= State.Script->Clients.size()) return nullptr;
  return &State.Script->Clients[State.Client];
}

// True means the call was answered here with *Result; false hands it on to the real service.
bool PipeCall(Service S, CallArgs& Args, APIRET* Result) {
  std::vector<std::string>& Log = *State.Log;
  *Result = NO_ERROR;
  switch (S) {
    case Service::CreateNPipe:
      Log.push_back("create");
      if (State.CreateFailuresLeft == 0) return false;  // the real instance
      --State.CreateFailuresLeft;
      *Result = ERROR_PIPE_BUSY;
      return true;
    case Service::Sleep:
      // Answered without waiting, so the 2000 ms pauses cost the test no time.
      Log.push_back("sleep " + std::to_string(Args.Count));
      return true;
    case Service::ConnectNPipe:
      // Read, Write and Close compare handles with this one to tell the pipe from the files of the
      // operations.
      State.Instance = Args.Handle;
      Log.push_back("connect");
      if (State.ConnectFailuresLeft > 0) {
        --State.ConnectFailuresLeft;
        *Result = ERROR_PIPE_NOT_CONNECTED;
      }
      return true;
    case Service::QueryNPipeInfo: {
      Log.push_back("info");
      ScriptedClient* C = Connected();
      // With no client left the identity is 1, remote, so the last connection is refused before
      // any read.
      ULONG Identity = C != nullptr ? C->Identity : 1;
      if (C != nullptr && C->InfoResult != NO_ERROR) {
        *Result = C->InfoResult;
      } else {
        memcpy(Args.Buffer, &Identity, sizeof Identity);
      }
      return true;
    }
    case Service::QueryNPipeClient: {
      // Every scripted client runs in this process, so that its opens count for one that runs.
      ScriptedClient* C = Connected();
      if (C != nullptr && C->ClientResult != NO_ERROR) {
        *Result = C->ClientResult;
      } else {
        *static_cast<HostProcess*>(Args.Buffer) = ThisProcess();
      }
      return true;
    }
    case Service::Read: {
      if (Args.Handle != State.Instance) return false;  // a file of the operations
      ScriptedClient* C = Connected();
      *Args.Actual = 0;
      std::string Line = "read " + std::to_string(Args.Count) + ": ";
      if (C == nullptr || State.Read >= C->Reads.size()) {
        Log.push_back(Line + "0");
        return true;
      }
      ScriptedRead& R = C->Reads[State.Read];
      if (R.Result != NO_ERROR) {
        ++State.Read;
        *Result = R.Result;
        Log.push_back(Line + "error");
        return true;
      }
      // With 300 bytes and a count of 260 this delivers 260, then 40. The index moves on only when
      // the bytes are used up.
      size_t Take = std::min<size_t>(Args.Count, R.Bytes.size());
      Log.push_back(Line + std::to_string(Take));
      memcpy(Args.Buffer, R.Bytes.data(), Take);
      *Args.Actual = static_cast<ULONG>(Take);
      R.Bytes.erase(R.Bytes.begin(), R.Bytes.begin() + static_cast<ptrdiff_t>(Take));
      if (R.Bytes.empty()) ++State.Read;
      return true;
    }
    case Service::Write: {
      if (Args.Handle != State.Instance) return false;
      // At most two numbers are shown: a 4-byte reply gives one, an 8-byte reply two.
      int32_t Fields[2] = {};
      memcpy(Fields, Args.Buffer, std::min<size_t>(Args.Count, sizeof Fields));
      std::string Line = "write " + std::to_string(Args.Count) + ":";
      for (ULONG i = 0; i < Args.Count / 4 && i < 2; ++i) Line += " " + std::to_string(Fields[i]);
      Log.push_back(Line);
      ScriptedClient* C = Connected();
      *Result = C != nullptr ? C->WriteResult : ERROR_BROKEN_PIPE;
      *Args.Actual = *Result == NO_ERROR ? Args.Count : 0;
      return true;
    }
    case Service::DisConnectNPipe:
      Log.push_back("disconnect");
      // Only the disconnect after the last client fails, and Client then stays where it is.
      if (State.Client >= State.Script->Clients.size()) {
        *Result = ERROR_PIPE_NOT_CONNECTED;  // ends ServePipe
      } else {
        ++State.Client;
        State.Read = 0;
      }
      return true;
    case Service::Close:
      // The real instance is closed; files the operations close are not logged.
      if (Args.Handle == State.Instance) Log.push_back("close");
      return false;
    case Service::GetSharedMem: {
      const PipeScript::ClientBlock* B = BlockAt(HostAddressOf(Args.Buffer));
      // For this call Count holds the access flags: 1 for reading, 3 for reading and writing.
      Log.push_back("get " + NameOf(Args.Buffer) + " " + std::to_string(Args.Count));
      if (B == nullptr || !B->Unmappable) return false;  // the real grant
      *Result = ERROR_ACCESS_DENIED;
      return true;
    }
    case Service::FreeMem:
      Log.push_back("free " + NameOf(Args.Buffer));
      return false;
    case Service::RequestMutexSem:
      // The operations take the global lock first thing: one line says that one ran.
      if (Log.empty() || Log.back() != "lock") Log.push_back("lock");
      return false;
    default:
      return false;
  }
}

}  // namespace

void UseTestRoot() { ProcessNamespaceRoot(); }

// Runs after the hook has been removed, so these frees reach no log.
PipeScript::~PipeScript() {
  for (const ClientBlock& B : Blocks) DosFreeMem(HostPointerAt(B.Address));
}

uint32_t PipeScript::Block(const std::string& Name, uint32_t Size, bool Gettable) {
  UseTestRoot();
  PVOID Base = nullptr;
  ULONG Flags = PAG_READ | PAG_WRITE | PAG_COMMIT | (Gettable ? OBJ_GETTABLE : 0);
  if (DosAllocSharedMem(&Base, nullptr, Size, Flags) != NO_ERROR) {
    ADD_FAILURE() << "DosAllocSharedMem(" << Size << ") failed";
    return 0;
  }
  uint32_t Address = HostAddressOf(Base);
  // The extent is rounded up to whole pages: 4 bytes give 4096, 4097 give 8192.
  Blocks.push_back({Name, Address, (Size + PageBytes - 1) / PageBytes * PageBytes, false});
  return Address;
}

uint8_t* PipeScript::Bytes(uint32_t Address) const {
  return static_cast<uint8_t*>(HostPointerAt(Address));
}

// Takes effect only if called before Run; an address outside every block marks nothing.
void PipeScript::Unmappable(uint32_t Address) {
  for (ClientBlock& B : Blocks) {
    if (Address >= B.Address && Address < B.Address + B.Extent) B.Unmappable = true;
  }
}

// A script serves for one run, since reading erases the bytes of its clients.
std::vector<std::string> PipeScript::Run(ULONG ServerSlot) {
  UseTestRoot();
  std::vector<std::string> Log;
  State = RunState{};
  State.Script = this;
  State.Log = &Log;
  State.CreateFailuresLeft = CreateFailures;
  FaultReset();
  // State must point at the script and the log by now, because PipeCall uses both without a check.
  FaultSetScript(PipeCall);
  State.ConnectFailuresLeft = ConnectFailures;
  ServePipe(ServerSlot);
  // The hook has to go before the return: State.Log points at a local that ends with this
  // function.
  FaultReset();
  return Log;
}

// Follows from the extra client: it is reported as remote, its disconnect fails, and ServePipe
// closes the instance and returns.
std::vector<std::string> EndOfScript() { return {"connect", "info", "disconnect", "close"}; }
