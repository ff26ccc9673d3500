// Child processes for the end-to-end tests of the tool.
#include "tests/tools/cli_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

// Starts programs with posix_spawn, gives them files for their three standard streams, and turns
// their end into an exit code and the text they wrote. Spawn is the one way a child starts here
// and WaitFor the blocking way to reap it; RunProgram, BackgroundOmbrix and DaemonUnderTest build
// on both. The two classes keep the child in Pid_, where -1 means that nothing is left to signal
// or reap, so it must be set as soon as waitpid has returned the child. FullDisk stands apart and
// deals only with a mounted file system.
extern char** environ;

namespace {

constexpr int ReadyTimeoutMs = 20000;

std::string Slurp(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

std::vector<std::string> ChildEnvironment(const std::string& Root) {
  std::vector<std::string> Env;
  for (char** E = environ; *E != nullptr; ++E) {
    // The 12 characters compared are OS2EMU_ROOT with its equals sign, so a longer name that only
    // begins alike is kept. The parent's own value is dropped even when Root is empty, so a test's
    // setenv does not reach the child.
    if (std::strncmp(*E, "OS2EMU_ROOT=", 12) != 0) Env.push_back(*E);
  }
  if (!Root.empty()) Env.push_back("OS2EMU_ROOT=" + Root);
  return Env;
}

std::vector<char*> Pointers(std::vector<std::string>& Strings) {
  std::vector<char*> Out;
  // These point into Strings, which must stay alive and unchanged until posix_spawn has returned;
  // the null added after them ends the list for it.
  for (std::string& S : Strings) Out.push_back(S.data());
  Out.push_back(nullptr);
  return Out;
}

// Starts Argv with standard input, output and error on the given files; returns the pid or -1.
pid_t Spawn(std::vector<std::string> Argv, const RunOptions& Options, const std::string& InPath,
            const std::string& OutPath, const std::string& ErrPath) {
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, 0, InPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 1, OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&Actions, 2, ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (!Options.WorkingDir.empty()) {
    // Added after the three opens and carried out in that order, so a relative stream path still
    // counts from the directory of this process.
    posix_spawn_file_actions_addchdir_np(&Actions, Options.WorkingDir.c_str());
  }
  std::vector<std::string> Env = ChildEnvironment(Options.Root);
  std::vector<char*> ArgvPointers = Pointers(Argv);
  std::vector<char*> EnvPointers = Pointers(Env);
  pid_t Pid = -1;
  int Error = posix_spawn(&Pid, ArgvPointers[0], &Actions, nullptr, ArgvPointers.data(),
                          EnvPointers.data());
  posix_spawn_file_actions_destroy(&Actions);
  return Error == 0 ? Pid : -1;
}

int WaitFor(pid_t Pid) {
  int Status = 0;
  // A wait cut short by a signal is tried again. A child ended by SIGTERM, signal 15, then gives
  // 128 + 15 = 143.
  while (waitpid(Pid, &Status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& Argv, const RunOptions& Options) {
  TempDir Io;
  std::string In = Io.File("in"), Out = Io.File("out"), Err = Io.File("err");
  WriteFileBytes(In, std::vector<uint8_t>(Options.Input.begin(), Options.Input.end()));
  RunResult Result;
  pid_t Pid = Spawn(Argv, Options, Options.InputFrom.empty() ? In : Options.InputFrom,
                    Options.OutputTo.empty() ? Out : Options.OutputTo, Err);
  if (Pid < 0) {
    Result.Err = "cannot start " + Argv[0];
    return Result;
  }
  Result.ExitCode = WaitFor(Pid);
  // With Options.OutputTo set, nothing creates this file, and Slurp gives an empty string for a
  // file it cannot open.
  Result.Out = Slurp(Out);
  Result.Err = Slurp(Err);
  return Result;
}

std::string OmbrixToolPath() { return OMBRIX_TOOL_PATH; }

RunResult RunOmbrix(const std::vector<std::string>& Args, const RunOptions& Options) {
  std::vector<std::string> Argv = {OMBRIX_TOOL_PATH};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  return RunProgram(Argv, Options);
}

BackgroundOmbrix::BackgroundOmbrix(const std::vector<std::string>& Args,
                                   const RunOptions& Options) {
  std::vector<std::string> Argv = {OMBRIX_TOOL_PATH};
  Argv.insert(Argv.end(), Args.begin(), Args.end());
  const std::string In = Options.InputFrom.empty() ? "/dev/null" : Options.InputFrom;
  const std::string Out = Options.OutputTo.empty() ? Io_.File("out") : Options.OutputTo;
  Pid_ = Spawn(Argv, Options, In, Out, Io_.File("err"));
}

BackgroundOmbrix::~BackgroundOmbrix() {
  if (Pid_ > 0) Stop();
}

bool BackgroundOmbrix::Ended() {
  int Status = 0;
  if (Pid_ > 0 && waitpid(Pid_, &Status, WNOHANG) == Pid_) {  // it ended: keep its status
    Result_.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    // The child has been reaped and its number may be given to another process, so no later kill
    // or waitpid may use it.
    Pid_ = -1;
  }
  return Pid_ <= 0;
}

bool BackgroundOmbrix::WaitForOutput(const std::string& Text, int TimeoutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline) {
    if (Slurp(Io_.File("out")).find(Text) != std::string::npos) return true;
    // The program may write between the read above and its end, so its output is read once more
    // after the end is known.
    if (Ended()) return Slurp(Io_.File("out")).find(Text) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::optional<RunResult> BackgroundOmbrix::WaitExit(int TimeoutMs) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (Pid_ > 0) {
    int Status = 0;
    if (waitpid(Pid_, &Status, WNOHANG) == Pid_) {
      Result_.ExitCode = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
      Pid_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= Deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Pid_ is -1 by now, so Stop sends no signal and Wait only reads the files.
  return Stop();
}

RunResult BackgroundOmbrix::Stop() {
  if (Pid_ > 0) kill(Pid_, SIGTERM);
  return Wait();
}

RunResult BackgroundOmbrix::Wait() {
  if (Pid_ > 0) {
    Result_.ExitCode = WaitFor(Pid_);
    Pid_ = -1;
  }
  Result_.Out = Slurp(Io_.File("out"));
  Result_.Err = Slurp(Io_.File("err"));
  return Result_;
}

DaemonUnderTest::DaemonUnderTest(DaemonStart When) {
  if (When == DaemonStart::Now) Start();
}

void DaemonUnderTest::Start() {
  RunOptions Options;
  Options.Root = Root_.Path();
  Options.WorkingDir = Root_.Path();
  Pid_ = Spawn({OMBRIXD_PATH}, Options, "/dev/null", Root_.File("daemon.out"),
               Root_.File("daemon.err"));
  if (Pid_ < 0) return;
  // Ready once a client gets through; a short wait per try keeps a failed start from hanging.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ReadyTimeoutMs);
  while (std::chrono::steady_clock::now() < Deadline) {
    // Returning here leaves Pid_ set, which is what Serving reports; the other ways out of Start
    // leave it at -1.
    if (RunOmbrix({"--wait", "200", "status"}, Client()).ExitCode == 0) return;
    int Status = 0;
    if (waitpid(Pid_, &Status, WNOHANG) == Pid_) {  // it ended: nothing to stop
      Pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(Pid_, SIGKILL);
  WaitFor(Pid_);
  Pid_ = -1;
}

void DaemonUnderTest::Kill() {
  if (Pid_ <= 0) return;
  kill(Pid_, SIGKILL);
  WaitFor(Pid_);
  Pid_ = -1;
}

DaemonUnderTest::~DaemonUnderTest() {
  if (Pid_ <= 0) return;
  kill(Pid_, SIGTERM);
  // The daemon is gone before Root_ is destroyed, since members go after this body; the directory
  // is not removed under a running daemon.
  WaitFor(Pid_);
}

RunOptions DaemonUnderTest::Client(const std::string& WorkingDir, const std::string& Input) const {
  RunOptions Options;
  Options.Root = Root_.Path();
  Options.WorkingDir = WorkingDir;
  Options.Input = Input;
  return Options;
}

FullDisk::FullDisk(const std::string& Path) : Path_(Path) {
  if (mkdir(Path.c_str(), 0700) != 0 ||
      mount("ombrix-test", Path.c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
    return;
  }
  Mounted_ = true;
  FILE* Filler = std::fopen((Path + "/filler").c_str(), "wb");
  std::vector<char> Block(4096, 'f');
  // Whole blocks of 4096 bytes are written until one comes up short; 256k holds at most 64 of
  // them.
  while (Filler != nullptr && std::fwrite(Block.data(), 1, Block.size(), Filler) == Block.size()) {
  }
  if (Filler != nullptr) std::fclose(Filler);
}

FullDisk::~FullDisk() {
  if (Mounted_) umount2(Path_.c_str(), MNT_DETACH);
}

// Removing the filler gives its space back while the file system stays mounted, so a save that
// failed for lack of room can now succeed.
void FullDisk::Free() { unlink((Path_ + "/filler").c_str()); }
