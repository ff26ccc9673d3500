// The stop signals: SIGINT and SIGTERM taken from their default action and waited for by one
// thread, so that the program can finish its work before the process ends as the signal would
// have ended it.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <initializer_list>

#include "host/platform/os2.h"

namespace {

// The signals HostTakeStopSignals took (those not ignored when the process started); written once
// before any other thread exists.
sigset_t TakenSignals;
bool SignalsTaken = false;

}  // namespace

APIRET HostTakeStopSignals() {
  sigemptyset(&TakenSignals);
  for (int Signal : {SIGINT, SIGTERM}) {
    struct sigaction Previous;
    if (sigaction(Signal, nullptr, &Previous) != 0) return ERROR_INVALID_PARAMETER;
    // A signal the process was started with ignored stays ignored, as a shell's nohup expects.
    if (Previous.sa_handler != SIG_IGN) sigaddset(&TakenSignals, Signal);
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
  if (sigismember(&TakenSignals, SIGINT) == 0 && sigismember(&TakenSignals, SIGTERM) == 0) {
    return ERROR_INVALID_PARAMETER;  // both ignored: nothing will ever come
  }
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
  _exit(128 + Number);  // not reached: the default action of both signals ends the process
}
