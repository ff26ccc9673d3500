// Processes as /proc describes them: the start time that tells a process from a later one given
// the same pid, and whether a process still runs.
#include "host/platform/processes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "host/platform/dispatch.h"

bool ReadProcessStat(int32_t Pid, char* State, uint64_t* StartTime) {
  char Path[64];
  snprintf(Path, sizeof(Path), "/proc/%d/stat", static_cast<int>(Pid));
  int Fd = open(Path, O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return false;
  char Text[1024];
  ssize_t Got = read(Fd, Text, sizeof(Text) - 1);
  close(Fd);
  if (Got <= 0) return false;
  Text[Got] = '\0';
  // The command name is in parentheses and may hold anything, so fields count from the last ')'.
  char* Field = strrchr(Text, ')');
  if (Field == nullptr) return false;
  unsigned long long Start = 0;
  // After ") " come state (field 3) and, 19 fields further, the start time (field 22).
  if (sscanf(Field + 1,
             " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
             "%*s %*s %llu",
             State, &Start) != 2) {
    return false;
  }
  *StartTime = Start;
  return true;
}

uint32_t ProcessTag(int32_t Pid) {
  char State;
  uint64_t StartTime = 0;
  return ReadProcessStat(Pid, &State, &StartTime) ? static_cast<uint32_t>(StartTime) : 0;
}

bool ProcessAlive(int32_t Pid, uint32_t Tag) {
  if (Pid <= 0) return false;
  if (kill(Pid, 0) != 0 && errno == ESRCH) return false;
  char State;
  uint64_t StartTime;
  if (!ReadProcessStat(Pid, &State, &StartTime)) return true;
  if (State == 'Z' || State == 'X') return false;
  return Tag == 0 || static_cast<uint32_t>(StartTime) == Tag;
}

APIRET HostQueryProcess(int32_t Pid, HostProcess* Process) {
  CallArgs Args{};
  Args.Count = static_cast<ULONG>(Pid);
  Args.Buffer = Process;
  APIRET Result;
  if (Intercept(Service::QueryProcess, Args, &Result)) return Result;
  if (Pid <= 0 || (kill(Pid, 0) != 0 && errno == ESRCH)) return ERROR_INVALID_PARAMETER;
  Process->Pid = Pid;
  Process->StartTag = ProcessTag(Pid);
  return NO_ERROR;
}

APIRET HostQueryProcessState(const HostProcess* Process, ULONG* State) {
  CallArgs Args{};
  Args.Buffer = const_cast<HostProcess*>(Process);
  Args.Actual = State;
  APIRET Result;
  if (Intercept(Service::QueryProcessState, Args, &Result)) return Result;
  *State =
      ProcessAlive(Process->Pid, Process->StartTag) ? HOST_PROCESS_RUNNING : HOST_PROCESS_ENDED;
  return NO_ERROR;
}
