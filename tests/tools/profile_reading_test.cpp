// Whole reads of a profile through the real daemon (dump and export), which the tool takes as one
// snapshot: the result is the offline read's, byte for byte, shows what the daemon holds in
// memory (duplicate names and applications without keys included), and beside a program that
// changes two keys in lockstep shows only states that existed; a daemon that dies in the middle
// fails the command whole.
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

constexpr int AppCount = 40;
constexpr int KeysPerApp = 100;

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

TEST_F(ProfileReadingTest, DumpAndExportThroughTheDaemonEqualTheFile) {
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
      {"export", {"export", "big.ini"}, Text},
      {"dump", {"dump", "big.ini"}, Dump.Out},
      {"dump --json", {"dump", "--json", "big.ini"}, Json.Out},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    RunResult R = RunOmbrix(C.Args, Daemon.Client(Work.Path()));
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Err, "");
    EXPECT_TRUE(R.Out == C.Expected) << "the output differs from the offline read";
  }
}

// What only a file can hold (the same name twice, an application without keys, a name with a
// zero byte inside) comes through the daemon exactly, before and after a change through it.
TEST_F(ProfileReadingTest, TheSnapshotShowsWhatTheDaemonHoldsExactly) {
  const std::string Odd =
      "ombrix-profile 1\n"
      "app \"twice\"\n  key \"k\" \"first\"\n  key \"k\" \"second\"\n"
      "app \"no keys\"\n"
      "app \"twice\"\n  key \"a\\x00b\" \"zero inside\"\n"
      "end\n";
  ASSERT_EQ(RunOmbrix({"import", "--offline", "odd.ini"}, Daemon.Client(Work.Path(), Odd)).ExitCode,
            0);
  RunResult First = RunOmbrix({"export", "odd.ini"}, Daemon.Client(Work.Path()));
  ASSERT_EQ(First.ExitCode, 0) << First.Err;
  EXPECT_EQ(First.Out, Odd);
  // A change through the daemon reaches the first of the two equal keys, as every request does.
  ASSERT_EQ(RunOmbrix({"set", "odd.ini", "twice", "k", "new"}, Daemon.Client(Work.Path())).ExitCode,
            0);
  RunResult Second = RunOmbrix({"export", "odd.ini"}, Daemon.Client(Work.Path()));
  ASSERT_EQ(Second.ExitCode, 0) << Second.Err;
  std::string Expected = Odd;
  Expected.replace(Expected.find("\"first\""), 7, "\"new\"");
  EXPECT_EQ(Second.Out, Expected);
}

