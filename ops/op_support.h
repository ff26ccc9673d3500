// What the query and the write share: the bounded measuring of client names, and a hook that tests
// set to act while an operation holds its entry lock.
#pragma once

#include <cstdint>
#include <cstring>

#include "store/profile_entry.h"
#include "store/profile_tree.h"

// Bytes of Name before its zero byte, or -1 when a record could not hold it (MaxNameChars + 1 bytes
// or more). Reads at most MaxNameChars + 1 bytes, so a long client name is never walked to its end.
inline int32_t MeasureClientName(const char* Name) {
  size_t Length = strnlen(Name, MaxNameChars + 1);
  return Length > static_cast<size_t>(MaxNameChars) ? -1 : static_cast<int32_t>(Length);
}

// Called by QueryProfile and WriteProfile with the entry they work on, once its lock is held and
// before they touch it; null (the default) in the daemon. Only tests set it, before their threads
// run.
extern void (*EntryHeldHook)(ProfileEntry* Entry);
