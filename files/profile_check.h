// Profile files judged and written outside the daemon: the bytes a load reads, the verdict on them
// in the sentences that `ombrix check` prints and the client library's offline reader reports,
// and a whole profile written as a save writes it. The one place that says what is wrong with a
// file; the walk itself is the loader's (ParseProfileImage).
#pragma once

#include <cstddef>
#include <cstdint>

#include "store/item_list.h"

constexpr uint32_t FileFaultRuleCapacity = 160;

// Why bytes are no profile the daemon loads.
struct FileFault {
  int32_t NotAProfile;  // 1 when the first bytes are not a profile's at all: another kind of file
  uint32_t Offset;      // where the bad header or record lies
  const char* Record;   // "header", "application" or "key"
  char Rule[FileFaultRuleCapacity];  // the rule broken, zero-terminated, no full stop
};

// Reads what a load of the existing file Path reads, without creating or changing anything: its
// first 20 bytes and, when they are a good header, the rest of the file length they give (all of
// the file when it holds fewer). *Bytes receives a block from AllocateMemory (null for 0 bytes)
// that the caller frees with FreeMemory, *Length its bytes. Returns 0, or the errno of the step
// that failed (ENOENT no such file, EINVAL not a regular file, EACCES ...), with *Bytes null.
int32_t ReadProfileBytes(const char* Path, uint8_t** Bytes, uint32_t* Length);

// Judges Length bytes that begin a file, as ReadProfileBytes reads them, by the loader's rules: 0
// bytes are an empty profile; bytes behind the header's file length are not read. Builds a good
// profile's applications into List, an empty list, and returns 0; returns -1 with Fault filled
// for bytes the daemon refuses, List then empty.
int32_t JudgeProfileBytes(const uint8_t* Bytes, uint32_t Length, ItemList* List, FileFault* Fault);

// One application or one key of a profile in a flat list, in profile order: each application,
// then its keys. Name is NameLength bytes with a zero byte after them (zero bytes may lie inside).
struct ProfileItem {
  const char* Name;
  uint32_t NameLength;
  int32_t ValueSize;  // -1 for an application; a key's value bytes
  const void* Value;  // a key's ValueSize bytes (may be null when 0); null for an application
};

// Judges Bytes as JudgeProfileBytes does and hands a good profile over as one block from
// AllocateMemory (null when the profile is empty) of *Count items, their names and values inside
// the same block, freed with FreeMemory. Returns 0, or -1 with Fault filled and *Items null.
int32_t JudgeProfileItems(const uint8_t* Bytes, uint32_t Length, ProfileItem** Items,
                          uint32_t* Count, FileFault* Fault);

// Writes Count items (an application first, then its keys) to Path as WriteProfileAnew does.
// Returns its result, or ERROR_INVALID_PARAMETER before anything is touched
// for a key before the first application, a negative value size, or a name or value longer than
// a record holds.
int32_t WriteProfileItems(const char* Path, const ProfileItem* Items, uint32_t Count, char* Why,
                          size_t Capacity);

// The backup name a save of Path uses (Path less a final ".INI", then ".~O~"), zero-terminated
// into Backup of Capacity bytes. Returns 0, or ERROR_INVALID_PARAMETER when it does not fit.
int32_t QueryBackupName(const char* Path, char* Backup, size_t Capacity);

// Writes Apps to the file Path as a save does (WriteProfileFile: temporary file, backup name, two
// renames), creating the file when neither it nor its backup exists. Returns 0, or -1 with one
// sentence in Why (Capacity bytes, cut to fit) saying why nothing was written (ResultTooLarge
// instead of -1 for a profile larger than a file can hold); the old file (or the old copy in its
// backup) then stays whole, and a file this call created is removed again.
int32_t WriteProfileAnew(const char* Path, const ItemList* Apps, char* Why, size_t Capacity);
