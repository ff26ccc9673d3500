// The daemon's status as the tool reads it: the block of its status request, checked and taken
// apart (host/protocol.h gives the layout).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/ombrix_client.h"
#include "tools/daemon_client.h"

// A running process that holds or uses a profile: Opens 0 when it only used the handle.
struct Holder {
  int32_t Pid, Opens;
  std::string Command;
};

// One open profile: its record, holders, names and the reason of its last failed save.
struct HeldProfile {
  OmbrixStatusProfile Record;
  std::vector<Holder> Holders;
  std::string FileName, Path, Reason;
};

// The whole answer: the daemon's facts and counters, and its open profiles in handle order.
struct DaemonStatus {
  OmbrixStatusHeader Header;
  std::vector<HeldProfile> Profiles;
};

// Asks the daemon for its status. Throws Failure(ExitNoDaemon) for a transport failure, a refused
// request (an older daemon) or a malformed answer.
DaemonStatus QueryStatus(DaemonConnection& Connection);
