// The fault seam: failing the Nth call, short writes, the simulated crash, scripts, counts, reset.
#include "host/platform/fault.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/dispatch.h"
#include "host/platform/os2.h"
#include "tests/support/test_support.h"

namespace {

// Drives the platform calls with faults armed and checks the return codes, the call counts and
// what is left on disk. Faults, script and counts belong to the whole process, so the fixture
// clears them around each of its tests. A test arms a fault, makes ordinary calls, then asks
// FaultFired and FaultCallCount what happened. The crash test records the disk after each step of
// a clean save and replays the save with the crash one change later each time.
constexpr ULONG WriterMode = 0x2192;

// The reset in SetUp gives a test zero counts whatever ran before it. The one in TearDown keeps an
// armed fault from reaching later tests in this process that do not use the fixture.
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { FaultReset(); }
  void TearDown() override { FaultReset(); }
};

std::string ReadText(const std::string& Path) {
  std::vector<uint8_t> Data = ReadFileBytes(Path);
  return std::string(Data.begin(), Data.end());
}

// Names and contents of the files in a directory.
std::map<std::string, std::string> Snapshot(const TempDir& Dir) {
  // The map sorts by name, so two snapshots compare equal whatever order the directory lists its
  // entries in.
  std::map<std::string, std::string> Files;
  for (const std::string& Name : ListDirectory(Dir.Path())) Files[Name] = ReadText(Dir.File(Name));
  return Files;
}

// The count includes "." and ".." and the descriptor opendir itself holds, so it is too high by a
// constant. Only the comparison of two counts means anything.
int OpenDescriptorCount() {
  DIR* D = opendir("/proc/self/fd");
  int Count = 0;
  while (readdir(D) != nullptr) ++Count;
  closedir(D);
  return Count;
}

// Drops the kind and keeps the return code: the tests need a file call to make, not its answer.
APIRET QueryKind(const std::string& Name) {
  ULONG Kind;
  return HostQueryPathKind(Name.c_str(), &Kind);
}

TEST_F(FaultTest, NthCallFailsOnceOrFromThenOn) {
  struct FailCase {
    const char* Why;
    uint32_t N;
    bool Persistent;
    // One expected code for each call after arming. The length of this list also sets how many
    // calls are made.
    std::vector<APIRET> Results;
  };
  const FailCase Cases[] = {
      {"transient: only the second call", 2, false, {0, 5, 0, 0}},
      {"persistent: the second and every later call", 2, true, {0, 5, 5, 5}},
      {"transient first call", 1, false, {5, 0, 0, 0}},
      {"armed beyond the calls made: nothing fires", 9, true, {0, 0, 0, 0}},
  };
  TempDir Dir;
  for (const FailCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    FaultReset();
    QueryKind(Dir.Path());  // calls before arming do not count towards N
    FaultFailNth(Service::QueryPathKind, C.N, ERROR_ACCESS_DENIED, C.Persistent);
    std::vector<APIRET> Results;
    for (size_t i = 0; i < C.Results.size(); ++i) Results.push_back(QueryKind(Dir.Path()));
    EXPECT_EQ(Results, C.Results);
    // Each case makes four calls, so N = 2 must have fired and N = 9 must not.
    EXPECT_EQ(FaultFired(), C.N <= C.Results.size());
    // The count runs from FaultReset while N runs from the arming, so the call made before arming
    // adds one: 4 + 1 = 5.
    EXPECT_EQ(FaultCallCount(Service::QueryPathKind), C.Results.size() + 1);
    EXPECT_EQ(FaultCallCount(Service::Open), 0u) << "other services are counted apart";
  }
}

TEST_F(FaultTest, ShortWriteWritesOnlyTheShortenedCount) {
  TempDir Dir;
  HFILE Handle;
  ULONG Action, Actual;
  ASSERT_EQ(DosOpen(Dir.File("f").c_str(), &Handle, &Action, 0, 0, 0x12, WriterMode, nullptr), 0u);
  // Arms the second write from here to stop after three bytes. The first and third must go through
  // whole.
  FaultShortWrite(2, 3);
  EXPECT_EQ(DosWrite(Handle, "aaaaa", 5, &Actual), NO_ERROR);
  EXPECT_EQ(Actual, 5u);
  EXPECT_EQ(DosWrite(Handle, "bbbbb", 5, &Actual), NO_ERROR);
  EXPECT_EQ(Actual, 3u) << "reported as success with the shortened count";
  EXPECT_TRUE(FaultFired());
  EXPECT_EQ(DosWrite(Handle, "ccccc", 5, &Actual), NO_ERROR);
  EXPECT_EQ(Actual, 5u);
  DosClose(Handle);
  // The file position moves on by the three bytes really written, so the c's follow them without a
  // gap: 5 + 3 + 5 = 13 bytes.
  EXPECT_EQ(ReadText(Dir.File("f")), "aaaaabbbccccc");
}

