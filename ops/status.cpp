// The status: built whole in the daemon's memory under the global lock, each entry's file state
// read under its own lock, then copied into the client's block when it fits, so that what a
// client reads was true at one moment.
#include "ops/status.h"

#include <cstring>

#include "files/profile_writer.h"
#include "host/platform/os2.h"
#include "host/protocol.h"
#include "store/profile_table.h"

namespace {

// Room for a failed save's reason; DescribeSaveFailure cuts longer ones.
constexpr uint32_t ReasonCapacity = 512;

uint32_t RoundUp8(uint32_t Bytes) { return (Bytes + 7) & ~uint32_t{7}; }

bool Runs(const HostProcess& Process) {
  ULONG Now = HOST_PROCESS_RUNNING;
  return HostQueryProcessState(&Process, &Now) != NO_ERROR || Now != HOST_PROCESS_ENDED;
}

// The most a record of Entry can take. Caller holds the global lock.
uint32_t RecordRoom(const ProfileEntry* Entry) {
  return RoundUp8(
      sizeof(StatusProfile) + static_cast<uint32_t>(Entry->OpenerCount) * sizeof(StatusHolder) +
      Entry->FileName[0] + static_cast<uint32_t>(strlen(Entry->ResolvedPath)) + ReasonCapacity);
}

// Writes the record of the entry in slot Handle at Out; returns its length. Caller holds the
// global lock (the openers and the names are its).
uint32_t PutRecord(ProfileHandle Handle, ProfileEntry* Entry, uint8_t* Out) {
  StatusProfile Record{};
  Record.Handle = Handle;
  Record.OpenCount = Entry->OpenCount;
  uint8_t* Next = Out + sizeof Record;
  for (int32_t r = 0; r < Entry->OpenerCount; ++r) {
    const OpenerRecord& Opener = Entry->Openers[r];
    if (!Runs(Opener.Process)) continue;
    StatusHolder Holder{};
    Holder.Pid = Opener.Process.Pid;
    Holder.Opens = Opener.Opens;
    HostQueryProcessName(Holder.Pid, Holder.Command, sizeof Holder.Command);
    memcpy(Next, &Holder, sizeof Holder);
    Next += sizeof Holder;
    ++Record.HolderCount;
  }
  SaveFailure Failure{};
  if (DosRequestMutexSem(Entry->EntryLock, SEM_INDEFINITE_WAIT) == NO_ERROR) {
    const FileState& File = Entry->File;
    Record.Flags = (Entry->Dirty != 0 ? StatusUnsaved : 0) |
                   (File.ReadOnly != 0 ? StatusReadOnly : 0) |
                   (File.ChangedOutside != 0 ? StatusChangedOutside : 0);
    Record.ReadOnlyCause = File.ReadOnly;
    Record.LastSaveError = File.LastSaveError;
    Record.LastSaveFailedNs = File.LastSaveFailedNs;
    Record.Rereads = static_cast<uint32_t>(File.Rereads);
    Failure = Entry->LastSaveFailure;
    DosReleaseMutexSem(Entry->EntryLock);
  }
  Record.LastSaveStep = Failure.Step;
  Record.FileNameLength = Entry->FileName[0];
  memcpy(Next, Entry->FileName + 1, Record.FileNameLength);
  Next += Record.FileNameLength;
  Record.PathLength = static_cast<uint32_t>(strlen(Entry->ResolvedPath));
  memcpy(Next, Entry->ResolvedPath, Record.PathLength);
  Next += Record.PathLength;
  if (Failure.Step != SaveFailedNot) {
    char Reason[ReasonCapacity];
    DescribeSaveFailure(Entry->ResolvedPath, Failure, Reason, sizeof Reason);
    Record.ReasonLength = static_cast<uint32_t>(strlen(Reason));
    memcpy(Next, Reason, Record.ReasonLength);
    Next += Record.ReasonLength;
  }
  Record.RecordLength = RoundUp8(static_cast<uint32_t>(Next - Out));
  memset(Next, 0, Record.RecordLength - static_cast<uint32_t>(Next - Out));
  memcpy(Out, &Record, sizeof Record);
  return Record.RecordLength;
}

}  // namespace

int32_t WriteStatus(const StatusHeader& Header, uint8_t* Buffer, int32_t BufferSize,
                    int32_t* Size) {
  *Size = 0;
  if (Buffer == nullptr || BufferSize < 0) BufferSize = 0;
  if (DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT) != NO_ERROR) return ResultFailed;
  uint64_t Room = sizeof(StatusHeader);
  for (int32_t i = 0; i < SlotCount; ++i) {
    if (Table.Slots[i] != nullptr) Room += RecordRoom(Table.Slots[i]);
  }
  auto* Image = static_cast<uint8_t*>(AllocateMemory(Room));
  StatusHeader Head = Header;
  Head.HeaderLength = sizeof Head;
  Head.ProfileCount = 0;
  uint32_t Used = sizeof Head;
  for (int32_t i = 0; i < SlotCount; ++i) {
    if (Table.Slots[i] == nullptr) continue;
    Used += PutRecord(i, Table.Slots[i], Image + Used);
    ++Head.ProfileCount;
  }
  Head.OpensReclaimed = Table.Counters.OpensReclaimed.load(std::memory_order_relaxed);
  Head.OutsideChanges = Table.Counters.OutsideChanges.load(std::memory_order_relaxed);
  DosReleaseMutexSem(Table.GlobalLock);
  Head.Saves = SaveCounters.Written.load(std::memory_order_relaxed);
  Head.FailedSaves = SaveCounters.Failed.load(std::memory_order_relaxed);
  Head.NowNs = HostQueryWallClockNs();
  memcpy(Image, &Head, sizeof Head);
  *Size = static_cast<int32_t>(Used);
  int32_t Result = ResultTooSmall;
  if (Used <= static_cast<uint32_t>(BufferSize)) {
    memcpy(Buffer, Image, Used);
    Result = ResultDone;
  }
  FreeMemory(Image);
  return Result;
}
