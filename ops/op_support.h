// What the query and the write share: a hook that tests set to act while an operation holds its
// entry lock.
#pragma once

#include "store/profile_entry.h"

// Called by QueryProfile and WriteProfile with the entry they work on, once its lock is held and
// before they touch it; null (the default) in the daemon. Only tests set it, before their threads
// run.
extern void (*EntryHeldHook)(ProfileEntry* Entry);
