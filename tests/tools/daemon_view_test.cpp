// What the daemon holds, shown: ombrix status with real processes that hold profiles (and one that
// ended), a save that failed for lack of space, and ombrix monitor following the requests of
// several programs, also when it stops reading for a while.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/ombrix_client.h"
#include "ombrix_version.h"
#include "tests/support/test_support.h"
#include "tests/tools/cli_harness.h"

namespace {

using namespace std::chrono_literals;

// A process of its own, named Name, that opens Path Opens times through the daemon at Root and
// then waits, holding them, until it is killed. Its connection gives its instance back when idle.
class Holder {
 public:
  Holder(const std::string& Root, const std::string& Name, const std::string& Path, int Opens) {
    int Ready[2];
    if (pipe(Ready) != 0) return;
    Pid_ = fork();
    if (Pid_ == 0) {
      close(Ready[0]);
      prctl(PR_SET_NAME, Name.c_str());
      setenv("OS2EMU_ROOT", Root.c_str(), 1);
      OmbrixConnection* C = nullptr;
      char Told = 'n';
      if (OmbrixConnect(5000, &C) == 0) {
        int Opened = 0;
        for (int i = 0; i < Opens; ++i) {
          int32_t Handle = -1;
          if (OmbrixOpenProfile(C, Path.c_str(), &Handle) == 0 && Handle >= 0) ++Opened;
        }
        if (Opened == Opens) Told = 'y';
      }
      if (write(Ready[1], &Told, 1) != 1) _exit(2);
      for (;;) pause();
    }
    close(Ready[1]);
    char Told = 0;
    Ready_ = read(Ready[0], &Told, 1) == 1 && Told == 'y';
    close(Ready[0]);
  }
  ~Holder() { End(); }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  bool Ready() const { return Ready_; }
  pid_t Pid() const { return Pid_; }
  // Kills it (its opens stay counted until the daemon notices) and reaps it.
  void End() {
    if (Pid_ <= 0) return;
    kill(Pid_, SIGKILL);
    waitpid(Pid_, nullptr, 0);
    Pid_ = -1;
  }

