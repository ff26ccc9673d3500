// Inside the platform layer only: the names this process serves (pipe_names.cpp), as the server
// side (pipes.cpp) and the client side (pipe_client.cpp) of a pipe share them: a name's socket
// path, its lock, wait and turn files, and the record of a served name.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdint>

#include "host/platform/os2.h"
#include "host/platform/platform_mutex.h"

constexpr uint8_t InstanceByte = 0;  // what an instance sends a client it has taken
// The file beside the socket on which each client that waits for an instance holds a read lock.
constexpr char WaitSuffix[] = ".wait";
// The file beside the socket into which a client that gives its instance back to a waiting one
// writes until when the turn is its (8 bytes, the monotonic clock in microseconds), and 0 once its
// own next connect is through: one such client at a time, and a turn that ends by itself when its
// taker stops or dies on the way.
constexpr char TurnSuffix[] = ".turn";

// The name of a file beside the socket SocketPath: the lock file, or the waiting clients' file.
struct SidePathText {
  char Text[sizeof(sockaddr_un::sun_path) + sizeof(".lock")];
  operator const char*() const { return Text; }
};
SidePathText SidePathOf(const char* SocketPath, const char* Suffix);

// One pipe name this process serves.
struct ServedName {
  char SocketPath[sizeof(sockaddr_un::sun_path)];
  ULONG RootLength;  // of SocketPath's first bytes, the namespace root
  // -1 while the record is unused; its accepts time out (the watch period). Its number stays the
  // same from the first instance to the last: a restore puts the new socket in its place.
  int ListenFd;
  int LockFd;
  dev_t SocketDev;  // the socket file bound, to tell when its name is another file's
  ino_t SocketIno;
  ULONG Instances;     // open instance handles
  ULONG MaxInstances;  // NP_UNLIMITED_INSTANCES for no limit
};

// Guards every served name's record.
extern PlatformMutex NamesLock;

// Builds <root>/pipe/<NAME> for the pipe Name in SocketPath (sizeof sun_path bytes) and the
// root's length in *RootLength. Each component after the prefix must be non-empty and may not be
// "." or "..", nor hold a '/'.
APIRET PipeSocketPath(const char* Name, char* SocketPath, ULONG* RootLength);
sockaddr_un SocketAddress(const char* SocketPath);

// The lock a server holds on a name's lock file, and a client looks for.
struct flock WholeFileLock(short Type);

// Whether a live process holds the lock of the socket SocketPath, that is, serves the name or is
// about to. A lock file that is missing or unlocked means nobody does; one that cannot be tested
// counts as held, so that the client waits as it always did.
bool NameHasServer(const char* SocketPath);

// Server half: whether a client waits for an instance of Name: one announced itself on the
// waiting clients' file, or a connect waits in the listening socket's queue. Takes no lock: the
// record's socket path and listening descriptor stay while any instance of the name is open.
bool OthersWaitFor(const ServedName* Name);

// Client half: whether the caller is to give its instance back now: some client waits for an
// instance of the pipe Name (HostPipeHasWaiters) and no other client is giving one back for the
// waiting ones (its turn has not ended). Takes the turn when so, until *Until at the latest; the
// caller ends it with EndPipeTurn once its own next connect is through. Two clients that look at
// the same moment may both take it; that costs one more instance given back, nothing else.
bool TakePipeTurn(const char* Name, int64_t* Until);
// Ends the turn that TakePipeTurn gave until Until, unless another client has taken it since.
void EndPipeTurn(const char* Name, int64_t Until);

// Caller holds NamesLock. Makes every record unused, once.
void PrepareNames();

// Caller holds NamesLock. Adds one instance of SocketPath, listening first when this process does
// not serve the name yet.
APIRET AddInstance(const char* SocketPath, ULONG RootLength, ULONG MaxInstances,
                   ServedName** Served);

// Caller holds NamesLock. The last instance removes the socket, then releases the lock: in this
// order a process that takes the lock next never finds a socket it did not bind.
void DropInstance(ServedName* Name);

// Restores Name's lock file and socket when a cleaner (or anyone) has removed or replaced them
// (or the whole root): the lock file is made and locked again, so that no second daemon starts
// beside this one, and a new socket is bound where clients look for it, in the same descriptors.
// 0 when the name is this process's again; ERROR_PIPE_BUSY when another process has taken the
// lock meanwhile (this process then serves nobody new until that one has gone), or once the
// process has stopped serving; otherwise why a file could not be made again. Caller holds
// NamesLock.
APIRET RestoreName(ServedName* Name);
