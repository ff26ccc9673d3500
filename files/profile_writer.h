// The writer: puts a profile's tree on disk in the binary format through a temporary file and a
// backup name, so that the profile's name never refers to a half-written file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "store/item_list.h"
#include "store/profile_entry.h"

// The final part of a file name that the temporary and backup names replace (byte for byte).
constexpr char IniSuffix[] = ".INI";
constexpr uint32_t IniSuffixLength = sizeof(IniSuffix) - 1;
// Whether FileName ends in IniSuffix.
bool EndsInIni(const char* FileName, size_t Length);

// The temporary and backup names add at most this many bytes to a file name (".~$~", ".~O~").
constexpr uint32_t SaveSuffixLength = 4;
// Room for a derived name of a resolved path, its zero byte included.
constexpr uint32_t SaveNameCapacity = ResolvedPathCapacity + SaveSuffixLength;

// Creates the process's save locks (those that keep saves of files sharing temporary and backup
// names apart). Called once, before any save; later calls do nothing. Returns 0, or -1 when a lock
// cannot be created.
int32_t InitProfileWriter();

// The file image of Apps: its length (0 for an empty profile, whose file is 0 bytes; may exceed
// MaxFileLength for a tree too large for the format), and a block of that many bytes (null for an
// empty profile). BuildProfileImage needs a measure of at most MaxFileLength; the caller frees the
// block with FreeMemory.
uint64_t MeasureProfileImage(const ItemList* Apps);
uint8_t* BuildProfileImage(const ItemList* Apps, uint32_t* Length);
// Writes the image of Apps into Image, whose Length is Apps's measure (1 to MaxFileLength): every
// one of its bytes, the same ones a save writes.
void WriteProfileImage(const ItemList* Apps, uint8_t* Image, uint32_t Length);

// Whether the temporary and backup names of FileName (Length bytes), and the other name that
// shares them, are paths the system takes: each holds at most ResolvedPathCapacity bytes with its
// zero byte. A file whose names do not could never be saved.
bool SaveNamesFit(const char* FileName, size_t Length);

// The names a save uses beside FileName (zero-terminated, up to SaveSuffixLength bytes longer than
// FileName): FileName less a final ".INI", then ".~$~" for the temporary and ".~O~" for the backup.
void DeriveSaveNames(const char* FileName, char* TempName, char* BackupName);

// Writes Apps to the file Path (a resolved path) through the temporary and backup names, with the
// save lock of those names held. Returns 0 when the new file, its data and both renames are on
// disk; -1 otherwise, with Path holding the complete old file; after a failed directory flush, the
// complete new one; after a failed second rename whose move back failed too, nothing, the old file
// lying under the backup name, where the next save or open finds it. When Path is missing, the old
// copy in its backup is replaced; with no backup either (the file was removed), Path is made anew,
// open to its owner alone. A backup that may belong to the other name of its pair
// (BackupMayBeSiblings) is left as it is and the result is -1, with nothing written. With
// Expected, a file at Path whose stamp differs from it (changed behind the caller's back) is not
// replaced either: -1, SaveFailedChangedOutside. Written, when given, receives the new file's
// stamp after a success (Inode 0 when the system could not tell it).
int32_t WriteProfileFile(const char* Path, const ItemList* Apps,
                         const HostFileStamp* Expected = nullptr, HostFileStamp* Written = nullptr);

// Whether the backup beside Path (a resolved path) may be the only complete copy of the other name
// of its pair, Path less or plus a final ".INI", which shares Path's temporary and backup names: 1
// when a backup lies there and the other name is a regular file (or a link to one), or when the
// other name is missing, Path exists and a temporary file lies beside the backup (what a save of
// the other name leaves when it is cut off between its renames); 0 when there is no backup or it is
// Path's own (also whenever the other name is a folder, a device or anything else that no save
// made); -1 when the file system cannot tell.
// Other (SaveNameCapacity bytes) receives the other name. A save of Path fails while this is not 0.
int32_t BackupMayBeSiblings(const char* Path, char* Other);

