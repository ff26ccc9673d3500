// The profile table: how slots and the window move, closes only by the processes that opened,
// sharing one entry among the names of one file, failed opens leaving nothing behind, the last
// close keeping a profile whose save failed, and a full table reclaiming opens of ended processes.
#include "store/profile_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/platform/fault.h"
#include "ops/query.h"
#include "ops/write.h"
#include "tests/support/profile_fixture.h"

namespace {

// One step of a scenario on the slot window. Names are numbered: name N is the file PN.INI.
struct Step {
  enum Kind { Open, OpenRange, Close, CloseRange, Window, Exists } What;
  int32_t A;             // name or handle; the first of a range; WindowLow
  int32_t B;             // the last of a range; WindowHigh
  int32_t Expect;        // handle (the first of a range) or result
  bool ByOther = false;  // an open or close by another process than this one
};
Step OpenN(int32_t Name, int32_t Handle) { return {Step::Open, Name, 0, Handle}; }
Step OtherOpens(int32_t Name, int32_t Handle) { return {Step::Open, Name, 0, Handle, true}; }
Step OtherCloses(int32_t Handle, int32_t Result) { return {Step::Close, Handle, 0, Result, true}; }
Step OpenRange(int32_t First, int32_t Last, int32_t FirstHandle) {
  return {Step::OpenRange, First, Last, FirstHandle};
}
Step CloseH(int32_t Handle, int32_t Result) { return {Step::Close, Handle, 0, Result}; }
Step CloseRange(int32_t First, int32_t Last) { return {Step::CloseRange, First, Last, 0}; }
Step WindowIs(int32_t Low, int32_t High) { return {Step::Window, Low, High, 0}; }
Step FileExists(int32_t Name) { return {Step::Exists, Name, 0, 0}; }

struct WindowCase {
  const char* Why;
  std::vector<Step> Steps;
};

class SlotWindowTest : public ProfileTest {
 protected:
  std::string NameOf(int32_t N) const { return File("P" + std::to_string(N) + ".INI"); }
  void Run(const Step& S) {
    HostProcess Who = ThisProcess();
    if (S.ByOther) Who.StartTag += 1;  // this pid with another start time: another process
    switch (S.What) {
      case Step::Open:
        EXPECT_EQ(OpenProfile(FileNameBytes(NameOf(S.A)).data(), Who), S.Expect)
            << "open of name " << S.A;
        break;
      case Step::OpenRange:
        for (int32_t n = S.A; n <= S.B; ++n) {
          ASSERT_EQ(OpenName(NameOf(n)), S.Expect + (n - S.A)) << "open of name " << n;
        }
        break;
      case Step::Close:
        EXPECT_EQ(CloseProfile(S.A, Who), S.Expect) << "close of handle " << S.A;
        break;
      case Step::CloseRange:
        for (int32_t h = S.A; h <= S.B; ++h) ASSERT_EQ(CloseHandle(h), 0) << "close of " << h;
        break;
      case Step::Window:
        EXPECT_EQ(Table.WindowLow, S.A);
        EXPECT_EQ(Table.WindowHigh, S.B);
        break;
      case Step::Exists:
        EXPECT_TRUE(::FileExists(NameOf(S.A))) << NameOf(S.A);
        break;
    }
  }
};

TEST_F(SlotWindowTest, Scenarios) {
  const WindowCase Cases[] = {
      {"a fresh table hands out 1, 2, 3 and the window spans 0 to 3",
       {WindowIs(0, 0), OpenN(1, 1), OpenN(2, 2), OpenN(3, 3), WindowIs(0, 3)}},
      {"closing 2 leaves a hole that is not reused while the window can grow",
       {OpenN(1, 1), OpenN(2, 2), OpenN(3, 3), CloseH(2, 0), WindowIs(0, 3), OpenN(4, 4)}},
      {"closing 3 moves WindowHigh back and the next name receives 3 again",
       {OpenN(1, 1), OpenN(2, 2), OpenN(3, 3), CloseH(3, 0), WindowIs(0, 2), OpenN(4, 3)}},
      {"a name opened twice shares its handle; only the second close frees it",
       {OpenN(1, 1), OpenN(1, 1), CloseH(1, 0), WindowIs(0, 1), CloseH(1, 0), WindowIs(0, 0),
        CloseH(1, -1)}},
      {"after 1023 names slot 0 comes from the scan; a full table refuses a new name but has "
       "created its file, and a name already open still opens",
       {OpenRange(1, 1023, 1), WindowIs(0, 1023), OpenN(1024, 0), OpenN(1025, -1), FileExists(1025),
        WindowIs(0, 1023), OpenN(5, 5), OpenN(1024, 0)}},
      {"with only 0 and 1023 open, closing 0 lifts WindowLow to 1023; new names go downward",
       {OpenRange(1, 1023, 1), OpenN(1024, 0), CloseRange(1, 1022), WindowIs(0, 1023), CloseH(0, 0),
        WindowIs(1023, 1023), OpenN(1023, 1023), OpenN(2000, 1022), OpenN(2001, 1021),
        WindowIs(1021, 1023)}},
      {"closing the last profile, here one in the middle, puts both bounds back to 0",
       {OpenN(1, 1), OpenN(2, 2), OpenN(3, 3), CloseH(1, 0), CloseH(3, 0), WindowIs(0, 2),
        CloseH(2, 0), WindowIs(0, 0), OpenN(4, 1)}},
      {"handles outside the table and free slots are refused",
       {CloseH(-1, -1), CloseH(1024, -1), CloseH(0, -1), OpenN(1, 1), CloseH(5, -1), CloseH(1, 0),
        CloseH(1, -1)}},
      {"a close by a process that holds no open on the handle is refused and changes nothing",
       {OpenN(1, 1), OtherCloses(1, -1), WindowIs(0, 1), OpenN(2, 2), CloseH(1, 0),
        OtherCloses(2, -1), CloseH(2, 0), WindowIs(0, 0)}},
      {"a double close by one process leaves the other's open, and its handle keeps its file",
       {OtherOpens(1, 1), OpenN(1, 1), CloseH(1, 0), CloseH(1, -1), OpenN(2, 2), WindowIs(0, 2),
        OtherCloses(1, 0), WindowIs(0, 2), OtherCloses(1, -1)}},
  };
  for (const WindowCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    for (const Step& S : C.Steps) {
      Run(S);
      if (HasFatalFailure()) return;
    }
    TearDown();  // every case starts from a fresh table
  }
}

TEST_F(ProfileTest, ReleaseSlotRefusesIndexesOutsideTheTable) {
  ASSERT_EQ(DosRequestMutexSem(Table.GlobalLock, SEM_INDEFINITE_WAIT), NO_ERROR);
  EXPECT_EQ(ReleaseSlot(-1), -1);
  EXPECT_EQ(ReleaseSlot(1024), -1);
  EXPECT_EQ(ReleaseSlot(7), 0);  // already free: nothing changes
  EXPECT_EQ(Table.WindowLow, 0);
  EXPECT_EQ(Table.WindowHigh, 0);
  DosReleaseMutexSem(Table.GlobalLock);
}

TEST_F(ProfileTest, ASecondOpenSharesTheTreeWithoutReadingTheFile) {
  WriteTreeFile(File("S.INI"), {{"A", {{"k", "v"}}}});
  ProfileHandle H = OpenName(File("S.INI"));
  ASSERT_EQ(H, 1);
  WriteFileBytes(File("S.INI"), {1, 2, 3});  // not a profile: reading it would fail the open
  EXPECT_EQ(OpenName(File("S.INI")), H);
  EXPECT_EQ(EntryOf(H)->OpenCount, 2);
  EXPECT_EQ(DumpTree(&EntryOf(H)->Apps), (TreeSpec{{"A", {{"k", "v"}}}}));
}

// Names that differ as strings but lead to one file share an entry; other files do not.
TEST_F(ProfileTest, NamesOfOneFileShareAnEntry) {
  WriteTreeFile(File("P.INI"), {{"A", {{"k", "v"}}}});
  WriteTreeFile(File("p.ini"), {});
  ASSERT_EQ(mkdir(File("sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink("P.INI", File("L.INI").c_str()), 0);
  ASSERT_EQ(link(File("P.INI").c_str(), File("H.INI").c_str()), 0);
  char Cwd[4096];
  ASSERT_NE(getcwd(Cwd, sizeof Cwd), nullptr);
  ASSERT_EQ(chdir(Dir.Path().c_str()), 0);
  struct NameCase {
    const char* Why;
    std::string First, Second;
    bool Shared;
  };
  const NameCase Cases[] = {
      {"a relative and an absolute name", "P.INI", File("P.INI"), true},
      {"a name through ./", File("P.INI"), Dir.Path() + "/./P.INI", true},
      {"a name through ..", File("P.INI"), File("sub/../P.INI"), true},
      {"a symbolic link and its target", "L.INI", "P.INI", true},
      {"letter case names another file here", "P.INI", "p.ini", false},
      {"a hard link is a name of its own (every save splits it anyway)", "P.INI", "H.INI", false},
  };
  for (const NameCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    ProfileHandle First = OpenName(C.First);
    ProfileHandle Second = OpenName(C.Second);
    ASSERT_GE(First, 0);
    ASSERT_GE(Second, 0);
    EXPECT_EQ(First == Second, C.Shared);
    // The entry keeps the spelling of its first open.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(EntryOf(First)->FileName + 1),
                          EntryOf(First)->FileName[0]),
              C.First);
    EXPECT_EQ(CloseHandle(Second), 0);
    EXPECT_EQ(CloseHandle(First), 0);
    EXPECT_EQ(Table.Slots[First], nullptr);
  }
  ASSERT_EQ(chdir(Cwd), 0);
}

TEST_F(ProfileTest, ASaveThroughASymbolicLinkUpdatesItsTarget) {
  ASSERT_EQ(mkdir(File("real").c_str(), 0700), 0);
  WriteTreeFile(File("real/T.INI"), {{"A", {{"k", "old"}}}});
  ASSERT_EQ(symlink("real/T.INI", File("L.INI").c_str()), 0);
  ProfileHandle H = OpenName(File("L.INI"));
  ASSERT_GE(H, 0);
  const uint8_t New[] = {'n', 'e', 'w'};
  EXPECT_EQ(WriteProfile(H, "A", "k", New, 3), 0);
  EXPECT_EQ(EntryOf(H)->Dirty, 0);
  struct stat St {};
  ASSERT_EQ(lstat(File("L.INI").c_str(), &St), 0);
  EXPECT_TRUE(S_ISLNK(St.st_mode)) << "the link was replaced by a plain file";
  EXPECT_EQ(ReadTreeFile(File("real/T.INI")), (TreeSpec{{"A", {{"k", "new"}}}}));
  EXPECT_EQ(ListDirectory(Dir.Path()), (std::vector<std::string>{"L.INI", "real"}));
  EXPECT_EQ(ListDirectory(File("real")), (std::vector<std::string>{"T.INI"}));
}

TEST_F(ProfileTest, ANameWithAZeroByteIsRefused) {
  const std::string Name = File("Z") + std::string(1, '\0') + "x.INI";
  EXPECT_EQ(OpenName(Name), -1);
  EXPECT_EQ(ListDirectory(Dir.Path()), std::vector<std::string>{}) << "a shorter name was opened";
  EXPECT_EQ(Table.WindowHigh, 0);
}

// Each failed open leaves no entry, no tree (the sanitizer build sees leaks) and the window as it
// was.
TEST_F(ProfileTest, AFailedOpenLeavesNothingBehind) {
  struct FailCase {
    const char* Why;
    std::string Name;
    Service Fail;  // Service::Count: no fault
  };
  WriteTreeFile(File("G.INI"), {{"A", {{"k", "v"}}}});
  WriteFileBytes(File("BAD.INI"), {0xFF, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0});
  const FailCase Cases[] = {
      {"the file is not a profile", File("BAD.INI"), Service::Count},
      {"its directory does not exist", File("none/G.INI"), Service::Count},
      {"the entry lock cannot be created", File("G.INI"), Service::CreateMutexSem},
  };
  ProfileHandle Kept = OpenName(File("KEPT.INI"));
  ASSERT_EQ(Kept, 1);
  for (const FailCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    if (C.Fail != Service::Count) FaultFailNth(C.Fail, 1, ERROR_NOT_ENOUGH_MEMORY, false);
    EXPECT_EQ(OpenName(C.Name), -1);
    FaultReset();
    EXPECT_EQ(Table.WindowLow, 0);
    EXPECT_EQ(Table.WindowHigh, 1);
    EXPECT_EQ(Table.Slots[2], nullptr);
  }
  EXPECT_EQ(OpenName(File("G.INI")), 2) << "the slot a failed open considered is still free";
  EXPECT_EQ(ReadTreeFile(File("G.INI")), (TreeSpec{{"A", {{"k", "v"}}}}));
}

TEST_F(ProfileTest, TheLastCloseSavesOnlyADirtyProfile) {
  ProfileHandle H = OpenName(File("C.INI"));
  const uint8_t V[] = {'v'};
  ASSERT_EQ(WriteProfile(H, "A", "k", V, 1), 0);
  uint64_t Saved = InodeOf(File("C.INI"));
  EXPECT_EQ(CloseHandle(H), 0);
  EXPECT_EQ(InodeOf(File("C.INI")), Saved) << "a clean profile was written at its close";

  H = OpenName(File("C.INI"));
  FaultFailNth(Service::Move, 1, ERROR_ACCESS_DENIED, false);
  ASSERT_EQ(WriteProfile(H, "A", "k", V, 1), 0);
  ASSERT_EQ(EntryOf(H)->Dirty, 1);
  EXPECT_EQ(CloseHandle(H), 0);
  EXPECT_EQ(Table.Slots[H], nullptr);
  EXPECT_NE(InodeOf(File("C.INI")), Saved) << "a dirty profile was not saved at its close";
}

// A last close whose save fails keeps the profile with no open counted: the next open counts one,
// and the close that balances it is again a last close, answered 1 as long as the save fails.
TEST_F(ProfileTest, ALastCloseThatCannotSaveKeepsTheProfile) {
  struct RetryCase {
    const char* Why;
    bool RetryByQuery;  // otherwise the next open and its close retry
  };
  const RetryCase Cases[] = {
      {"the next open and its close save and free it", false},
      {"a later query saves it; the next open and its close free it", true},
  };
  for (const RetryCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    WriteTreeFile(File("M.INI"), {{"A", {{"k", "old"}}}});
    ProfileHandle H = OpenName(File("M.INI"));
    ASSERT_GE(H, 0);
    FaultFailNth(Service::Move, 1, ERROR_ACCESS_DENIED, true);
    const uint8_t New[] = {'n', 'e', 'w'};
    EXPECT_EQ(WriteProfile(H, "A", "k", New, 3), 0);
    EXPECT_EQ(CloseHandle(H), 1);
    ASSERT_NE(EntryOf(H), nullptr) << "the unsaved change was thrown away";
    EXPECT_EQ(EntryOf(H)->OpenCount, 0);
    EXPECT_EQ(EntryOf(H)->OpenerCount, 0);
    EXPECT_EQ(EntryOf(H)->Dirty, 1);
    EXPECT_EQ(DumpTree(&EntryOf(H)->Apps), (TreeSpec{{"A", {{"k", "new"}}}}));
    EXPECT_EQ(ReadTreeFile(File("M.INI")), (TreeSpec{{"A", {{"k", "old"}}}}));
    EXPECT_EQ(CloseHandle(H), -1) << "a close beyond the opens counted";
    // Each open and close while the save still fails reports it again.
    for (int Round = 0; Round < 2; ++Round) {
      EXPECT_EQ(OpenName(File("M.INI")), H);
      EXPECT_EQ(EntryOf(H)->OpenCount, 1);
      EXPECT_EQ(CloseHandle(H), 1);
      EXPECT_EQ(EntryOf(H)->OpenCount, 0);
    }
    FaultReset();
    if (C.RetryByQuery) {
      int32_t Size = -1;
      EXPECT_EQ(QueryProfile(H, QuerySize, "A", "k", nullptr, 0, &Size), 0);
      EXPECT_EQ(EntryOf(H)->Dirty, 0);
    }
    EXPECT_EQ(OpenName(File("M.INI")), H);
    EXPECT_EQ(CloseHandle(H), 0);
    EXPECT_EQ(Table.Slots[H], nullptr);
    EXPECT_EQ(ReadTreeFile(File("M.INI")), (TreeSpec{{"A", {{"k", "new"}}}}));
  }
}

// An open of a new name that finds every slot taken first drops the opens of processes that have
// ended and frees the entries left with none; an entry whose save fails stays, and so do entries a
// running process holds.
TEST_F(ProfileTest, AFullTableReclaimsTheOpensOfEndedProcesses) {
  const HostProcess Me = ThisProcess();
  // This pid with another start time: a process that has ended.
  const HostProcess Ended = {Me.Pid, Me.StartTag + 1};
  auto Name = [this](int32_t N) { return FileNameBytes(File("R" + std::to_string(N) + ".INI")); };
  for (int32_t n = 1; n <= SlotCount; ++n) {
    ASSERT_EQ(OpenProfile(Name(n).data(), Ended), n % SlotCount) << "open of name " << n;
  }
  ASSERT_EQ(OpenProfile(Name(7).data(), Me), 7);  // shared with a running process
  // Slot 9 holds a change that cannot be saved.
  const uint8_t V[] = {'v'};
  FaultFailNth(Service::Move, 1, ERROR_ACCESS_DENIED, true);
  ASSERT_EQ(WriteProfile(9, "A", "k", V, 1), 0);
  ASSERT_EQ(EntryOf(9)->Dirty, 1);
  ProfileHandle New = OpenProfile(Name(SlotCount + 1).data(), Me);
  EXPECT_GE(New, 0) << "the full table was not reclaimed";
  for (int32_t i = 0; i < SlotCount; ++i) {
    bool Kept = i == 7 || i == 9 || i == New;
    EXPECT_EQ(Table.Slots[i] != nullptr, Kept) << "slot " << i;
  }
  EXPECT_EQ(EntryOf(7)->OpenCount, 1) << "the running process's open";
  EXPECT_EQ(EntryOf(9)->OpenCount, 0);
  EXPECT_EQ(DumpTree(&EntryOf(9)->Apps), (TreeSpec{{"A", {{"k", "v"}}}}));
  FaultReset();
  // The kept entry is saved by the next open and its close, like any last close.
  EXPECT_EQ(OpenProfile(Name(9).data(), Me), 9);
  EXPECT_EQ(CloseHandle(9), 0);
  EXPECT_EQ(ReadTreeFile(File("R9.INI")), (TreeSpec{{"A", {{"k", "v"}}}}));
}

}  // namespace
