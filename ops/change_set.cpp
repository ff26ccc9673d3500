// Change sets: the changes are read and checked in a first walk over the caller's bytes, without
// any lock; the entry lock is then taken once, the growth the sets could cause is checked against
// the largest file, and a second walk applies every change before one save.
//
// A change set may hold many thousands of sets; finding each key by walking its application's
// list would make one set of N new keys cost N * N / 2 name comparisons. The sets therefore find
// their application and key through a hash index of the tree, built when the first set needs it
// and built again after a deletion (which may free records the index points to).
#include "ops/change_set.h"

#include <cassert>
#include <cstring>

#include "files/profile_format.h"
#include "files/profile_writer.h"
#include "host/protocol.h"
#include "ops/op_support.h"
#include "ops/write.h"
#include "store/profile_table.h"
#include "store/profile_tree.h"

namespace {

// One change as it lies in the caller's bytes; the names are not zero-terminated there.
struct ChangeView {
  uint32_t Kind;
  const char* AppName;
  uint32_t AppNameChars;
  const char* KeyName;
  uint32_t KeyNameChars;
  const uint8_t* Value;
  uint32_t ValueLength;
};

// The walk over a change set's bytes.
struct ChangeReader {
  const uint8_t* Bytes;
  uint64_t Size;
  uint64_t At;
};

// Reads the next change into *Change. Returns 0, or -1 when it lies: its header or its bytes run
// past the end, its kind is none, or a deletion carries what it cannot use.
int32_t ReadChange(ChangeReader* Reader, ChangeView* Change) {
  if (Reader->Size - Reader->At < ChangeHeaderLength) return ResultFailed;
  ChangeHeader Header;
  memcpy(&Header, Reader->Bytes + Reader->At, sizeof Header);
  bool Fits =
      Header.Kind == ChangeSetKey || (Header.Kind == ChangeDeleteKey && Header.ValueLength == 0) ||
      (Header.Kind == ChangeDeleteApp && Header.KeyNameLength == 0 && Header.ValueLength == 0) ||
      (Header.Kind == ChangeDeleteAll && Header.AppNameLength == 0 && Header.KeyNameLength == 0 &&
       Header.ValueLength == 0);
  uint64_t Body = uint64_t{Header.AppNameLength} + Header.KeyNameLength + Header.ValueLength;
  if (!Fits || Body > Reader->Size - Reader->At - ChangeHeaderLength) return ResultFailed;
  const uint8_t* At = Reader->Bytes + Reader->At + ChangeHeaderLength;
  *Change = {Header.Kind,          reinterpret_cast<const char*>(At),
             Header.AppNameLength, reinterpret_cast<const char*>(At + Header.AppNameLength),
             Header.KeyNameLength, At + Header.AppNameLength + Header.KeyNameLength,
             Header.ValueLength};
  Reader->At += ChangeHeaderLength + Body;
  return ResultDone;
}

// Whether a record can hold the name and a request's lookup by it reaches exactly it.
bool NameFits(const char* Name, uint32_t Chars) {
  return Chars <= static_cast<uint32_t>(MaxNameChars) && memchr(Name, 0, Chars) == nullptr;
}

// 0 when the change may be applied, or why it is refused.
int32_t CheckChange(const ChangeView& Change) {
  if (Change.Kind == ChangeDeleteAll) return ResultDone;
  if (!NameFits(Change.AppName, Change.AppNameChars)) return ResultBadName;
  if (Change.Kind == ChangeDeleteApp) return ResultDone;
  if (!NameFits(Change.KeyName, Change.KeyNameChars)) return ResultBadName;
  if (Change.ValueLength > static_cast<uint32_t>(MaxValueLength)) return ResultBadValue;
  return ResultDone;
}

// The most a change can add to the file: a set as a new application with a new key.
uint64_t MostGrowth(const ChangeView& Change) {
  if (Change.Kind != ChangeSetKey) return 0;
  return uint64_t{AppRecordLength} + Change.AppNameChars + 1 + KeyRecordLength +
         Change.KeyNameChars + 1 + Change.ValueLength;
}

// What the first walk found: the first change at fault (Count when none) and why, and what the
// changes before it could add to the file.
struct CheckedSet {
  int32_t FaultIndex;
  int32_t Fault;
  uint64_t Growth;
  uint32_t Sets;
};

CheckedSet CheckChanges(const uint8_t* Changes, int32_t ChangesSize, int32_t ChangeCount) {
  ChangeReader Reader{Changes, static_cast<uint64_t>(ChangesSize), 0};
  CheckedSet Checked{ChangeCount, ResultDone, 0, 0};
  for (int32_t i = 0; i < ChangeCount; ++i) {
    ChangeView Change{};
    int32_t Fault = ReadChange(&Reader, &Change);
    if (Fault == ResultDone) Fault = CheckChange(Change);
    if (Fault != ResultDone) {
      Checked.FaultIndex = i;
      Checked.Fault = Fault;
      return Checked;
    }
    Checked.Growth += MostGrowth(Change);
    if (Change.Kind == ChangeSetKey) ++Checked.Sets;
  }
  if (Reader.At != Reader.Size) Checked.Fault = ResultFailed;  // bytes beyond the last change
  return Checked;
}

// The first change, before Limit, by which the growth of the sets passes Room.
int32_t FirstTooLarge(const uint8_t* Changes, int32_t ChangesSize, int32_t Limit, uint64_t Room) {
  ChangeReader Reader{Changes, static_cast<uint64_t>(ChangesSize), 0};
  uint64_t Growth = 0;
  for (int32_t i = 0; i < Limit; ++i) {
    ChangeView Change{};
    ReadChange(&Reader, &Change);  // read whole by the first walk
    Growth += MostGrowth(Change);
    if (Growth > Room) return i;
  }
  return Limit;
}

// The hash index the sets find their records by: applications under their name, keys under their
// application's record and their name. A stored name is found by what lies before its first zero
// byte, as every lookup finds it, and only its first record in list order is indexed.
struct IndexSlot {
  uint64_t Hash;      // 0: the slot is free
  const void* Owner;  // the key's application record; null for an application
  const char* Name;
  uint32_t NameChars;
  void* Record;
};

struct RecordIndex {
  IndexSlot* Slots;  // null until the first set needs it
  uint64_t Mask;     // slot count - 1
  bool Current;      // it describes the tree as it is
};

uint64_t HashName(const void* Owner, const char* Name, uint32_t Chars) {
  uint64_t Hash = 0xCBF29CE484222325ull ^ reinterpret_cast<uintptr_t>(Owner);
  for (uint32_t i = 0; i < Chars; ++i) {
    Hash ^= static_cast<uint8_t>(Name[i]);
    Hash *= 0x100000001B3ull;
  }
  return Hash | 1;  // never 0
}

IndexSlot* FindSlot(const RecordIndex* Index, const void* Owner, const char* Name, uint32_t Chars,
                    uint64_t Hash) {
  for (uint64_t i = Hash & Index->Mask;; i = (i + 1) & Index->Mask) {
    IndexSlot* Slot = &Index->Slots[i];
    if (Slot->Hash == 0) return Slot;
    if (Slot->Hash == Hash && Slot->Owner == Owner && Slot->NameChars == Chars &&
        memcmp(Slot->Name, Name, Chars) == 0) {
      return Slot;
    }
  }
}

// Indexes Record unless a record of the same name and owner is indexed already.
void AddRecord(RecordIndex* Index, const void* Owner, const char* Name, uint32_t Chars,
               void* Record) {
  uint64_t Hash = HashName(Owner, Name, Chars);
  IndexSlot* Slot = FindSlot(Index, Owner, Name, Chars, Hash);
  if (Slot->Hash == 0) *Slot = {Hash, Owner, Name, Chars, Record};
}

// The record of that name and owner, or null.
void* FindRecord(const RecordIndex* Index, const void* Owner, const char* Name, uint32_t Chars) {
  IndexSlot* Slot = FindSlot(Index, Owner, Name, Chars, HashName(Owner, Name, Chars));
  return Slot->Hash != 0 ? Slot->Record : nullptr;
}

uint32_t StoredChars(const char* Name, uint16_t NameLength) {
  return static_cast<uint32_t>(strnlen(Name, NameLength));
}

uint64_t CountRecords(const ItemList* Apps) {
  uint64_t Count = 0;
  for (const ListNode* A = Apps->Head; A != nullptr; A = A->Next) {
    ++Count;
    const auto* App = static_cast<const AppRecord*>(A->Item);
    for (const ListNode* K = App->Keys.Head; K != nullptr; K = K->Next) ++Count;
  }
  return Count;
}

// Makes the index describe Apps, with room for what Sets more sets can add. Slots are taken the
// first time, large enough for every later build of the same change set.
void BuildIndex(RecordIndex* Index, const ItemList* Apps, uint32_t Sets) {
  if (Index->Slots == nullptr) {
    uint64_t Most = CountRecords(Apps) + 2 * uint64_t{Sets};
    uint64_t Count = 16;
    while (Count < 2 * Most) Count *= 2;
    Index->Mask = Count - 1;
    Index->Slots = static_cast<IndexSlot*>(AllocateMemory(Count * sizeof(IndexSlot)));
  }
  memset(Index->Slots, 0, (Index->Mask + 1) * sizeof(IndexSlot));
  for (ListNode* A = Apps->Head; A != nullptr; A = A->Next) {
    auto* App = static_cast<AppRecord*>(A->Item);
    AddRecord(Index, nullptr, App->Name, StoredChars(App->Name, App->NameLength), App);
    for (ListNode* K = App->Keys.Head; K != nullptr; K = K->Next) {
      auto* Key = static_cast<KeyRecord*>(K->Item);
      AddRecord(Index, App, Key->Name, StoredChars(Key->Name, Key->NameLength), Key);
    }
  }
  Index->Current = true;
}

// A set through the index: the key's value replaced where the key is, or the key appended to its
// application, or both appended. Names are zero-terminated copies. Caller holds Entry->EntryLock.
void SetThroughIndex(ProfileEntry* Entry, RecordIndex* Index, const ChangeView& Change,
                     const char* AppName, const char* KeyName) {
  auto* App = static_cast<AppRecord*>(FindRecord(Index, nullptr, AppName, Change.AppNameChars));
  auto ValueLength = static_cast<uint16_t>(Change.ValueLength);
  if (App == nullptr) {
    App = AppendApp(&Entry->Apps, AppName, static_cast<uint16_t>(Change.AppNameChars + 1));
    AddRecord(Index, nullptr, App->Name, Change.AppNameChars, App);
  }
  auto* Key = static_cast<KeyRecord*>(FindRecord(Index, App, KeyName, Change.KeyNameChars));
  if (Key != nullptr) {
    // The key keeps its place; only its value block is replaced.
    FreeMemory(Key->Value);
    Key->ValueLength = ValueLength;
    Key->Value = StoreValue(Change.Value, ValueLength);
  } else {
    Key = AppendKey(App, KeyName, static_cast<uint16_t>(Change.KeyNameChars + 1), Change.Value,
                    ValueLength);
    AddRecord(Index, App, Key->Name, Change.KeyNameChars, Key);
  }
  Entry->Dirty = 1;
}

// Copies Chars bytes of Name and a zero byte into Copy (NameCapacity bytes).
const char* Terminated(const char* Name, uint32_t Chars, char* Copy) {
  memcpy(Copy, Name, Chars);
  Copy[Chars] = 0;
  return Copy;
}

// Applies every change, checked whole by CheckChanges. Caller holds Entry->EntryLock.
void ApplyChanges(ProfileEntry* Entry, const uint8_t* Changes, int32_t ChangesSize,
                  int32_t ChangeCount, uint32_t Sets) {
  assert(HostOwnsMutexSem(Entry->EntryLock));  // Caller holds Entry->EntryLock.
  constexpr uint32_t NameCapacity = MaxNameChars + 1;
  char* AppName = static_cast<char*>(AllocateMemory(2 * NameCapacity));
  char* KeyName = AppName + NameCapacity;
  RecordIndex Index{nullptr, 0, false};
  ChangeReader Reader{Changes, static_cast<uint64_t>(ChangesSize), 0};
  for (int32_t i = 0; i < ChangeCount; ++i) {
    ChangeView Change{};
    ReadChange(&Reader, &Change);  // read whole by the first walk
    Terminated(Change.AppName, Change.AppNameChars, AppName);
    if (Change.Kind == ChangeSetKey) {
      Terminated(Change.KeyName, Change.KeyNameChars, KeyName);
      if (!Index.Current) BuildIndex(&Index, &Entry->Apps, Sets);
      SetThroughIndex(Entry, &Index, Change, AppName, KeyName);
      --Sets;
      continue;
    }
    if (Change.Kind == ChangeDeleteAll) {
      if (Entry->Apps.Head != nullptr) {
        FreeProfileTree(&Entry->Apps);
        Entry->Dirty = 1;
        Index.Current = false;
      }
      continue;
    }
    const char* Key = nullptr;
    if (Change.Kind == ChangeDeleteKey)
      Key = Terminated(Change.KeyName, Change.KeyNameChars, KeyName);
    int32_t Changed = ChangeTree(Entry, AppName, static_cast<int32_t>(Change.AppNameChars), Key,
                                 static_cast<int32_t>(Change.KeyNameChars), nullptr, 0);
    if (Changed == ResultDone) Index.Current = false;
  }
  FreeMemory(Index.Slots);
  FreeMemory(AppName);
}

}  // namespace

