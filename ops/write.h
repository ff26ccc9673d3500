// Changes to an open profile: set a value (creating the key and its application as needed), delete
// a key, delete an application. Every change is saved before the call returns.
#pragma once

#include <cstdint>

#include "store/profile_entry.h"

// Returns 0 when the profile now holds what was asked, 1 when nothing was done, -1 for a bad
// handle or a read-only profile (nothing changes). User, when not null, is the client process
// that asks, recorded as one that uses Handle.
int32_t WriteProfile(ProfileHandle Handle, const char* AppName, const char* KeyName,
                     const uint8_t* Value, int32_t ValueSize, const HostProcess* User = nullptr);

// The change alone, in Entry's tree, without a save: names measured (AppNameChars, KeyNameChars;
// KeyName null deletes the application), the value checked (Value null deletes the key). Sets
// Dirty when the tree changed. Returns 0 when it changed, 1 when not. Caller holds
// Entry->EntryLock.
int32_t ChangeTree(ProfileEntry* Entry, const char* AppName, int32_t AppNameChars,
                   const char* KeyName, int32_t KeyNameChars, const uint8_t* Value,
                   int32_t ValueSize);
