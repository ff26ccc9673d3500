// Client programs that stay connected for their whole life, against the real daemon: a connection
// holds one of the daemon's three instances only while it talks, so idle programs keep no one
// out, and a program notices nothing of its instance going and coming back.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemon_process.h"
#include "tests/platform/child_process.h"

namespace {

// Far beyond the library's linger, so that an idle connection has surely given its instance back.
constexpr int IdleSpellMs = 300;
// A wait that ends in time on a loaded machine; nothing here measures speed.
constexpr int GenerousWaitMs = 5000;

void PauseMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

// Whether silent clients can take all three instances within GenerousWaitMs: then no connection
// of the client library holds one.
bool AllInstancesAreFree() {
  std::unique_ptr<SilentPipeClient> Holders[3];
  for (auto& H : Holders) {
    H = std::make_unique<SilentPipeClient>(TestRoot(), GenerousWaitMs);
    if (!H->Holds()) return false;
  }
  return true;
}

// A program that queries without pause until told to stop: says 0 once it runs, then 0 again
// when it has stopped with no call failed (1 otherwise).
int BusyProgram(Channel& Parent, const std::string& Profile) {
  Connection C;
  if (C.Connect(GenerousWaitMs) != 0) return 2;
  int32_t Handle = -1;
  if (OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle) != 0 || Handle < 0) return 3;
  int Failed = 0;
  uint32_t Stop = 0;
  for (int Calls = 1;; ++Calls) {
    if (QueryText(C.Get(), Handle, "App", "Key") != "value") Failed++;
    if (Calls == 100) Parent.Send(0);
    if (Calls % 16 == 0 && Parent.Receive(&Stop, 0)) break;
  }
  Parent.Send(Failed == 0 ? 0 : 1);
  return 0;
}

// A program connected for its whole life: opens Profile, reads Key once, says 0 and idles until
// told to go on, then reads Key again and says 0 once more.
int IdleProgram(Channel& Parent, const std::string& Profile) {
  Connection C;
  if (C.Connect(GenerousWaitMs) != 0) return 2;
  int32_t Handle = -1;
  if (OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle) != 0 || Handle < 0) return 3;
  EXPECT_EQ(QueryText(C.Get(), Handle, "App", "Key"), "value");
  Parent.Send(0);
  Parent.Next();
  EXPECT_EQ(QueryText(C.Get(), Handle, "App", "Key"), "value") << "after the idle spell";
  int32_t Result = -2;
  EXPECT_EQ(OmbrixCloseProfile(C.Get(), Handle, &Result), 0);
  Parent.Send(0);
  return 0;
}

// Count child processes, each running Program on Profile.
std::vector<std::unique_ptr<Child>> StartPrograms(int Count,
                                                  int (*Program)(Channel&, const std::string&),
                                                  const std::string& Profile) {
  std::vector<std::unique_ptr<Child>> Started;
  for (int i = 0; i < Count; ++i) {
    Started.push_back(
        std::make_unique<Child>([Program, Profile](Channel& P) { return Program(P, Profile); }));
  }
  return Started;
}

class Linger : public testing::Test {
 protected:
  void SetUp() override {
    Profile_ = Dir_.File("LINGER.INI");
    ASSERT_EQ(C_.Connect(GenerousWaitMs), 0);
    ASSERT_EQ(OmbrixOpenProfile(C_.Get(), Profile_.c_str(), &Handle_), 0);
    int32_t Result = -2;
    ASSERT_EQ(OmbrixWriteProfile(C_.Get(), Handle_, "App", "Key", "value", 5, &Result), 0);
  }

  TempDir Dir_;
  Daemon D_;
  Connection C_;
  std::string Profile_;
  int32_t Handle_ = -1;
};

TEST_F(Linger, ThreeIdleProgramsDoNotKeepAFourthFromBeingServed) {
  std::vector<std::unique_ptr<Child>> Idle = StartPrograms(3, IdleProgram, Profile_);
  for (auto& P : Idle) ASSERT_EQ(P->Next(), 0u);
  // Within one linger and one request: the time-out only keeps a loaded machine from failing it.
  Connection Fourth;
  ASSERT_EQ(Fourth.Connect(GenerousWaitMs), 0) << "while three programs stay connected";
  EXPECT_EQ(QueryText(Fourth.Get(), Handle_, "App", "Key"), "value");
  for (auto& P : Idle) {
    P->Send(0);
    EXPECT_EQ(P->Next(), 0u);
    EXPECT_EQ(P->Wait(), 0);
  }
}