 private:
  pid_t Pid_ = -1;
  bool Ready_ = false;
};

class DaemonViewTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Daemon.Serving()) << "ombrixd did not start"; }
  RunResult Status(const std::vector<std::string>& Args) {
    std::vector<std::string> All = {"status"};
    All.insert(All.end(), Args.begin(), Args.end());
    return RunOmbrix(All, Daemon.Client(Work.Path()));
  }
  // Waits up to 10 s for `ombrix status` to print Text.
  bool StatusShows(const std::string& Text) {
    for (int i = 0; i < 200; ++i) {
      if (Status({}).Out.find(Text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  DaemonUnderTest Daemon;
  TempDir Work;
};

TEST_F(DaemonViewTest, StatusNamesTheRunningHoldersOfEachProfileAndForgetsOneThatEnded) {
  const std::string Shared = Work.File("SHARED.INI"), Alone = Work.File("ALONE.INI");
  Holder A(Daemon.Root(), "holder-a", Shared, 2);
  Holder B(Daemon.Root(), "holder-b", Shared, 1);
  Holder C(Daemon.Root(), "holder-c", Alone, 1);
  ASSERT_TRUE(A.Ready() && B.Ready() && C.Ready());
  const std::string SharedLine = Shared + ": 3 opens, held by " + std::to_string(A.Pid()) +
                                 " (holder-a, 2 opens), " + std::to_string(B.Pid()) +
                                 " (holder-b, 1 open)\n";
  const std::string AloneLine =
      Alone + ": 1 open, held by " + std::to_string(C.Pid()) + " (holder-c, 1 open)\n";
  RunResult All = Status({});
  EXPECT_EQ(All.ExitCode, 0) << All.Err;
  EXPECT_NE(All.Out.find("2 profiles open\n" + SharedLine + AloneLine), std::string::npos)
      << All.Out;
  EXPECT_NE(All.Out.find("ombrixd " OMBRIX_VERSION ", pid "), std::string::npos) << All.Out;
  RunResult One = Status({Work.File("SHARED.INI")});
  EXPECT_EQ(One.Out, SharedLine);
  // A relative name and another spelling of the same file find it too.
  RunOptions InWork = Daemon.Client(Work.Path());
  EXPECT_EQ(RunOmbrix({"status", "./SHARED.INI"}, InWork).Out, SharedLine);
  RunResult Json = Status({"--json", Shared});
  EXPECT_NE(Json.Out.find("\"holders\": [{\"pid\": " + std::to_string(A.Pid()) +
                          ", \"command\": \"holder-a\", \"opens\": 2}, {\"pid\": " +
                          std::to_string(B.Pid()) + ", \"command\": \"holder-b\", \"opens\": 1}]"),
            std::string::npos)
      << Json.Out;
  EXPECT_EQ(Json.Out.find(Alone), std::string::npos) << "only the file asked for";
  EXPECT_EQ(Status({Work.File("NOBODY.INI")}).Out,
            Work.File("NOBODY.INI") + ": not open in the daemon; no program holds it\n");

  // An ended holder is no longer named at once; the daemon takes its opens back soon after.
  A.End();
  RunResult After = Status({Shared});
  EXPECT_EQ(After.Out.find("holder-a"), std::string::npos) << After.Out;
  EXPECT_NE(After.Out.find("(holder-b, 1 open)"), std::string::npos) << After.Out;
  EXPECT_TRUE(StatusShows(Shared + ": 1 open, held by " + std::to_string(B.Pid()) +
                          " (holder-b, 1 open)\n"));
  EXPECT_NE(Status({}).Out.find("; 2 opens of ended processes reclaimed;"), std::string::npos);
  B.End();
  C.End();
  EXPECT_TRUE(StatusShows("0 profiles open\n"));
}

// A save that finds its disk full leaves the profile unsaved, and status says why and when. The
// set says so too, although its close is not the last one (another program holds the profile), and
// so does a batch's line.
TEST_F(DaemonViewTest, StatusTellsWhyAndWhenTheLastSaveFailed) {
  FullDisk Full(Work.File("full"));
  if (!Full.Mounted()) GTEST_SKIP() << "a tmpfs of its own needs root";
  const std::string Path = Work.File("full/stuck.ini");
  Holder Keeper(Daemon.Root(), "keeper", Path, 1);
  ASSERT_TRUE(Keeper.Ready());
  RunResult Set = RunOmbrix({"set", Path, "A", "k", "value"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Set.ExitCode, 5) << Set.Err;
  EXPECT_NE(Set.Err.find("the daemon could not save " + Path +
                         ": No space left on device; it "
                         "keeps the change in memory"),
            std::string::npos)
      << Set.Err;
  RunResult Line = Status({Path});
  EXPECT_EQ(Line.ExitCode, 0);
  EXPECT_NE(Line.Out.find(Path + ": 1 open, held by " + std::to_string(Keeper.Pid()) +
                          " (keeper, 1 open); UNSAVED CHANGES; the save at "),
            std::string::npos)
      << Line.Out;
  EXPECT_NE(Line.Out.find(" UTC failed: "), std::string::npos) << Line.Out;
  EXPECT_NE(Line.Out.find("(no space left on the device)\n"), std::string::npos) << Line.Out;
  RunResult Json = Status({"--json", Path});
  EXPECT_NE(Json.Out.find("\"unsaved\": true"), std::string::npos) << Json.Out;
  EXPECT_NE(Json.Out.find("\"lastSaveError\": 28, \"lastSaveReason\": \""), std::string::npos)
      << Json.Out;
  EXPECT_NE(Status({}).Out.find("saves: 0 written, 1 failed;"), std::string::npos);
  // A batch says so on the line whose save failed, instead of "ok".
  RunOptions Lines = Daemon.Client(Work.Path());
  Lines.Input = "set A k2 two\n";
  RunResult Batch = RunOmbrix({"batch", Path}, Lines);
  EXPECT_EQ(Batch.ExitCode, 5) << Batch.Err;
  EXPECT_EQ(Batch.Out.rfind(
                "error 5 the daemon could not save " + Path + ": No space left on device;", 0),
            0u)
      << Batch.Out;
  // Once there is room, the next request saves it, and the reason goes; the time stays.
  Full.Free();
  EXPECT_EQ(RunOmbrix({"get", Path, "A", "k"}, Daemon.Client(Work.Path())).Out, "value");
  RunResult Saved = Status({Path});
  EXPECT_EQ(Saved.Out.find("UNSAVED"), std::string::npos) << Saved.Out;
  EXPECT_NE(Saved.Out.find("a later one succeeded"), std::string::npos) << Saved.Out;
}

// The lines of Out, without their line ends.
std::vector<std::string> LinesOf(const std::string& Out) {
  std::vector<std::string> Lines;
  size_t At = 0;
  for (size_t End; (End = Out.find('\n', At)) != std::string::npos; At = End + 1) {
    Lines.push_back(Out.substr(At, End - At));
  }
  return Lines;
}

// The text of a JSON field of Line: a string with its quotes, or a number; "" when absent.
std::string FieldOf(const std::string& Line, const std::string& Name) {
  size_t At = Line.find("\"" + Name + "\": ");
  if (At == std::string::npos) return "";
  At += Name.size() + 4;
  size_t End = Line[At] == '"' ? Line.find('"', At + 1) + 1 : Line.find_first_of(",}", At);
  return Line.substr(At, End - At);
}

TEST_F(DaemonViewTest, AMonitorSeesTheRequestsOfThreeClientsInOrderAndHoldsNoInstance) {
  const std::string Path = Work.File("WATCHED.INI"), Other = Work.File("OTHER.INI");
  BackgroundOmbrix Monitor({"monitor", "--json", "--values", Path}, Daemon.Client(Work.Path()));
  BackgroundOmbrix OneKey({"monitor", Path, "App", "k2"}, Daemon.Client(Work.Path()));
  ASSERT_TRUE(StatusShows("; 2 monitors\n"));
  // Three instances are free for the three clients: the monitor holds none.
  EXPECT_TRUE(StatusShows("instances: 1 busy (this status's included), 2 idle"));
  const char* Keys[] = {"k1", "k2", "k3"};
  for (const char* Key : Keys) {
    EXPECT_EQ(
        RunOmbrix({"set", Path, "App", Key, std::string("v") + Key}, Daemon.Client(Work.Path()))
            .ExitCode,
        0);
    EXPECT_EQ(
        RunOmbrix({"set", Other, "App", Key, "elsewhere"}, Daemon.Client(Work.Path())).ExitCode, 0);
  }
  ASSERT_TRUE(Monitor.WaitForOutput("\"key\": \"k3\"", 10000));
  ASSERT_TRUE(Monitor.WaitForOutput("\"request\": \"close\"", 10000));
  std::this_thread::sleep_for(200ms);
  RunResult Seen = Monitor.Stop();
  // Each client: open, write, close, one after the other, each from a process of its own; after
  // its close, a client that changed the profile asks by a lookup whether the change was saved.
  std::vector<std::string> Lines;
  size_t Lookups = 0;
  for (const std::string& Line : LinesOf(Seen.Out)) {
    if (FieldOf(Line, "request") == "\"lookup\"") {
      ++Lookups;
    } else {
      Lines.push_back(Line);
    }
  }
  EXPECT_EQ(Lookups, 3u) << Seen.Out;
  ASSERT_EQ(Lines.size(), 9u) << Seen.Out;
  std::vector<std::string> Pids;
  for (size_t i = 0; i < Lines.size(); ++i) {
    SCOPED_TRACE(Lines[i]);
    const char* Want[] = {"\"open\"", "\"write\"", "\"close\""};
    EXPECT_EQ(FieldOf(Lines[i], "request"), Want[i % 3]);
    EXPECT_EQ(FieldOf(Lines[i], "file"), "\"" + Path + "\"");
    EXPECT_EQ(FieldOf(Lines[i], "command"), "\"ombrix\"");
    EXPECT_EQ(FieldOf(Lines[i], "result"), i % 3 == 0 ? FieldOf(Lines[i], "handle") : "0");
    if (i % 3 == 0) Pids.push_back(FieldOf(Lines[i], "pid"));
    EXPECT_EQ(FieldOf(Lines[i], "pid"), Pids.back()) << "a client's requests carry its pid";
    if (i % 3 == 1) {
      EXPECT_EQ(FieldOf(Lines[i], "key"), std::string("\"") + Keys[i / 3] + "\"");
      EXPECT_EQ(FieldOf(Lines[i], "valueSize"), "3");
      EXPECT_EQ(FieldOf(Lines[i], "value"), std::string("\"v") + Keys[i / 3] + "\"");
    }
  }
  EXPECT_TRUE(Pids[0] != Pids[1] && Pids[1] != Pids[2] && Pids[0] != Pids[2]);
  // FILE APP KEY keep the one write of that key, in the readable form.
  std::vector<std::string> Narrow = LinesOf(OneKey.Stop().Out);
  ASSERT_EQ(Narrow.size(), 1u);
  EXPECT_NE(
      Narrow[0].find(" " + Pids[1] + " ombrix write " + Path + " \"App\" \"k2\" 3 bytes -> 0, "),
      std::string::npos)
      << Narrow[0];
  EXPECT_TRUE(StatusShows("; 0 monitors\n")) << "the place of a stopped monitor is freed";
}

// Another program cuts the ring's file to nothing while a monitor runs: neither the monitor nor
// the daemon ends, the daemon makes a new ring, and the monitor attaches to it, says that it
// missed what came between, and shows the requests after.
TEST_F(DaemonViewTest, AMonitorWhoseRingIsCutShortGoesOnWithTheNewOne) {
  // To nothing, and inside the first page (which then faults on nothing: the header stays).
  for (off_t CutTo : {0, 8, 100}) {
    SCOPED_TRACE("cut to " + std::to_string(CutTo) + " bytes");
    const std::string Path = Work.File("WATCHED" + std::to_string(CutTo) + ".INI");
    BackgroundOmbrix Monitor({"monitor", "--json", Path}, Daemon.Client(Work.Path()));
    ASSERT_TRUE(StatusShows("; 1 monitor\n"));
    ASSERT_EQ(truncate((Daemon.Root() + "/ombrix-requests").c_str(), CutTo), 0);
    ASSERT_TRUE(Monitor.WaitForOutput("\"ringCut\": true", 10000));
    EXPECT_EQ(RunOmbrix({"set", Path, "App", "Key", "v"}, Daemon.Client(Work.Path())).ExitCode, 0);
    ASSERT_TRUE(Monitor.WaitForOutput("\"key\": \"Key\"", 10000));
    EXPECT_TRUE(StatusShows("; 1 monitor\n"));
    Monitor.Stop();
    EXPECT_TRUE(StatusShows("; 0 monitors\n"));
  }
}

TEST_F(DaemonViewTest, AMonitorThatStopsReadingNeverHoldsTheDaemonUpAndCountsWhatItMissed) {
  const std::string Fifo = Work.File("monitor.out");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
  // Opened for reading and writing, so that the monitor's open does not wait; never read until
  // the requests are done.
  int Reader = open(Fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Reader, 0);
  RunOptions ToFifo = Daemon.Client(Work.Path());
  ToFifo.OutputTo = Fifo;
  BackgroundOmbrix Monitor({"monitor"}, ToFifo);
  ASSERT_TRUE(StatusShows("; 1 monitor\n"));
  setenv("OS2EMU_ROOT", Daemon.Root().c_str(), 1);
  OmbrixConnection* C = nullptr;
  ASSERT_EQ(OmbrixConnect(5000, &C), 0);
  int32_t Handle = -1;
  ASSERT_EQ(OmbrixOpenProfile(C, Work.File("BUSY.INI").c_str(), &Handle), 0);
  // Far more requests than the ring and the pipe's buffer hold: every one is answered while the
  // monitor is stuck in its write.
  const int Requests = 30000;
  for (int i = 0; i < Requests; ++i) {
    int32_t Result = -2, Size = -2;
    ASSERT_EQ(OmbrixQueryProfile(C, Handle, 0, nullptr, nullptr, nullptr, 0, &Result, &Size), 0);
    ASSERT_EQ(Result, 0);
  }
  int32_t Closed = -2;
  EXPECT_EQ(OmbrixCloseProfile(C, Handle, &Closed), 0);
  OmbrixDisconnect(C);
  // Now the monitor is read: it tells how many it missed, then goes on with the rest.
  std::string Out;
  char Buffer[65536];
  fcntl(Reader, F_SETFL, O_NONBLOCK);
  auto Deadline = std::chrono::steady_clock::now() + 20s;
  while (Out.find("requests missed") == std::string::npos ||
         Out.find(" close ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), Deadline) << Out.substr(0, 2000);
    ssize_t Got = read(Reader, Buffer, sizeof Buffer);
    if (Got > 0) {
      Out.append(Buffer, static_cast<size_t>(Got));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  size_t Told = Out.find("... ");
  ASSERT_NE(Told, std::string::npos) << Out.substr(0, 2000);
  long Missed = std::stol(Out.substr(Told + 4));
  EXPECT_NE(Out.find(" requests missed (", Told), std::string::npos);
  EXPECT_GT(Missed, 0);
  EXPECT_LT(Missed, Requests);
  EXPECT_NE(Out.find(" query handle "), std::string::npos) << "the requests it did see";
  Monitor.Stop();
  close(Reader);
}

}  // namespace
