// Reading a whole profile through the daemon, for export, dump and diff: one snapshot request,
// which the daemon answers with the profile as it holds it at one moment, in the file format
// (every name and value, duplicate names and applications without keys included).
#pragma once

#include "tools/daemon_client.h"
#include "tools/profile_text.h"

// The profile that Session's daemon holds. Throws Failure as the session's requests do, and
// Failure(ExitDamaged) should the daemon's image not be a valid profile.
ProfileModel ReadProfileThroughDaemon(ProfileSession& Session);
