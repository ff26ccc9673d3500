// The stop signals: every signal whose default action ends the process without a core dump and
// that another process sends (SIGINT, SIGTERM, SIGHUP, SIGUSR1 ...), taken from its default action
// and waited for by one thread, so that the program can finish its work before the process ends as
// the signal would have ended it. The signals that dump core are left alone: they come from a
// fault of the process itself, or (SIGQUIT) from someone who wants its state as it is.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "host/platform/os2.h"

namespace {

// The signals HostTakeStopSignals took (those not ignored when the process started); written once
// before any other thread exists.
sigset_t TakenSignals;
bool SignalsTaken = false;

// SIGPIPE is not among them: the pipe's writes never raise it, and a write to a closed standard
// output should fail as it always has.
constexpr int StopSignals[] = {SIGHUP,    SIGINT,  SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                               SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSTKFLT};

// Takes Signal unless the process was started with it ignored. False when it cannot be asked.
bool TakeSignal(int Signal) {
  struct sigaction Previous;
  if (sigaction(Signal, nullptr, &Previous) != 0) return false;
  // A signal the process was started with ignored stays ignored, as a shell's nohup expects.
  if (Previous.sa_handler != SIG_IGN) sigaddset(&TakenSignals, Signal);
  return true;
}

}  // namespace

APIRET HostTakeStopSignals() {
  sigemptyset(&TakenSignals);
  for (int Signal : StopSignals) {
    if (!TakeSignal(Signal)) return ERROR_INVALID_PARAMETER;
  }
  // The real-time signals end a process too; those below SIGRTMIN belong to the C library.
  for (int Signal = SIGRTMIN; Signal <= SIGRTMAX; ++Signal) {
    if (!TakeSignal(Signal)) return ERROR_INVALID_PARAMETER;
  }
  // Blocked here, the signals stay blocked in every thread started from now on, and wait, pending,
  // for HostWaitStopSignal.
  if (pthread_sigmask(SIG_BLOCK, &TakenSignals, nullptr) != 0) return ERROR_INVALID_PARAMETER;
  SignalsTaken = true;
  return NO_ERROR;
}

APIRET HostReleaseStopSignals() {
  if (!SignalsTaken) return NO_ERROR;
  SignalsTaken = false;
  return pthread_sigmask(SIG_UNBLOCK, &TakenSignals, nullptr) == 0 ? NO_ERROR
                                                                   : ERROR_INVALID_PARAMETER;
}

APIRET HostWaitStopSignal(ULONG* Signal) {
  if (!SignalsTaken) return ERROR_INVALID_PARAMETER;
  if (sigisemptyset(&TakenSignals)) return ERROR_INVALID_PARAMETER;  // all ignored: none will come
  int Got = 0;
  while (sigwait(&TakenSignals, &Got) != 0) {
  }
  *Signal = static_cast<ULONG>(Got);
  return NO_ERROR;
}

void HostEndBySignal(ULONG Signal) {
  fflush(stdout);
  int Number = static_cast<int>(Signal);
  signal(Number, SIG_DFL);
  sigset_t One;
  sigemptyset(&One);
  sigaddset(&One, Number);
  // Raised at this thread and unblocked here alone: the default action ends the whole process.
  pthread_sigmask(SIG_UNBLOCK, &One, nullptr);
  raise(Number);
  _exit(128 + Number);  // not reached: the default action of every stop signal ends the process
}
