// Saves and loads under failing platform calls and simulated crashes. Every call a save makes is
// failed in turn, once and from then on; every file change is in turn the last one to reach the
// disk. Whatever happens, the profile's file (or, between the two renames, its backup) holds the
// complete old or the complete new tree, a failed save leaves Dirty set, and the next save
// succeeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "host/platform/fault.h"
#include "tests/files/file_test_util.h"
#include "tests/support/test_support.h"

namespace {

const TreeSpec Older = {{"Older", {{"k", "stale"}}}};
const TreeSpec Old = {{"Old", {{"k", "old value"}, {"two", "2"}}}};
const TreeSpec New = {
    {"New", {{"k", "new value"}, {"e", ""}}}, {"Bare", {}}, {"Old", {{"k", "x"}}}};

// What lies beside the profile when the save starts.
enum class Start { Plain, StaleBackup, BackupHoldsOld };
struct StartCase {
  const char* Why;
  Start State;
};
const StartCase Starts[] = {
    {"the file holds the old tree", Start::Plain},
    {"a stale backup lies beside the file", Start::StaleBackup},
    {"the file is missing and its backup holds the old tree", Start::BackupHoldsOld},
};

class SaveFaults : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitProfileWriter(), 0);
    FaultReset();
    Path = Dir.File("USER.INI");
    Temp = Dir.File("USER.~$~");
    Backup = Dir.File("USER.~O~");
  }
  void TearDown() override { FaultReset(); }

  void Prepare(Start State) {
    for (const std::string& Name : ListDirectory(Dir.Path())) unlink(Dir.File(Name).c_str());
    if (State != Start::BackupHoldsOld) WriteFileBytes(Path, ImageOf(Old));
    if (State == Start::StaleBackup) WriteFileBytes(Backup, ImageOf(Older));
    if (State == Start::BackupHoldsOld) WriteFileBytes(Backup, ImageOf(Old));
  }

  // After any save, failed or not: what is on disk loads as the old or the new tree, and one more
  // save, with nothing failing, puts the new tree in place and leaves nothing beside it.
  void ExpectRecoverable(ProfileEntry* Entry, bool MayBeNew) {
    Loaded L = LoadFile(Path);
    EXPECT_EQ(L.Result, 0);
    if (!(L.Tree == Old || (MayBeNew && L.Tree == New))) {
      ADD_FAILURE() << "loaded " << FormatTree(L.Tree);
    }
    EXPECT_EQ(SaveProfile(Entry), 0);
    EXPECT_EQ(Entry->Dirty, 0);
    EXPECT_EQ(ReadFileBytes(Path), ImageOf(New));
    EXPECT_EQ(ListDirectory(Dir.Path()), std::vector<std::string>{"USER.INI"});
  }

  TempDir Dir;
  std::string Path, Temp, Backup;
};

constexpr uint32_t MaxCalls = 64;  // no save makes this many calls of one service

