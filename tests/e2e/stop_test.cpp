// The stop of the real daemon on SIGINT or SIGTERM: what a failed save left unsaved is saved on
// the way out, or named on standard error with the reason; a save that runs when the signal comes
// is finished, and leaves no temporary file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "ombrix_version.h"
#include "tests/e2e/daemon_process.h"
#include "tests/support/profile_fixture.h"

namespace {

constexpr int StopWaitMs = 30000;  // the daemon's own bound is 10 s, plus a grace

// Opens Profile through a connection of its own and keeps it open.
struct Holder {
  explicit Holder(const std::string& Profile) {
    EXPECT_EQ(C.Connect(), 0);
    EXPECT_EQ(OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle), 0);
  }
  int32_t Set(const char* App, const char* Key, const std::string& Value) {
    int32_t Result = 99;
    EXPECT_EQ(OmbrixWriteProfile(C.Get(), Handle, App, Key, Value.data(),
                                 static_cast<int32_t>(Value.size()), &Result),
              0);
    return Result;
  }
  Connection C;
  int32_t Handle = -1;
};

// The case that lost changes at a stop: the saves of X.INI fail while X and a backup X.~O~ lie
// beside it (the backup may be X's only copy), and a change is acknowledged all the same. Once the
// obstacle is gone the stop saves it and the daemon ends as the signal ends it; while it is there
// the stop names the profile and why, and exits with 2.
TEST(DaemonStop, WhatAFailedSaveLeftIsSavedAtTheStopOrNamedWithItsReason) {
  struct Case {
    const char* Why;
    int Signal;
    bool ObstacleCleared;
  };
  const Case Cases[] = {
      {"the obstacle is gone before a service manager's stop", SIGTERM, true},
      {"the obstacle is still there at Ctrl-C", SIGINT, false},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    Daemon::Options Opts;
    Opts.ExpectQuietStderr = C.ObstacleCleared;
    Daemon D(Opts);
    const std::string Dir = D.WorkDir();
    const std::string Profile = Dir + "/X.INI";
    {
      Holder H(Profile);
      ASSERT_EQ(H.Set("A", "k0", "v0"), 0);
      WriteFileBytes(Dir + "/X", {});
      WriteFileBytes(Dir + "/X.~O~", {'o', 'l', 'd'});
      ASSERT_EQ(H.Set("A", "k1", "v1"), 0) << "acknowledged, though its save failed";
      ASSERT_EQ(ReadTreeFile(Profile), (TreeSpec{{"A", {{"k0", "v0"}}}})) << "not on disk yet";
      if (C.ObstacleCleared) {
        std::filesystem::remove(Dir + "/X");
        std::filesystem::remove(Dir + "/X.~O~");
      }
      ASSERT_EQ(kill(D.Pid(), C.Signal), 0);
      int Exit = D.WaitExit(StopWaitMs);
      ASSERT_NE(Exit, -1) << "the stop ended within its bound";
      if (C.ObstacleCleared) {
        EXPECT_TRUE(WIFSIGNALED(Exit) && WTERMSIG(Exit) == C.Signal) << Exit;
        EXPECT_EQ(ReadTreeFile(Profile), (TreeSpec{{"A", {{"k0", "v0"}, {"k1", "v1"}}}}));
        EXPECT_EQ(D.Stderr(), "");
      } else {
        EXPECT_TRUE(WIFEXITED(Exit) && WEXITSTATUS(Exit) == 2) << Exit;
        EXPECT_EQ(D.Stderr(), "ombrixd: " + Profile + " not saved: the backup " + Dir +
                                  "/X.~O~ may be the only copy of " + Dir + "/X\n");
        EXPECT_EQ(ReadTreeFile(Profile), (TreeSpec{{"A", {{"k0", "v0"}}}}));
        EXPECT_EQ(ReadFileBytes(Dir + "/X.~O~"), (std::vector<uint8_t>{'o', 'l', 'd'}))
            << "the backup that may be another file's is left alone";
      }
      EXPECT_FALSE(FileExists(Dir + "/X.~$~"));
      EXPECT_EQ(D.Stdout(), "Ombrix for OS/2, Version " OMBRIX_VERSION "\r\n\r\n")
          << "nothing else on it";
    }
  }
}

