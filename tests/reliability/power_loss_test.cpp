// Power loss during opens and saves: the file-system calls of real saves are recorded, and every
// state a crash at any moment could leave on an ext4 disk (crash_model.cpp says which) is checked.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "ops/write.h"
#include "store/profile_table.h"
#include "store/profile_tree.h"
#include "tests/reliability/crash_model.h"
#include "tests/reliability/figures.h"
#include "tests/reliability/profile_literal.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

namespace {

// The scenarios plant leftovers under the backup and temporary names, so these must match the
// names the writer derives from PROFILE.INI. With other names the planted files would be ignored
// and those scenarios would test a plain save.
const char* const ProfileName = "PROFILE.INI";
const char* const BackupName = "PROFILE.~O~";
const char* const TempName = "PROFILE.~$~";

// No scenario lists this tree as old or new contents, so a crash state that brings the stale
// backup back counts as a failure.
const TreeSpec Stale = {{"Stale", {{"k", "from a save long ago"}}}};
const TreeSpec First = {{"A", {{"k", "xyz"}, {"m", ""}}}, {"B", {{"n", "first"}}}};
// Differs from First in several ways at once: A/k changes, A/m and B disappear, and C brings a
// 300-byte value. A mix of the two trees therefore equals neither.
const TreeSpec Second = {{"A", {{"k", "changed"}}}, {"C", {{"o", std::string(300, 'c')}}}};
const TreeSpec Empty = {};

struct Scenario {
  const char* Why;
  std::map<std::string, std::string> Files;  // on the disk before the first act
  // Kept apart from Files because the two can differ in form: with only a backup on the disk, the
  // profile still counts as holding First.
  TreeSpec Initial;                          // what the profile holds before the first act
  bool OpenFirst;                            // the first act is the open that reads the file
  std::vector<TreeSpec> Saves;               // then each of these is saved in turn
};

std::vector<Scenario> Scenarios() {
  const TreeSpec BigOld = MakeProfile(4, 10, 1000, 1);  // about 40 KiB: ten blocks
  // 4 applications of 12 keys with 1000 bytes each make 48,000 bytes of values against 40,000 in
  // BigOld, so the file grows, and seed 2 changes the values under the keys both share.
  const TreeSpec BigNew = MakeProfile(4, 12, 1000, 2);
  return {
      {"the first saves of a new profile, from the open that creates its file",
       {},
       Empty,
       true,
       {First, Second}},
      {"a save replaces a profile", {{ProfileName, ImageOf(First)}}, First, false, {Second}},
      {"an emptied profile is saved as a 0-byte file, then filled again",
       {{ProfileName, ImageOf(First)}},
       First,
       false,
       {Empty, Second}},
      {"a stale backup lies beside the profile",
       {{ProfileName, ImageOf(First)}, {BackupName, ImageOf(Stale)}},
       First,
       false,
       {Second}},
      {"a temporary file was left over",
       {{ProfileName, ImageOf(First)}, {TempName, "half a write"}},
       First,
       false,
       {Second}},
      {"the profile is missing beside its backup, as an interrupted save leaves it",
       {{BackupName, ImageOf(First)}},
       First,
       true,
       {Second}},
      {"a save finds only the backup, as a failed restoring rename leaves it",
       {{BackupName, ImageOf(First)}},
       First,
       false,
       {Second}},
      {"a large profile spans many blocks",
       {{ProfileName, ImageOf(BigOld)}},
       BigOld,
       false,
       {BigNew}},
  };
}

// Puts Files in Dir, runs the scenario's acts under a recorder and returns it for checking.
void RunActs(const Scenario& S, const TempDir& Dir, CrashRecorder& Recorder) {
  const std::string Path = Dir.File(ProfileName);
  // Not updated by the open, which must leave the contents as they were: empty when it creates the
  // file, First when only the backup exists.
  TreeSpec Holds = S.Initial;
  if (S.OpenFirst) {
    Recorder.BeginAct("open", Holds, false);
    uint8_t Name[256];
    // The loader takes the name with its length in the first byte and no closing zero, so the path
    // may have at most 255 bytes. A path of 30 bytes gives Name[0] = 30 and fills Name[1] to
    // Name[30].
    Name[0] = static_cast<uint8_t>(Path.size());
    Path.copy(reinterpret_cast<char*>(Name + 1), Path.size());
    ItemList List;
    EXPECT_EQ(LoadProfileFile(Name, Path.c_str(), &List), 0);
    EXPECT_EQ(DumpTree(&List), Holds);
    FreeProfileTree(&List);
    Recorder.EndAct();
  }
  for (size_t i = 0; i < S.Saves.size(); ++i) {
    // The act is announced with the contents it is to leave, before the first call of the save, so
    // that the recorder can assign the calls that follow to it. The flag is true for acts that
    // change the profile and false for opens and closes.
    Recorder.BeginAct("save " + std::to_string(i + 1) + " of " + Describe(S.Saves[i]), S.Saves[i],
                      true);
    ItemList Apps;
    ListInit(&Apps, ListFreeOwned);
    BuildTree(S.Saves[i], &Apps);
    EXPECT_EQ(WriteProfileFile(Path.c_str(), &Apps), 0);
    FreeProfileTree(&Apps);
    Recorder.EndAct();
  }
}

// Runs before the recorder is constructed, so these files belong to the starting disk and not to
// the recorded calls. Each stream closes at the end of its turn, which hands its bytes to the file
// system in time.
void PutFiles(const TempDir& Dir, const std::map<std::string, std::string>& Files) {
  for (const auto& [Name, Bytes] : Files) {
    std::ofstream Out(Dir.File(Name), std::ios::binary);
    Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  }
}

class PowerLoss : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(InitProfileWriter(), 0);
    ASSERT_EQ(InitProfileTable(), 0);
  }
};

