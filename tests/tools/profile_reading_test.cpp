// Whole reads of a large profile through the real daemon (dump and export), whose values the
// tool reads over several connections at once: the result is the offline read's, byte for byte,
// also while another program writes; a daemon that dies in the middle fails the command whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/ombrix_client.h"
#include "tests/support/test_support.h"
#include "tests/tools/cli_harness.h"
#include "tools/profile_reading.h"
#include "tools/profile_text.h"

namespace {

// Comfortably above the size from which the tool reads over several connections.
constexpr int AppCount = 40;
constexpr int KeysPerApp = 100;
static_assert(AppCount * KeysPerApp >= 3 * ParallelReadMinValues);

std::string AppName(int App) { return "application " + std::to_string(App); }
std::string KeyName(int Key) { return "key " + std::to_string(Key); }

// Values of every length class a read meets: empty, short, past the first read's buffer, and
// the longest a key can hold.
std::string OriginalValue(int App, int Key) {
  std::string Value = "value " + std::to_string(Key) + " of app " + std::to_string(App);
  if (Key % 50 == 7) Value += std::string(3000, 'x');
  if (Key == 0) Value.clear();
  if (App == 3 && Key == 11) return std::string(65535, 'm');
  return Value + (Key % 2 == 1 ? std::string(1, '\0') : "");
}

ProfileModel LargeProfile() {
  ProfileModel Profile;
  for (int a = 0; a < AppCount; a++) {
    ProfileApp& App = Profile.emplace_back(ProfileApp{AppName(a), {}});
    for (int k = 0; k < KeysPerApp; k++) {
      App.Keys.push_back(ProfileKey{KeyName(k), OriginalValue(a, k)});
    }
  }
  return Profile;
}

// The sockets that process Pid has open: its connections to the daemon.
int SocketsOf(pid_t Pid) {
  int Count = 0;
  std::error_code Error;
  std::filesystem::directory_iterator Fds("/proc/" + std::to_string(Pid) + "/fd", Error);
  for (; !Error && Fds != std::filesystem::directory_iterator(); Fds.increment(Error)) {
    std::error_code LinkError;
    std::string Target = std::filesystem::read_symlink(Fds->path(), LinkError).string();
    if (!LinkError && Target.rfind("socket:", 0) == 0) Count++;
  }
  return Count;
}

class ProfileReadingTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Daemon.Serving()) << "ombrixd did not start";
    Text = EncodeProfileText(LargeProfile());
    ASSERT_EQ(RunOmbrix({"import", "--offline", "big.ini"}, Daemon.Client(Work.Path(), Text))
                  .ExitCode,
              0);
  }
  DaemonUnderTest Daemon;
  TempDir Work;
  std::string Text;
};

TEST_F(ProfileReadingTest, DumpAndExportOverEveryNumberOfConnectionsEqualTheFile) {
  RunResult Dump = RunOmbrix({"dump", "--offline", "big.ini"}, Daemon.Client(Work.Path()));
  RunResult Json = RunOmbrix({"dump", "--json", "--offline", "big.ini"}, Daemon.Client(Work.Path()));
  ASSERT_EQ(Dump.ExitCode, 0);
  ASSERT_EQ(Json.ExitCode, 0);
  struct Case {
    const char* Why;
    std::vector<std::string> Args;
    const std::string& Expected;
  };
  const Case Cases[] = {
      {"the default", {"export", "big.ini"}, Text},
      {"one connection alone", {"--connections", "1", "export", "big.ini"}, Text},
      {"two", {"export", "big.ini", "--connections", "2"}, Text},
      {"every instance", {"--connections", "3", "export", "big.ini"}, Text},
      {"dump", {"--connections", "3", "dump", "big.ini"}, Dump.Out},
      {"dump --json", {"dump", "--json", "big.ini"}, Json.Out},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    RunResult R = RunOmbrix(C.Args, Daemon.Client(Work.Path()));
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    EXPECT_TRUE(R.Out == C.Expected) << "the output differs from the offline read";
  }
  for (const char* Refused : {"0", "4"}) {
    RunResult R = RunOmbrix({"--connections", Refused, "export", "big.ini"},
                            Daemon.Client(Work.Path()));
    EXPECT_EQ(R.ExitCode, 2) << Refused;
    EXPECT_NE(R.Err.find("--connections"), std::string::npos) << R.Err;
  }
}

