// The writer: puts a profile's tree on disk in the binary format through a temporary file and a
// backup name, so that the profile's name never refers to a half-written file.
#pragma once

#include <cstdint>

#include "store/item_list.h"
#include "store/profile_entry.h"

// Creates the process's save locks (those that keep saves of files sharing temporary and backup
// names apart). Called once, before any save. Returns 0, or -1 when a lock cannot be created.
int32_t InitProfileWriter();

// The file image of Apps: its length, and a block of that many bytes (null for an empty profile,
// whose file is 0 bytes). The caller frees the block with FreeMemory.
uint32_t MeasureProfileImage(const ItemList* Apps);
uint8_t* BuildProfileImage(const ItemList* Apps, uint32_t* Length);

// The names a save uses beside FileName (zero-terminated, up to 4 bytes longer than FileName's base):
// the base name less a final ".INI", then ".~$~" for the temporary and ".~O~" for the backup file.
void DeriveSaveNames(const char* FileName, char* TempName, char* BackupName);

// Writes Apps to the file Path (a resolved path) through the temporary and backup names.
// Returns 0 when the new file, its data and both renames are on disk; -1 otherwise.
int32_t WriteProfileFile(const char* Path, const ItemList* Apps);

// Saves Entry's tree to its file and clears Dirty on success. Returns 0 or -1; Dirty keeps its value
// on failure. Caller holds Entry->EntryLock.
int32_t SaveProfile(ProfileEntry* Entry);
