// The results of the profile operations, sent to clients unchanged.
#pragma once

#include <cstdint>

constexpr int32_t ResultDone = 0;     // done or found
constexpr int32_t ResultNothing = 1;  // nothing found or nothing done
constexpr int32_t ResultFailed = -1;  // bad handle, failed open, failed step

// The further results of the requests beyond the four (host/protocol.h). A change set that is
// refused names the change at fault in the reply's Size (counted from 0) and changes nothing.
constexpr int32_t ResultTooSmall = 2;  // the client block is too small; Size: the bytes needed
constexpr int32_t ResultNotSaved = 3;  // every change applied, but the save failed: it is retried
constexpr int32_t ResultBadName = 4;   // a name longer than a record holds
constexpr int32_t ResultBadValue = 5;  // a value longer than a record holds
constexpr int32_t ResultTooLarge = 6;  // the profile could grow past the largest file
// What a lookup of a file name tells besides its holders, in one word: the cause of the last
// failure on that file in the low bits (an errno value, or one of the causes below), and flags.
constexpr int32_t LookupCauseMask = 0xFFFF;
constexpr int32_t CauseNotAProfile = 4096;     // the file holds no valid profile
constexpr int32_t CauseTableFull = 4097;       // an open found every slot taken
constexpr int32_t CauseChangedOutside = 4098;  // a save found the file changed behind the daemon
constexpr int32_t LookupReadOnly = 0x10000;    // open, and may be read but not written
constexpr int32_t LookupUnsaved = 0x20000;     // open, with changes not on disk (a save failed)
constexpr int32_t LookupChangedOutside = 0x40000;  // open, and its file changed and was not read
