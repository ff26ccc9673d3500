// Handles against the real daemon with real client processes: only a process that opened a
// profile can close it, so a stranger's close or one close too many never frees a handle that
// another program still writes through; and the opens of a program that was killed are taken back
// once the table is full.
#include <gtest/gtest.h>

#include <string>

#include "tests/e2e/daemon_process.h"
#include "tests/platform/child_process.h"
#include "tests/support/profile_fixture.h"

namespace {

// What the child is told to do, one word at a time; each is answered with the daemon's result.
constexpr uint32_t ChildOpen = 1;   // then the index of the name to open
constexpr uint32_t ChildClose = 2;  // then the handle to close
constexpr uint32_t ChildEnd = 3;

// A client process of its own: opens the names Dir/N<index>.INI and closes handles as told.
Child ClientProcess(const TempDir& Dir) {
  return Child([&Dir](Channel& Talk) {
    Connection C;
    if (C.Connect() != 0) return 2;
    for (;;) {
      uint32_t Word = Talk.Next();
      int32_t Result = -2;
      if (Word == ChildOpen) {
        std::string Name = Dir.File("N" + std::to_string(Talk.Next()) + ".INI");
        if (OmbrixOpenProfile(C.Get(), Name.c_str(), &Result) != 0) return 3;
      } else if (Word == ChildClose) {
        if (OmbrixCloseProfile(C.Get(), static_cast<int32_t>(Talk.Next()), &Result) != 0) return 3;
      } else {
        return 0;
      }
      Talk.Send(static_cast<uint32_t>(Result));
    }
  });
}

int32_t Ask(Child& P, uint32_t What, uint32_t Argument) {
  P.Send(What);
  P.Send(Argument);
  return static_cast<int32_t>(P.Next());
}

int32_t Write(Connection& C, int32_t Handle, const char* App, const char* Key,
              const std::string& Value) {
  int32_t Result = -2;
  EXPECT_EQ(OmbrixWriteProfile(C.Get(), Handle, App, Key, Value.data(),
                               static_cast<int32_t>(Value.size()), &Result),
            0);
  return Result;
}

TEST(Handles, OnlyTheProcessesThatOpenedAProfileCloseIt) {
  struct Case {
    const char* Why;
    bool StrangerOpensToo;  // the other process opens the profile once and closes it twice
  };
  const Case Cases[] = {
      {"a process that never opened the profile closes its handle", false},
      {"a process closes its one open of a shared profile twice", true},
  };
  Daemon D;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    TempDir Dir;
    const std::string Secret = Dir.File("N0.INI");
    Connection Owner;
    ASSERT_EQ(Owner.Connect(), 0);
    int32_t Handle = -1;
    ASSERT_EQ(OmbrixOpenProfile(Owner.Get(), Secret.c_str(), &Handle), 0);
    ASSERT_GE(Handle, 0);
    Child Stranger = ClientProcess(Dir);
    if (K.StrangerOpensToo) {
      EXPECT_EQ(Ask(Stranger, ChildOpen, 0), Handle);
      EXPECT_EQ(Ask(Stranger, ChildClose, static_cast<uint32_t>(Handle)), 0);
    }
    EXPECT_EQ(Ask(Stranger, ChildClose, static_cast<uint32_t>(Handle)), -1)
        << "a close by a process that holds no open on the handle";
    // Were the handle freed, the next new name would receive its number.
    int32_t Third = Ask(Stranger, ChildOpen, 1);
    EXPECT_GE(Third, 0);
    EXPECT_NE(Third, Handle) << "the handle was handed out again while its owner uses it";
    EXPECT_EQ(Write(Owner, Handle, "Secret", "Pin", "1234"), 0);
    EXPECT_EQ(ReadTreeFile(Secret), (TreeSpec{{"Secret", {{"Pin", "1234"}}}}));
    EXPECT_EQ(ReadTreeFile(Dir.File("N1.INI")), TreeSpec{}) << "the write reached another file";
    Stranger.Send(ChildEnd);
    EXPECT_EQ(Stranger.Wait(), 0);
    int32_t Result = -2;
    ASSERT_EQ(OmbrixCloseProfile(Owner.Get(), Handle, &Result), 0);
    EXPECT_EQ(Result, 0) << "the owner's own close";
  }
}

TEST(Handles, AKilledProgramsOpensAreReclaimedWhenTheTableIsFull) {
  constexpr uint32_t KilledOpens = 1018;
  Daemon D;
  TempDir Dir;
  Child Doomed = ClientProcess(Dir);
  for (uint32_t i = 0; i < KilledOpens; ++i) {
    ASSERT_GE(Ask(Doomed, ChildOpen, i), 0) << "open " << i;
  }
  Doomed.Kill();
  // The rest of the table, held by this process, which keeps running.
  Connection Mine;
  ASSERT_EQ(Mine.Connect(), 0);
  std::vector<int32_t> Held;
  for (uint32_t i = KilledOpens; i < SlotCount; ++i) {
    int32_t Handle = -1;
    ASSERT_EQ(
        OmbrixOpenProfile(Mine.Get(), Dir.File("N" + std::to_string(i) + ".INI").c_str(), &Handle),
        0);
    ASSERT_GE(Handle, 0) << "open " << i;
    Held.push_back(Handle);
  }
  // The table is full; the next new name finds the killed program's opens and takes them back.
  int32_t Handle = -1;
  ASSERT_EQ(OmbrixOpenProfile(Mine.Get(), Dir.File("NEW.INI").c_str(), &Handle), 0);
  EXPECT_GE(Handle, 0) << "the killed program's opens kept the table full";
  for (int32_t H : Held) EXPECT_EQ(Write(Mine, H, "Still", "Open", "yes"), 0);
  EXPECT_EQ(ReadTreeFile(Dir.File("N1023.INI")), (TreeSpec{{"Still", {{"Open", "yes"}}}}));
  ExpectServes(Dir.File("AFTER.INI"), "after the table was reclaimed");
}

}  // namespace
