// Processes as /proc describes them: the start time that tells a process from a later one given
// the same pid, and whether a process still runs; and the cleanup that ending signals run first.
#include "host/platform/processes.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <pthread.h>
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

namespace {

// The pipe through which the signal handler hands the signal to the cleanup thread, and the
// cleanup it runs.
int SignalPipe[2] = {-1, -1};
void (*EndingCleanup)(int Signal) = nullptr;

// Only async-signal-safe calls: the signal's number goes to the cleanup thread.
void PassSignal(int Signal) {
  unsigned char Byte = static_cast<unsigned char>(Signal);
  int Saved = errno;
  ssize_t Ignored = write(SignalPipe[1], &Byte, 1);
  (void)Ignored;
  errno = Saved;
}

void* RunCleanup(void*) {
  unsigned char Byte = 0;
  while (read(SignalPipe[0], &Byte, 1) != 1) {
    if (errno != EINTR) return nullptr;
  }
  int Signal = Byte;
  EndingCleanup(Signal);
  // Ends the process as the signal would have without a handler.
  signal(Signal, SIG_DFL);
  sigset_t Only;
  sigemptyset(&Only);
  sigaddset(&Only, Signal);
  pthread_sigmask(SIG_UNBLOCK, &Only, nullptr);
  raise(Signal);
  return nullptr;
}

}  // namespace

APIRET HostRunOnEndingSignal(void (*Cleanup)(int Signal)) {
  if (Cleanup == nullptr) return ERROR_INVALID_PARAMETER;
  if (EndingCleanup != nullptr) return NO_ERROR;
  if (pipe2(SignalPipe, O_CLOEXEC) != 0) return ErrorFromErrno(errno);
  EndingCleanup = Cleanup;
  pthread_t Thread;
  if (pthread_create(&Thread, nullptr, RunCleanup, nullptr) != 0) return ERROR_NOT_ENOUGH_MEMORY;
  pthread_detach(Thread);
  struct sigaction Action;
  memset(&Action, 0, sizeof Action);
  Action.sa_handler = PassSignal;
  Action.sa_flags = SA_RESTART;
  sigemptyset(&Action.sa_mask);
  for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction Previous;
    if (sigaction(Signal, nullptr, &Previous) != 0) return ERROR_INVALID_PARAMETER;
    if (Previous.sa_handler == SIG_IGN) continue;
    if (sigaction(Signal, &Action, nullptr) != 0) return ERROR_INVALID_PARAMETER;
  }
  return NO_ERROR;
}
