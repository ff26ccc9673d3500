// The daemon's start and end. Writes the banner, the runtime-error line when start-up runs out of
// resources, and at a stop the lines of the profiles it could not save; nothing else here touches
// the console.
#include "host/startup.h"

#include <cstdio>

#include "files/profile_writer.h"
#include "host/pipe_server.h"
#include "host/request_ring.h"
#include "store/profile_table.h"

namespace {

// The entry of a started server thread: its slot of server storage is its parameter.
void ServerThread(ULONG ServerSlot) {
  ServePipe(ServerSlot);
  DosExit(EXIT_THREAD, 0);
}

// How often the holders of open profiles are looked at: the opens of a process that ended without
// closing them are dropped within this time, and the profiles left with none freed.
constexpr ULONG HolderSweepMs = 1000;

// The entry of the thread that lets ended holders go, frees the ring places of ended monitors and
// makes removed runtime files again.
void HolderSweepThread(ULONG) {
  for (;;) {
    DosSleep(HolderSweepMs);
    ReclaimEndedHolders();
    SweepMonitors();
    // Every instance may be busy with a client, and none then looks at the runtime files: a
    // removed root comes back within this time all the same. A failure is tried again next time.
    (void)HostRestorePipeNames();
  }
}

// The banner must be on the console before any client can connect, so it is flushed at once.
void WriteBanner() {
  fputs(BannerText, stdout);
  fputs(LineEnd, stdout);
  fflush(stdout);
}

// The global lock can only be missing for lack of resources, so start-up ends as memory
// exhaustion ends the daemon.
[[noreturn]] void EndForLackOfResources() {
  HostReportOutOfMemory();
  DosExit(EXIT_PROCESS, OutOfMemoryExitCode);
}

// One line on standard error for a profile the stop could not save.
void ReportUnsaved(const ProfileEntry* Entry, bool Busy, void*) {
  constexpr size_t ReasonCapacity = 3 * SaveNameCapacity + 128;
  char* Reason = static_cast<char*>(AllocateMemory(ReasonCapacity));
  if (Busy) {
    snprintf(Reason, ReasonCapacity, "a save of it was still running when the stop's %u s ran out",
             static_cast<unsigned>(StopSaveTimeMs / 1000));
    fprintf(stderr, "ombrixd: %s may not be saved: %s\n", Entry->ResolvedPath, Reason);
  } else {
    DescribeSaveFailure(Entry->ResolvedPath, Entry->LastSaveFailure, Reason, ReasonCapacity);
    fprintf(stderr, "ombrixd: %s not saved: %s\n", Entry->ResolvedPath, Reason);
  }
  FreeMemory(Reason);
}

// The thread that waits for a stop signal (SIGINT, SIGTERM, SIGHUP ...).
void StopThread(ULONG) {
  ULONG Signal = 0;
  if (HostWaitStopSignal(&Signal) != NO_ERROR) DosExit(EXIT_THREAD, 0);  // all are ignored
  StopOnSignal(Signal);
}

// Starts the stop thread. Without it the signals end the daemon at once, as by default.
void StartStopThread() {
  if (HostTakeStopSignals() != NO_ERROR) return;
  TID Tid = 0;
  if (DosCreateThread(&Tid, StopThread, 0, ServerThreadFlags, StopStackSize) != NO_ERROR) {
    HostReleaseStopSignals();
  }
}

}  // namespace

void StopOnSignal(ULONG Signal) {
  HostStopServingPipes();
  // A request that has begun is answered: a change it made is on disk and its client is told so.
  ULONG Start = HostQueryMsCount();
  if (!DrainRequests(StopSaveTimeMs)) {
    fprintf(stderr,
            "ombrixd: a request was still running when the stop's %u s ran out; its client "
            "gets no reply\n",
            static_cast<unsigned>(StopSaveTimeMs / 1000));
  }
  ULONG Spent = HostQueryMsCount() - Start;
  ULONG Left = Spent < StopSaveTimeMs ? StopSaveTimeMs - Spent : 0;
  int32_t Unsaved = SaveProfilesAtEnd(Left, ReportUnsaved, nullptr);
  EndSaves(StopGraceMs);
  if (Unsaved < 0) {
    fprintf(stderr,
            "ombrixd: open profiles may not be saved: the profile table stayed busy "
            "until the stop's %u s ran out\n",
            static_cast<unsigned>(StopSaveTimeMs / 1000));
  }
  if (Unsaved != 0) DosExit(EXIT_PROCESS, UnsavedExitCode);
  HostEndBySignal(Signal);
}

void StartServerThreads() {
  static_assert(StartedServerCount + 1 == ServerSlotCount);
  TID Sweeper = 0;
  DosCreateThread(&Sweeper, HolderSweepThread, 0, ServerThreadFlags, ServerStackSize);
  // Slot 0 is the main thread's; a start that fails leaves its slot unused.
  for (ULONG Slot = 1; Slot <= StartedServerCount; ++Slot) {
    TID Tid = 0;
    DosCreateThread(&Tid, ServerThread, Slot, ServerThreadFlags, ServerStackSize);
  }
  ServePipe(0);
}

void RunDaemon() {
  constexpr ULONG RootCapacity = 4096;
  char Root[RootCapacity];
  if (HostQueryRoot(Root, sizeof Root) == NO_ERROR && Root[0] != '/') {
    char Why[512];
    HostCheckRoot(Why, sizeof Why);
    fprintf(stderr, "ombrixd: %s\n", Why);
    DosExit(EXIT_PROCESS, UnusableRootExitCode);
  }
  bool Served = false;
  if (HostQueryPipeServer(ProfilePipeName, &Served) == ERROR_FILENAME_EXCED_RANGE) {
    fprintf(stderr,
            "ombrixd: the namespace root %s is too long: the pipe's socket path holds at most "
            "107 bytes\n",
            Root);
    DosExit(EXIT_PROCESS, UnusableRootExitCode);
  }
  // An ordinary user may not raise the priority; the daemon then runs at the one it inherited.
  DosSetPriority(PRTYS_PROCESS, PRTYC_FOREGROUNDSERVER, 0, 0);
  WriteBanner();
  if (InitProfileTable() != 0) EndForLackOfResources();
  // Before the server threads, so that they start with the stop signals blocked.
  StartStopThread();
  StartServerThreads();
  // The started threads end with the process, whatever they are doing: every change they have
  // answered for is on disk, or waits for a query, a change or a last close to save it again.
  DosExit(EXIT_PROCESS, ServedExitCode);
}
