// The chaos run: several programs write without pause through the client library while a driver
// removes the arena file, removes the whole namespace root and restarts the daemon, again and
// again. A program keeps the arena it mapped at its start for its whole life, so after the first
// removal every writer's blocks lie in a file the root no longer names, and each daemon after a
// restart meets files it never made. Every write a writer saw acknowledged must be on disk at the
// end, and no write may be refused by a daemon that serves: a writer sees only the statuses of a
// daemon going or not there yet (109, 231, 233), after which it connects anew, as after any
// restart. Beside them, the tool run after each blow maps whatever arena the root holds then.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/e2e/daemon_process.h"
#include "tests/platform/child_process.h"
#include "tests/reliability/figures.h"

namespace {

constexpr int WriterCount = 3;
constexpr int KeyCount = 32;  // each writer writes its keys round and round
// OMBRIX_CHAOS_ROUNDS sets another count of rounds (each removes the arena, removes the root and
// restarts the daemon), for a longer run.
constexpr int DefaultRounds = 4;
constexpr int QuietMs = 150;  // the traffic between two blows

// What the writers and the driver share (an anonymous shared mapping made before the forks).
struct Board {
  std::atomic<int> Stop;
  struct PerWriter {
    std::atomic<uint64_t> Acknowledged;
    std::atomic<uint64_t> Refused;     // status 0 but the write failed: a daemon refused it
    std::atomic<uint64_t> Unexpected;  // a status other than 0, 109, 231 and 233
    std::atomic<int32_t> LastUnexpected;
    std::atomic<int64_t> AcknowledgedSeq[KeyCount];  // the last acknowledged value of each key
  } Writers[WriterCount];
};

std::string KeyName(int Key) { return "k" + std::to_string(Key); }

// Connects and opens Profile until both succeed or the run stops; false when it stopped.
bool ConnectAndOpen(Board* B, const std::string& Profile, OmbrixConnection** C, int32_t* Handle) {
  while (B->Stop.load() == 0) {
    if (*C != nullptr) OmbrixDisconnect(*C);
    *C = nullptr;
    if (OmbrixConnect(2000, C) == 0 && OmbrixOpenProfile(*C, Profile.c_str(), Handle) == 0 &&
        *Handle >= 0) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// One writer: writes "App"/k<seq mod KeyCount> = <seq> without pause until the run stops.
int Write(Board* B, int Which, const std::string& Profile) {
  Board::PerWriter& W = B->Writers[Which];
  for (int Key = 0; Key < KeyCount; ++Key) W.AcknowledgedSeq[Key].store(-1);
  OmbrixConnection* C = nullptr;
  int32_t Handle = -1;
  bool Open = ConnectAndOpen(B, Profile, &C, &Handle);
  for (int64_t Seq = 0; Open && B->Stop.load() == 0; ++Seq) {
    int Key = static_cast<int>(Seq % KeyCount);
    std::string Value = std::to_string(Seq);
    int32_t Result = -2;
    int32_t Status = OmbrixWriteProfile(C, Handle, "App", KeyName(Key).c_str(), Value.data(),
                                        static_cast<int32_t>(Value.size()), &Result);
    if (Status == 0 && Result == 0) {
      W.AcknowledgedSeq[Key].store(Seq);
      W.Acknowledged.fetch_add(1);
    } else if (Status == 0) {
      W.Refused.fetch_add(1);
    } else {
      if (Status != OMBRIX_ERROR_BROKEN_PIPE && Status != OMBRIX_ERROR_PIPE_BUSY &&
          Status != OMBRIX_ERROR_NO_DAEMON) {
        W.Unexpected.fetch_add(1);
        W.LastUnexpected.store(Status);
      }
      Open = ConnectAndOpen(B, Profile, &C, &Handle);
    }
  }
  if (C != nullptr) OmbrixDisconnect(C);
  return 0;
}

// Removes Path and everything under it, going on while a daemon makes files in it again, as
// rm -rf does.
void RemoveTree(const std::string& Path) {
  std::error_code Error;
  for (int Try = 0; Try < 100; ++Try) {
    std::filesystem::remove_all(Path, Error);
    if (!Error) return;
  }
  ADD_FAILURE() << "could not remove " << Path << ": " << Error.message();
}

// Ends the daemon as a service manager does and waits for it: false when it did not end in time
// or a sanitizer reported something of it.
bool StopDaemon(std::unique_ptr<Daemon>& D) {
  bool Ended = kill(D->Pid(), SIGTERM) == 0 && D->WaitExit(10000) != -1;
  EXPECT_TRUE(Ended) << "the daemon ended on SIGTERM";
  bool Clean = Ended && D->SanitizerReport().empty();
  D.reset();
  return Clean;
}

uint64_t TotalOf(Board* B, std::atomic<uint64_t> Board::PerWriter::*Counter) {
  uint64_t Total = 0;
  for (Board::PerWriter& W : B->Writers) Total += (W.*Counter).load();
  return Total;
}

// The value of App/Key in the profile file Path, or -1 when it holds none.
int64_t ValueOnDisk(const OmbrixItem* Items, uint32_t Count, const std::string& Key) {
  bool InApp = false;
  for (uint32_t i = 0; i < Count; ++i) {
    std::string Name(Items[i].Name, Items[i].NameLength);
    if (Items[i].ValueSize < 0) {
      InApp = Name == "App";
    } else if (InApp && Name == Key) {
      return std::stoll(std::string(static_cast<const char*>(Items[i].Value), Items[i].ValueSize));
    }
  }
  return -1;
}

TEST(Chaos, RemovalsAndRestartsUnderWritersLoseNoAcknowledgedWriteAndRefuseNone) {
  const char* Asked = getenv("OMBRIX_CHAOS_ROUNDS");
  int Rounds = Asked != nullptr ? atoi(Asked) : DefaultRounds;
  TempDir Dir;
  std::string Arena = TestRoot() + "/arena";
  void* Shared =
      mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(Shared, MAP_FAILED);
  Board* B = new (Shared) Board{};
  auto D = std::make_unique<Daemon>();
  uint64_t Crashes = 0;
  std::vector<std::unique_ptr<Child>> Writers;
  for (int i = 0; i < WriterCount; ++i) {
    std::string Profile = Dir.File("W" + std::to_string(i) + ".INI");
    Writers.push_back(
        std::make_unique<Child>([B, i, Profile](Channel&) { return Write(B, i, Profile); }));
  }
  auto Quiet = [] { std::this_thread::sleep_for(std::chrono::milliseconds(QuietMs)); };
  // Beside the writers, which keep the arena they started with, a short-lived program after the
  // arena's removal and after each start maps whatever arena the root holds then (making a new one
  // when it is gone): a file that the daemon meets once and lets go of again. (After the root's
  // removal the daemon makes its lock file again only when an instance next waits for a client,
  // and the three writers keep all three busy: a client would be told that no daemon serves.)
  std::string Passing = Dir.File("PASSING.INI");
  std::vector<std::string> Passed;
  auto PassBy = [&] {
    std::string Key = "p" + std::to_string(Passed.size());
    std::string Value = std::to_string(Passed.size());
    EXPECT_EQ(RunQuietly({OMBRIX_TOOL_PATH, "set", Passing, "App", Key, Value}), 0) << Key;
    Passed.push_back(Key);
  };
  for (int Round = 0; Round < Rounds; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    Quiet();
    unlink(Arena.c_str());  // made again by whichever process maps an arena next
    PassBy();
    Quiet();
    RemoveTree(TestRoot());
    Quiet();
    Crashes += StopDaemon(D) ? 0 : 1;
    Quiet();  // with no daemon the writers see 233 and try again
    D = std::make_unique<Daemon>();
    PassBy();
  }
  // Once the last daemon serves, every writer is served again.
  std::vector<uint64_t> Before;
  for (Board::PerWriter& W : B->Writers) Before.push_back(W.Acknowledged.load());
  Quiet();
  Quiet();
  for (int i = 0; i < WriterCount; ++i) {
    EXPECT_GT(B->Writers[i].Acknowledged.load(), Before[i])
        << "writer " << i << " is served by the last daemon";
  }
  B->Stop.store(1);
  for (auto& W : Writers) EXPECT_EQ(W->Wait(), 0);
  Crashes += StopDaemon(D) ? 0 : 1;
  EXPECT_EQ(TotalOf(B, &Board::PerWriter::Refused), 0u) << "no write refused by a daemon";
  EXPECT_EQ(TotalOf(B, &Board::PerWriter::Unexpected), 0u)
      << "a status other than a daemon's going, e.g. " << B->Writers[0].LastUnexpected.load();
  EXPECT_GT(TotalOf(B, &Board::PerWriter::Acknowledged), 0u);
  // Every acknowledged write is on disk: each key holds its last acknowledged value or a later one
  // (a write whose reply a stopping daemon never sent may have been saved all the same).
  uint64_t Lost = 0;
  for (int i = 0; i < WriterCount; ++i) {
    SCOPED_TRACE("writer " + std::to_string(i));
    OmbrixItem* Items = nullptr;
    uint32_t Count = 0;
    int32_t Result = -2, Error = 0;
    OmbrixFault Fault{};
    std::string Profile = Dir.File("W" + std::to_string(i) + ".INI");
    ASSERT_EQ(OmbrixReadProfileFile(Profile.c_str(), &Items, &Count, &Result, &Error, &Fault), 0);
    ASSERT_EQ(Result, 0);
    for (int Key = 0; Key < KeyCount; ++Key) {
      int64_t Acknowledged = B->Writers[i].AcknowledgedSeq[Key].load();
      int64_t OnDisk = ValueOnDisk(Items, Count, KeyName(Key));
      EXPECT_GE(OnDisk, Acknowledged) << KeyName(Key);
      if (OnDisk < Acknowledged) Lost++;
    }
    OmbrixFreeItems(Items);
  }
  OmbrixItem* Items = nullptr;
  uint32_t Count = 0;
  int32_t Result = -2, Error = 0;
  OmbrixFault Fault{};
  ASSERT_EQ(OmbrixReadProfileFile(Passing.c_str(), &Items, &Count, &Result, &Error, &Fault), 0);
  for (size_t i = 0; i < Passed.size(); ++i) {
    EXPECT_EQ(ValueOnDisk(Items, Count, Passed[i]), static_cast<int64_t>(i)) << Passed[i];
  }
  OmbrixFreeItems(Items);
  uint64_t Acknowledged = TotalOf(B, &Board::PerWriter::Acknowledged);
  AddFigure("operations run", Acknowledged + TotalOf(B, &Board::PerWriter::Refused));
  AddFigure("daemon restarts", static_cast<uint64_t>(Rounds));
  AddFigure("acknowledged writes lost", Lost);
  AddFigure("daemon crashes", Crashes);
  std::printf("chaos: %d rounds, %llu writes acknowledged\n", Rounds,
              static_cast<unsigned long long>(Acknowledged));
  B->~Board();
  munmap(Shared, sizeof(Board));
}

}  // namespace