// A program that keeps the first key of the first application and the last key of the last equal,
// writing one and then the other, and between them writes some other key a value of one length or
// another: every export shows the two equal or the first one step ahead, the only states that
// ever existed, and every other key whole, as it was or as the program wrote it.
TEST_F(ProfileReadingTest, AnExportBesideALockstepWriterShowsOnlyStatesThatExisted) {
  const std::string Path = Work.File("big.ini");
  ASSERT_EQ(setenv("OS2EMU_ROOT", Daemon.Root().c_str(), 1), 0);
  const std::string FirstApp = AppName(0), LastApp = AppName(AppCount - 1);
  const std::string FirstKey = KeyName(0), LastKey = KeyName(KeysPerApp - 1);
  std::map<std::pair<int, int>, std::set<std::string>> Written;
  std::mutex WrittenLock;
  std::atomic<bool> Stop{false};
  std::atomic<int> Steps{0};
  std::atomic<int> WriterStatus{0};
  std::thread Writer([&] {
    OmbrixConnection* C = nullptr;
    int32_t Handle = -1;
    int32_t Status = OmbrixConnect(-1, &C);
    if (Status == 0) Status = OmbrixOpenProfile(C, Path.c_str(), &Handle);
    for (int n = 1; Status == 0 && Handle >= 0 && !Stop.load(); n++) {
      std::string Value = std::to_string(n);
      int Other = 1 + (n * 7) % (AppCount - 2), OtherKey = (n * 13) % KeysPerApp;
      std::string OtherValue =
          "written " + std::to_string(n) + std::string(n % 3 == 0 ? 2000 : 5, 'w');
      {
        std::lock_guard<std::mutex> Hold(WrittenLock);
        Written[{Other, OtherKey}].insert(OtherValue);
      }
      const std::string OtherApp = AppName(Other), OtherName = KeyName(OtherKey);
      struct Step {
        const std::string* App;
        const std::string* Key;
        const std::string* Value;
      };
      int32_t Result = -1;
      for (const Step& W :
           {Step{&FirstApp, &FirstKey, &Value}, Step{&OtherApp, &OtherName, &OtherValue},
            Step{&LastApp, &LastKey, &Value}}) {
        if (Status != 0) break;
        Status = OmbrixWriteProfile(C, Handle, W.App->c_str(), W.Key->c_str(), W.Value->data(),
                                    static_cast<int32_t>(W.Value->size()), &Result);
        if (Status == 0 && Result != 0) Status = -1;
      }
      Steps++;
    }
    int32_t Result = -1;
    if (Handle >= 0) OmbrixCloseProfile(C, Handle, &Result);
    OmbrixDisconnect(C);
    WriterStatus = Status;
  });
  while (Steps.load() == 0 && WriterStatus.load() == 0) std::this_thread::yield();
  std::vector<RunResult> Exports;
  for (int i = 0; i < 10; i++) {
    Exports.push_back(RunOmbrix({"export", "big.ini"}, Daemon.Client(Work.Path())));
  }
  Stop = true;
  Writer.join();
  ASSERT_EQ(WriterStatus.load(), 0);
  EXPECT_GT(Steps.load(), 1);

  for (const RunResult& Export : Exports) {
    ASSERT_EQ(Export.ExitCode, 0) << Export.Err;
    ProfileModel Read = DecodeProfileText(Export.Out);
    ASSERT_EQ(Read.size(), static_cast<size_t>(AppCount));
    for (int a = 0; a < AppCount; a++) {
      ASSERT_EQ(Read[a].Name, AppName(a));
      ASSERT_EQ(Read[a].Keys.size(), static_cast<size_t>(KeysPerApp));
      for (int k = 0; k < KeysPerApp; k++) {
        ASSERT_EQ(Read[a].Keys[k].Name, KeyName(k));
        const std::string& Value = Read[a].Keys[k].Value;
        bool Lockstep = (a == 0 && k == 0) || (a == AppCount - 1 && k == KeysPerApp - 1);
        bool Whole = Value == OriginalValue(a, k) || Written[{a, k}].count(Value) == 1;
        EXPECT_TRUE(Lockstep || Whole)
            << AppName(a) << " " << KeyName(k) << " holds a value nobody wrote (" << Value.size()
            << " bytes)";
      }
    }
    const std::string& First = Read.front().Keys.front().Value;
    const std::string& Last = Read.back().Keys.back().Value;
    if (First == OriginalValue(0, 0)) {
      EXPECT_EQ(Last, OriginalValue(AppCount - 1, KeysPerApp - 1)) << "a state that never existed";
      continue;
    }
    int Ahead = std::stoi(First);
    bool Existed = Last == First || (Ahead > 1 && Last == std::to_string(Ahead - 1)) ||
                   (Ahead == 1 && Last == OriginalValue(AppCount - 1, KeysPerApp - 1));
    EXPECT_TRUE(Existed) << "first " << First << ", last " << Last
                         << ": a state that never existed";
  }
}

// The daemon ends while an export talks to it: the export fails with one line and writes no file.
// A try whose export ended before the daemon could be ended (a slow moment of the machine), or
// came too early and read the file alone, must have succeeded whole; another try then follows.
TEST_F(ProfileReadingTest, ADaemonThatDiesInTheMiddleFailsTheWholeExport) {
  constexpr int Tries = 20;
  bool Failed = false;
  for (int Try = 0; Try < Tries && !Failed; Try++) {
    SCOPED_TRACE("try " + std::to_string(Try));
    DaemonUnderTest Victim;
    ASSERT_TRUE(Victim.Serving());
    const std::string Out = Work.File("out" + std::to_string(Try) + ".txt");
    BackgroundOmbrix Export({"export", "big.ini", "-o", Out}, Victim.Client(Work.Path()));
    while (!Export.Ended() && SocketsOf(Export.Pid()) < 1) std::this_thread::yield();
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

}  // namespace
