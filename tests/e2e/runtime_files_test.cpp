// The daemon when the world around it misbehaves: its runtime files (the arena, the socket and
// its lock file) cut short, removed or replaced under it, and its descriptors run out. Every case
// ends by checking that the daemon still serves.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/shared_memory.h"
#include "tests/e2e/daemon_process.h"
#include "tests/platform/child_process.h"

namespace {

constexpr int32_t QueryDataMode = 1;

std::string ArenaPath() { return TestRoot() + "/arena"; }
std::string SocketPath() { return TestRoot() + "/pipe/OMBX/PRF"; }

// Runs the ombrix tool, a client process of its own that maps the arena now at the root's path,
// with Arguments; its exit code.
int Tool(const std::vector<std::string>& Arguments) {
  std::vector<std::string> Words = {OMBRIX_TOOL_PATH};
  Words.insert(Words.end(), Arguments.begin(), Arguments.end());
  return RunQuietly(Words);
}

// Waits up to 5 s until Path exists again.
bool Reappears(const std::string& Path) {
  for (int i = 0; i < 500; ++i) {
    if (FileExists(Path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A connection with Profile open.
struct Opened {
  explicit Opened(const std::string& Profile) {
    EXPECT_EQ(C.Connect(), 0);
    EXPECT_EQ(OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle), 0);
  }
  int32_t Write(const char* App, const char* Key, const std::string& Value) {
    int32_t Result = -2;
    EXPECT_EQ(OmbrixWriteProfile(C.Get(), Handle, App, Key, Value.data(),
                                 static_cast<int32_t>(Value.size()), &Result),
              0);
    return Result;
  }
  Connection C;
  int32_t Handle = -1;
};

TEST(RuntimeFiles, AnArenaCutShortFailsTheRequestsPastItsEndAndTheDaemonLives) {
  Daemon D;
  TempDir Dir;
  std::string Profile = Dir.File("CUT.INI");
  Connection C;
  ASSERT_EQ(C.Connect(), 0);
  int32_t Handle = -1;
  ASSERT_EQ(OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle), 0);
  ASSERT_GE(Handle, 0);
  int32_t Result = -2;
  ASSERT_EQ(OmbrixWriteProfile(C.Get(), Handle, "App", "Key", "value", 5, &Result), 0);
  ASSERT_EQ(Result, 0);
  SharedBlock App(64), Key(64), Buffer(64);
  App.Store("App");
  Key.Store("Key");
  // The arena now ends where its table does: every block lies past its end. This process does
  // not touch its blocks again until the size is back.
  ASSERT_EQ(truncate(ArenaPath().c_str(), static_cast<off_t>(TableUnits) * ArenaUnitBytes), 0);
  struct Case {
    const char* Why;
    std::vector<uint8_t> Request;
    size_t ReplyBytes;
  };
  const Case Cases[] = {
      {"a query naming blocks past the end",
       QueryBytes(Handle, QueryDataMode, App.Address(), Key.Address(), Buffer.Address(), 64), 8},
      {"a write naming blocks past the end",
       WriteBytes(Handle, App.Address(), Key.Address(), Buffer.Address(), 4), 4},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    std::vector<uint8_t> Answer;
    ASSERT_EQ(C.Transact(K.Request, &Answer), 0) << "answered, not a crash";
    ASSERT_EQ(Answer.size(), K.ReplyBytes);
    EXPECT_EQ(ReplyResult(Answer), -1);
  }
  // Also the table itself gone.
  ASSERT_EQ(truncate(ArenaPath().c_str(), 4096), 0);
  std::vector<uint8_t> Answer;
  ASSERT_EQ(C.Transact(Cases[0].Request, &Answer), 0);
  EXPECT_EQ(ReplyResult(Answer), -1);
  EXPECT_EQ(D.WaitExit(0), -1) << "the daemon still runs";
  // Grown back (as zeros), the arena serves the blocks allocated from now on.
  ASSERT_EQ(truncate(ArenaPath().c_str(), ArenaBytes), 0);
  EXPECT_EQ(QueryText(C.Get(), Handle, "App", "Key"), "value");
}

// A process that keeps the arena file's flock (which lays a new arena out) while a daemon maps it
// for its first request: the requests of a client that tells the daemon nothing of its arena fail,
// -1, until the flock has gone; a library client, which tells its arena file, is served from it at
// once (a told file is never laid out, so its flock is not needed).
TEST(RuntimeFiles, AHeldFlockOnTheArenaFailsTheDaemonsFirstRequestsAndNothingElse) {
  TempDir Dir;
  SharedBlock App(16);  // this process lays the arena out before the flock is taken
  SharedBlock Key(16);
  SharedBlock Value(16);
  App.Store("A");
  Key.Store("raw");
  Value.Store("v");
  int Fd = open(ArenaPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Fd, 0);
  ASSERT_EQ(flock(Fd, LOCK_EX), 0);
  Daemon D;
  Opened Client(Dir.File("FLOCK.INI"));
  ASSERT_GT(Client.Handle, 0) << "an open names no block";
  auto RawWrite = [&] {
    RawClient Raw;
    return ReplyResult(
        Raw.Transact(WriteBytes(Client.Handle, App.Address(), Key.Address(), Value.Address(), 1)));
  };
  EXPECT_EQ(RawWrite(), -1) << "the daemon cannot map the root's arena yet";
  EXPECT_EQ(Client.Write("A", "k", "v"), 0) << "served from the arena it told";
  close(Fd);
  EXPECT_EQ(RawWrite(), 0);
  EXPECT_EQ(QueryText(Client.C.Get(), Client.Handle, "A", "k"), "v");
  EXPECT_EQ(QueryText(Client.C.Get(), Client.Handle, "A", "raw"), "v");
}

TEST(RuntimeFiles, ARequestReachesOnlyBlocksOfItsOwnSender) {
  Daemon D;
  TempDir Dir;
  std::string Profile = Dir.File("OWN.INI");
  Opened Mine(Profile);
  ASSERT_EQ(Mine.Write("App", "Key", "value"), 0);
  // Another process's blocks: gettable, holding good names, but not this sender's.
  int Fds[2];
  ASSERT_EQ(pipe(Fds), 0);
  pid_t Other = fork();
  if (Other == 0) {
    uint32_t Blocks[2] = {};
    for (uint32_t& B : Blocks) {
      if (OmbrixAllocShared(64, &B) != 0) _exit(1);
    }
    strcpy(static_cast<char*>(OmbrixSharedPointer(Blocks[0])), "App");
    strcpy(static_cast<char*>(OmbrixSharedPointer(Blocks[1])), "Key");
    if (write(Fds[1], Blocks, sizeof Blocks) != sizeof Blocks) _exit(1);
    pause();
    _exit(0);
  }
  uint32_t Theirs[2] = {};
  ASSERT_EQ(read(Fds[0], Theirs, sizeof Theirs), static_cast<ssize_t>(sizeof Theirs));
  SharedBlock App(64), Key(64), Buffer(64);
  App.Store("App");
  Key.Store("Key");
  struct Case {
    const char* Why;
    uint32_t AppName;
    uint32_t KeyName;
    int32_t Result;
  };
  const Case Cases[] = {
      {"its own blocks", App.Address(), Key.Address(), 0},
      {"another process's name", Theirs[0], Key.Address(), -1},
      {"another process's key name", App.Address(), Theirs[1], -1},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    std::vector<uint8_t> Answer;
    ASSERT_EQ(Mine.C.Transact(QueryBytes(Mine.Handle, QueryDataMode, K.AppName, K.KeyName,
                                         Buffer.Address(), 64),
                              &Answer),
              0);
    EXPECT_EQ(ReplyResult(Answer), K.Result);
  }
  kill(Other, SIGKILL);
  waitpid(Other, nullptr, 0);
  close(Fds[0]);
  close(Fds[1]);
}

// The arena removed under a running daemon (a cleaner of /dev/shm, logind at logout): a program
// that mapped the old file is served from it for as long as it runs, idle spells included, and so
// is a library program that made a new one, which tells the daemon its file. A client that tells
// nothing is served from the root's arena only: one of the new file is refused (never served from
// another process's memory) until the last client of the old file has ended, and then the daemon
// maps the new file in the old one's place.
TEST(RuntimeFiles, ARemovedArenaServesEachClientFromItsOwnMemory) {
  Daemon D;
  TempDir Dir;
  std::string Profile = Dir.File("ARENA.INI");
  // The old client: a process that maps the arena before it is removed. This process maps the
  // arena only once it has been removed.
  Child Old([&Profile](Channel& Parent) {
    Opened C(Profile);
    EXPECT_EQ(C.Write("A", "one", "1"), 0);
    // A request that tells nothing: the daemon maps the root's arena, the old file, for it.
    SharedBlock App(16), Key(16), Value(16);
    App.Store("A");
    Key.Store("raw");
    Value.Store("r");
    RawClient Raw;
    Parent.Send(static_cast<uint32_t>(ReplyResult(
        Raw.Transact(WriteBytes(C.Handle, App.Address(), Key.Address(), Value.Address(), 1)))));
    Parent.Next();  // the arena has been removed and new clients have been served
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // idle: its instance goes back
    Parent.Send(static_cast<uint32_t>(C.Write("A", "two", "2")));
    Parent.Next();
    return 0;
  });
  ASSERT_EQ(Old.Next(), 0u);
  ASSERT_EQ(unlink(ArenaPath().c_str()), 0);
  EXPECT_EQ(Tool({"set", Profile, "New", "NewKey", "newvalue"}), 0)
      << "a library client of a new arena is served beside a client of the old one";
  Opened New(Profile);
  ASSERT_EQ(New.Write("New", "mine", "3"), 0) << "this process maps the new arena now";
  SharedBlock App(16), Key(16), Value(16);
  App.Store("New");
  Key.Store("raw");
  Value.Store("r");
  auto RawWrite = [&] {
    RawClient Raw;
    return ReplyResult(
        Raw.Transact(WriteBytes(New.Handle, App.Address(), Key.Address(), Value.Address(), 1)));
  };
  EXPECT_EQ(RawWrite(), -1) << "a client that tells nothing waits for the old file's last client";
  Old.Send(1);
  EXPECT_EQ(Old.Next(), 0u) << "the old client is served";
  Old.Send(1);
  EXPECT_EQ(Old.Wait(), 0);
  // The daemon looks at the arena when an instance takes a client, and at least every quarter of
  // a second while one waits for a client.
  int32_t Written = -1;
  for (int Try = 0; Try < 100 && Written != 0; ++Try) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Written = RawWrite();
  }
  EXPECT_EQ(Written, 0) << "the last old client has gone: the daemon has mapped the new arena";
  for (const char* Name : {"one", "two", "raw"}) {
    EXPECT_EQ(Tool({"get", Profile, "A", Name}), 0) << Name;
  }
  for (const char* Name : {"NewKey", "mine", "raw"}) {
    EXPECT_EQ(Tool({"get", Profile, "New", Name}), 0) << Name;
  }
}

// What a raw client tells the daemon beside a request's bytes: its arena file serves its blocks; a
// descriptor that is no arena (a pipe, a file of another size) is refused and closed, and the
// connection's requests that name blocks fail from then on, while another connection that tells
// nothing is served from the root's arena as ever. The daemon lives through all of it.
TEST(RuntimeFiles, AToldArenaServesItsBlocksAndAnythingElseToldFailsOnlyItsConnection) {
  Daemon D;
  TempDir Dir;
  Opened Client(Dir.File("TOLD.INI"));
  ASSERT_EQ(Client.Write("A", "k", "v"), 0);
  SharedBlock App(16), Key(16), Value(16);
  App.Store("A");
  Key.Store("raw");
  Value.Store("r");
  std::vector<uint8_t> Write =
      WriteBytes(Client.Handle, App.Address(), Key.Address(), Value.Address(), 1);
  int Arena = open(ArenaPath().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Arena, 0);
  {
    RawClient Raw;
    EXPECT_EQ(ReplyResult(Raw.Transact(Write, Arena)), 0) << "its own arena, told";
    EXPECT_EQ(ReplyResult(Raw.Transact(Write)), 0) << "and kept for the connection";
  }
  int Ends[2];
  ASSERT_EQ(pipe(Ends), 0);
  std::string Small = Dir.File("small");
  int SmallFd = open(Small.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(ftruncate(SmallFd, 4096), 0);
  for (int Bad : {Ends[0], SmallFd}) {
    SCOPED_TRACE(Bad == SmallFd ? "a file of one page" : "a pipe");
    RawClient Raw;
    EXPECT_EQ(ReplyResult(Raw.Transact(Write, Bad)), -1);
    EXPECT_EQ(ReplyResult(Raw.Transact(Write)), -1) << "the connection's blocks are found nowhere";
    EXPECT_EQ(Raw.Transact(CloseBytes(-5)).size(), 4u) << "a request naming none is answered";
    EXPECT_EQ(ReplyResult(Raw.Transact(Write, Arena)), 0) << "a good one told later serves";
    RawClient Untold;
    EXPECT_EQ(ReplyResult(Untold.Transact(Write)), 0) << "another connection is not touched";
  }
  for (int Fd : {Ends[0], Ends[1], SmallFd, Arena}) close(Fd);
  EXPECT_EQ(QueryText(Client.C.Get(), Client.Handle, "A", "raw"), "r");
}

// The socket and its lock file removed (a tmp cleaner, an rm -rf of the root): the daemon makes
// them again and locks the new lock file, so a second daemon started afterwards serves nobody
// beside it, and no acknowledged change is lost to two copies of a profile. So it does while
// every instance is busy with a client that keeps it (none waits in accept then).
TEST(RuntimeFiles, ARemovedSocketIsBoundAgainAndASecondDaemonWaits) {
  for (int Busy : {0, 3}) {
    SCOPED_TRACE(std::to_string(Busy) + " instances busy");
    Daemon First;
    TempDir Dir;
    std::string Profile = Dir.File("TWO.INI");
    {
      Opened C(Profile);
      ASSERT_EQ(C.Write("A", "one", "1"), 0);
    }
    std::vector<std::unique_ptr<RawClient>> Holders;
    for (int i = 0; i < Busy; ++i) {
      Holders.push_back(std::make_unique<RawClient>());
      ASSERT_TRUE(Holders.back()->Connected());
    }
    for (const std::string& Path : {SocketPath(), SocketPath() + ".lock"}) {
      ASSERT_EQ(unlink(Path.c_str()), 0);
    }
    EXPECT_TRUE(Reappears(SocketPath())) << "bound again";
    EXPECT_TRUE(Reappears(SocketPath() + ".lock"));
    EXPECT_TRUE(PipeLockHeld(TestRoot())) << "the new lock file is locked";
    Daemon Second;
    ASSERT_TRUE(Second.WaitForOutput(10, 5000));
    Holders.clear();  // the instances are free for the writers now
    for (const char* Key : {"two", "three", "four"}) {
      Opened C(Profile);
      EXPECT_EQ(C.Write("A", Key, Key), 0);
    }
    Second.Kill();  // were it serving, its clients' changes would be gone with it
    Opened C(Profile);
    for (const char* Key : {"one", "two", "three", "four"}) {
      EXPECT_NE(QueryText(C.C.Get(), C.Handle, "A", Key), "<1>") << Key;
    }
  }
}

// The whole root removed while no client runs, as logind's RemoveIPC does at the last logout: the
// daemon makes it again, with its socket, lock file and a new arena, and serves the next client.
TEST(RuntimeFiles, ARemovedRootIsMadeAgain) {
  Daemon D;
  TempDir Dir;
  std::string Profile = Dir.File("ROOT.INI");
  ASSERT_EQ(Tool({"set", Profile, "A", "one", "1"}), 0);
  // As rm -rf does, the removal goes on when the daemon makes files again under it meanwhile.
  std::error_code Error;
  for (int Try = 0; Try < 100; ++Try) {
    std::filesystem::remove_all(TestRoot(), Error);
    if (!Error) break;
  }
  ASSERT_FALSE(Error) << Error.message();
  EXPECT_TRUE(Reappears(SocketPath()));
  struct stat St;
  ASSERT_EQ(stat(TestRoot().c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 07777, 0700u);
  EXPECT_EQ(Tool({"set", Profile, "A", "two", "2"}), 0);
  EXPECT_EQ(Tool({"get", Profile, "A", "one"}), 0);
  EXPECT_EQ(Tool({"get", Profile, "A", "two"}), 0);
  EXPECT_TRUE(FileExists(ArenaPath()))
      << "the new client made a new arena, which the daemon serves";
}

// The descriptors of the lowest numbers that a process Pid has open.
int LowestFreeDescriptor(pid_t Pid) {
  std::set<int> Used;
  for (const std::string& Name : ListDirectory("/proc/" + std::to_string(Pid) + "/fd")) {
    Used.insert(atoi(Name.c_str()));
  }
  int Free = 0;
  while (Used.count(Free) > 0) ++Free;
  return Free;
}

// Clock ticks of processor time that process Pid has used.
long CpuTicks(pid_t Pid) {
  std::vector<uint8_t> Bytes = ReadFileBytes("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text(Bytes.begin(), Bytes.end());
  size_t At = Text.rfind(')');
  long UserTicks = 0, SystemTicks = 0;
  sscanf(Text.c_str() + At + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &UserTicks,
         &SystemTicks);
  return UserTicks + SystemTicks;
}

TEST(RuntimeFiles, AtTheDescriptorLimitTheDaemonWaitsQuietlyAndServesOnceItLifts) {
  Daemon D;
  TempDir Dir;
  std::string Profile = Dir.File("LIMIT.INI");
  ExpectServes(Profile, "before the limit");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the servers wait for clients
  rlimit Old;
  ASSERT_EQ(prlimit(D.Pid(), RLIMIT_NOFILE, nullptr, &Old), 0);
  rlimit Low = Old;
  Low.rlim_cur = static_cast<rlim_t>(LowestFreeDescriptor(D.Pid()));
  ASSERT_EQ(prlimit(D.Pid(), RLIMIT_NOFILE, &Low, nullptr), 0);
  // An accept already waiting holds the descriptor it will return; it gives up within 250 ms, and
  // from then on every accept fails for want of one.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  int Status = -1;
  std::thread Client([&] { Status = Tool({"--wait", "20000", "set", Profile, "A", "k", "v"}); });
  long Before = CpuTicks(D.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long Used = CpuTicks(D.Pid()) - Before;
  EXPECT_LT(Used, sysconf(_SC_CLK_TCK) / 4) << "retrying accepts that fail does not spin";
  ASSERT_EQ(prlimit(D.Pid(), RLIMIT_NOFILE, &Old, nullptr), 0);
  Client.join();
  EXPECT_EQ(Status, 0) << "the waiting client is served once descriptors are to be had";
  ExpectServes(Profile, "after the limit");
}

}  // namespace