// When Path (a resolved path) is missing and its backup is a regular file that no other name shares
// (Path less or plus a final ".INI" is no regular file), moves the backup back to Path: a save that
// was cut off between its two renames left the old copy there. Runs under the save lock of those
// names, so it never sees the moment inside a save of the other name when that name is missing.
// Returns 0 (restored, or nothing to restore), or -1 when the file system cannot be asked or the
// move fails; loading an empty profile then would lose the backup at the next save, which deletes a
// backup beside an existing file.
int32_t RestoreProfileBackup(const char* Path);

// Whether two stamps name the same version of a file.
bool SameFileStamp(const HostFileStamp& A, const HostFileStamp& B);

// Saves Entry's tree to Entry->ResolvedPath and clears Dirty on success, noting the new file's
// stamp. Returns 0 or -1; Dirty keeps its value on failure, and Entry->File notes the cause and
// time and LastSaveFailure the step (both are cleared on success). Writes nothing for a read-only
// entry, nor over a file that changed since it was last loaded or saved (SaveErrorChangedOutside).
// Caller holds Entry->EntryLock.
int32_t SaveProfile(ProfileEntry* Entry);

// How many of SaveProfile's calls wrote their file, and how many failed, over the process's life.
struct SaveCounts {
  std::atomic<uint64_t> Written;
  std::atomic<uint64_t> Failed;
};
extern SaveCounts SaveCounters;

// The steps at which a save fails (SaveFailure::Step).
constexpr int32_t SaveFailedNot = 0;
constexpr int32_t SaveFailedTooLarge = 1;         // the image exceeds MaxFileLength
constexpr int32_t SaveFailedNameTooLong = 2;      // a name beside the file would not fit
constexpr int32_t SaveFailedLock = 3;             // the save lock or the directory's lock
constexpr int32_t SaveFailedLookAt = 4;           // the names could not be looked at
constexpr int32_t SaveFailedNotAFile = 5;         // the name is a directory, FIFO, ...
constexpr int32_t SaveFailedSiblingBackup = 6;    // the backup may be the other name's only copy
constexpr int32_t SaveFailedBackupNotAFile = 7;   // the file is missing and its backup not a file
constexpr int32_t SaveFailedStaleBackup = 8;      // a stale backup cannot be deleted
constexpr int32_t SaveFailedCreateTemp = 9;       // the temporary file cannot be created
constexpr int32_t SaveFailedCopyMode = 10;        // it cannot be given the file's permissions
constexpr int32_t SaveFailedWriteTemp = 11;       // it cannot be written
constexpr int32_t SaveFailedFlushTemp = 12;       // it cannot be flushed
constexpr int32_t SaveFailedFirstRename = 13;     // the file cannot be renamed to the backup
constexpr int32_t SaveFailedSecondRename = 14;    // the temporary file cannot take the name
constexpr int32_t SaveFailedFlushDirectory = 15;  // the directory cannot be flushed
constexpr int32_t SaveFailedEnding = 16;          // the process is ending (EndSaves)
constexpr int32_t SaveFailedReadOnly = 17;        // the file may be read but not replaced
constexpr int32_t SaveFailedChangedOutside = 18;  // the file changed behind the daemon's back

// Why the calling thread's last failed WriteProfileFile (or SaveProfile) failed; Step 0 after a
// success.
SaveFailure LastWriteFailure();

// One line (no line end) saying why a save of Path (a resolved path) failed, into Text of
// Capacity bytes, cut to fit and zero-terminated.
void DescribeSaveFailure(const char* Path, SaveFailure Failure, char* Text, size_t Capacity);

// Closes saving for the end of the process: from now on every save fails (SaveFailedEnding)
// before it renames anything. The temporary file of a save that is writing it is deleted under
// it, and the call waits up to GraceMs for saves between their other steps (creating a
// temporary file, renaming) to get past them, so that no temporary file is left behind; returns
// then, whether they have or not.
void EndSaves(ULONG GraceMs);
