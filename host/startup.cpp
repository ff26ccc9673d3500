// The daemon's start and end. Writes the banner and, when start-up runs out of resources, the
// runtime-error line; nothing else here touches the console.
#include "host/startup.h"

#include <cstdio>

#include "host/pipe_server.h"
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

// The entry of the thread that lets ended holders go.
void HolderSweepThread(ULONG) {
  for (;;) {
    DosSleep(HolderSweepMs);
    ReclaimEndedHolders();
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

}  // namespace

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
  // An ordinary user may not raise the priority; the daemon then runs at the one it inherited.
  DosSetPriority(PRTYS_PROCESS, PRTYC_FOREGROUNDSERVER, 0, 0);
  WriteBanner();
  if (InitProfileTable() != 0) EndForLackOfResources();
  // Ended by SIGINT or SIGTERM (Ctrl-C, kill, a service manager's stop), the daemon leaves no
  // socket for clients to find; every change is on disk already, so nothing else is done.
  HostRemovePipesOnSignal();
  StartServerThreads();
  // The started threads end with the process, whatever they are doing: every change is on disk.
  DosExit(EXIT_PROCESS, ServedExitCode);
}
