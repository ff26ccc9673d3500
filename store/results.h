// The results of the profile operations, sent to clients unchanged.
#pragma once

#include <cstdint>

constexpr int32_t ResultDone = 0;     // done or found
constexpr int32_t ResultNothing = 1;  // nothing found or nothing done
constexpr int32_t ResultFailed = -1;  // bad handle, failed open, failed step
