// Processes as /proc describes them: the start time that tells a process from a later one given
// the same pid, whether a process still runs, its command name; and the cleanup that ending
// signals run first.
#include "host/platform/processes.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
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

APIRET HostQueryProcessName(int32_t Pid, char* Name, ULONG Capacity) {
  if (Capacity == 0) return ERROR_INVALID_PARAMETER;
  Name[0] = 0;
  if (Pid <= 0) return ERROR_INVALID_PARAMETER;
  char Path[64];
  snprintf(Path, sizeof Path, "/proc/%d/comm", static_cast<int>(Pid));
  int Fd = open(Path, O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return ERROR_INVALID_PARAMETER;
  char Text[64];
  ssize_t Got;
  do {
    Got = read(Fd, Text, sizeof Text - 1);
  } while (Got < 0 && errno == EINTR);
  close(Fd);
  if (Got <= 0) return ERROR_INVALID_PARAMETER;
  size_t Length = static_cast<size_t>(Got);
  if (Text[Length - 1] == '\n') --Length;
  if (Length >= Capacity) Length = Capacity - 1;
  memcpy(Name, Text, Length);
  Name[Length] = 0;
  return NO_ERROR;
}

int32_t HostCurrentPid() { return static_cast<int32_t>(getpid()); }

namespace {

void (*EndingCleanup)(int Signal) = nullptr;
sigset_t EndingSignals;

// Waits for one of EndingSignals (blocked in every thread, so they wait for this one), runs the
// cleanup, then lets the signal have its own effect: a handler installed meanwhile (a line
// editor's, which puts the terminal back and ends the process) runs, and otherwise the default
// ends the process.
void* RunCleanup(void*) {
  int Signal = 0;
  while ((Signal = sigwaitinfo(&EndingSignals, nullptr)) < 0) {
    if (errno != EINTR) return nullptr;
  }
  EndingCleanup(Signal);
  sigset_t Only;
  sigemptyset(&Only);
  sigaddset(&Only, Signal);
  pthread_sigmask(SIG_UNBLOCK, &Only, nullptr);
  raise(Signal);
  signal(Signal, SIG_DFL);
  raise(Signal);
  return nullptr;
}

}  // namespace

APIRET HostRunOnEndingSignal(void (*Cleanup)(int Signal)) {
  if (Cleanup == nullptr) return ERROR_INVALID_PARAMETER;
  if (EndingCleanup != nullptr) return NO_ERROR;
  sigemptyset(&EndingSignals);
  for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction Previous;
    if (sigaction(Signal, nullptr, &Previous) != 0) return ERROR_INVALID_PARAMETER;
    // A signal the process was started with ignored stays ignored, as a shell's nohup expects.
    if (Previous.sa_handler != SIG_IGN) sigaddset(&EndingSignals, Signal);
  }
  EndingCleanup = Cleanup;
  // Blocked before the thread starts, which inherits the mask as every later thread does.
  if (pthread_sigmask(SIG_BLOCK, &EndingSignals, nullptr) != 0) return ERROR_INVALID_PARAMETER;
  pthread_t Thread;
  if (pthread_create(&Thread, nullptr, RunCleanup, nullptr) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &EndingSignals, nullptr);
    EndingCleanup = nullptr;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  pthread_detach(Thread);
  return NO_ERROR;
}
