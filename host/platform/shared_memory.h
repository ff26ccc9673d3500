// Inside the platform layer (and its tests) only: where the gettable shared memory arena lies.
// These values are part of the convention every process of a root follows (shared_memory.cpp):
// changing one makes a new arena layout.
#pragma once

#include <cstdint>

#include "host/platform/os2.h"

constexpr uintptr_t ArenaBase = 0x50000000;  // the same in every process, below 4 GiB
constexpr ULONG ArenaBytes = 512u << 20;
constexpr ULONG ArenaUnitBytes = 64u << 10;  // blocks start on unit boundaries and take whole units
constexpr ULONG ArenaUnitCount = ArenaBytes / ArenaUnitBytes;
static_assert(ArenaBase + ArenaBytes <= (uint64_t{1} << 32));
