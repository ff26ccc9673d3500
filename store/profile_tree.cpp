// Records, names and values of the profile tree, and the freeing of a whole tree.
#include "store/profile_tree.h"

#include <cstring>

#include "host/platform/os2.h"

int32_t MeasureName(const char* Name) {
  size_t Length = strnlen(Name, MaxNameChars + 1);
  return Length > static_cast<size_t>(MaxNameChars) ? -1 : static_cast<int32_t>(Length);
}

int32_t CompareNames(const char* Wanted, const char* Stored) {
  const auto* W = reinterpret_cast<const unsigned char*>(Wanted);
  const auto* St = reinterpret_cast<const unsigned char*>(Stored);
  // Stored's terminator is the last byte compared, so neither string is read past its own zero.
  for (size_t i = 0;; ++i) {
    if (W[i] != St[i]) return static_cast<int32_t>(W[i]) - static_cast<int32_t>(St[i]);
    if (St[i] == 0) return 0;
  }
}

namespace {

// The first node of List (of AppRecords or of KeyRecords) whose record is named Name.
//
// A stored name equals Name only when its first Length bytes are Name's and a zero follows them,
// so a record too short for that, or with other bytes there, is passed over with one look at its
// length, one at the byte after Length and one block compare: a byte-at-a-time comparison of each
// name, whose end falls at another place in every name, is what made walks of long lists slow.
// CompareNames decides the match. Name is read no further than a record's name can reach: a longer
// one (its length counted as MaxNameChars + 1) is passed over by every record.
template <typename Record>
NamedNode FindNamed(const ItemList* List, const char* Name) {
  size_t Length = strnlen(Name, MaxNameChars + 1);
  ListNode* Prev = nullptr;
  for (ListNode* Node = List->Head; Node != nullptr; Prev = Node, Node = Node->Next) {
    const Record* R = static_cast<const Record*>(Node->Item);
    if (R->NameLength <= Length || R->Name[Length] != 0 || memcmp(R->Name, Name, Length) != 0) {
      continue;
    }
    if (CompareNames(Name, R->Name) == 0) return {Prev, Node};
  }
  return {Prev, nullptr};
}

}  // namespace

NamedNode FindApp(const ItemList* Apps, const char* Name) {
  return FindNamed<AppRecord>(Apps, Name);
}

NamedNode FindKey(const AppRecord* App, const char* Name) {
  return FindNamed<KeyRecord>(&App->Keys, Name);
}

char* StoreName(const char* Source, uint16_t Length) {
  char* Name = static_cast<char*>(AllocateMemory(Length));
  memcpy(Name, Source, Length);
  Name[Length - 1] = 0;
  return Name;
}

uint8_t* StoreValue(const void* Source, uint16_t Length) {
  if (Length == 0) return nullptr;
  uint8_t* Value = static_cast<uint8_t*>(AllocateMemory(Length));
  memcpy(Value, Source, Length);
  return Value;
}

AppRecord* AppendApp(ItemList* Apps, const char* Name, uint16_t NameLength) {
  AppRecord* App = static_cast<AppRecord*>(AllocateMemory(sizeof(AppRecord)));
  App->NameLength = NameLength;
  App->Name = StoreName(Name, NameLength);
  ListInit(&App->Keys, ListFreeOwned);
  ListAppend(Apps, App, OwnedItemSize);
  return App;
}

KeyRecord* AppendKey(AppRecord* App, const char* Name, uint16_t NameLength, const void* Value,
                     uint16_t ValueLength) {
  KeyRecord* Key = static_cast<KeyRecord*>(AllocateMemory(sizeof(KeyRecord)));
  Key->NameLength = NameLength;
  Key->Name = StoreName(Name, NameLength);
  Key->ValueLength = ValueLength;
  Key->Value = StoreValue(Value, ValueLength);
  ListAppend(&App->Keys, Key, OwnedItemSize);
  return Key;
}

void FreeKeyBlocks(KeyRecord* Key) {
  FreeMemory(Key->Name);
  FreeMemory(Key->Value);
  Key->Name = nullptr;
  Key->Value = nullptr;
}

void FreeAppContents(AppRecord* App) {
  FreeMemory(App->Name);
  App->Name = nullptr;
  for (ListNode* Node = App->Keys.Head; Node != nullptr; Node = Node->Next) {
    FreeKeyBlocks(static_cast<KeyRecord*>(Node->Item));
  }
  ListClear(&App->Keys);
}

void FreeProfileTree(ItemList* Apps) {
  for (ListNode* Node = Apps->Head; Node != nullptr; Node = Node->Next) {
    FreeAppContents(static_cast<AppRecord*>(Node->Item));
  }
  ListClear(Apps);
}
