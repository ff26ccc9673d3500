// The daemon's start and end: priority, banner, the profile table, the three server threads, and
// the exit code when the main thread's server stops.
#pragma once

#include <cstdint>

#include "host/platform/os2.h"
#include "host/protocol.h"

// The banner text carries its own line end; one more follows it on the console.
constexpr const char BannerText[] = "Ombrix for OS/2, Version " OMBRIX_VERSION "\r\n";
constexpr const char LineEnd[] = "\r\n";

constexpr ULONG StartedServerCount = 2;  // the main thread is the third server
constexpr ULONG ServerStackSize = 32768;
constexpr ULONG ServerThreadFlags = CREATE_READY | STACK_COMMITTED;  // 2

constexpr ULONG ServedExitCode =
    0;  // the main thread's server has stopped; else OutOfMemoryExitCode
// Ended by a stop signal (SIGINT, SIGTERM, SIGHUP ...) with a profile whose changes could not be
// saved (each named on standard error); when everything is saved, the process ends as the signal
// ends it.
constexpr ULONG UnsavedExitCode = 2;
// OS2EMU_ROOT names a relative path, or one too long for the pipe's socket: refused before the
// banner, with the reason on standard error, since no change while the daemon runs could make it
// usable.
constexpr ULONG UnusableRootExitCode = 1;

// How long a stop waits for the saves of open profiles, and then for saves of requests that are
// between their steps on the disk.
constexpr ULONG StopSaveTimeMs = 10000;
constexpr ULONG StopGraceMs = 2000;
constexpr ULONG StopStackSize = 65536;

// Starts the two extra server threads and serves in the calling thread; returns when the calling
// thread's server stops. A started thread whose server stops ends itself; the others go on. A
// thread that cannot be started is not reported: the others serve.
void StartServerThreads();

// The stop on a stop signal (SIGINT, SIGTERM, SIGHUP ...), run by a thread of its own: the pipe's
// socket goes, so no new client comes; a request that is running is let finish and answered, and
// one read after the signal is not run (its connection ends); then every profile with unsaved
// changes is saved, all within StopSaveTimeMs; saves still running then may take
// StopGraceMs more to finish their step, and a temporary file being written is deleted. Each
// profile not saved is named on standard error in one line with the reason, and the process ends
// with UnsavedExitCode; with all saved it ends as the signal would have ended it.
[[noreturn]] void StopOnSignal(ULONG Signal);

// The whole life of the daemon: refuses a relative or too long OS2EMU_ROOT (UnusableRootExitCode),
// sets the foreground-server priority, writes the banner, prepares the profile table, starts the
// thread that stops the daemon on a stop signal (StopOnSignal), and serves. Ends the process with
// ServedExitCode when the main thread's server stops, or with OutOfMemoryExitCode and a line on
// standard error when the table's lock cannot be made. Never returns.
[[noreturn]] void RunDaemon();
