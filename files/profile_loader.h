// The loader: turns one profile file into an in-memory tree, testing every record it follows.
// Nothing partial is handed on: on failure everything built is freed and the file is closed.
#pragma once

#include <cstdint>

#include "store/item_list.h"

// Why a parse stopped, for tools that report damage (the daemon only needs the result).
struct ParseFault {
  uint32_t Offset;     // where the bad record or header lies
  const char* Record;  // "header", "application", "key"
  const char* Rule;    // a sentence naming the rule that failed
};

// Name is length-prefixed (1 to 255 bytes); ResolvedPath is where that name really leads
// (HostResolvePath), beside which the save's temporary and backup names lie. Opens the file
// (creating it empty when missing), reads it whole and builds its applications into List (which the
// function initialises). Returns 0, or -1 when the file cannot be opened or read or is not a valid
// profile; after -1 List is empty and the file is closed. Caller holds the global lock.
int32_t LoadProfileFile(const uint8_t* Name, const char* ResolvedPath, ItemList* List);

// Image holds the first FileLength bytes of a file, header included. List is an empty list that
// receives the applications. Returns 0 when every record followed was good, -1 at the first bad one,
// after which List holds what was built before it and the caller frees it. Fault, when not null,
// receives the reason for -1.
int32_t ParseProfileImage(const uint8_t* Image, uint32_t FileLength, ItemList* List,
                          ParseFault* Fault = nullptr);
