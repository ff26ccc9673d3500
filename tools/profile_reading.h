// Reading a whole profile for export and dump: through the daemon, so that what it holds in memory
// is what is read, or from the file alone.
//
// Requests address names only up to their first zero byte and reach only the first of equal names,
// so the daemon's answers describe a profile exactly only when the listings hold no name twice and
// every listed name is found. When they do not (duplicate names, or names with zero bytes inside),
// the file on disk is read instead, and used only if everything the daemon answered agrees with it;
// otherwise the read fails rather than export something the daemon does not hold.
//
// A large profile's values are read over several connections at once, since one connection
// carries one request at a time; each connection opens the profile itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "host/pipe_server.h"
#include "tools/daemon_client.h"
#include "tools/profile_text.h"

// How many connections a whole read takes at most, the session's own included: the daemon serves
// no more than its instances at once.
constexpr int MaxReadConnections = static_cast<int>(PipeInstanceCount);
// What a read takes unless asked otherwise: all of them. Only the first two hold their instances
// for the whole read; each further one gives its instance back whenever another program waits for
// one, so that a read leaves an instance to others as soon as they need it.
constexpr int DefaultReadConnections = 3;
// How many connections of a read keep their instances for all of it.
constexpr int HeldReadConnections = 2;
// A profile with fewer values than this is read over the session's connection alone: below it,
// making another connection and opening the profile there costs more than it saves.
constexpr size_t ParallelReadMinValues = 500;

// The profile that Session's daemon holds. When it has at least ParallelReadMinValues values and
// Connections is above 1, the values are read over Connections - 1 further connections (each
// waiting up to WaitMs for an instance, each with its own open of Session.Path(), closed at the
// end) beside Session's own; a further connection that gets no instance or no open in time leaves
// its share to the others, and so does one beyond HeldReadConnections that gave its instance to
// a waiting program and gets none back in time. The result is the same either way. Throws the
// first Failure met while reading on any connection, once every other connection has stopped.
ProfileModel ReadProfileThroughDaemon(ProfileSession& Session, int32_t WaitMs, int Connections);
