// Changes: set a value (creating its key and application as needed), delete a key (and its
// application with its last key), delete an application; refused (-1) on a read-only profile. Every
// change is saved before the call returns; a failed save leaves the profile dirty for the next
// query, change or close to retry. The caller guarantees zero-terminated names and ValueSize
// readable bytes at Value.
#include "ops/write.h"

#include <cassert>

#include "files/profile_writer.h"
#include "host/protocol.h"
#include "ops/op_support.h"
#include "store/profile_table.h"
#include "store/profile_tree.h"

namespace {

void RemoveApp(ItemList* Apps, NamedNode App) {
  FreeAppContents(static_cast<AppRecord*>(App.Node->Item));
  ListRemove(Apps, App.Prev, App.Node);
}

// The change inside an existing application. Returns 0 when the tree changed, 1 when not.
int32_t ChangeApp(ItemList* Apps, NamedNode AppAt, const char* KeyName, uint16_t KeyNameLength,
                  const uint8_t* Value, uint16_t ValueLength) {
  auto* App = static_cast<AppRecord*>(AppAt.Node->Item);
  if (KeyName == nullptr) {
    RemoveApp(Apps, AppAt);
    return ResultDone;
  }
  NamedNode KeyAt = FindKey(App, KeyName);
  if (KeyAt.Node == nullptr) {
    if (Value == nullptr) return ResultNothing;
    AppendKey(App, KeyName, KeyNameLength, Value, ValueLength);
    return ResultDone;
  }
  auto* Key = static_cast<KeyRecord*>(KeyAt.Node->Item);
  if (Value != nullptr) {
    // The key keeps its place; only its value block is replaced.
    FreeMemory(Key->Value);
    Key->ValueLength = ValueLength;
    Key->Value = StoreValue(Value, ValueLength);
    return ResultDone;
  }
  FreeKeyBlocks(Key);
  ListRemove(&App->Keys, KeyAt.Prev, KeyAt.Node);
  if (App->Keys.Head == nullptr) RemoveApp(Apps, AppAt);
  return ResultDone;
}

}  // namespace

int32_t ChangeTree(ProfileEntry* Entry, const char* AppName, int32_t AppNameChars,
                   const char* KeyName, int32_t KeyNameChars, const uint8_t* Value,
                   int32_t ValueSize) {
  assert(HostOwnsMutexSem(Entry->EntryLock));  // Caller holds Entry->EntryLock.
  auto KeyNameLength = static_cast<uint16_t>(KeyNameChars + 1);
  auto ValueLength = static_cast<uint16_t>(Value != nullptr ? ValueSize : 0);
  int32_t Result = ResultNothing;
  NamedNode AppAt = FindApp(&Entry->Apps, AppName);
  if (AppAt.Node != nullptr) {
    Result = ChangeApp(&Entry->Apps, AppAt, KeyName, KeyNameLength, Value, ValueLength);
  } else if (KeyName != nullptr && Value != nullptr) {
    AppRecord* App = AppendApp(&Entry->Apps, AppName, static_cast<uint16_t>(AppNameChars + 1));
    AppendKey(App, KeyName, KeyNameLength, Value, ValueLength);
    Result = ResultDone;
  }
  if (Result == ResultDone) Entry->Dirty = 1;
  return Result;
}

namespace {

// Makes the change and saves it. Returns 0 when the tree changed, 1 when not. Caller holds
// Entry->EntryLock.
int32_t Change(ProfileEntry* Entry, const char* AppName, int32_t AppNameChars, const char* KeyName,
               int32_t KeyNameChars, const uint8_t* Value, int32_t ValueSize) {
  int32_t Result =
      ChangeTree(Entry, AppName, AppNameChars, KeyName, KeyNameChars, Value, ValueSize);
  // A failed save is not the client's failure: Dirty stays set and a later request saves again.
  if (Result == ResultDone) SaveProfile(Entry);
  return Result;
}

}  // namespace

ProfileEntry* AcquireEntryToChange(ProfileHandle Handle, const HostProcess* User) {
  ProfileEntry* Entry = AcquireEntry(Handle, User);
  if (Entry == nullptr) return nullptr;
  if (EntryHeldHook != nullptr) EntryHeldHook(Entry);
  // A change to a file the daemon may not replace could never be saved: refused, nothing changes.
  if (Entry->File.ReadOnly != 0) {
    ReleaseEntry(Entry);
    return nullptr;
  }
  return Entry;
}

int32_t WriteProfile(ProfileHandle Handle, const char* AppName, const char* KeyName,
                     const uint8_t* Value, int32_t ValueSize, const HostProcess* User) {
  if (AppName == nullptr) return ResultNothing;
  // The handle comes first: a bad one answers -1 whatever the names and the value are.
  ProfileEntry* Entry = AcquireEntryToChange(Handle, User);
  if (Entry == nullptr) return ResultFailed;
  // Names and values that a record cannot hold are refused whole rather than cut.
  int32_t AppNameChars = MeasureName(AppName);
  int32_t KeyNameChars = KeyName != nullptr ? MeasureName(KeyName) : 0;
  bool ValueFits =
      KeyName == nullptr || Value == nullptr || (ValueSize >= 0 && ValueSize <= MaxValueLength);
  int32_t Result = ResultNothing;
  if (AppNameChars >= 0 && KeyNameChars >= 0 && ValueFits) {
    Result = Change(Entry, AppName, AppNameChars, KeyName, KeyNameChars, Value, ValueSize);
  }
  ReleaseEntry(Entry);
  // An application to delete that was not there (a name too long for any record names none): the
  // profile already has what was asked.
  if (KeyName == nullptr) Result = ResultDone;
  return Result;
}