// A fourth program beside busy ones: connects and makes Calls queries, each after a pause beyond
// the linger, so that each takes an instance anew; each must be served within the time-out.
void CallNowAndThen(const std::string& Profile, int Calls) {
  Connection Fourth;
  ASSERT_EQ(Fourth.Connect(GenerousWaitMs), 0);
  int32_t Handle = -1;
  ASSERT_EQ(OmbrixOpenProfile(Fourth.Get(), Profile.c_str(), &Handle), 0);
  for (int Call = 0; Call < Calls; ++Call) {
    PauseMs(5);
    int32_t Result = -2, Size = -1;
    char Value[16];
    ASSERT_EQ(OmbrixQueryProfile(Fourth.Get(), Handle, OMBRIX_QUERY_DATA, "App", "Key", Value,
                                 sizeof Value, &Result, &Size),
              0)
        << "call " << Call;
    EXPECT_EQ(Result, 0);
  }
}

// Tells busy programs to stop; each must have had every call succeed.
void StopBusyPrograms(std::vector<std::unique_ptr<Child>>& Busy) {
  for (auto& P : Busy) P->Send(0);
  for (auto& P : Busy) {
    EXPECT_EQ(P->Next(), 0u) << "every call of the busy program succeeded";
    EXPECT_EQ(P->Wait(), 0);
  }
}

// Three programs that query without pause never let their instances idle for a linger; a fourth
// that comes now and then is served all the same, within its time-out every time, and the three
// go on without a failed call.
TEST_F(Linger, ThreeProgramsQueryingWithoutPauseLetAFourthIn) {
  std::vector<std::unique_ptr<Child>> Busy = StartPrograms(3, BusyProgram, Profile_);
  for (auto& P : Busy) ASSERT_EQ(P->Next(), 0u);
  CallNowAndThen(Profile_, 20);
  StopBusyPrograms(Busy);
}

// Three programs stopped (SIGSTOP, as Ctrl-Z does) in the middle of their calls hold no instance
// beyond the exchange they were in once another client waits; resumed, they go on, every call
// succeeding, on instances taken anew.
TEST_F(Linger, StoppedProgramsKeepNoInstanceFromAFourth) {
  std::vector<std::unique_ptr<Child>> Busy = StartPrograms(3, BusyProgram, Profile_);
  for (auto& P : Busy) ASSERT_EQ(P->Next(), 0u);
  for (auto& P : Busy) ASSERT_EQ(kill(P->Pid(), SIGSTOP), 0);
  CallNowAndThen(Profile_, 5);
  for (auto& P : Busy) ASSERT_EQ(kill(P->Pid(), SIGCONT), 0);
  PauseMs(20);  // the resumed programs call again, on instances of their own
  StopBusyPrograms(Busy);
}

TEST_F(Linger, AHandleOpenedBeforeAnIdleSpellWorksAfterIt) {
  PauseMs(IdleSpellMs);
  EXPECT_TRUE(AllInstancesAreFree()) << "the idle connection gave its instance back";
  EXPECT_EQ(QueryText(C_.Get(), Handle_, "App", "Key"), "value");
  int32_t Result = -2;
  EXPECT_EQ(OmbrixWriteProfile(C_.Get(), Handle_, "App", "After", "idle", 4, &Result), 0);
  EXPECT_EQ(Result, 0);
  PauseMs(IdleSpellMs);
  EXPECT_EQ(QueryText(C_.Get(), Handle_, "App", "After"), "idle");
}

// 64 programs, each connected for its whole life and querying now and then (a random pause of up
// to 20 ms), are all served, with no failed call.
TEST_F(Linger, SixtyFourProgramsQueryingAtRandomAreAllServed) {
  constexpr int Programs = 64;
  constexpr int CallsEach = 25;
  std::vector<std::unique_ptr<Child>> All;
  for (int i = 0; i < Programs; ++i) {
    std::string Profile = Profile_;
    All.push_back(std::make_unique<Child>([Profile, i](Channel&) {
      Connection C;
      if (C.Connect(GenerousWaitMs) != 0) return 2;
      int32_t Handle = -1;
      if (OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle) != 0 || Handle < 0) return 3;
      std::mt19937 Random(static_cast<uint32_t>(i));
      int Failed = 0;
      for (int Call = 0; Call < CallsEach; ++Call) {
        PauseMs(static_cast<int>(Random() % 21));
        if (QueryText(C.Get(), Handle, "App", "Key") != "value") Failed++;
      }
      int32_t Result = -2;
      if (OmbrixCloseProfile(C.Get(), Handle, &Result) != 0) Failed++;
      return Failed == 0 ? 0 : 10;
    }));
  }
  for (int i = 0; i < Programs; ++i) EXPECT_EQ(All[i]->Wait(), 0) << "program " << i;
}