// A program that changes values while the export runs: every exported value is whole, the one
// the key held before or one that the program wrote, and nothing else changes.
TEST_F(ProfileReadingTest, ExportWhileAnotherProgramWritesGivesWholeValues) {
  const std::string Path = Work.File("big.ini");
  ASSERT_EQ(setenv("OS2EMU_ROOT", Daemon.Root().c_str(), 1), 0);
  std::map<std::pair<int, int>, std::set<std::string>> Written;
  std::mutex WrittenLock;
  std::atomic<bool> Stop{false};
  std::atomic<int> Writes{0};
  std::atomic<int> WriterStatus{0};
  std::thread Writer([&] {
    OmbrixConnection* C = nullptr;
    int32_t Handle = -1;
    int32_t Status = OmbrixConnect(-1, &C);
    if (Status == 0) Status = OmbrixOpenProfile(C, Path.c_str(), &Handle);
    for (int n = 0; Status == 0 && Handle >= 0 && !Stop.load(); n++) {
      int App = (n * 7) % AppCount, Key = (n * 13) % KeysPerApp;
      // Lengths on both sides of the first read's buffer, so a value may change between the
      // tool's two reads of it.
      std::string Value = "written " + std::to_string(n) + std::string(n % 3 == 0 ? 2000 : 5, 'w');
      {
        std::lock_guard<std::mutex> Hold(WrittenLock);
        Written[{App, Key}].insert(Value);
      }
      int32_t Result = -1;
      Status = OmbrixWriteProfile(C, Handle, AppName(App).c_str(), KeyName(Key).c_str(),
                                  Value.data(), static_cast<int32_t>(Value.size()), &Result);
      if (Status == 0 && Result != 0) Status = -1;
      Writes++;
      // Each write saves the whole profile under its lock: leave the readers room between them.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    int32_t Result = -1;
    if (Handle >= 0) OmbrixCloseProfile(C, Handle, &Result);
    OmbrixDisconnect(C);
    WriterStatus = Status;
  });
  // Every export runs while the writer writes: it starts after the first write and ends before
  // the writer is told to stop.
  while (Writes.load() == 0 && WriterStatus.load() == 0) std::this_thread::yield();
  std::vector<RunResult> Exports;
  for (const char* Connections : {"2", "3"}) {
    Exports.push_back(
        RunOmbrix({"--connections", Connections, "export", "big.ini"}, Daemon.Client(Work.Path())));
  }
  Stop = true;
  Writer.join();
  ASSERT_EQ(WriterStatus.load(), 0);
  EXPECT_GT(Writes.load(), 1);

  for (const RunResult& Export : Exports) {
    ASSERT_EQ(Export.ExitCode, 0) << Export.Err;
    ProfileModel Read = DecodeProfileText(Export.Out);
    ASSERT_EQ(Read.size(), static_cast<size_t>(AppCount));
    for (int a = 0; a < AppCount; a++) {
      ASSERT_EQ(Read[a].Name, AppName(a));
      ASSERT_EQ(Read[a].Keys.size(), static_cast<size_t>(KeysPerApp));
      for (int k = 0; k < KeysPerApp; k++) {
        const ProfileKey& Key = Read[a].Keys[k];
        ASSERT_EQ(Key.Name, KeyName(k));
        bool Whole = Key.Value == OriginalValue(a, k) || Written[{a, k}].count(Key.Value) == 1;
        EXPECT_TRUE(Whole) << AppName(a) << " " << KeyName(k) << " holds a value nobody wrote ("
                           << Key.Value.size() << " bytes)";
      }
    }
  }
}

// The daemon ends while the values are read over two connections: the export fails with one
// line and writes no file. A try whose export ended before the daemon could be ended (a slow
// moment of the machine) must have succeeded whole; another try then follows.
TEST_F(ProfileReadingTest, ADaemonThatDiesInTheMiddleFailsTheWholeExport) {
  constexpr int Tries = 5;
  bool Failed = false;
  for (int Try = 0; Try < Tries && !Failed; Try++) {
    SCOPED_TRACE("try " + std::to_string(Try));
    DaemonUnderTest Victim;
    ASSERT_TRUE(Victim.Serving());
    const std::string Out = Work.File("out" + std::to_string(Try) + ".txt");
    BackgroundOmbrix Export({"--connections", "2", "export", "big.ini", "-o", Out},
                            Victim.Client(Work.Path()));
    // Two connections at once: the listing is done, and the values are being read.
    while (!Export.Ended() && SocketsOf(Export.Pid()) < 2) std::this_thread::yield();
    Victim.Kill();
    RunResult R = Export.Wait();
    if (R.ExitCode == 0) {
      std::vector<uint8_t> Bytes = ReadFileBytes(Out);
      EXPECT_TRUE(std::string(Bytes.begin(), Bytes.end()) == Text) << "a cut export";
      continue;
    }
    Failed = true;
    EXPECT_EQ(R.ExitCode, 3) << R.Err;
    EXPECT_EQ(R.Err.rfind("ombrix: ", 0), 0u) << R.Err;
    EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
    EXPECT_EQ(R.Out, "");
    EXPECT_FALSE(FileExists(Out)) << "a partial export was written";
  }
  EXPECT_TRUE(Failed) << "every export ended before its daemon was ended";
}

// A program that asks for an instance while an export holds all three is served while the
// export goes on: the export's third connection gives it its instance and queues for a new one, so
// the export has three connections again once the program has been served. (A program served only
// when the export lets its instances go at its end never sees that.) A try whose export ended
// before the program asked, a slow moment of the machine, tells nothing.
TEST_F(ProfileReadingTest, AProgramThatAsksDuringAnExportIsServedWhileItGoesOn) {
  // Long enough an export that it is still reading when the program has been served.
  ProfileModel Longer;
  for (int a = 0; a < 100; a++) {
    ProfileApp& App = Longer.emplace_back(ProfileApp{AppName(a), {}});
    for (int k = 0; k < KeysPerApp; k++) App.Keys.push_back(ProfileKey{KeyName(k), "v"});
  }
  const std::string LongerText = EncodeProfileText(Longer);
  ASSERT_EQ(setenv("OS2EMU_ROOT", Daemon.Root().c_str(), 1), 0);
  ASSERT_EQ(RunOmbrix({"import", "--offline", "longer.ini"},
                      Daemon.Client(Work.Path(), LongerText))
                .ExitCode,
            0);
  int Asked = 0;
  for (int Try = 0; Try < 5 && Asked < 2; Try++) {
    SCOPED_TRACE("try " + std::to_string(Try));
    const std::string Out = Work.File("longer" + std::to_string(Try) + ".txt");
    BackgroundOmbrix Export({"export", "longer.ini", "-o", Out}, Daemon.Client(Work.Path()));
    while (!Export.Ended() && SocketsOf(Export.Pid()) < 3) std::this_thread::yield();
    // Past the start, where a connection that is still opening the profile may let its instance
    // go by itself (idle beyond the library's linger).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!Export.Ended() && SocketsOf(Export.Pid()) == 3) {
      Asked++;
      // The program is this process, so that it asks at once (a program started now may take
      // longer to start under a sanitizer than the export takes to end).
      OmbrixConnection* C = nullptr;
      EXPECT_EQ(OmbrixConnect(-1, &C), 0);
      OmbrixDisconnect(C);
      while (!Export.Ended() && SocketsOf(Export.Pid()) < 3) std::this_thread::yield();
      EXPECT_FALSE(Export.Ended()) << "served only once the export had let its instances go";
    }
    RunResult R = Export.Wait();
    ASSERT_EQ(R.ExitCode, 0) << R.Err;
    std::vector<uint8_t> Bytes = ReadFileBytes(Out);
    EXPECT_TRUE(std::string(Bytes.begin(), Bytes.end()) == LongerText) << "the export differs";
  }
  EXPECT_GT(Asked, 0) << "every export ended before the program asked";
}

}  // namespace