// A profile of about 48 MB at Path, whose save takes long enough to be caught while it writes.
TreeSpec WriteBigProfile(const std::string& Path) {
  TreeSpec Big(1, AppSpec{"Big", {}});
  for (int i = 0; i < 800; ++i) {
    Big[0].Keys.push_back({std::string("k").append(std::to_string(i)),
                           std::string(60000, static_cast<char>('a' + i % 26))});
  }
  WriteTreeFile(Path, Big);
  return Big;
}

// Waits up to 20 s for the file Path to appear; whether it did.
bool SeenWithin20s(const std::string& Path) {
  auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < Until) {
    if (FileExists(Path)) return true;
  }
  return false;
}

// A signal that comes while the daemon writes a large profile: the save is finished, not cut off,
// its client is answered, and no temporary file of tens of megabytes stays beside the profile.
TEST(DaemonStop, ASaveRunningAtTheSignalIsFinishedAndLeavesNoTemporaryFile) {
  ASSERT_EQ(InitProfileWriter(), 0);
  Daemon D;
  const std::string Dir = D.WorkDir();
  const std::string Profile = Dir + "/BIG.INI";
  const std::string Temp = Dir + "/BIG.~$~";
  TreeSpec Big = WriteBigProfile(Profile);
  Holder H(Profile);
  ASSERT_GE(H.Handle, 0);
  // The write's save runs in the daemon while this thread waits for its temporary file.
  std::thread Writer([&] {
    int32_t Result = 99;
    const char Value[] = "new";
    OmbrixWriteProfile(H.C.Get(), H.Handle, "Big", "last", Value, 3, &Result);
  });
  bool Seen = SeenWithin20s(Temp);
  ASSERT_EQ(kill(D.Pid(), SIGTERM), 0);
  int Exit = D.WaitExit(StopWaitMs);
  Writer.join();
  ASSERT_TRUE(Seen) << "the save was caught while it wrote";
  ASSERT_NE(Exit, -1);
  EXPECT_TRUE(WIFSIGNALED(Exit) && WTERMSIG(Exit) == SIGTERM) << Exit;
  EXPECT_FALSE(FileExists(Temp)) << "no temporary file is left";
  EXPECT_FALSE(FileExists(Dir + "/BIG.~O~"));
  Big[0].Keys.push_back({"last", "new"});
  EXPECT_EQ(ReadTreeFile(Profile), Big) << "the save ran to its end";
}

// The tool's set of a held profile, whose write the daemon answers while it stops: the tool's close
// then finds the daemon gone. The change is on disk (the write's own save ran to its end), and the
// tool says so and succeeds instead of reporting a failure.
TEST(DaemonStop, AToolSetAnsweredAsTheDaemonStopsSucceedsWhenTheFileHoldsIt) {
  ASSERT_EQ(InitProfileWriter(), 0);
  Daemon D;
  const std::string Dir = D.WorkDir();
  const std::string Profile = Dir + "/BIG.INI";
  TreeSpec Big = WriteBigProfile(Profile);
  Holder H(Profile);  // the tool's open finds it loaded: its write's save is what takes long
  ASSERT_GE(H.Handle, 0);
  int ToolExit = -1;
  std::thread Tool([&] {
    ToolExit = RunQuietly({OMBRIX_TOOL_PATH, "set", Profile, "Big", "last", "tool"});
  });
  bool Seen = SeenWithin20s(Dir + "/BIG.~$~");
  ASSERT_EQ(kill(D.Pid(), SIGTERM), 0);
  int Exit = D.WaitExit(StopWaitMs);
  Tool.join();
  ASSERT_TRUE(Seen) << "the save was caught while it wrote";
  ASSERT_NE(Exit, -1);
  Big[0].Keys.push_back({"last", "tool"});
  EXPECT_EQ(ReadTreeFile(Profile), Big);
  EXPECT_EQ(ToolExit, 0) << "the file holds the change the tool was answered for";
}

}  // namespace