// A child forked after its parent connected uses the connection it inherited on an instance of
// its own, connects anew as well, and the parent's connection goes on working meanwhile.
TEST_F(Linger, AChildForkedAfterConnectingWorksOnItsOwn) {
  int32_t Handle = Handle_;
  OmbrixConnection* Inherited = C_.Get();
  std::string Profile = Profile_;
  Child Forked([Handle, Inherited, Profile](Channel& Parent) {
    EXPECT_EQ(QueryText(Inherited, Handle, "App", "Key"), "value") << "the inherited connection";
    int32_t Result = -2;
    EXPECT_EQ(OmbrixWriteProfile(Inherited, Handle, "Child", "Inherited", "1", 1, &Result), 0);
    Connection Own;
    EXPECT_EQ(Own.Connect(GenerousWaitMs), 0);
    int32_t Mine = -1;
    EXPECT_EQ(OmbrixOpenProfile(Own.Get(), Profile.c_str(), &Mine), 0);
    EXPECT_EQ(OmbrixWriteProfile(Own.Get(), Mine, "Child", "Own", "2", 1, &Result), 0);
    EXPECT_EQ(OmbrixCloseProfile(Own.Get(), Mine, &Result), 0);
    Parent.Send(0);
    return 0;
  });
  // The parent talks on its own instance while the child works.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(QueryText(C_.Get(), Handle_, "App", "Key"), "value");
  EXPECT_EQ(Forked.Next(), 0u);
  EXPECT_EQ(Forked.Wait(), 0);
  EXPECT_EQ(QueryText(C_.Get(), Handle_, "Child", "Inherited"), "1");
  EXPECT_EQ(QueryText(C_.Get(), Handle_, "Child", "Own"), "2");
  PauseMs(IdleSpellMs);
  EXPECT_TRUE(AllInstancesAreFree()) << "neither the parent nor the child's copy holds one";
}

// Several threads, each on a connection of its own, talk, idle across the linger and disconnect
// at any moment while the library gives instances back behind them.
TEST_F(Linger, ThreadsOnTheirOwnConnectionsComeAndGoAtAnyMoment) {
  constexpr int Threads = 8;
  constexpr int RoundsEach = 20;
  std::vector<std::thread> Workers;
  std::vector<int> Failed(Threads, 0);
  for (int t = 0; t < Threads; ++t) {
    Workers.emplace_back([this, t, &Failed] {
      std::mt19937 Random(static_cast<uint32_t>(100 + t));
      for (int Round = 0; Round < RoundsEach; ++Round) {
        OmbrixConnection* C = nullptr;
        if (OmbrixConnect(GenerousWaitMs, &C) != 0) {
          Failed[t]++;
          continue;
        }
        int Calls = static_cast<int>(Random() % 4);
        for (int Call = 0; Call < Calls; ++Call) {
          if (QueryText(C, Handle_, "App", "Key") != "value") Failed[t]++;
          PauseMs(static_cast<int>(Random() % 12));
        }
        OmbrixDisconnect(C);
      }
    });
  }
  for (std::thread& W : Workers) W.join();
  for (int t = 0; t < Threads; ++t) EXPECT_EQ(Failed[t], 0) << "thread " << t;
}

// A connection's handles were handed out by the daemon that served it. Once that daemon has ended,
// a new one hands the same numbers out for other profiles, so the connection breaks (109, every
// call from then on) rather than take an instance of the new daemon and send an old handle there.
TEST(DaemonRestart, AConnectionOfAnEndedDaemonBreaksInsteadOfReachingTheNextOne) {
  TempDir Dir;
  auto First = std::make_unique<Daemon>();
  Connection Old;
  ASSERT_EQ(Old.Connect(GenerousWaitMs), 0);
  int32_t OldHandle = -1;
  ASSERT_EQ(OmbrixOpenProfile(Old.Get(), Dir.File("A.INI").c_str(), &OldHandle), 0);
  ASSERT_GE(OldHandle, 0);
  First->Kill();
  First.reset();

  Daemon Second;
  Connection Fresh;
  ASSERT_EQ(Fresh.Connect(GenerousWaitMs), 0);
  int32_t Handle = -1;
  ASSERT_EQ(OmbrixOpenProfile(Fresh.Get(), Dir.File("B.INI").c_str(), &Handle), 0);
  ASSERT_EQ(Handle, OldHandle) << "the new daemon hands the same number out for B.INI";

  int32_t Result = -2;
  EXPECT_EQ(OmbrixWriteProfile(Old.Get(), OldHandle, "Secret", "Pin", "1234", 4, &Result), 109);
  PauseMs(IdleSpellMs);  // also once the broken connection holds no instance
  EXPECT_EQ(OmbrixWriteProfile(Old.Get(), OldHandle, "Secret", "Pin", "1234", 4, &Result), 109);
  EXPECT_EQ(QueryText(Fresh.Get(), Handle, "Secret", "Pin"), "<1>") << "nothing reached B.INI";

  Connection Again;
  ASSERT_EQ(Again.Connect(GenerousWaitMs), 0) << "a new connection is served";
  ASSERT_EQ(OmbrixOpenProfile(Again.Get(), Dir.File("A.INI").c_str(), &Handle), 0);
  EXPECT_EQ(OmbrixWriteProfile(Again.Get(), Handle, "Secret", "Pin", "1234", 4, &Result), 0);
}

}  // namespace
