// The in-memory tree of one profile: an ItemList of AppRecords, each with an ItemList of
// KeyRecords. Defines the records, the name rules every lookup uses, and the freeing of a tree.
// Reading and writing files is left to files/, changes to ops/.
#pragma once

#include <cstdint>

#include "host/protocol.h"
#include "store/item_list.h"

struct AppRecord {
  char* Name;           // NameLength bytes; the last one is 0
  ItemList Keys;        // KeyRecords, owned
  uint16_t NameLength;  // 1 to 65535, the closing zero byte included
};

// Pointers first and the two lengths together: 24 bytes, the allocator's smallest chunk.
struct KeyRecord {
  char* Name;            // NameLength bytes; the last one is 0
  uint8_t* Value;        // ValueLength bytes; null exactly when ValueLength is 0
  uint16_t NameLength;   // 1 to 65535, the closing zero byte included
  uint16_t ValueLength;  // 0 to 65535
};

// Bytes of Name before its zero byte, or -1 when a record could not hold it (MaxNameChars + 1
// bytes or more). Reads at most MaxNameChars + 1 bytes, so a long name is never walked to its end.
int32_t MeasureName(const char* Name);

// 0 when Wanted equals the record name Stored (byte for byte, unsigned, both ending at the same
// place); otherwise the difference of the first differing bytes. Reads neither past its own zero.
int32_t CompareNames(const char* Wanted, const char* Stored);

// Where a lookup by name stopped: the first node whose record's name equals the wanted one (by
// CompareNames), and the node before it (null at the head) for a removal; Node is null when no
// record matched. A name longer than any record can hold matches nothing.
struct NamedNode {
  ListNode* Prev;
  ListNode* Node;
};
NamedNode FindApp(const ItemList* Apps, const char* Name);
NamedNode FindKey(const AppRecord* App, const char* Name);

// Allocates a name block of Length bytes holding Source's first Length bytes, the last set to 0.
char* StoreName(const char* Source, uint16_t Length);
// Allocates a value block of Length bytes copied from Source; null when Length is 0.
uint8_t* StoreValue(const void* Source, uint16_t Length);

// Makes a new application record (its Keys empty) and appends it to Apps; returns it.
AppRecord* AppendApp(ItemList* Apps, const char* Name, uint16_t NameLength);
// Makes a new key record and appends it to App's keys; returns it.
KeyRecord* AppendKey(AppRecord* App, const char* Name, uint16_t NameLength, const void* Value,
                     uint16_t ValueLength);

// Frees a key's name and value blocks (not its record or node).
void FreeKeyBlocks(KeyRecord* Key);
// Frees an application's name, every key's blocks and every key node and record (not the
// application's own record or node); its Keys are left empty.
void FreeAppContents(AppRecord* App);

// Frees everything in and beneath Apps and leaves it empty, its mode unchanged.
void FreeProfileTree(ItemList* Apps);
