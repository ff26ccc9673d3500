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
