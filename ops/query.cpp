// Queries: the list of applications, the keys of one application, or one value, copied into the
// client's buffer or only measured, with a pending save completed before the answer. The names,
// values and buffer are the caller's: it guarantees zero-terminated names and BufferSize writable
// bytes at Buffer.
#include "ops/query.h"

#include <cassert>
#include <cstring>

#include "files/profile_writer.h"
#include "host/protocol.h"
#include "ops/op_support.h"
#include "store/profile_table.h"
#include "store/profile_tree.h"

void (*EntryHeldHook)(ProfileEntry* Entry) = nullptr;

namespace {

// A name list being produced: where it goes and how far it got.
struct NameList {
  int32_t Mode;
  uint8_t* Buffer;
  int32_t BufferSize;  // 0 when there is no buffer
  int64_t Size;        // wider than the reply: a measured list may outgrow 32 bits
  bool Cut;
};

// Adds one stored name (its zero byte included) to List. In QueryData mode a name that reaches the
// end of the buffer is copied only as far as it fits and ends the list.
void AddName(NameList* List, const char* Name, uint16_t NameLength) {
  int64_t Length = NameLength;
  if (List->Mode == QueryData) {
    if (List->Size + Length >= List->BufferSize) {
      Length = List->BufferSize - List->Size;
      List->Cut = true;
    }
    if (Length > 0) memcpy(List->Buffer + List->Size, Name, static_cast<size_t>(Length));
  }
  List->Size += Length;
}

// Stores the closing zero byte when there is room, in every mode, and counts it in QuerySize mode.
void CloseList(NameList* List) {
  if (List->Size < List->BufferSize) List->Buffer[List->Size] = 0;
  if (List->Mode == QuerySize && List->Size > 0) ++List->Size;
}

void ListApps(NameList* List, const ItemList* Apps) {
  for (const ListNode* Node = Apps->Head; Node != nullptr && !List->Cut; Node = Node->Next) {
    const auto* App = static_cast<const AppRecord*>(Node->Item);
    AddName(List, App->Name, App->NameLength);
  }
}

void ListKeys(NameList* List, const AppRecord* App) {
  for (const ListNode* Node = App->Keys.Head; Node != nullptr && !List->Cut; Node = Node->Next) {
    const auto* Key = static_cast<const KeyRecord*>(Node->Item);
    AddName(List, Key->Name, Key->NameLength);
  }
}

// The record a lookup found, or null.
template <typename Record>
const Record* RecordAt(NamedNode Found) {
  return Found.Node != nullptr ? static_cast<const Record*>(Found.Node->Item) : nullptr;
}

// Produces the answer from Entry's tree. Caller holds Entry->EntryLock.
int32_t Answer(const ProfileEntry* Entry, int32_t Mode, const char* AppName, const char* KeyName,
               uint8_t* Buffer, int32_t BufferSize, int64_t* Size) {
  assert(HostOwnsMutexSem(Entry->EntryLock));  // Caller holds Entry->EntryLock.
  NameList List = {Mode, Buffer, BufferSize, 0, false};
  int32_t Result = ResultNothing;
  if (AppName == nullptr) {
    ListApps(&List, &Entry->Apps);
    CloseList(&List);
    Result = ResultDone;
  } else {
    const auto* App = RecordAt<AppRecord>(FindApp(&Entry->Apps, AppName));
    if (KeyName != nullptr) {
      const auto* Key = App != nullptr ? RecordAt<KeyRecord>(FindKey(App, KeyName)) : nullptr;
      if (Key == nullptr) return ResultNothing;
      *Size = Key->ValueLength;
      if (Mode == QueryData) {
        if (*Size > BufferSize) *Size = BufferSize;
        if (*Size > 0) memcpy(Buffer, Key->Value, static_cast<size_t>(*Size));
      }
      return ResultDone;
    }
    if (App != nullptr) ListKeys(&List, App);
    CloseList(&List);
    // An empty list of keys leaves the result as it was; a cut list counts as found.
    if (List.Size > 0 || List.Cut) Result = ResultDone;
  }
  *Size = List.Size;
  return Result;
}

}  // namespace

int32_t QueryProfile(ProfileHandle Handle, int32_t Mode, const char* AppName, const char* KeyName,
                     uint8_t* Buffer, int32_t BufferSize, int32_t* Size, const HostProcess* User) {
  *Size = 0;
  // Without a buffer, or with a negative size, nothing may be written: answer as for 0 bytes.
  if (Buffer == nullptr || BufferSize < 0) BufferSize = 0;
  ProfileEntry* Entry = AcquireEntry(Handle, User);
  if (Entry == nullptr) return ResultFailed;
  if (EntryHeldHook != nullptr) EntryHeldHook(Entry);
  int64_t Measured = 0;
  int32_t Result = Answer(Entry, Mode, AppName, KeyName, Buffer, BufferSize, &Measured);
  *Size = Measured > INT32_MAX ? INT32_MAX : static_cast<int32_t>(Measured);
  // A change that an earlier save could not write goes to disk now; the answer does not depend on
  // it.
  if (Entry->Dirty != 0) SaveProfile(Entry);
  ReleaseEntry(Entry);
  return Result;
}
