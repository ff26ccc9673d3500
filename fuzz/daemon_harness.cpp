#include "fuzz/daemon_harness.h"

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "files/profile_writer.h"
#include "fuzz/arena_cut.h"
#include "host/platform/os2.h"
#include "host/protocol.h"
#include "ops/op_support.h"
#include "store/profile_table.h"
#include "tests/support/table_support.h"

namespace {

struct BlockSpec {
  ULONG Bytes;
  ULONG Flags;
};
constexpr ULONG Gettable = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE;
// Blocks of several sizes, one that is not gettable and one that is freed before any request.
const BlockSpec Specs[] = {{100, Gettable},
                           {4096, Gettable},
                           {65536, Gettable},
                           {200000, Gettable},
                           {4096, PAG_READ | PAG_WRITE | PAG_COMMIT},
                           {4096, Gettable}};
constexpr int BlockCount = sizeof Specs / sizeof Specs[0];
constexpr int FreedBlock = BlockCount - 1;
uint8_t* Blocks[BlockCount];

char Root[64];
char Scratch[64];
size_t ScratchLength;
CallScript Inner;

// The moments at which an armed arena cut (arena_cut.h) may come: the grants of the request's
// fields, counted from 0, and CutWhenHeld, once the operation holds its profile.
constexpr uint32_t CutWhenHeld = 3;
uint32_t GrantsSeen = 0;
constexpr uint32_t TableHoldsPerInput = 4;
uint32_t HoldsThisInput = 0;

void CutWhileHeld(ProfileEntry*) { CutArenaIfDue(CutWhenHeld); }

// Removes the scratch folder and the namespace root when the fuzzer ends.
void RemoveFolders() {
  std::error_code Ignored;
  std::filesystem::remove_all(Scratch, Ignored);
  std::filesystem::remove_all(Root, Ignored);
}

bool Inside(const char* Name) {
  if (Name == nullptr) return true;
  return strncmp(Name, Scratch, ScratchLength) == 0 && Name[ScratchLength] == '/' &&
         strchr(Name + ScratchLength + 1, '/') == nullptr;
}

// Lets the target's script answer first; keeps every file change inside the scratch folder and
// answers the flushes at once (tmpfs would make them cheap, but they are not what is fuzzed).
bool HarnessScript(Service S, CallArgs& Args, APIRET* Result) {
  if (Inner != nullptr && Inner(S, Args, Result)) return true;
  switch (S) {
    case Service::GetSharedMem:
      CutArenaIfDue(GrantsSeen++);
      return false;
    case Service::ResetBuffer:
    case Service::FlushDirectory:
      *Result = NO_ERROR;
      return true;
    case Service::ResolvePath: {
      // A plain name lies in the scratch folder (the fuzzer's own working folder stays as it is:
      // it names the corpus). Names with a folder in them resolve as usual and are then refused.
      const char* Name = Args.Name;
      if (Name == nullptr || Name[0] == 0 || strchr(Name, '/') != nullptr) return false;
      if (strcmp(Name, ".") == 0 || strcmp(Name, "..") == 0) {
        *Result = ERROR_ACCESS_DENIED;
        return true;
      }
      int Length = snprintf(static_cast<char*>(Args.Buffer), Args.Count, "%s/%s", Scratch, Name);
      *Result = Length >= 0 && static_cast<ULONG>(Length) < Args.Count ? NO_ERROR
                                                                       : ERROR_FILENAME_EXCED_RANGE;
      return true;
    }
    case Service::Open:
    case Service::Move:
    case Service::Delete:
      if (!Inside(Args.Name) || !Inside(Args.Name2)) {
        *Result = ERROR_ACCESS_DENIED;
        return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

size_t InputCursor::Take(uint8_t* Out, size_t Length) {
  size_t Left = At < Size ? Size - At : 0;
  size_t N = Length < Left ? Length : Left;
  if (N > 0) memcpy(Out, Data + At, N);
  At += N;
  return N;
}

namespace {

// The blocks belong to another process, as a client's do: a child that allocates them, frees one,
// and then waits to die with the fuzzer. The fuzzer holds a grant on each live gettable block for
// good, so that it can write the input into it; the server's own grants come on top.
void MakeBlocks() {
  int Fds[2];
  if (pipe(Fds) != 0) abort();
  pid_t Owner = fork();
  if (Owner < 0) abort();
  if (Owner == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (int i = 0; i < BlockCount; ++i) {
      PVOID Base = nullptr;
      if (DosAllocSharedMem(&Base, nullptr, Specs[i].Bytes, Specs[i].Flags) != NO_ERROR) _exit(1);
      Blocks[i] = static_cast<uint8_t*>(Base);
    }
    DosFreeMem(Blocks[FreedBlock]);
    if (write(Fds[1], Blocks, sizeof Blocks) != static_cast<ssize_t>(sizeof Blocks)) _exit(1);
    for (;;) pause();
  }
  close(Fds[1]);
  if (read(Fds[0], Blocks, sizeof Blocks) != static_cast<ssize_t>(sizeof Blocks)) abort();
  close(Fds[0]);
  for (int i = 0; i < BlockCount; ++i) {
    if ((Specs[i].Flags & OBJ_GETTABLE) == 0 || i == FreedBlock) continue;
    if (DosGetSharedMem(Blocks[i], PAG_READ | PAG_WRITE) != NO_ERROR) abort();
  }
}

}  // namespace

void StartHarness(CallScript Script) {
  snprintf(Root, sizeof Root, "/dev/shm/ombrix-fuzz-root-XXXXXX");
  snprintf(Scratch, sizeof Scratch, "/dev/shm/ombrix-fuzz-files-XXXXXX");
  if (mkdtemp(Root) == nullptr || mkdtemp(Scratch) == nullptr) abort();
  atexit(RemoveFolders);
  setenv("OS2EMU_ROOT", Root, 1);
  ScratchLength = strlen(Scratch);
  MakeBlocks();
  OpenArenaToCut(Root);
  EntryHeldHook = CutWhileHeld;
  if (InitProfileTable() != 0 || InitProfileWriter() != 0) abort();
  Inner = Script;
  FaultSetScript(&HarnessScript);
}

// The blocks the fuzzer may write: the gettable ones that live.
constexpr int WritableBlocks = 4;

void FillBlocks(InputCursor* In) {
  for (int i = 0; i < WritableBlocks; ++i) memset(Blocks[i], 0, Specs[i].Bytes);
  int Patches = In->Byte() % 8;
  for (int p = 0; p < Patches; ++p) {
    int Block = In->Byte() % WritableBlocks;
    ULONG Offset = In->Word() % Specs[Block].Bytes;
    ULONG Length = In->Byte();
    if (Length > Specs[Block].Bytes - Offset) Length = Specs[Block].Bytes - Offset;
    In->Take(Blocks[Block] + Offset, Length);
  }
}

void RelocateRequest(uint8_t* Request, uint32_t Length) {
  if (Length < 4) return;
  uint32_t Code;
  memcpy(&Code, Request, 4);
  size_t First, Fields;
  if (Code == RequestQuery && Length == QueryRequestLength) {
    First = 12;
    Fields = 3;
  } else if (Code == RequestWrite && Length == WriteRequestLength) {
    First = 8;
    Fields = 3;
  } else if ((Code == RequestSnapshot && Length == SnapshotRequestLength) ||
             (Code == RequestChangeSet && Length == ChangeSetRequestLength)) {
    First = 8;
    Fields = 1;
  } else if (Code == RequestStatus && Length == StatusRequestLength) {
    First = 4;
    Fields = 1;
  } else {
    return;
  }
  for (size_t f = 0; f < Fields; ++f) {
    uint32_t Value;
    memcpy(&Value, Request + First + 4 * f, 4);
    if (Value < (1u << 20) || Value >= (1u << 24)) continue;
    int Block = static_cast<int>(((Value >> 20) - 1) % BlockCount);
    uint32_t Address = HostAddressOf(Blocks[Block]) + (Value & 0xFFFFF) % (Specs[Block].Bytes + 16);
    memcpy(Request + First + 4 * f, &Address, 4);
  }
}

void CheckReply(const uint8_t* Request, uint32_t Length, const void* Reply, uint32_t ReplyLength) {
  uint32_t Code = 0;
  if (Length >= 4) memcpy(&Code, Request, 4);
  int32_t Result;
  memcpy(&Result, Reply, 4);
  switch (Code) {
    case RequestOpen:
      if (Length != OpenRequestLength || ReplyLength != ShortReplyLength || Result < -1 ||
          Result >= SlotCount)
        abort();
      return;
    case RequestClose:
      if (Length != CloseRequestLength || ReplyLength != ShortReplyLength || Result < -1 ||
          Result > 1)
        abort();
      return;
    case RequestQuery:
      if (Length != QueryRequestLength || ReplyLength != QueryReplyLength || Result < -1 ||
          Result > 1)
        abort();
      return;
    case RequestWrite:
      if (Length != WriteRequestLength || ReplyLength != ShortReplyLength || Result < -1 ||
          Result > 1)
        abort();
      return;
    case RequestSnapshot: {
      // A snapshot is written, too small a block is told the size, or the request fails.
      int32_t Size;
      memcpy(&Size, static_cast<const uint8_t*>(Reply) + 4, 4);
      if (Length != SnapshotRequestLength || ReplyLength != ExtensionReplyLength ||
          (Result != ResultDone && Result != ResultTooSmall && Result != ResultFailed) ||
          Size < 0 || (Result == ResultFailed && Size != 0))
        abort();
      return;
    }
    case RequestChangeSet: {
      // Applied (saved or not), refused naming a change, or failed; a change named lies inside
      // the count the request gave.
      ChangeSetRequest R;
      memcpy(&R, Request, sizeof R);
      int32_t At;
      memcpy(&At, static_cast<const uint8_t*>(Reply) + 4, 4);
      bool Applied = Result == ResultDone || Result == ResultNotSaved;
      bool Refused = Result == ResultBadName || Result == ResultBadValue ||
                     Result == ResultTooLarge || Result == ResultFailed;
      if (Length != ChangeSetRequestLength || ReplyLength != ExtensionReplyLength ||
          !(Applied || Refused) || (Applied && At != R.ChangeCount) ||
          (Refused && !(Result == ResultFailed && At == -1) && (At < 0 || At > R.ChangeCount)))
        abort();
      return;
    }
    case RequestStatus: {
      // The status is written whole, too small a block is told the size (at least a header),
      // or the block could not be used.
      int32_t Size;
      memcpy(&Size, static_cast<const uint8_t*>(Reply) + 4, 4);
      if (Length != StatusRequestLength || ReplyLength != ExtensionReplyLength ||
          (Result != ResultDone && Result != ResultTooSmall && Result != ResultFailed) ||
          (Result == ResultFailed ? Size != 0 : Size < static_cast<int32_t>(sizeof(StatusHeader))))
        abort();
      return;
    }
    case RequestLookup:
      // Result: the running holders of the name, at most one per recorded process.
      if (Length != LookupRequestLength || ReplyLength != LookupReplyLength || Result < -1) abort();
      return;
    default:
      abort();  // a code that is no request is never answered
  }
}

void ArmArenaCut(uint8_t Control) {
  GrantsSeen = 0;
  if ((Control & ArenaCutFlag) == 0) {
    // Each costs the daemon's bounded wait (ServerTableWaitMs) at times: a few per input.
    if ((Control & TableHoldBits) == TableHoldBits && HoldsThisInput < TableHoldsPerInput) {
      ++HoldsThisInput;
      ArmHold((Control >> 2) & 3);
    }
    return;
  }
  uint32_t Block = (Control >> 4) % WritableBlocks;
  ArmCut(HostAddressOf(Blocks[Block]) + ((Control & 0x40) != 0 ? 4096 : 0), (Control >> 2) & 3);
}

void EndArenaCut() { EndCut(); }

HostProcess HarnessClient(uint32_t Which) {
  HostProcess Client = ThisProcess();
  Client.StartTag += Which % HarnessClientCount;
  return Client;
}

void ResetHarness() {
  HoldsThisInput = 0;
  for (int32_t i = 0; i < SlotCount; ++i) {
    if (CloseSlot(i) != 0) abort();  // a profile that cannot be closed
  }
  DIR* D = opendir(Scratch);
  if (D == nullptr) abort();
  while (dirent* E = readdir(D)) {
    if (strcmp(E->d_name, ".") != 0 && strcmp(E->d_name, "..") != 0)
      unlinkat(dirfd(D), E->d_name, 0);
  }
  closedir(D);
}