struct SaveStep {
  // True for a step that FaultCrashAt counts as a file change. A flush counts although it alters
  // no name or content; a close does not.
  bool ChangesFiles;
  std::function<APIRET()> Run;
};

// The file steps of a save: a temporary file written and flushed, the old file moved to the backup
// name, the temporary file moved in, the directory flushed, the backup deleted. Every step runs
// whatever the one before returned, to show that nothing reaches the disk after the crash.
std::vector<SaveStep> SaveSteps(const TempDir& Dir, HFILE* Handle, ULONG* Out) {
  // The lambdas copy these names but hold Handle and Out as pointers. The write therefore sees the
  // handle that the open stored, and the caller's variables must outlive the steps.
  std::string Base = Dir.File("P.INI"), Temp = Dir.File("P.~$~"), Backup = Dir.File("P.~O~");
  return {
      {true, [=] { return DosOpen(Temp.c_str(), Handle, Out, 3, 0, 0x12, WriterMode, nullptr); }},
      {true, [=] { return DosWrite(*Handle, "new", 3, Out); }},
      {true, [=] { return DosResetBuffer(*Handle); }},
      {false, [=] { return DosClose(*Handle); }},
      {true, [=] { return DosMove(Base.c_str(), Backup.c_str()); }},
      {true, [=] { return DosMove(Temp.c_str(), Base.c_str()); }},
      {true, [=] { return HostFlushDirectory(Base.c_str()); }},
      {true, [=] { return DosDelete(Backup.c_str()); }},
  };
}

TEST_F(FaultTest, CrashStopsEveryFileChangeFromTheKthOn) {
  // What the disk holds after each file-changing step of an uncrashed run.
  std::vector<std::map<std::string, std::string>> After;
  HFILE Handle = 0;
  ULONG Out;
  {
    TempDir Dir;
    WriteFileBytes(Dir.File("P.INI"), {'o', 'l', 'd'});
    // After[0] is the disk before any change, so After[n] is the disk after n changes. The seven
    // changing steps make eight entries.
    After.push_back(Snapshot(Dir));
    for (const SaveStep& Step : SaveSteps(Dir, &Handle, &Out)) {
      ASSERT_EQ(Step.Run(), NO_ERROR);
      if (Step.ChangesFiles) After.push_back(Snapshot(Dir));
    }
  }
  int Descriptors = OpenDescriptorCount();
  // Has no upper bound: the loop ends at the first K that no step reaches, which is 8 for seven
  // file changes.
  for (uint32_t K = 1;; ++K) {
    SCOPED_TRACE("crash at file change " + std::to_string(K));
    FaultReset();
    TempDir Dir;
    WriteFileBytes(Dir.File("P.INI"), {'o', 'l', 'd'});
    FaultCrashAt(K);
    // When the crash hits the open itself, the later steps must not work with a handle number left
    // from the previous round.
    Handle = 0;
    bool Crashed = false;
    for (const SaveStep& Step : SaveSteps(Dir, &Handle, &Out)) {
      APIRET Result = Step.Run();
      // Updated before the check, so the step that crashes must fail as well as all those after
      // it, the close included.
      Crashed = Crashed || FaultFired();
      if (Crashed) {
        EXPECT_NE(Result, NO_ERROR);
      }
    }
    if (!Crashed) break;
    EXPECT_EQ(QueryKind(Dir.Path()), ERROR_GEN_FAILURE) << "every file call fails";
    EXPECT_EQ(DosSleep(0), NO_ERROR) << "calls that are not file calls go on";
    FaultReset();
    ASSERT_LT(K - 1, After.size());
    // Change K itself must not happen. With K = 5 the second move fails, and the disk still has
    // the old file under its backup name, the temporary file, and no P.INI.
    EXPECT_EQ(Snapshot(Dir), After[K - 1]);
    EXPECT_EQ(OpenDescriptorCount(), Descriptors) << "DosClose released the descriptor";
  }
  // The loop breaks before its reset, so this count is from the last, uncrashed round alone.
  EXPECT_EQ(FaultCallCount(Service::Open), 1u);
}

TEST_F(FaultTest, CrashedCallsOnAnOpenFileFailWithGeneralFailure) {
  TempDir Dir;
  HFILE Handle;
  ULONG Action, Actual;
  ASSERT_EQ(DosOpen(Dir.File("f").c_str(), &Handle, &Action, 0, 0, 0x12, WriterMode, nullptr), 0u);
  FaultCrashAt(1);
  char Buffer[1];
  EXPECT_EQ(DosWrite(Handle, "x", 1, &Actual), ERROR_GEN_FAILURE);
  EXPECT_EQ(DosRead(Handle, Buffer, 1, &Actual), ERROR_GEN_FAILURE);
  EXPECT_EQ(DosResetBuffer(Handle), ERROR_GEN_FAILURE);
  EXPECT_EQ(DosClose(Handle), ERROR_GEN_FAILURE);
  HandleSlot Slot;
  // The close reports failure but still frees the handle, so a caller must not close it again.
  EXPECT_FALSE(LookupHandle(Handle, &Slot)) << "closed all the same";
  FaultReset();
  EXPECT_EQ(ReadFileBytes(Dir.File("f")).size(), 0u);
}

