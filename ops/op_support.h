// What the query and the write share: a hook that tests set to act while an operation holds its
// entry lock.
#pragma once

#include "store/profile_entry.h"

// Called by QueryProfile and WriteProfile with the entry they work on, once its lock is held and
// before they touch it; null (the default) in the daemon. Only tests set it, before their threads
// run.
extern void (*EntryHeldHook)(ProfileEntry* Entry);

// For a change: the entry of Handle with its EntryLock held (AcquireEntry, recording User when not
// null), the hook called; null for a bad handle, and for a read-only entry, whose changes could
// never be saved (its lock is then given back).
ProfileEntry* AcquireEntryToChange(ProfileHandle Handle, const HostProcess* User);