int32_t ApplyChangeSet(ProfileHandle Handle, const uint8_t* Changes, int32_t ChangesSize,
                       int32_t ChangeCount, int32_t* Size, const HostProcess* User) {
  *Size = -1;
  if (ChangesSize < 0 || ChangeCount < 0 || (Changes == nullptr && ChangesSize > 0)) {
    return ResultFailed;
  }
  CheckedSet Checked = CheckChanges(Changes, ChangesSize, ChangeCount);
  // The handle comes first: a bad one answers -1 whatever the changes are.
  ProfileEntry* Entry = AcquireEntryToChange(Handle, User);
  if (Entry == nullptr) return ResultFailed;
  uint64_t Measured = MeasureProfileImage(&Entry->Apps);
  uint64_t Room = Measured < MaxFileLength ? MaxFileLength - Measured : 0;
  int32_t Result = Checked.Fault;
  *Size = Checked.FaultIndex;
  if (Checked.Growth > Room) {
    Result = ResultTooLarge;
    *Size = FirstTooLarge(Changes, ChangesSize, Checked.FaultIndex, Room);
  } else if (Result == ResultDone) {
    ApplyChanges(Entry, Changes, ChangesSize, ChangeCount, Checked.Sets);
    // A failed save is not the client's failure: Dirty stays set and a later request saves again.
    if (Entry->Dirty != 0 && SaveProfile(Entry) != 0) Result = ResultNotSaved;
  }
  ReleaseEntry(Entry);
  return Result;
}
