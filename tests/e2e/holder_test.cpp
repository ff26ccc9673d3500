// What the daemon holds against what the user does, with the real daemon and real processes: a
// file changed behind the daemon's back is read again (or, while the daemon holds unsaved changes,
// never overwritten); the opens of a program that ended are let go without waiting for a full
// table; a forked worker's writes reach the file its parent opened, or fail, and never another
// file; and the name lookup tells why an open was refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemon_process.h"
#include "tests/platform/child_process.h"
#include "tests/support/profile_fixture.h"

namespace {

int32_t Open(Connection& C, const std::string& Name) {
  int32_t Handle = -2;
  EXPECT_EQ(OmbrixOpenProfile(C.Get(), Name.c_str(), &Handle), 0);
  return Handle;
}

int32_t Set(Connection& C, int32_t Handle, const char* App, const char* Key,
            const std::string& Value) {
  int32_t Result = -2;
  EXPECT_EQ(OmbrixWriteProfile(C.Get(), Handle, App, Key, Value.data(),
                               static_cast<int32_t>(Value.size()), &Result),
            0);
  return Result;
}

int32_t Close(Connection& C, int32_t Handle) {
  int32_t Result = -2;
  EXPECT_EQ(OmbrixCloseProfile(C.Get(), Handle, &Result), 0);
  return Result;
}

struct Lookup {
  int32_t Holders = -2;
  int32_t State = 0;
};
Lookup LookUp(Connection& C, const std::string& Name) {
  Lookup L;
  EXPECT_EQ(OmbrixLookupProfile(C.Get(), Name.c_str(), &L.Holders, &L.State), 0);
  return L;
}

// The file image of Tree, as the daemon's writer makes it.
std::vector<uint8_t> ImageOf(const TreeSpec& Tree) {
  ItemList Apps;
  BuildTree(Tree, &Apps);
  uint32_t Length = 0;
  uint8_t* Block = BuildProfileImage(&Apps, &Length);
  std::vector<uint8_t> Image(Block, Block + Length);
  FreeMemory(Block);
  FreeProfileTree(&Apps);
  return Image;
}

// Writes Bytes into the existing file Path in place, as an editor that rewrites its file does.
void RewriteInPlace(const std::string& Path, const std::vector<uint8_t>& Bytes) {
  int Fd = open(Path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(Fd, 0) << Path;
  ASSERT_EQ(write(Fd, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
  close(Fd);
}

const std::vector<uint8_t> NotAProfile = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'I', 'N', 'I'};

// Waits until Check holds, up to TimeoutMs; whether it did.
bool Eventually(const std::function<bool()>& Check, int TimeoutMs = 10000) {
  auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Check()) {
    if (std::chrono::steady_clock::now() > Deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the daemon still holds Path: it is replaced by a file that no open could load, and an
// open of it is tried (a held profile opens whatever lies on disk). The file is left damaged.
bool StillHeld(Connection& C, const std::string& Path) {
  WriteFileBytes(Path, NotAProfile);
  int32_t Handle = Open(C, Path);
  if (Handle < 0) return false;
  Close(C, Handle);
  return true;
}

TEST(OutsideChanges, QueriesShowTheChangedFileAndTheNextChangeLandsOnIt) {
  const TreeSpec Restored = {{"A", {{"k", "restored from a copy"}}}};
  struct Case {
    const char* Why;
    std::function<void(const TempDir& Dir, const std::string& Path)> Change;
  };
  const Case Cases[] = {
      {"a copy restored over the file (cp)",
       [&](const TempDir& Dir, const std::string& Path) {
         WriteFileBytes(Dir.File("saved.ini"), ImageOf(Restored));
         RewriteInPlace(Path, ReadFileBytes(Dir.File("saved.ini")));
       }},
      {"a copy renamed over the file (mv)",
       [&](const TempDir& Dir, const std::string& Path) {
         WriteFileBytes(Dir.File("saved.ini"), ImageOf(Restored));
         ASSERT_EQ(rename(Dir.File("saved.ini").c_str(), Path.c_str()), 0);
       }},
      {"the file removed and made anew",
       [&](const TempDir&, const std::string& Path) {
         ASSERT_EQ(unlink(Path.c_str()), 0);
         WriteFileBytes(Path, ImageOf(Restored));
       }},
      {"an editor's rewrite in place",
       [&](const TempDir&, const std::string& Path) { RewriteInPlace(Path, ImageOf(Restored)); }},
  };
  Daemon D;
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    TempDir Dir;
    const std::string Path = Dir.File("my.ini");
    Connection Holder;
    ASSERT_EQ(Holder.Connect(), 0);
    int32_t Handle = Open(Holder, Path);
    ASSERT_GE(Handle, 0);
    ASSERT_EQ(Set(Holder, Handle, "A", "k", "the daemon's"), 0);
    ASSERT_EQ(Set(Holder, Handle, "B", "old", "gone with the restore"), 0);
    // A query after the save has the daemon up to date with its own changes: what follows is
    // noticed as the user's alone.
    ASSERT_EQ(QueryText(Holder.Get(), Handle, "A", "k"), "the daemon's");
    K.Change(Dir, Path);
    EXPECT_EQ(QueryText(Holder.Get(), Handle, "A", "k"), "restored from a copy");
    EXPECT_EQ(QueryText(Holder.Get(), Handle, "B", "old"), "<1>");
    EXPECT_EQ(Set(Holder, Handle, "A", "new", "on top"), 0);
    EXPECT_EQ(ReadTreeFile(Path),
              (TreeSpec{{"A", {{"k", "restored from a copy"}, {"new", "on top"}}}}));
    EXPECT_EQ(Close(Holder, Handle), 0);
  }
}

// A change the file's folder does not see, made through a hard link in another folder, is seen
// by a later query all the same: the daemon looks at every held file at least once a second.
TEST(OutsideChanges, AChangeThroughALinkInAnotherFolderIsSeenSoon) {
  Daemon D;
  TempDir Dir, Elsewhere;
  const std::string Path = Dir.File("my.ini");
  Connection Holder;
  ASSERT_EQ(Holder.Connect(), 0);
  int32_t Handle = Open(Holder, Path);
  ASSERT_GE(Handle, 0);
  ASSERT_EQ(Set(Holder, Handle, "A", "k", "the daemon's"), 0);
  ASSERT_EQ(QueryText(Holder.Get(), Handle, "A", "k"), "the daemon's");
  const std::string Link = Elsewhere.File("link.ini");
  ASSERT_EQ(link(Path.c_str(), Link.c_str()), 0);
  RewriteInPlace(Link, ImageOf({{"A", {{"k", "through the link"}}}}));
  EXPECT_TRUE(Eventually(
      [&] { return QueryText(Holder.Get(), Handle, "A", "k") == "through the link"; }, 5000));
  EXPECT_EQ(Close(Holder, Handle), 0);
}

TEST(OutsideChanges, AChangedFileIsNeverOverwrittenAndNothingIsLost) {
  Daemon D;
  TempDir Dir;
  const std::string Path = Dir.File("my.ini");
  Connection Holder;
  ASSERT_EQ(Holder.Connect(), 0);
  int32_t Handle = Open(Holder, Path);
  ASSERT_GE(Handle, 0);
  ASSERT_EQ(Set(Holder, Handle, "A", "k", "before"), 0);

  // A damaged replacement is not read, and not replaced: the change made now stays unsaved.
  WriteFileBytes(Path, NotAProfile);
  EXPECT_EQ(QueryText(Holder.Get(), Handle, "A", "k"), "before");
  EXPECT_EQ(Set(Holder, Handle, "A", "k", "unsaved"), 0);
  EXPECT_EQ(ReadFileBytes(Path), NotAProfile);
  Lookup L = LookUp(Holder, Path);
  EXPECT_EQ(L.Holders, 1);
  EXPECT_EQ(L.State & OMBRIX_LOOKUP_CAUSE_MASK, OMBRIX_CAUSE_CHANGED_OUTSIDE);
  EXPECT_NE(L.State & OMBRIX_LOOKUP_UNSAVED, 0);
  EXPECT_NE(L.State & OMBRIX_LOOKUP_CHANGED_OUTSIDE, 0);

  // A good file put there while the daemon holds unsaved changes is not overwritten either.
  WriteFileBytes(Dir.File("good.ini"), ImageOf({{"A", {{"k", "the user's"}}}}));
  RewriteInPlace(Path, ReadFileBytes(Dir.File("good.ini")));
  EXPECT_EQ(QueryText(Holder.Get(), Handle, "A", "k"), "unsaved");
  EXPECT_EQ(ReadTreeFile(Path), (TreeSpec{{"A", {{"k", "the user's"}}}}));
  EXPECT_EQ(Close(Holder, Handle), 1) << "a last close with unsaved changes";

  // Once the user moves the file away, the daemon's changes are saved under the name.
  ASSERT_EQ(rename(Path.c_str(), Dir.File("kept.ini").c_str()), 0);
  Handle = Open(Holder, Path);
  ASSERT_GE(Handle, 0);
  EXPECT_EQ(Close(Holder, Handle), 0);
  EXPECT_EQ(ReadTreeFile(Path), (TreeSpec{{"A", {{"k", "unsaved"}}}}));
  EXPECT_EQ(ReadTreeFile(Dir.File("kept.ini")), (TreeSpec{{"A", {{"k", "the user's"}}}}));
}

// A client process of its own that opens Path, sets a value and waits to be ended.
Child Holding(const std::string& Path) {
  return Child([Path](Channel& Talk) {
    Connection C;
    if (C.Connect() != 0) return 2;
    int32_t Handle = Open(C, Path);
    if (Handle < 0 || Set(C, Handle, "A", "k", "held") != 0) return 3;
    Talk.Send(static_cast<uint32_t>(Handle));
    Talk.Next();
    return 0;
  });
}

TEST(Holders, AKilledHoldersOpensAreLetGoWithoutAFullTable) {
  Daemon D;
  TempDir Dir;
  const std::string Path = Dir.File("held.ini");
  Child Holder = Holding(Path);
  ASSERT_NE(Holder.Next(), NoWord);
  Connection Me;
  ASSERT_EQ(Me.Connect(), 0);
  EXPECT_EQ(LookUp(Me, Path).Holders, 1);
  EXPECT_TRUE(StillHeld(Me, Path)) << "held while its program runs";
  Holder.Kill();
  EXPECT_TRUE(Eventually([&] { return !StillHeld(Me, Path); }))
      << "the killed program's open kept the profile";
  EXPECT_EQ(LookUp(Me, Path).Holders, 0);
}

// Opens Dir/F<i>.ini from this process until the daemon refuses one; the handles opened.
std::vector<int32_t> FillTable(Connection& C, const TempDir& Dir) {
  std::vector<int32_t> Handles;
  for (int i = 0; i <= SlotCount; ++i) {
    int32_t Handle = Open(C, Dir.File("F" + std::to_string(i) + ".ini"));
    if (Handle < 0) break;
    Handles.push_back(Handle);
  }
  return Handles;
}

TEST(Holders, AForkedWorkersWritesReachItsParentsFileOrFailNeverAnother) {
  struct Case {
    const char* Why;
    bool WorkerAsksBeforeTheParentEnds;
  };
  const Case Cases[] = {
      {"the worker used the handle while its parent ran", true},
      {"the worker's first call comes after its parent ended and the table filled", false},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    Daemon D;
    TempDir Dir;
    TempDir Others;
    const std::string Mine = Dir.File("mine.ini");
    // The parent opens mine.ini, forks the worker and ends without closing; the worker tells the
    // test its pid, then writes when told and reports the result.
    Child Parent([&](Channel& Talk) {
      Connection C;
      if (C.Connect() != 0) return 2;
      int32_t Handle = Open(C, Mine);
      if (Handle < 0) return 3;
      pid_t Worker = fork();
      if (Worker == 0) {
        int32_t Result = -2;
        if (K.WorkerAsksBeforeTheParentEnds) {
          int32_t Size = 0;
          OmbrixQueryProfile(C.Get(), Handle, OMBRIX_QUERY_SIZE, nullptr, nullptr, nullptr, 0,
                             &Result, &Size);
        }
        Talk.Send(static_cast<uint32_t>(getpid()));
        Talk.Next();  // the parent has ended and the table is full
        if (OmbrixWriteProfile(C.Get(), Handle, "Worker", "k", "w", 1, &Result) != 0) Result = -3;
        Talk.Send(static_cast<uint32_t>(Result));
        Talk.Next();
        _exit(0);
      }
      return 0;
    });
    uint32_t WorkerPid = Parent.Next();
    ASSERT_NE(WorkerPid, NoWord);
    EXPECT_EQ(Parent.Wait(), 0);
    // Another program fills the table; the parent's open is taken back where no one else holds
    // the profile.
    Connection Filler;
    ASSERT_EQ(Filler.Connect(), 0);
    std::vector<int32_t> Filled = FillTable(Filler, Others);
    ASSERT_GE(Filled.size(), static_cast<size_t>(SlotCount - 1));
    Parent.Send(1);
    int32_t Result = static_cast<int32_t>(Parent.Next());
    Parent.Send(1);
    if (K.WorkerAsksBeforeTheParentEnds) {
      EXPECT_EQ(Result, 0) << "the worker counts as holding what it used";
    }
    if (Result == 0) {
      EXPECT_EQ(ReadTreeFile(Mine), (TreeSpec{{"Worker", {{"k", "w"}}}}));
    } else {
      EXPECT_EQ(Result, -1);
    }
    for (int i = 0; i < static_cast<int>(Filled.size()); ++i) {
      EXPECT_EQ(ReadTreeFile(Others.File("F" + std::to_string(i) + ".ini")), TreeSpec{})
          << "the worker's write reached another profile";
    }
    kill(static_cast<pid_t>(WorkerPid), SIGKILL);
  }
}

TEST(Lookup, ARefusedOpenTellsItsCause) {
  Daemon D;
  TempDir Dir;
  Connection C;
  ASSERT_EQ(C.Connect(), 0);
  struct Case {
    const char* Why;
    std::string Path;
    int32_t Cause;
  };
  WriteFileBytes(Dir.File("damaged.ini"), NotAProfile);
  const Case Cases[] = {
      {"a folder that is not there", Dir.File("no/such.ini"), ENOENT},
      {"a file that holds no profile", Dir.File("damaged.ini"), OMBRIX_CAUSE_NOT_A_PROFILE},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    EXPECT_EQ(Open(C, K.Path), -1);
    Lookup L = LookUp(C, K.Path);
    EXPECT_EQ(L.Holders, 0);
    EXPECT_EQ(L.State, K.Cause);
  }
  // A full table is told apart from the file's faults.
  TempDir Others;
  std::vector<int32_t> Filled = FillTable(C, Others);
  ASSERT_EQ(Filled.size(), static_cast<size_t>(SlotCount));
  const std::string Extra = Dir.File("one-too-many.ini");
  EXPECT_EQ(Open(C, Extra), -1);
  EXPECT_EQ(LookUp(C, Extra).State, OMBRIX_CAUSE_TABLE_FULL);
  EXPECT_EQ(LookUp(C, Others.File("F0.ini")).Holders, 1);
}

}  // namespace
