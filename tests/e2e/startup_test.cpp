// The daemon as a process: what it writes to the console, its --help and --version, a second copy
// on the same root, its end by a signal, and its end when memory runs out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ombrix_version.h"
#include "tests/e2e/daemon_process.h"

namespace {

const std::string Banner = "Ombrix for OS/2, Version " OMBRIX_VERSION "\r\n\r\n";

TEST(DaemonStart, TheConsoleShowsTheBannerAndAnEmptyLineAndNothingElse) {
  TempDir Dir;
  // Arguments are ignored.
  Daemon::Options Opts;
  Opts.Arguments = {"--help", "-v", "USER.INI"};
  Daemon D(Opts);
  ASSERT_TRUE(D.WaitForOutput(Banner.size(), 5000));
  {
    SilentPipeClient Idle[2] = {SilentPipeClient(TestRoot()), SilentPipeClient(TestRoot())};
    for (const SilentPipeClient& C : Idle) ASSERT_TRUE(C.Holds());
    ExpectServes(Dir.File("A.INI"), "the third instance");
  }
  for (int i = 0; i < 3; ++i) ExpectServes(Dir.File("B.INI"), "one client after another");
  EXPECT_EQ(D.Stdout(), Banner);
  EXPECT_EQ(D.Stderr(), "");
}

TEST(DaemonStart, ASecondDaemonOnTheSameRootServesOnlyOnceTheFirstHasEnded) {
  TempDir Dir;
  auto First = std::make_unique<Daemon>();
  std::unique_ptr<SilentPipeClient> Held[3];
  for (auto& C : Held) {
    C = std::make_unique<SilentPipeClient>(TestRoot());
    ASSERT_TRUE(C->Holds()) << "the first daemon's three instances";
  }
  Daemon Second;
  ASSERT_TRUE(Second.WaitForOutput(Banner.size(), 5000));
  EXPECT_EQ(Second.Stdout(), Banner);
  Connection Waiting;
  EXPECT_EQ(Waiting.Connect(2500), 231) << "no instance of the second daemon takes a client";

  First->Kill();
  // The second daemon's threads try again every 2000 ms; until then nobody holds the pipe, and a
  // client is told so at once.
  ASSERT_TRUE(WaitForPipeServer(TestRoot(), Second.Pid(), 10000));
  Connection Late;
  ASSERT_EQ(Late.Connect(10000), 0);
  ExpectServes(Dir.File("SECOND.INI"), "by the second daemon");
  EXPECT_EQ(Second.Stderr(), "");
}

// The lock file takes both kinds of lock: while a daemon serves, neither a flock nor an
// open-file-description lock can be had; and a process that follows the flock convention alone,
// holding the file's flock, keeps a daemon from serving the root until it lets go.
TEST(DaemonStart, EitherKindOfLockOnTheLockFileKeepsAnotherServerOut) {
  TempDir Dir;
  const std::string LockPath = TestRoot() + "/pipe/OMBX/PRF.lock";
  struct flock Whole = {};
  Whole.l_type = F_WRLCK;
  Whole.l_whence = SEEK_SET;
  {
    Daemon First;
    int Fd = open(LockPath.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(Fd, 0);
    EXPECT_NE(flock(Fd, LOCK_EX | LOCK_NB), 0) << "a flock while the daemon serves";
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_NE(fcntl(Fd, F_OFD_SETLK, &Whole), 0) << "an OFD lock while the daemon serves";
    close(Fd);
  }
  int Peer = open(LockPath.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Peer, 0);
  ASSERT_EQ(flock(Peer, LOCK_EX | LOCK_NB), 0) << "the first daemon has ended";
  Daemon::Options Opts;
  Opts.WaitForPipe = false;
  Daemon Second(Opts);
  ASSERT_TRUE(Second.WaitForOutput(Banner.size(), 5000));
  Connection Refused;
  EXPECT_NE(Refused.Connect(2500), 0) << "no daemon serves beside the flock's holder";
  close(Peer);
  // The daemon's threads try again every 2000 ms.
  ASSERT_TRUE(WaitForPipeServer(TestRoot(), Second.Pid(), 10000));
  ExpectServes(Dir.File("LOCKS.INI"), "once the flock has gone");
}

// "--help" or "--version" as the one argument prints and exits without serving; with anything
// else beside it the daemon serves as before (the test above).
TEST(DaemonStart, HelpAndVersionAlonePrintAndExitWithoutServing) {
  struct Case {
    const char* Why;
    const char* Argument;
    const char* Begins;
  };
  const Case Cases[] = {
      {"the usage", "--help", "Usage: ombrixd\n"},
      {"the version", "--version", "ombrixd " OMBRIX_VERSION "\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Root;
    Daemon::Options Opts;
    Opts.Root = Root.Path();
    Opts.Arguments = {C.Argument};
    Daemon D(Opts);
    int Exit = D.WaitExit(5000);
    ASSERT_NE(Exit, -1) << "it started serving";
    EXPECT_TRUE(WIFEXITED(Exit) && WEXITSTATUS(Exit) == 0) << Exit;
    EXPECT_EQ(D.Stdout().rfind(C.Begins, 0), 0u) << D.Stdout();
    EXPECT_FALSE(std::filesystem::exists(Root.File("pipe"))) << "no pipe was made";
  }
}

// A relative OS2EMU_ROOT would be another root for every working directory, and one too long for
// the pipe's socket can never be served: the daemon refuses either at once, before its banner, with
// the reason (a relative one before it makes anything).
TEST(DaemonStart, AnUnusableRootIsRefusedAtOnceWithTheReason) {
  const std::string Long = std::string("/tmp/ombrix-").append(100, 'x');
  struct Case {
    std::string Root;
    std::string Says;
  };
  const Case Cases[] = {
      {"emu",
       "ombrixd: OS2EMU_ROOT names the relative path emu; the namespace root must be an absolute "
       "path, since each program would take a relative one from its own working directory\n"},
      {Long, "ombrixd: the namespace root " + Long +
                 " is too long: the pipe's socket path holds at most 107 bytes\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Root);
    Daemon::Options Opts;
    Opts.Root = C.Root;
    Opts.WaitForPipe = false;
    Opts.ExpectQuietStderr = false;
    Daemon D(Opts);
    int Exit = D.WaitExit(5000);
    ASSERT_NE(Exit, -1) << "it did not stay to serve nobody";
    EXPECT_TRUE(WIFEXITED(Exit) && WEXITSTATUS(Exit) == 1) << Exit;
    EXPECT_EQ(D.Stdout(), "");
    EXPECT_EQ(D.Stderr(), C.Says);
    if (C.Root[0] == '/') {
      std::filesystem::remove_all(C.Root);
    } else {
      EXPECT_FALSE(std::filesystem::exists(D.WorkDir() + "/" + C.Root));
    }
  }
}

// Every signal that ends the daemon by its default action (SIGINT, SIGTERM, a terminal's hang-up, a
// stray SIGUSR1 or real-time signal) ends it as it would without a handler and takes its socket
// with it; SIGKILL leaves the socket, and its free lock file tells clients that nobody serves it.
// Either way a client is told at once, not after its time-out.
TEST(DaemonStart, AStoppedDaemonIsToldAtOnceAndOnlyAKilledOneLeavesItsSocket) {
  struct Case {
    const char* Why;
    int Signal;
    bool SocketStays;
  };
  const Case Cases[] = {
      {"Ctrl-C", SIGINT, false},
      {"a service manager's stop", SIGTERM, false},
      {"the terminal that started it closed", SIGHUP, false},
      {"a signal sent by mistake", SIGUSR1, false},
      {"a real-time signal", SIGRTMIN + 3, false},
      {"a kill that no process can catch", SIGKILL, true},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    Daemon D;
    ASSERT_TRUE(D.WaitForOutput(Banner.size(), 5000));
    const std::string Socket = TestRoot() + "/pipe/OMBX/PRF";
    {
      Connection Served;
      ASSERT_EQ(Served.Connect(), 0);
    }
    ASSERT_EQ(kill(D.Pid(), C.Signal), 0);
    int Exit = D.WaitExit(5000);
    ASSERT_NE(Exit, -1);
    EXPECT_TRUE(WIFSIGNALED(Exit) && WTERMSIG(Exit) == C.Signal) << Exit;
    EXPECT_EQ(std::filesystem::exists(Socket), C.SocketStays);
    EXPECT_TRUE(std::filesystem::exists(Socket + ".lock")) << "the lock file stays";
    Connection Late;
    auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Late.Connect(5000), 233);
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(2500))
        << "told at once";
  }
}

uint64_t VirtualSizeOf(pid_t Pid) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.rfind("VmSize:", 0) == 0) return std::strtoull(Line.c_str() + 7, nullptr, 10) * 1024;
  }
  return 0;
}