// The script is a plain function, so its tally lives outside it, and FaultReset does not clear it.
std::atomic<int> ScriptedReads{0};

// Returning true means the call is answered here, with *Result as its return code. Returning false
// passes it on to the real call.
bool AnswerReadsOnHandle77(Service S, CallArgs& Args, APIRET* Result) {
  if (S != Service::Read || Args.Handle != 77) return false;
  ++ScriptedReads;
  memcpy(Args.Buffer, "hi", 2);
  *Args.Actual = 2;
  *Result = NO_ERROR;
  return true;
}

TEST_F(FaultTest, ScriptTakesCallsOverAndLetsOthersThrough) {
  ScriptedReads = 0;
  FaultSetScript(AnswerReadsOnHandle77);
  char Buffer[4] = {};
  ULONG Actual = 0;
  EXPECT_EQ(DosRead(77, Buffer, sizeof Buffer, &Actual), NO_ERROR);
  EXPECT_EQ(Actual, 2u);
  EXPECT_EQ(std::string(Buffer, 2), "hi");
  EXPECT_EQ(DosRead(78, Buffer, sizeof Buffer, &Actual), ERROR_INVALID_HANDLE) << "not taken over";
  EXPECT_EQ(ScriptedReads, 1);
  EXPECT_EQ(FaultCallCount(Service::Read), 2u) << "scripted calls are counted too";
  EXPECT_FALSE(FaultFired()) << "a script is not a fault";
}

TEST_F(FaultTest, ResetDisarmsEverythingAndZeroesCounts) {
  TempDir Dir;
  FaultFailNth(Service::QueryPathKind, 1, ERROR_ACCESS_DENIED, true);
  FaultCrashAt(1);
  FaultShortWrite(1, 0);
  FaultSetScript(AnswerReadsOnHandle77);
  // Both a failure and a crash are armed; the code returned is the failure's, not the crash's
  // ERROR_GEN_FAILURE.
  EXPECT_EQ(QueryKind(Dir.Path()), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(FaultFired());
  FaultReset();
  EXPECT_FALSE(FaultFired());
  EXPECT_EQ(FaultCallCount(Service::QueryPathKind), 0u);
  EXPECT_EQ(QueryKind(Dir.Path()), NO_ERROR);
  HFILE Handle;
  ULONG Action, Actual;
  ASSERT_EQ(DosOpen(Dir.File("f").c_str(), &Handle, &Action, 0, 0, 0x12, WriterMode, nullptr), 0u);
  // A leftover crash would fail this write, and a leftover short write would cut it to 0 bytes.
  EXPECT_EQ(DosWrite(Handle, "abc", 3, &Actual), NO_ERROR);
  EXPECT_EQ(Actual, 3u);
  DosClose(Handle);
  char Buffer[2];
  EXPECT_EQ(DosRead(77, Buffer, 2, &Actual), ERROR_INVALID_HANDLE) << "the script is gone";
  EXPECT_FALSE(FaultFired());
}

TEST_F(FaultTest, ArmedFailureFiresOnceAmongManyThreads) {
  constexpr int Threads = 4, CallsEach = 500;
  // The 1000th of 2000 calls, in the middle of the run, where the threads are most likely to
  // overlap. A count that was not atomic could fire twice or not at all.
  FaultFailNth(Service::Sleep, Threads * CallsEach / 2, ERROR_TIMEOUT, false);
  std::atomic<int> Failures{0};
  std::vector<std::thread> Running;
  for (int t = 0; t < Threads; ++t) {
    Running.emplace_back([&] {
      for (int i = 0; i < CallsEach; ++i) {
        if (DosSleep(0) != NO_ERROR) ++Failures;
      }
    });
  }
  for (std::thread& T : Running) T.join();
  EXPECT_EQ(Failures, 1);
  // A lost increment would leave this below 2000.
  EXPECT_EQ(FaultCallCount(Service::Sleep), static_cast<uint32_t>(Threads * CallsEach));
}

TEST(ServiceName, NamesEveryServiceOnce) {
  std::set<std::string> Seen;
  for (uint8_t i = 0; i < static_cast<uint8_t>(Service::Count); ++i) {
    const char* Name = ServiceName(static_cast<Service>(i));
    ASSERT_NE(Name, nullptr);
    // The insert reports false for a name already seen, which means two services share it.
    EXPECT_TRUE(Seen.insert(Name).second) << Name;
  }
  EXPECT_STREQ(ServiceName(Service::Open), "DosOpen");
  EXPECT_STREQ(ServiceName(Service::QueryMem), "DosQueryMem");
}

}  // namespace
