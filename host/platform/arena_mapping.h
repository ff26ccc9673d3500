// Inside the platform layer only: this process's mapping of the shared memory arena (attach at
// first use, the server's watch and remap), which shared_memory.cpp's calls use and the pipe
// server's accept loop drives. arena_mapping.cpp says how the mapping moves between its states.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "host/platform/shared_memory.h"

// Maps the arena of the current root into this process unless it is mapped: *Header is the
// mapping. Takes AttachLock when the arena is not mapped yet; call it before MappingUse.
APIRET AttachArena(ArenaHeader** Header);
// The mapping, or null while this process has none.
ArenaHeader* MappedArena();
// The arena file's descriptor. Caller holds a MappingUse (it changes only with a remap).
int ArenaFileDescriptor();
// The arena file's size now. A process of the user may shorten the file at any moment, and a page
// of the mapping past its end faults (SIGBUS) when touched; 0 when it cannot be told. Caller holds
// a MappingUse.
off_t ArenaFileBytes();
// Counts the grants this process holds, in every block: the mapping is never replaced while one
// is out.
void NoteGrantTaken();
void NoteGrantGiven();

// Holds the remap lock for reading while it lives: the mapping does not move under it.
class MappingUse {
 public:
  MappingUse() { Take(); }
  ~MappingUse() { Give(); }
  MappingUse(const MappingUse&) = delete;
  MappingUse& operator=(const MappingUse&) = delete;
  static void Take();
  static void Give();
  // Whether the calling thread holds a MappingUse, for asserts (true in builds without them).
  static bool HeldHere();
};

// The server half's watch on the arena, called when a pipe instance is about to take a client.
// When the file mapped is no longer <root>/arena (removed, or replaced by a new one that later
// clients made), the file now there (made when missing) is mapped in its place at the same
// address once no client process noted by NoteClient still has the old one mapped (one whose
// mappings cannot be read counts as having it) and no grant is out. Until then the requests of the
// new file's clients find no block of theirs (HostGetClientSharedMem) and fail.
// NO_ERROR when nothing was to be done, the switch must still wait, or it was made; otherwise why
// the new file could not be mapped (the old mapping stays, and the next watch tries again).
APIRET WatchArena();

// Notes that the server has taken a client of process Pid, one that the arena watch looks at.
void NoteClient(int32_t Pid);
