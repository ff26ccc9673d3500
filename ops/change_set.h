// A change set: a list of changes (set a key, delete a key, delete an application, delete every
// application) checked whole,
// then applied in order under one hold of the entry lock and saved once: every change lands, or
// none does.
#pragma once

#include <cstdint>

#include "store/profile_entry.h"

// Changes holds ChangesSize bytes of exactly ChangeCount changes in the change set form
// (host/protocol.h: a ChangeHeader, then the names and the value), in the caller's own memory,
// which nothing changes while the call runs. Returns, with *Size:
//   0, ChangeCount: every change applied and saved (a change that finds nothing to delete counts);
//   ResultNotSaved, ChangeCount: every change applied, but the save failed; the profile stays
//     dirty and the next request or close saves it again;
//   ResultBadName / ResultBadValue / ResultTooLarge, the index of the first change refused (a name
//     longer than a record holds or with a zero byte inside, a value longer than a record holds, a
//     set that could make the file reach MaxFileLength); nothing applied;
//   -1, the index of the first change that lies (a length past the end of the bytes, a kind that
//     is none, a deletion that carries a value), or ChangeCount when bytes are left after the last
//     change; nothing applied;
//   -1, -1: a bad handle, a read-only profile (its file may be read but not replaced), or a
//     negative size or count; nothing applied.
// A refusal names the first change at fault in order, whichever its kind. User, when not null, is
// the client process that asks, recorded as one that uses Handle.
int32_t ApplyChangeSet(ProfileHandle Handle, const uint8_t* Changes, int32_t ChangesSize,
                       int32_t ChangeCount, int32_t* Size, const HostProcess* User = nullptr);