TEST(DaemonStart, RunningOutOfMemoryEndsTheDaemonWithExitCode203) {
#ifdef OMBRIX_SANITIZER_BUILD
  GTEST_SKIP() << "sanitizers reserve address space of their own";
#endif
  // The profile lives in memory-backed storage when there is some: the test writes it many times.
  struct stat St;
  std::string Base = stat("/dev/shm", &St) == 0 && S_ISDIR(St.st_mode) ? "/dev/shm" : "/tmp";
  std::string Template = Base + "/ombrix-oom-XXXXXX";
  ASSERT_NE(mkdtemp(Template.data()), nullptr);
  const std::string Profile = Template + "/BIG.INI";

  Daemon::Options Opts;
  Opts.ExpectQuietStderr = false;
  Daemon D(Opts);
  Connection C;
  ASSERT_EQ(C.Connect(), 0);
  int32_t Handle = -1;
  ASSERT_EQ(OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle), 0);
  const std::vector<char> Value(65535, 'v');
  int32_t Result = -2;
  // The first write maps the shared arena in the daemon; only then is its address space known.
  ASSERT_EQ(OmbrixWriteProfile(C.Get(), Handle, "App", "K0", Value.data(), 65535, &Result), 0);
  uint64_t Size = VirtualSizeOf(D.Pid());
  ASSERT_GT(Size, 0u);
  struct rlimit Limit = {Size + (16u << 20), Size + (16u << 20)};
  ASSERT_EQ(prlimit(D.Pid(), RLIMIT_AS, &Limit, nullptr), 0);

  int32_t Status = 0;
  for (int i = 1; i < 2000 && Status == 0; ++i) {
    std::string Key = std::string("K").append(std::to_string(i));
    Status = OmbrixWriteProfile(C.Get(), Handle, "App", Key.c_str(), Value.data(), 65535, &Result);
  }
  EXPECT_NE(Status, 0) << "the daemon stopped answering";
  int Exit = D.WaitExit(10000);
  ASSERT_NE(Exit, -1);
  ASSERT_TRUE(WIFEXITED(Exit));
  EXPECT_EQ(WEXITSTATUS(Exit), 203);
  EXPECT_EQ(D.Stderr().rfind("Runtime error 203", 0), 0u) << D.Stderr();
  EXPECT_EQ(D.Stdout(), Banner);
  std::error_code Ignored;
  std::filesystem::remove_all(Template, Ignored);
}

}  // namespace
