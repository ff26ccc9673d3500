// Reading a whole profile for export and dump: through the daemon, so that what it holds in memory
// is what is read, or from the file alone.
//
// Requests address names only up to their first zero byte and reach only the first of equal names,
// so the daemon's answers describe a profile exactly only when the listings hold no name twice and
// every listed name is found. When they do not (duplicate names, or names with zero bytes inside),
// the file on disk is read instead, and used only if everything the daemon answered agrees with it;
// otherwise the read fails rather than export something the daemon does not hold.
#pragma once

#include <cstdint>
#include <string>

#include "tools/daemon_client.h"
#include "tools/profile_text.h"

ProfileModel ReadProfileThroughDaemon(ProfileSession& Session);