TEST_F(PowerLoss, EveryCrashStateOfEverySaveHoldsOldOrNewContents) {
  size_t Total = 0;
  for (const Scenario& S : Scenarios()) {
    SCOPED_TRACE(S.Why);
    // Fresh folders for each scenario keep one scenario's backup or temporary file from turning up
    // in the next. The acts work in Dir, and the checker gets Scratch.
    TempDir Dir, Scratch;
    PutFiles(Dir, S.Files);
    CrashReport Report;
    {
      CrashRecorder Recorder(Dir.Path(), ProfileName, S.Initial);
      RunActs(S, Dir, Recorder);
      // If the model lost track of the disk, the states derived from it mean little, so this fails
      // the test even when no state is vulnerable.
      for (const std::string& P : Recorder.Problems()) ADD_FAILURE() << "model lost track: " << P;
      Report = CheckCrashStates(Recorder, Scratch.Path());
    }
    // With no states at all, the check for failures below would pass without having tested
    // anything.
    EXPECT_GT(Report.StatesChecked, 0u);
    // Ten messages are enough to diagnose a broken save; the count below still covers the rest.
    for (size_t i = 0; i < Report.Failures.size() && i < 10; ++i)
      ADD_FAILURE() << Report.Failures[i];
    EXPECT_EQ(Report.Failures.size(), 0u) << "vulnerable states";
    printf("%s: %zu crash states checked\n", S.Why, Report.StatesChecked);
    Total += Report.StatesChecked;
  }
  printf("power loss: %zu crash states checked in all\n", Total);
  // The summary adds up equal keys, so this total and the one from the next test end up in one
  // figure.
  AddFigure("crash states checked", Total);
}

