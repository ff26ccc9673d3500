// Running the real programs from tests: the ombrix tool as a child process with its own input,
// environment and working directory, and a real ombrixd under a namespace root of its own, stopped
// by its pid.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

struct RunResult {
  int ExitCode = -1;  // the exit status, or 128 + the signal that ended the program
  std::string Out;
  std::string Err;
};

struct RunOptions {
  std::string Input;       // standard input
  std::string InputFrom;   // a file to read standard input from instead (such as /dev/zero)
  std::string OutputTo;    // a file to write standard output to instead (such as /dev/full)
  std::string Root;        // OS2EMU_ROOT for the child; empty leaves the variable unset
  std::string WorkingDir;  // empty: this process's
};

// Runs Argv[0] (a path) with Argv, waits for it and collects its output.
RunResult RunProgram(const std::vector<std::string>& Argv, const RunOptions& Options);

// The path of the ombrix binary under test.
std::string OmbrixToolPath();

// The ombrix binary under test with Args.
RunResult RunOmbrix(const std::vector<std::string>& Args, const RunOptions& Options);

// The ombrix binary under test with Args, running in the background until Stop (or the object
// goes), its standard input empty (or Options.InputFrom) and its output collected (or sent to
// Options.OutputTo, which the object then does not read).
class BackgroundOmbrix {
 public:
  BackgroundOmbrix(const std::vector<std::string>& Args, const RunOptions& Options);
  ~BackgroundOmbrix();
  BackgroundOmbrix(const BackgroundOmbrix&) = delete;
  BackgroundOmbrix& operator=(const BackgroundOmbrix&) = delete;

  // Waits up to TimeoutMs for its standard output to hold Text; false when it did not (or the
  // program ended first).
  bool WaitForOutput(const std::string& Text, int TimeoutMs);
  // Waits up to TimeoutMs for it to end by itself: what it wrote and its exit code, or nothing
  // while it still runs.
  std::optional<RunResult> WaitExit(int TimeoutMs);
  // Ends it with SIGTERM, waits for it and returns what it wrote.
  RunResult Stop();
  // Waits for it to end by itself and returns what it wrote.
  RunResult Wait();
  // Its pid while it runs and has not been waited for; -1 after.
  pid_t Pid() const { return Pid_; }
  // Whether it has ended (its status is then kept for Wait and Stop).
  bool Ended();

 private:
  TempDir Io_;
  pid_t Pid_ = -1;
  RunResult Result_;
};

// A real ombrixd under a fresh root (mktemp -d under /tmp), serving until the object goes. Made
// with DaemonStart::Later, the root is there and the daemon starts at Start().
enum class DaemonStart { Now, Later };
class DaemonUnderTest {
 public:
  explicit DaemonUnderTest(DaemonStart When = DaemonStart::Now);
  // Starts the daemon and waits until a client gets through (Serving() tells whether one did).
  void Start();
  ~DaemonUnderTest();
  DaemonUnderTest(const DaemonUnderTest&) = delete;
  DaemonUnderTest& operator=(const DaemonUnderTest&) = delete;

  bool Serving() const { return Pid_ > 0; }
  // Ends the daemon with SIGKILL, as a crash would, and reaps it; its socket stays behind.
  void Kill();
  const std::string& Root() const { return Root_.Path(); }
  // Standard options for a client of this daemon.
  RunOptions Client(const std::string& WorkingDir = "", const std::string& Input = "") const;

 private:
  TempDir Root_;
  pid_t Pid_ = -1;
};

// A tmpfs of its own, filled to its last byte, for saves that find the disk full; unmounted when
// it goes. Only root can mount one.
class FullDisk {
 public:
  explicit FullDisk(const std::string& Path);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  bool Mounted() const { return Mounted_; }
  void Free();

 private:
  std::string Path_;
  bool Mounted_ = false;
};
