// The daemon when the world around it misbehaves: its runtime files (the arena, the socket and
// its lock file) cut short, removed or replaced under it, and its descriptors run out. Every case
// ends by checking that the daemon still serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/platform/shared_memory.h"
#include "tests/e2e/daemon_process.h"

namespace {

constexpr int32_t QueryDataMode = 1;

std::string ArenaPath() { return TestRoot() + "/arena"; }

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

}  // namespace
