// Inside the platform layer only: this process's mapping of the shared memory arena (attach at
// first use, the server's watch and remap), which shared_memory.cpp's calls use and the pipe
// server's accept loop drives. arena_mapping.cpp says how the mapping moves between its states.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "host/platform/shared_memory.h"

// Maps the arena of the current root into this process unless it is mapped: *Header is the
// mapping. Takes AttachLock when the arena is not mapped yet; call it before MappingUse. With
// Bounded (a server), the arena file's flock, which another process may keep, is waited for only
// ServerTableWaitMs: ERROR_PIPE_BUSY then, and the next call tries again.
APIRET AttachArena(ArenaHeader** Header, bool Bounded = false);
// The mapping, or null while this process has none.
ArenaHeader* MappedArena();
// The arena file's descriptor. Caller holds a MappingUse (it changes only with a remap).
int ArenaFileDescriptor();

// Generations: the arena files a server serves. A process maps the arena of its root once, for its
// whole life, so after <root>/arena has been removed or replaced (and after a server restart)
// clients of the old file go on using it beside clients of the new one. A client library tells the
// server its file on each connection (pipe_io.cpp); the server maps each distinct file (device and
// inode) once, anywhere, and finds a request's blocks in the generation of the sender's connection.
// Generation 0 is this process's own mapping at ArenaBase (<root>/arena, and what a client that
// tells nothing is served from); the others lie wherever the kernel put them, at most
// GenerationCount in all.
constexpr ULONG GenerationCount = 8;
constexpr ULONG OwnGeneration = 0;
// A generation that no connection and no grant has used for this long is unmapped (at the next
// accept); a client that comes back later is mapped again.
constexpr int64_t GenerationLingerMs = 2000;

// Takes the arena file Fd that a client's connection sent; the descriptor is this layer's from now
// on whatever the result. NO_ERROR with *Generation the one that connection's blocks are found in
// (counted as used until ReleaseToldArena). ERROR_INVALID_PARAMETER for a descriptor that is no
// arena of this user's: not a regular file of this user with no access for others, not
// ArenaBytes long, or not a laid-out table of this build's layout and pid namespace (a file is
// never laid out or resized here). ERROR_NOT_ENOUGH_MEMORY when it cannot be mapped, or when
// GenerationCount generations are in use.
APIRET TakeToldArena(int Fd, ULONG* Generation);
// Counts one connection less on Generation (one that TakeToldArena gave).
void ReleaseToldArena(ULONG Generation);
// The mapping of Generation: its header, and its file in *Fd; null for a generation that is not
// mapped (OwnGeneration before the first attach). Caller holds a MappingUse and, for a generation
// other than OwnGeneration, a connection's count on it (or a grant in it).
ArenaHeader* GenerationHeader(ULONG Generation, int* Fd);
// Whether the first Bytes bytes of Generation's file are there, from the size last seen, and only
// when that is too small from the file's size now (a system call). A process of the user may cut
// the file at any moment, and a page of the mapping past its end faults (SIGBUS) when touched:
// what was seen may be out of date, which the guarded copies and TableReachable cover. Caller holds
// what GenerationHeader asks.
bool GenerationHolds(ULONG Generation, off_t Bytes);
// Whether the last byte of Generation's table can be read now (a guarded read, so a file cut below
// it makes this false, not a fault); when not, the size seen is looked at again. Caller holds what
// GenerationHeader asks.
bool TableReachable(ULONG Generation, ArenaHeader* Header);
// Counts the grants this process holds in each generation: a mapping is never replaced or unmapped
// while one is out.
void NoteGrantTaken(ULONG Generation);
void NoteGrantGiven(ULONG Generation);
// Client half: the descriptor of the arena this process maps, for a connection to tell its server,
// or -1 while it maps none. Caller holds a MappingUse.
int ArenaToTell();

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
// mappings cannot be read counts as having it), no connection told the old file and no grant in it
// is out. Until then the requests of the new file's clients that tell nothing find no block of
// theirs (HostGetClientSharedMem) and fail; those that tell their file are served from it. The
// watch also unmaps the generations idle for GenerationLingerMs.
// NO_ERROR when nothing was to be done, the switch must still wait, or it was made; otherwise why
// the new file could not be mapped (the old mapping stays, and the next watch tries again).
APIRET WatchArena();

// Notes that the server has taken a client of process Pid, one that the arena watch looks at.
void NoteClient(int32_t Pid);