// The same through the operations the daemon runs for its clients: the open that loads the file,
// changes that each save it at once, and the last close.
TEST_F(PowerLoss, EveryCrashStateOfAProfileChangedThroughTheOperationsHoldsOldOrNewContents) {
  // Each tree is the whole profile after one more change, so the order must follow the calls
  // below: Set changes only A/k from "xyz" to "new", Deleted then loses B, and Added gains C.
  const TreeSpec Set = {{"A", {{"k", "new"}, {"m", ""}}}, {"B", {{"n", "first"}}}};
  const TreeSpec Deleted = {{"A", {{"k", "new"}, {"m", ""}}}};
  const TreeSpec Added = {{"A", {{"k", "new"}, {"m", ""}}}, {"C", {{"x", "1"}}}};
  TempDir Dir, Scratch;
  PutFiles(Dir, {{ProfileName, ImageOf(First)}});
  const std::string Path = Dir.File(ProfileName);
  uint8_t Name[256];
  Name[0] = static_cast<uint8_t>(Path.size());
  Path.copy(reinterpret_cast<char*>(Name + 1), Path.size());
  CrashReport Report;
  {
    CrashRecorder Recorder(Dir.Path(), ProfileName, First);
    Recorder.BeginAct("open", First, false);
    ProfileHandle Handle = OpenProfile(Name, ThisProcess());
    // The act ends before the handle is asserted, as a failed assertion leaves the test at once.
    Recorder.EndAct();
    ASSERT_GE(Handle, 0);
    Recorder.BeginAct("set A/k", Set, true);
    EXPECT_EQ(WriteProfile(Handle, "A", "k", reinterpret_cast<const uint8_t*>("new"), 3), 0);
    Recorder.EndAct();
    Recorder.BeginAct("delete application B", Deleted, true);
    // A null key with a null value deletes the whole application, not a single key.
    EXPECT_EQ(WriteProfile(Handle, "B", nullptr, nullptr, 0), 0);
    Recorder.EndAct();
    Recorder.BeginAct("add C/x", Added, true);
    EXPECT_EQ(WriteProfile(Handle, "C", "x", reinterpret_cast<const uint8_t*>("1"), 1), 0);
    Recorder.EndAct();
    // The changes were saved as they were made, so the close has nothing new to leave: a crash
    // during it must still show Added.
    Recorder.BeginAct("last close", Added, false);
    EXPECT_EQ(CloseProfile(Handle, ThisProcess()), 0);
    Recorder.EndAct();
    for (const std::string& P : Recorder.Problems()) ADD_FAILURE() << "model lost track: " << P;
    Report = CheckCrashStates(Recorder, Scratch.Path());
  }
  for (size_t i = 0; i < Report.Failures.size() && i < 10; ++i) ADD_FAILURE() << Report.Failures[i];
  EXPECT_EQ(Report.Failures.size(), 0u) << "vulnerable states";
  printf("through the operations: %zu crash states checked\n", Report.StatesChecked);
  AddFigure("crash states checked", Report.StatesChecked);
}

// A checker that never fails proves nothing: a save that skips one of its flushes must show up as
// vulnerable states, each named by the calls that led to it.
TEST_F(PowerLoss, ModelFindsTheStatesAMissingFlushLeaves) {
  struct Case {
    const char* Why;
    Service Skipped;
  };
  const Case Cases[] = {
      {"without the data flush a rename can carry an empty or torn file", Service::ResetBuffer},
      {"without the directory flush a returned save can be undone", Service::FlushDirectory},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Dir, Scratch;
    Scenario S = {"replace", {{ProfileName, ImageOf(First)}}, First, false, {Second}};
    PutFiles(Dir, S.Files);
    CrashReport Report;
    {
      CrashRecorder Recorder(Dir.Path(), ProfileName, S.Initial);
      // Must come before the acts, since the flush has to be missing while the save is recorded.
      Recorder.Drop(C.Skipped);
      RunActs(S, Dir, Recorder);
      // Skipping a flush must not confuse the model itself, or the failures expected below could
      // come from the wrong cause.
      EXPECT_TRUE(Recorder.Problems().empty());
      Report = CheckCrashStates(Recorder, Scratch.Path());
    }
    // Asserted rather than expected, because the lines below read the first failure.
    ASSERT_FALSE(Report.Failures.empty());
    EXPECT_NE(Report.Failures[0].find("Led there by: calls done: #1 "), std::string::npos)
        << Report.Failures[0];
    printf("%s: %zu of %zu states vulnerable, e.g. %s\n", C.Why, Report.Failures.size(),
           Report.StatesChecked, Report.Failures[0].c_str());
  }
}

}  // namespace
