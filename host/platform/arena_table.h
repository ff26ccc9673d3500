// Inside the platform layer (and its tests) only: the shared memory arena's table as plain
// operations on its bytes, knowing nothing of how they are mapped (arena_mapping.cpp) or which
// OS/2 call asks (shared_memory.cpp). arena_table.cpp says how a unit moves between its states.
#pragma once

#include <cstdint>
#include <type_traits>

#include "host/platform/shared_memory.h"

constexpr ULONG ArenaPageBytes = 4096;
constexpr ULONG AllocationFlags = PAG_READ | PAG_WRITE | PAG_EXECUTE | PAG_COMMIT | OBJ_GETTABLE;
constexpr ULONG AccessFlags = PAG_READ | PAG_WRITE | PAG_EXECUTE;

// A call's view of the table while it holds the lock: who calls, and the block that holds the
// address it is about.
struct TableView {
  ArenaHeader* Header;
  ArenaEntry* Entries;
  int Fd;  // the arena file, whose freed units are punched out; -1 for none
  int32_t Pid;
  uint32_t Tag;
  int64_t Start;  // the block's first unit, -1 when the address is in no block
};

// Lays out a new table over Header (TableBytes at least) for processes of the pid namespace
// PidNamespace; false when the lock cannot be made. The magic is written last.
bool LayOutTable(ArenaHeader* Header, uint64_t PidNamespace);
// Whether a laid-out table has this build's layout.
bool ArenaMatches(const ArenaHeader* Header);

// How long a server waits for the table's lock, or for the arena file's flock, before it fails
// the request or puts the work off: any process of the user can take either and keep it (asleep,
// stopped, or on purpose), and a robust lock only comes back when its holder dies. A process that
// allocates or frees holds the table for microseconds; one that reclaims what dead processes left,
// for a few milliseconds.
constexpr LONG ServerTableWaitMs = 50;
// How long the table's lock is waited for at most while its holder is at work (running, or waiting
// for the disk): a holder slowed down by a busy machine is waited for, one asleep or stopped not.
constexpr LONG TableBusyWaitMs = 1000;
// How long the library's own calls (an allocation, a free) wait for the table's lock before they
// fail: a holder stopped for good (Ctrl-Z) must not hang every other program that allocates.
constexpr LONG ClientTableWaitMs = 2000;

// Runs W() over a table that another process may cut short at any moment: with Guarded, under the
// platform's guard (HostRunGuarded, whose rules W follows: no lock, no allocation), so that a page
// cut away under it ends W early (false) instead of the process; without, as a plain call.
template <typename Work>
bool OnTable(bool Guarded, Work&& W) {
  if (!Guarded) {
    W();
    return true;
  }
  return HostRunGuarded(
      [](void* Context) { (*static_cast<std::remove_reference_t<Work>*>(Context))(); }, &W);
}

// Takes the table's robust lock, repairing the table when its last locker died holding it; false
// when the table cannot be used, or when WaitMs (0 or more; negative waits for as long as it
// takes) passed before the lock came, and, for WaitMs above 0, its holder is not at work or
// TableBusyWaitMs (or WaitMs, when longer) have passed. A holder found stopped fails the wait at
// once, and one that is not at work and already kept a wait of this process to its end fails the
// next ones at once, for as long as it holds the lock and stays so. Fd is the arena file, as for
// TableView. With Guarded (a server, whose thread holds no other robust lock), every touch of the
// header runs under the guard: a cut that takes the header's page away fails the call.
bool LockTable(ArenaHeader* Header, int Fd, LONG WaitMs = -1, bool Guarded = false);
// Lets the lock go. With Guarded, only when this thread still holds it: a cut that took the
// header's page took the lock with it, and then the thread forgets it (its robust list too).
void UnlockTable(ArenaHeader* Header, bool Guarded = false);
// Whether the calling thread holds Header's lock, as its LockTable noted; for asserts (true in
// builds without them: the robust lock itself cannot tell who holds it).
bool TableLockTaken(ArenaHeader* Header);

// The unit that holds Address, or -1 outside the arena.
int64_t UnitAt(const void* Address);
// Bytes of the block S that an address in it may reach: its size rounded up to whole pages.
ULONG BlockExtent(const ArenaEntry& S);
// The address of the block whose first unit is Start.
uintptr_t BaseOf(ULONG Start);

// Fills in the table's part of *View for a call about Address. Caller holds the table lock.
void ViewAddress(ArenaHeader* Header, int Fd, const void* Address, TableView* View);
// The holder record of (Pid, Tag) on E, or null.
ArenaHolder* HolderOf(ArenaEntry& E, int32_t Pid, uint32_t Tag);

// The first run of Units free units, giving back what dead processes left when there is none;
// -1 when there is still none. Caller holds the table lock.
int64_t FindRoom(ArenaHeader* Header, int Fd, ULONG Units);
// Records a block of Units units at Start owned by (Pid, Tag). Caller holds the table lock.
void RecordBlock(ArenaEntry* Entries, ULONG Start, ULONG Units, ULONG Size, ULONG Flags,
                 int32_t Pid, uint32_t Tag);
// Gives back the grants of holders that have died, and frees the blocks of owners that have died
// once nothing holds them. Caller holds the table lock.
void ReclaimDead(ArenaHeader* Header, int Fd);

// Adds one grant of Flags access on the block at View.Start for the caller. Caller holds the lock.
APIRET AddGrant(const TableView& View, ULONG Flags);
// Whether the process (Pid, Tag) allocated the block at View.Start and has not freed it, or holds a
// grant on it. A tag of 0 (one that /proc could not tell) matches any. Caller holds the lock.
bool BlockIsClients(const TableView& View, int32_t Pid, uint32_t Tag);
// Gives back one grant of the caller's (*WasGrant true), or frees the caller's own block by its
// base. Caller holds the lock.
APIRET GiveBack(const TableView& View, const void* Address, bool* WasGrant);
