// The loader: turns one profile file into an in-memory tree, testing every record it follows.
// Nothing partial is handed on: on failure everything built is freed and the file is closed.
#pragma once

#include <cstdint>

#include "host/platform/os2.h"
#include "host/protocol.h"
#include "store/item_list.h"

// Why a parse stopped, for tools that report damage (the daemon only needs the result).
struct ParseFault {
  uint32_t Offset;     // where the bad record or header lies
  const char* Record;  // "header", "application", "key"
  const char* Rule;    // a sentence naming the rule that failed
};

// What a load learnt about the file besides its tree.
struct LoadedFile {
  HostFileStamp Stamp;  // the file as read
  int32_t ReadOnly;     // 0 when the daemon may replace the file, else the errno that says why
  int32_t Error;  // after a failed load: the errno of the failed step, or LoadErrorNotAProfile
};
// The cause of a failed load that is no system error: the file holds no valid profile. Above every
// errno value.
constexpr int32_t LoadErrorNotAProfile = CauseNotAProfile;

// Tests the 20 header bytes at Header: the signature, the first application offset and a file
// length from 20 to MaxFileLength. Returns 0, or -1 with Fault (when not null) filled.
int32_t CheckProfileHeader(const uint8_t* Header, ParseFault* Fault = nullptr);

// Name is length-prefixed (1 to 255 bytes); ResolvedPath is where that name really leads
// (HostResolvePath), beside which the save's temporary and backup names lie; the file is opened
// there (under Name itself when ResolvedPath is null). Opens the file (creating it empty when
// missing), reads it whole and builds its applications into List (which the function initialises).
// When the file is missing but its backup holds the old copy that an interrupted save left, and no
// other profile name shares that backup, the backup is moved back first and loaded.
// Returns 0, or -1 when the file cannot be opened or read or is not a valid profile, when it is not
// a regular file, or when its temporary and backup names would be too long to create (a profile
// that could never be saved); after -1 List is empty and the file is closed. Caller holds the
// global lock; InitProfileWriter has run (the move back takes a save lock).
// Loaded (when not null) receives the file's stamp and, when the daemon may read the file but not
// replace it, the errno that says why (EACCES, EROFS): such a file is loaded all the same, read
// only. After -1 Loaded->Error holds the errno of the failed step, or LoadErrorNotAProfile.
int32_t LoadProfileFile(const uint8_t* Name, const char* ResolvedPath, ItemList* List,
                        LoadedFile* Loaded = nullptr);

// Reads the existing file ResolvedPath again into List (which the function initialises), as
// LoadProfileFile does but creating nothing and restoring no backup: for a file changed behind the
// daemon's back. Returns 0, or -1 with List empty and Loaded->Error set. Needs no lock.
int32_t ReloadProfileFile(const char* ResolvedPath, ItemList* List, LoadedFile* Loaded);

// Image holds the first FileLength bytes of a file, header included. List is an empty list that
// receives the applications. Returns 0 when the header and every record followed were good, -1 at
// the first bad one, after which List holds what was built before it and the caller frees it.
// Besides the format's own rules, every record must lie wholly inside the image, no two records may
// share a byte (so a chain that leads back to a record already read is refused and the walk always
// ends), and the names and values together may not be longer than the image (so a small file cannot
// make the daemon copy the same bytes over and over). Reads nothing outside the image. Fault, when
// not null, receives the reason for -1.
int32_t ParseProfileImage(const uint8_t* Image, uint32_t FileLength, ItemList* List,
                          ParseFault* Fault = nullptr);
