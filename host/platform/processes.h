// Inside the platform layer only: what /proc says of a process, for the arena's owners and holders
// and for the daemon's count of each client process's opens.
#pragma once

#include <cstdint>

#include "host/platform/os2.h"

// The state letter and the start time of process Pid from /proc; false when it cannot be read.
bool ReadProcessStat(int32_t Pid, char* State, uint64_t* StartTime);

// The tag of process Pid: the low 32 bits of its start time, 0 when /proc cannot tell.
uint32_t ProcessTag(int32_t Pid);

// Whether the process (Pid, Tag) still runs. A zombie has ended; a pid now used by a process that
// started at another time is another process. When /proc cannot tell, the process is taken to be
// alive: what it holds is kept rather than taken from a process that may still use it.
bool ProcessAlive(int32_t Pid, uint32_t Tag);
