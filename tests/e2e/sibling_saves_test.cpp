// X and X.INI share their temporary and backup names. The daemon saving one of them and the tool
// replacing the other, in two processes at once, never put one file's contents into the other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemon_process.h"
#include "tests/support/profile_fixture.h"

namespace {

// Runs the ombrix tool with Arguments; its exit code.
int Tool(const std::vector<std::string>& Arguments) {
  std::vector<std::string> Words = {OMBRIX_TOOL_PATH};
  Words.insert(Words.end(), Arguments.begin(), Arguments.end());
  return RunQuietly(Words);
}

// The applications the file at Path names. Both files of the test are never empty once written,
// so an empty read is the moment between the renames of a save, when the name is missing.
std::vector<std::string> AppsOf(const std::string& Path) {
  // The gap is two renames long, but a loaded machine may leave the saving thread waiting for a
  // processor in it: looked for up to 5 s.
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < Deadline) {
    std::vector<uint8_t> Image = ReadFileBytes(Path);
    if (Image.empty()) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      continue;
    }
    ItemList Apps;
    ListInit(&Apps, ListFreeOwned);
    EXPECT_EQ(ParseProfileImage(Image.data(), static_cast<uint32_t>(Image.size()), &Apps), 0)
        << Path;
    std::vector<std::string> Names;
    for (const AppSpec& App : DumpTree(&Apps)) Names.push_back(App.Name);
    FreeProfileTree(&Apps);
    return Names;
  }
  ADD_FAILURE() << Path << " stayed missing or empty";
  return {};
}

TEST(SiblingSaves, TheDaemonAndAnOfflineImportNeverSwapTheTwoFiles) {
  Daemon D;
  const std::string Dir = D.WorkDir();
  const std::string Held = Dir + "/X.INI";
  const std::string Plain = Dir + "/X";
  const std::string Text = Dir + "/import.txt";
  std::atomic<bool> Done{false};
  std::atomic<int> Saves{0};
  // The writer: a program that holds X.INI and sets keys without pause.
  std::thread Writer([&] {
    Connection C;
    int32_t Handle = -1;
    if (C.Connect() != 0 || OmbrixOpenProfile(C.Get(), Held.c_str(), &Handle) != 0) return;
    for (int i = 0; !Done.load(); ++i) {
      std::string Value = std::to_string(i);
      int32_t Result = 99;
      OmbrixWriteProfile(C.Get(), Handle, "Writer", ("k" + std::to_string(i % 50)).c_str(),
                         Value.data(), static_cast<int32_t>(Value.size()), &Result);
      if (Result == 0) Saves++;
    }
  });
  while (Saves.load() == 0) std::this_thread::yield();
  int Failed = 0;
  for (int Round = 0; Round < 200 && !testing::Test::HasFailure(); ++Round) {
    std::string Body = "ombrix-profile 1\napp \"Imported\"\n  key \"round\" \"" +
                       std::to_string(Round) + "\"\nend\n";
    WriteFileBytes(Text, std::vector<uint8_t>(Body.begin(), Body.end()));
    int Exit = Tool({"import", "--offline", "--force", Plain, Text});
    if (Exit != 0) {
      Failed++;
    } else {
      EXPECT_EQ(ReadTreeFile(Plain), (TreeSpec{{"Imported", {{"round", std::to_string(Round)}}}}))
          << "round " << Round;
    }
    EXPECT_EQ(AppsOf(Held), std::vector<std::string>{"Writer"}) << "round " << Round;
    if (FileExists(Plain)) {
      for (const std::string& Name : AppsOf(Plain))
        EXPECT_EQ(Name, "Imported") << "round " << Round;
    }
  }
  Done = true;
  Writer.join();
  EXPECT_GT(Saves.load(), 200) << "the daemon saved all along";
  // An import may find the daemon's save between its renames and refuse to take the backup for
  // X's: that is a refusal, never a mix.
  EXPECT_LT(Failed, 200) << "imports got through";
}

}  // namespace
