// Inside the platform layer (and its tests) only: where the gettable shared memory arena lies and
// how its table is laid out. This is the convention every process of a root follows
// (arena_table.cpp says how the table is used); changing any of it makes a new ArenaVersion.
//
// The arena file <root>/arena is ArenaBytes long and mapped shared at ArenaBase. It begins with an
// ArenaHeader, followed by one ArenaEntry per 64 KiB unit; the first TableUnits units hold these
// and are never handed out.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "host/platform/os2.h"

constexpr uintptr_t ArenaBase = 0x50000000;  // the same in every process, below 4 GiB
constexpr ULONG ArenaBytes = 512u << 20;
constexpr ULONG ArenaUnitBytes = 64u << 10;  // blocks start on unit boundaries and take whole units
constexpr ULONG ArenaUnitCount = ArenaBytes / ArenaUnitBytes;
static_assert(ArenaBase + ArenaBytes <= (uint64_t{1} << 32));

constexpr uint64_t ArenaMagic = 0x414E455241324F53;  // "OS2ARENA"
constexpr uint32_t ArenaVersion = 1;
constexpr ULONG HolderCount = 4;  // processes that can hold grants on one block at once

// What a unit's entry says of it.
constexpr uint32_t UnitFree = 0;
constexpr uint32_t UnitStart = 1;  // the first unit of a block: the entry describes the block
constexpr uint32_t UnitPart = 2;   // a further unit of the block that starts at Start
constexpr uint32_t UnitTable = 3;  // the table's own units

// One process's grants on one block: Count in all, WriteCount of them read and write.
struct ArenaHolder {
  int32_t Pid;
  uint32_t Tag;  // low bits of the process's start time, so that a reused pid is not mistaken
  uint32_t Count;
  uint32_t WriteCount;
};

struct ArenaEntry {
  uint32_t State;  // UnitFree, UnitStart, UnitPart or UnitTable
  uint32_t Start;  // UnitPart: the block's first unit
  uint32_t Units;  // UnitStart: units the block takes
  uint32_t Size;   // UnitStart: bytes asked for
  int32_t Owner;   // UnitStart: the allocating process
  uint32_t OwnerTag;
  uint32_t Flags;  // UnitStart: the allocation flags
  uint32_t Freed;  // UnitStart: the owner has freed it; it goes with its last grant
  ArenaHolder Holders[HolderCount];
};

struct ArenaHeader {
  uint64_t Magic;  // written last when the arena is made
  uint32_t Version;
  uint32_t UnitBytesHere;
  uint32_t UnitCountHere;
  uint32_t TableUnitsHere;
  uint64_t Base;
  // The pid namespace (the inode of /proc/self/ns/pid, 0 when unknown) of the processes that use
  // the arena: pids and liveness mean nothing across namespaces, so no other may join.
  uint64_t PidNamespace;
  pthread_mutex_t Lock;  // robust and process-shared: guards every entry
  uint8_t Reserved[256 - 40 - sizeof(pthread_mutex_t)];
};
static_assert(sizeof(ArenaHeader) == 256);

constexpr ULONG TableBytes = sizeof(ArenaHeader) + ArenaUnitCount * sizeof(ArenaEntry);
constexpr ULONG TableUnits = (TableBytes + ArenaUnitBytes - 1) / ArenaUnitBytes;

inline ArenaEntry* Table(ArenaHeader* Header) {
  return reinterpret_cast<ArenaEntry*>(reinterpret_cast<char*>(Header) + sizeof(ArenaHeader));
}
