// Threads on the table and the operations: many threads opening, changing, reading and closing one
// profile or one profile each; a last close waiting for a query that holds the profile; saves of
// two profiles overlapping. Built to run under ThreadSanitizer as well. The orderings are made with
// the entry hook and the fault seam's script, never with sleeps; waits time out only so that a
// broken build fails instead of hanging.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ops/op_support.h"
#include "ops/query.h"
#include "ops/write.h"
#include "tests/support/profile_fixture.h"

namespace {

constexpr auto GiveUp = std::chrono::seconds(30);

// A flag that threads wait for.
class Signal {
 public:
  void Raise() {
    std::lock_guard<std::mutex> Lock(Mutex_);
    Raised_ = true;
    Changed_.notify_all();
  }
  // False when it was not raised in time.
  bool Wait() {
    std::unique_lock<std::mutex> Lock(Mutex_);
    return Changed_.wait_for(Lock, GiveUp, [this] { return Raised_; });
  }

 private:
  std::mutex Mutex_;
  std::condition_variable Changed_;
  bool Raised_ = false;
};

std::string ValueOf(ProfileHandle H, const char* App, const char* Key) {
  char Buffer[64];
  int32_t Size = 0;
  if (QueryProfile(H, QueryData, App, Key, reinterpret_cast<uint8_t*>(Buffer), sizeof Buffer,
                   &Size) != 0) {
    return "<missing>";
  }
  return std::string(Buffer, static_cast<size_t>(Size));
}

class ConcurrencyTest : public ProfileTest {
 protected:
  void TearDown() override {
    EntryHeldHook = nullptr;
    ProfileTest::TearDown();
  }
};

TEST_F(ConcurrencyTest, ThreadsOpenChangeReadAndClose) {
  struct ShareCase {
    const char* Why;
    bool OneProfile;
  };
  const ShareCase Cases[] = {
      {"all threads on one profile, each with its own application", true},
      {"each thread on a profile of its own", false},
  };
  constexpr int Threads = 4;
  constexpr int Rounds = 40;
  for (const ShareCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    auto NameOf = [&](int t) {
      return File(C.OneProfile ? "ONE.INI" : "T" + std::to_string(t) + ".INI");
    };
    std::vector<std::thread> Workers;
    for (int t = 0; t < Threads; ++t) {
      Workers.emplace_back([&, t] {
        const std::string App = "T" + std::to_string(t);
        for (int r = 0; r < Rounds; ++r) {
          ProfileHandle H = OpenName(NameOf(t));
          ASSERT_GE(H, 0);
          const std::string Value = std::to_string(r);
          EXPECT_EQ(
              WriteProfile(H, App.c_str(), "n", reinterpret_cast<const uint8_t*>(Value.data()),
                           static_cast<int32_t>(Value.size())),
              0);
          EXPECT_EQ(ValueOf(H, App.c_str(), "n"), Value);
          int32_t Size = 0;
          EXPECT_EQ(QueryProfile(H, QuerySize, nullptr, nullptr, nullptr, 0, &Size), 0);
          EXPECT_GT(Size, 0);
          if (r % 3 == 0) {
            EXPECT_EQ(WriteProfile(H, App.c_str(), "tmp", nullptr, 0), 1);
          }
          EXPECT_EQ(CloseHandle(H), 0);
        }
      });
    }
    for (std::thread& W : Workers) W.join();
    EXPECT_EQ(Table.WindowHigh, 0) << "a profile stayed open";
    for (int t = 0; t < Threads; ++t) {
      bool Found = false;
      for (const AppSpec& A : ReadTreeFile(NameOf(t))) {
        if (A.Name != "T" + std::to_string(t)) continue;
        Found = true;
        EXPECT_EQ(A.Keys, (std::vector<KeySpec>{{"n", std::to_string(Rounds - 1)}}));
      }
      EXPECT_TRUE(Found) << "thread " << t;
    }
  }
}

// The last close of a profile must wait for a query that holds it. The query's hook waits, holding
// the entry lock, until the closing thread asks for that lock; only then does it finish.
std::atomic<bool> Watching{false};
std::atomic<HMTX> WatchedLock{0};
Signal* QueryInside = nullptr;
Signal* CloseAsked = nullptr;
std::atomic<bool> QueryDone{false};

bool WatchEntryLock(Service S, CallArgs& Args, APIRET*) {
  if (S == Service::RequestMutexSem && Watching.load() && Args.Handle == WatchedLock.load()) {
    CloseAsked->Raise();
  }
  return false;
}

void HoldTheQuery(ProfileEntry* Entry) {
  WatchedLock = Entry->EntryLock;
  Watching = true;
  QueryInside->Raise();
  EXPECT_TRUE(CloseAsked->Wait()) << "the close never asked for the entry lock";
  QueryDone = true;
}

TEST_F(ConcurrencyTest, ALastCloseWaitsForARunningQuery) {
  WriteTreeFile(File("Q.INI"), {{"A", {{"k", "value"}}}});
  ProfileHandle H = OpenName(File("Q.INI"));
  ASSERT_GE(H, 0);
  Signal Inside, Asked;
  QueryInside = &Inside;
  CloseAsked = &Asked;
  FaultSetScript(WatchEntryLock);
  EntryHeldHook = HoldTheQuery;

  std::string Read;
  std::thread Query([&] { Read = ValueOf(H, "A", "k"); });
  EXPECT_TRUE(Inside.Wait());
  bool QueryDoneWhenClosed = false;
  int32_t Closed = -2;
  std::thread Close([&] {
    Closed = CloseHandle(H);
    QueryDoneWhenClosed = QueryDone.load();
  });
  Query.join();
  Close.join();
  FaultSetScript(nullptr);
  Watching = false;
  EXPECT_EQ(Read, "value");
  EXPECT_EQ(Closed, 0);
  EXPECT_TRUE(QueryDoneWhenClosed) << "the entry was freed under a running query";
  EXPECT_EQ(Table.Slots[H], nullptr);
}

// Saves of different profiles do not wait for each other: the save of A is stopped inside its
// first rename until a whole write and save of B has finished.
std::atomic<bool> HoldingA{false};
Signal* ABlocked = nullptr;
Signal* BSaved = nullptr;
std::atomic<bool> AWaitedInVain{false};

bool StopSaveOfA(Service S, CallArgs& Args, APIRET*) {
  if (S == Service::Move && Args.Name != nullptr && strstr(Args.Name, "/A.INI") != nullptr &&
      HoldingA.exchange(false)) {
    ABlocked->Raise();
    if (!BSaved->Wait()) AWaitedInVain = true;
  }
  return false;
}

// The writer keeps apart the saves of names that share temporary files with a fixed set of locks
// chosen by name, so two unrelated profiles may share one. SaveLockOf finds the lock a profile's
// save takes: the first mutex asked for during a change that is neither the table's nor the
// entry's (the writer's other locks come after it).
std::atomic<HMTX> TableLock{0}, EntryLock{0}, OtherLock{0};

bool RecordOtherLock(Service S, CallArgs& Args, APIRET*) {
  if (S == Service::RequestMutexSem && Args.Handle != TableLock && Args.Handle != EntryLock &&
      OtherLock == 0) {
    OtherLock = Args.Handle;
  }
  return false;
}

HMTX SaveLockOf(ProfileHandle H) {
  TableLock = Table.GlobalLock;
  EntryLock = Table.Slots[H]->EntryLock;
  OtherLock = 0;
  FaultSetScript(RecordOtherLock);
  const uint8_t V[] = {'p'};
  EXPECT_EQ(WriteProfile(H, "probe", "k", V, 1), 0);
  EXPECT_EQ(WriteProfile(H, "probe", nullptr, nullptr, 0), 0);
  FaultSetScript(nullptr);
  return OtherLock;
}

TEST_F(ConcurrencyTest, SavesOfDifferentProfilesRunSideBySide) {
  ProfileHandle A = OpenName(File("A.INI"));
  ASSERT_GE(A, 0);
  const HMTX LockOfA = SaveLockOf(A);
  std::string NameOfB;
  ProfileHandle B = -1;
  for (int i = 0; B < 0; ++i) {
    NameOfB = File("B" + std::to_string(i) + ".INI");
    B = OpenName(NameOfB);
    ASSERT_GE(B, 0);
    if (SaveLockOf(B) == LockOfA) {
      ASSERT_EQ(CloseHandle(B), 0);
      B = -1;
    }
  }
  Signal Blocked, Saved;
  ABlocked = &Blocked;
  BSaved = &Saved;
  HoldingA = true;
  FaultSetScript(StopSaveOfA);
  const uint8_t V[] = {'v'};

  int32_t WroteA = -2;
  std::thread WriterA([&] { WroteA = WriteProfile(A, "a", "k", V, 1); });
  EXPECT_TRUE(Blocked.Wait());
  EXPECT_EQ(WriteProfile(B, "b", "k", V, 1), 0);
  EXPECT_EQ(ReadTreeFile(NameOfB), (TreeSpec{{"b", {{"k", "v"}}}}));
  EXPECT_EQ(ReadTreeFile(File("A.INI")), TreeSpec{}) << "A's save is still held";
  Saved.Raise();
  WriterA.join();
  FaultSetScript(nullptr);
  EXPECT_FALSE(AWaitedInVain.load()) << "B's save waited for A's";
  EXPECT_EQ(WroteA, 0);
  EXPECT_EQ(ReadTreeFile(File("A.INI")), (TreeSpec{{"a", {{"k", "v"}}}}));
}

}  // namespace