// For every service and N = 1, 2, ...: the Nth call fails (once, or from then on) until a save
// no longer reaches an Nth call.
TEST_F(SaveFaults, EveryFailingCall) {
  uint32_t FiredFor[static_cast<int>(Service::Count)] = {};
  for (const StartCase& St : Starts) {
    for (bool Persistent : {false, true}) {
      for (int s = 0; s < static_cast<int>(Service::Count); ++s) {
        Service S = static_cast<Service>(s);
        for (uint32_t N = 1; N <= MaxCalls; ++N) {
          SCOPED_TRACE(std::string(St.Why) + ", " + ServiceName(S) + " call " + std::to_string(N) +
                       (Persistent ? " fails from then on" : " fails once"));
          Prepare(St.State);
          EntryPtr Entry = MakeEntry(Path, New);
          int Descriptors = OpenDescriptors();
          FaultFailNth(S, N, ERROR_ACCESS_DENIED, Persistent);
          int32_t Result = SaveProfile(Entry.get());
          bool Fired = FaultFired();
          FaultReset();
          EXPECT_EQ(OpenDescriptors(), Descriptors);
          if (!Fired) {
            EXPECT_EQ(Result, 0);
            break;
          }
          ++FiredFor[s];
          // Only failing deletes can leave the temporary file or the backup behind.
          if (S != Service::Delete) {
            EXPECT_FALSE(FileExists(Temp));
          }
          if (Result == 0) {
            EXPECT_EQ(Entry->Dirty, 0);
            EXPECT_EQ(ReadFileBytes(Path), ImageOf(New));
            if (S != Service::Delete) {
              EXPECT_FALSE(FileExists(Backup));
            }
          } else {
            EXPECT_EQ(Result, -1);
            EXPECT_EQ(Entry->Dirty, 1);
            if (FileExists(Path)) {
              // Only a failed directory flush reports -1 with the new file in place.
              Bytes Now = ReadFileBytes(Path);
              EXPECT_TRUE(Now == ImageOf(Old) ||
                          (S == Service::FlushDirectory && Now == ImageOf(New)));
            } else {
              // The file is missing only where it was missing, or when the restoring rename failed.
              EXPECT_TRUE(St.State == Start::BackupHoldsOld || (S == Service::Move && Persistent));
              EXPECT_EQ(ReadFileBytes(Backup), ImageOf(Old));
            }
          }
          ExpectRecoverable(Entry.get(), Result == 0 || S == Service::FlushDirectory);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
  for (Service S : {Service::Open, Service::Write, Service::ResetBuffer, Service::Move,
                    Service::Delete, Service::FlushDirectory, Service::QueryPathKind,
                    Service::CopyFileMode, Service::RequestMutexSem}) {
    EXPECT_GT(FiredFor[static_cast<int>(S)], 0u) << ServiceName(S) << " was never failed";
  }
}

// For K = 1, 2, ...: the Kth file change is the first that does not reach the disk, and every call
// after it fails, as in a crash. What the disk holds then loads as the old or the new tree; a save
// that reported 0 always left the new one.
TEST_F(SaveFaults, CrashAtEveryFileChange) {
  for (const StartCase& St : Starts) {
    uint32_t Crashes = 0;
    for (uint32_t K = 1; K <= MaxCalls; ++K) {
      SCOPED_TRACE(std::string(St.Why) + ", crash at file change " + std::to_string(K));
      Prepare(St.State);
      EntryPtr Entry = MakeEntry(Path, New);
      FaultCrashAt(K);
      int32_t Result = SaveProfile(Entry.get());
      bool Fired = FaultFired();
      FaultReset();
      Loaded L = LoadFile(Path);
      EXPECT_EQ(L.Result, 0);
      if (Result == 0) {
        EXPECT_EQ(L.Tree, New) << "a save that returned 0 must be on disk";
      } else {
        EXPECT_EQ(Entry->Dirty, 1);
        if (!(L.Tree == Old || L.Tree == New)) ADD_FAILURE() << "loaded " << FormatTree(L.Tree);
      }
      ExpectRecoverable(Entry.get(), true);
      if (HasFatalFailure() || !Fired) break;
      ++Crashes;
    }
    // Deleting the leftovers, creating, writing, flushing, two renames, the flush and the delete.
    EXPECT_GE(Crashes, 6u) << St.Why;
  }
}

// Named cases of the durability rules: the data is flushed before the renames and the directory
// after them, and each failure is reported, with the step and the error the entry keeps and the
// line that names them.
TEST_F(SaveFaults, DurabilityFailuresAreReported) {
  struct DurabilityCase {
    const char* Why;
    void (*Arm)();
    bool NewInPlace;
    SaveFailure Failure;
    const char* Said;  // the temporary name stands for %T
  };
  const DurabilityCase Cases[] = {
      {"a short write fails the save and removes the temporary file",
       [] { FaultShortWrite(1, 10); },
       false,
       {SaveFailedWriteTemp, ERROR_DISK_FULL},
       "the temporary file %T cannot be written (no space left on the device)"},
      {"a failed flush of the data is a failed write",
       [] { FaultFailNth(Service::ResetBuffer, 1, ERROR_WRITE_FAULT, false); },
       false,
       {SaveFailedFlushTemp, ERROR_WRITE_FAULT},
       "the temporary file %T cannot be flushed to disk (I/O error)"},
      {"a failed copy of the permissions fails the save",
       [] { FaultFailNth(Service::CopyFileMode, 1, ERROR_ACCESS_DENIED, false); },
       false,
       {SaveFailedCopyMode, ERROR_ACCESS_DENIED},
       "the temporary file %T cannot be given the file's permissions (permission denied)"},
      {"a failed directory flush reports -1 with the new file in place",
       [] { FaultFailNth(Service::FlushDirectory, 1, ERROR_WRITE_FAULT, false); },
       true,
       {SaveFailedFlushDirectory, ERROR_WRITE_FAULT},
       "its directory cannot be flushed to disk (I/O error)"},
  };
  for (const DurabilityCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    Prepare(Start::Plain);
    EntryPtr Entry = MakeEntry(Path, New);
    C.Arm();
    EXPECT_EQ(SaveProfile(Entry.get()), -1);
    EXPECT_TRUE(FaultFired());
    FaultReset();
    EXPECT_EQ(Entry->Dirty, 1);
    EXPECT_EQ(Entry->LastSaveFailure.Step, C.Failure.Step);
    EXPECT_EQ(Entry->LastSaveFailure.Error, C.Failure.Error);
    char Text[3 * SaveNameCapacity];
    DescribeSaveFailure(Entry->ResolvedPath, Entry->LastSaveFailure, Text, sizeof Text);
    std::string Said = C.Said;
    if (size_t At = Said.find("%T"); At != std::string::npos) {
      Said.replace(At, 2,
                   std::string(Entry->ResolvedPath, strlen(Entry->ResolvedPath) - 4) + ".~$~");
    }
    EXPECT_EQ(std::string(Text), Said);
    EXPECT_EQ(ReadFileBytes(Path), ImageOf(C.NewInPlace ? New : Old));
    EXPECT_FALSE(FileExists(Temp));
    ExpectRecoverable(Entry.get(), C.NewInPlace);
    EXPECT_EQ(Entry->LastSaveFailure.Step, SaveFailedNot) << "a success clears it";
  }
}

// Written to by the script of the test below, in its child process.
std::atomic<bool> WriteHeld{false};
std::atomic<bool> WriteGoesOn{false};

// Holds the first write of a temporary file until WriteGoesOn.
bool HoldFirstWrite(Service S, CallArgs&, APIRET*) {
  if (S != Service::Write || WriteHeld.exchange(true)) return false;
  while (!WriteGoesOn.load()) std::this_thread::yield();
  return false;
}

// The end of the process closes saving: a save writing its temporary file has the file deleted
// under it and fails before any rename, the profile's file untouched; a later save fails at once.
// In a child process: the end cannot be undone.
TEST_F(SaveFaults, TheEndOfTheProcessDeletesTheTemporaryFileOfASaveStillWriting) {
  Prepare(Start::Plain);
  EXPECT_EXIT(
      {
        EntryPtr Entry = MakeEntry(Path, New);
        FaultSetScript(HoldFirstWrite);
        int32_t Saved = 99;
        SaveFailure Why{};
        // The writer's own call: the entry's lock belongs to the test's thread.
        std::thread Saver([&] {
          Saved = WriteProfileFile(Entry->ResolvedPath, &Entry->Apps);
          Why = LastWriteFailure();
        });
        while (!WriteHeld.load()) std::this_thread::yield();
        EndSaves(1000);
        bool TempGone = !FileExists(Temp);
        WriteGoesOn = true;
        Saver.join();
        FaultSetScript(nullptr);
        bool Good = TempGone && Saved == -1 && Why.Step == SaveFailedEnding &&
                    ReadFileBytes(Path) == ImageOf(Old) && !FileExists(Temp) &&
                    !FileExists(Backup) && SaveProfile(Entry.get()) == -1 &&
                    Entry->LastSaveFailure.Step == SaveFailedEnding && !FileExists(Temp);
        _exit(Good ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Every failing call during a load: the load fails or gives the whole tree, and leaves no file open
// and nothing allocated.
TEST_F(SaveFaults, LoadUnderEveryFailingCall) {
  for (const StartCase& St : {Starts[0], Starts[2]}) {
    for (int s = 0; s < static_cast<int>(Service::Count); ++s) {
      Service S = static_cast<Service>(s);
      for (uint32_t N = 1; N <= MaxCalls; ++N) {
        SCOPED_TRACE(std::string(St.Why) + ", " + ServiceName(S) + " call " + std::to_string(N));
        Prepare(St.State);
        int Descriptors = OpenDescriptors();
        FaultFailNth(S, N, ERROR_ACCESS_DENIED, false);
        Loaded L = LoadFile(Path);
        bool Fired = FaultFired();
        FaultReset();
        EXPECT_EQ(OpenDescriptors(), Descriptors);
        if (L.Result == 0) {
          EXPECT_EQ(L.Tree, Old);
        } else {
          EXPECT_EQ(L.Result, -1);
          EXPECT_EQ(L.Tree, TreeSpec{});
        }
        // Nothing is lost: a second load finds the old tree.
        EXPECT_EQ(LoadFile(Path).Tree, Old);
        if (!Fired) break;
      }
    }
  }
}

}  // namespace
