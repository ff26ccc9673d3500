// The daemon's start and end: priority, banner, the profile table, the three server threads, and
// the exit code when the main thread's server stops.
#pragma once

#include <cstdint>

#include "host/platform/os2.h"

// The banner text carries its own line end; one more follows it on the console.
constexpr const char BannerText[] = "Ombrix for OS/2, Version 1.0.0\r\n";
constexpr const char LineEnd[] = "\r\n";

constexpr ULONG StartedServerCount = 2;  // the main thread is the third server
constexpr ULONG ServerStackSize = 32768;
constexpr ULONG ServerThreadFlags = CREATE_READY | STACK_COMMITTED;  // 2

constexpr ULONG ServedExitCode =
    0;  // the main thread's server has stopped; else OutOfMemoryExitCode

// Starts the two extra server threads and serves in the calling thread; returns when the calling
// thread's server stops. A started thread whose server stops ends itself; the others go on. A
// thread that cannot be started is not reported: the others serve.
void StartServerThreads();

// The whole life of the daemon: sets the foreground-server priority, writes the banner, prepares
// the profile table, makes SIGINT and SIGTERM remove the pipe's socket, and serves. Ends the
// process with ServedExitCode when the main thread's server stops, or with OutOfMemoryExitCode
// and a line on standard error when the table's lock cannot be made. Never returns.
[[noreturn]] void RunDaemon();
