// The loader: damaged files, every cut of a good file, files that are not regular, names too long
// to save, and the recovery of an interrupted save.
#include "files/profile_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "files/profile_format.h"
#include "host/platform/fault.h"
#include "tests/files/damaged_images.h"
#include "tests/files/file_test_util.h"
#include "tests/support/test_support.h"

namespace {

// The loader moves a backup back under the writer's save locks.
class ProfileLoader : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitProfileWriter(), 0);
    FaultReset();
  }
  void TearDown() override { FaultReset(); }
};

TEST_F(ProfileLoader, DamagedAndUnusualFiles) {
  TempDir Dir;
  const std::string Path = Dir.File("DAMAGED.INI");
  for (const DamagedImage& C : DamagedImages()) {
    SCOPED_TRACE(C.Why);
    WriteFileBytes(Path, C.File);
    int Descriptors = OpenDescriptors();
    Loaded L = LoadFile(Path);
    EXPECT_EQ(L.Result, C.Result);
    EXPECT_EQ(L.Tree, C.Result == 0 ? C.Tree : TreeSpec{}) << FormatTree(L.Tree);
    if (C.Result != 0) {
      ASSERT_NE(C.Refusal.Rule, nullptr) << "a refused image names the rule that refuses it";
      ItemList Apps;
      ListInit(&Apps, ListFreeOwned);
      ParseFault Fault{0, "", ""};
      EXPECT_EQ(
          ParseProfileImage(C.File.data(), static_cast<uint32_t>(C.File.size()), &Apps, &Fault),
          -1);
      FreeProfileTree(&Apps);
      EXPECT_EQ(std::string(Fault.Record), C.Refusal.Record);
      EXPECT_EQ(Fault.Offset, C.Refusal.Offset) << Fault.Rule;
      EXPECT_EQ(std::string(Fault.Rule), C.Refusal.Rule);
    }
    EXPECT_EQ(OpenDescriptors(), Descriptors) << "the file must be closed";
    EXPECT_EQ(ReadFileBytes(Path), C.File) << "the loader never changes a file";
  }
}

uint32_t LargestRead = 0;

bool RecordReads(Service S, CallArgs& Args, APIRET*) {
  if (S == Service::Read && Args.Count > LargestRead) LargestRead = Args.Count;
  return false;
}

// The image is allocated just before the body is read, at the size the header gives: a header
// larger than the file is refused before that, so a damaged file cannot make us ask for gigabytes.
TEST_F(ProfileLoader, HeaderLargerThanTheFileIsRefusedBeforeTheImageIsAllocated) {
  TempDir Dir;
  const std::string Path = Dir.File("HUGE.INI");
  for (uint32_t Claimed : {72u, 0x10000000u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(Claimed);
    Bytes File = ImageOf(OneKey);
    Put32(File, 8, Claimed);
    WriteFileBytes(Path, File);
    FaultReset();
    LargestRead = 0;
    FaultSetScript(RecordReads);
    EXPECT_EQ(LoadFile(Path).Result, -1);
    FaultReset();
    EXPECT_LE(LargestRead, HeaderLength) << "the body read, and so the image, must not happen";
  }
}

TEST_F(ProfileLoader, ParseFaultNamesTheRecordAndRule) {
  Bytes B = Patched(TwoKeys, [](Bytes& I) { Put32(I, 71, 42); });
  ItemList List;
  ListInit(&List, ListFreeOwned);
  ParseFault Fault{};
  EXPECT_EQ(ParseProfileImage(B.data(), static_cast<uint32_t>(B.size()), &List, &Fault), -1);
  EXPECT_EQ(Fault.Offset, 42u);
  EXPECT_STREQ(Fault.Record, "key");
  EXPECT_NE(Fault.Rule, nullptr);
  // What was built before the bad record stays for the caller to free.
  EXPECT_EQ(DumpTree(&List), (TreeSpec{{"A", {{"k", "xyz"}, {"m", ""}}}}));
  FreeProfileTree(&List);
}

// A file cut short at every length fails (except at 0, an empty file), and so does every image
// whose header claims only the first bytes: something always runs past the cut.
TEST_F(ProfileLoader, GoodFileCutAtEveryLength) {
  const TreeSpec Tree = {
      {"App", {{"key", "value"}, {"", ""}, {"last", "zz"}}}, {"Bare", {}}, {"B", {{"k", "v"}}}};
  const Bytes Good = ImageOf(Tree);
  TempDir Dir;
  const std::string Path = Dir.File("CUT.INI");
  for (size_t Length = 0; Length <= Good.size(); ++Length) {
    SCOPED_TRACE("cut at " + std::to_string(Length));
    WriteFileBytes(Path, Cut(Good, Length));
    Loaded L = LoadFile(Path);
    if (Length == 0) {
      EXPECT_EQ(L.Result, 0);
      EXPECT_EQ(L.Tree, TreeSpec{});
    } else if (Length == Good.size()) {
      EXPECT_EQ(L.Result, 0);
      EXPECT_EQ(L.Tree, Tree) << FormatTree(L.Tree);
    } else {
      EXPECT_EQ(L.Result, -1);
    }
    if (Length < HeaderLength) continue;
    Bytes Claimed = Cut(Good, Length);
    Put32(Claimed, 8, static_cast<uint32_t>(Length));
    ItemList List;
    ListInit(&List, ListFreeOwned);
    int32_t Result = ParseProfileImage(Claimed.data(), static_cast<uint32_t>(Length), &List);
    EXPECT_EQ(Result, Length == HeaderLength || Length == Good.size() ? 0 : -1);
    FreeProfileTree(&List);
  }
}

TEST_F(ProfileLoader, MissingFileIsCreatedEmpty) {
  TempDir Dir;
  const std::string Path = Dir.File("NEW.INI");
  Loaded L = LoadFile(Path);
  EXPECT_EQ(L.Result, 0);
  EXPECT_EQ(L.Tree, TreeSpec{});
  ASSERT_TRUE(FileExists(Path));
  EXPECT_TRUE(ReadFileBytes(Path).empty());
}

// Anything but a regular file is refused at once: a FIFO would otherwise block the open forever.
TEST_F(ProfileLoader, RefusesFilesThatAreNotRegular) {
  TempDir Dir;
  ASSERT_EQ(mkfifo(Dir.File("FIFO.INI").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(Dir.File("DIR.INI").c_str(), 0700), 0);
  for (const std::string& Path :
       {Dir.File("FIFO.INI"), Dir.File("DIR.INI"), std::string("/dev/null")}) {
    SCOPED_TRACE(Path);
    int Descriptors = OpenDescriptors();
    EXPECT_EQ(LoadFile(Path).Result, -1);
    EXPECT_EQ(OpenDescriptors(), Descriptors);
  }
}

// A profile whose temporary or backup name the file system cannot hold could never be saved, so it
// is not opened (nor created).
TEST_F(ProfileLoader, RefusesNamesWhoseSaveNamesAreTooLong) {
  TempDir Dir;
  ULONG Max = 0;
  ASSERT_EQ(HostQueryNameMax(Dir.File("x").c_str(), &Max), 0u);
  ASSERT_LE(Max, static_cast<ULONG>(MaxFileNameLength));
  // Relative names: the profile name itself holds at most 255 bytes.
  WorkingDirectory Here(Dir.Path());
  struct NameCase {
    const char* Why;
    std::string Name;
    bool Exists;
    int32_t Result;
  };
  const NameCase Cases[] = {
      {"a new file whose temporary name would be 1 byte too long", std::string(Max - 3, 'x'), false,
       -1},
      {"an existing file whose temporary name would be 1 byte too long", std::string(Max - 3, 'y'),
       true, -1},
      {"the temporary name just fits", std::string(Max - 4, 'x'), false, 0},
      {"a final .INI is dropped before the suffix is added", std::string(Max - 4, 'x') + ".INI",
       true, 0},
      {"a lower-case .ini is kept", std::string(Max - 7, 'x') + ".ini", true, -1},
  };
  for (const NameCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    if (C.Exists) WriteFileBytes(Dir.File(C.Name), ImageOf(OneKey));
    EXPECT_EQ(LoadFile(C.Name).Result, C.Result);
    EXPECT_EQ(FileExists(Dir.File(C.Name)), C.Exists || C.Result == 0);
  }
}

// A path of exactly Length bytes under Base (which is shorter), ending in Suffix, with the
// directories it needs made: components of at most 200 bytes, so none is too long to name.
std::string DeepPath(const std::string& Base, size_t Length, const std::string& Suffix) {
  std::string Path = Base;
  while (Length - Path.size() > 201 + Suffix.size()) {
    Path += "/" + std::string(200, 'd');
    EXPECT_EQ(mkdir(Path.c_str(), 0700), 0) << Path.size();
  }
  size_t Leaf = Length - Path.size() - 1 - Suffix.size();
  return Path + "/" + std::string(Leaf, 'p') + Suffix;
}

// The save names of a resolved path must each be a path the system takes (ResolvedPathCapacity
// bytes with the zero byte). A final .INI is replaced rather than extended, so a .INI path of any
// length a path can have loads and saves; any other path must leave room for the suffix.
TEST_F(ProfileLoader, LoadsAndSavesEveryPathWhoseSaveNamesFit) {
  struct PathCase {
    const char* Why;
    size_t Length;
    const char* Suffix;
    int32_t Result;
  };
  const size_t Longest = ResolvedPathCapacity - 1;
  const PathCase Cases[] = {
      {"a .INI path of the longest length", Longest, ".INI", 0},
      {"a .INI path as long as the longest plain one that fails", Longest - SaveSuffixLength + 1,
       ".INI", 0},
      {"a plain path whose save names just fit", Longest - SaveSuffixLength, "", 0},
      {"a plain path one byte longer", Longest - SaveSuffixLength + 1, "", -1},
  };
  for (const PathCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Dir;
    const std::string Path = DeepPath(Dir.Path(), C.Length, C.Suffix);
    ASSERT_EQ(Path.size(), C.Length);
    WriteFileBytes(Path, ImageOf(OneKey));
    ASSERT_EQ(Resolved(Path), Path) << "the test's directory must resolve to itself";
    // Opened as the daemon opens a relative name: the given name is short, its resolved path long.
    size_t Slash = Path.rfind('/');
    WorkingDirectory Here(Path.substr(0, Slash));
    Loaded L = LoadFile(Path.substr(Slash + 1));
    EXPECT_EQ(L.Result, C.Result);
    if (C.Result != 0) continue;
    EXPECT_EQ(L.Tree, OneKey);
    ItemList Apps;
    BuildTree(TwoKeys, &Apps);
    EXPECT_EQ(WriteProfileFile(Path.c_str(), &Apps), 0);
    FreeProfileTree(&Apps);
    EXPECT_EQ(ReadFileBytes(Path), ImageOf(TwoKeys));
  }
}

// A crash between the two renames of a save leaves the old copy under the backup name and no file:
// the loader moves it back, unless another name shares that backup.
TEST_F(ProfileLoader, RestoresTheBackupOfAnInterruptedSave) {
  TempDir Dir;
  WriteFileBytes(Dir.File("USER.~O~"), ImageOf(OneKey));
  Loaded L = LoadFile(Dir.File("USER.INI"));
  EXPECT_EQ(L.Result, 0);
  EXPECT_EQ(L.Tree, OneKey);
  EXPECT_EQ(ListDirectory(Dir.Path()), std::vector<std::string>{"USER.INI"});
  // The same for a name without the final .INI.
  WriteFileBytes(Dir.File("PLAIN.~O~"), ImageOf(TwoKeys));
  EXPECT_EQ(LoadFile(Dir.File("PLAIN")).Tree, TwoKeys);
  EXPECT_FALSE(FileExists(Dir.File("PLAIN.~O~")));
}

TEST_F(ProfileLoader, LeavesABackupThatAnotherNameShares) {
  struct ShareCase {
    const char* Why;
    const char* Opened;
    const char* Sibling;
  };
  const ShareCase Cases[] = {
      {"X opened while X.INI exists", "X", "X.INI"},
      {"X.INI opened while X exists", "X.INI", "X"},
  };
  for (const ShareCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    TempDir Dir;
    WriteFileBytes(Dir.File("X.~O~"), ImageOf(OneKey));
    WriteFileBytes(Dir.File(C.Sibling), {});
    Loaded L = LoadFile(Dir.File(C.Opened));
    EXPECT_EQ(L.Result, 0);
    EXPECT_EQ(L.Tree, TreeSpec{});
    EXPECT_EQ(ReadFileBytes(Dir.File("X.~O~")), ImageOf(OneKey));
  }
}

// Between the two renames of a save of X.INI there is no X.INI, and the old copy lies under X.~O~,
// the backup name that X shares. An open of X in that moment must wait for the save to end rather
// than take that copy for an interrupted save of its own: it would load X.INI's old tree as X.
struct SiblingRace {
  std::thread::id Saver;
  std::string Opened;
  std::mutex Lock;
  std::condition_variable Changed;
  bool Started = false;
  bool OpenerWaits = false;  // the opener asked for a lock while the save was between its renames
  bool OpenerDone = false;
  Loaded Result{};
  std::thread Opener;
};
SiblingRace* Race = nullptr;

bool OpenBetweenTheRenames(Service S, CallArgs& Args, APIRET*) {
  if (std::this_thread::get_id() != Race->Saver) {
    if (S == Service::RequestMutexSem) {
      std::lock_guard<std::mutex> Held(Race->Lock);
      Race->OpenerWaits = true;
      Race->Changed.notify_all();
    }
    return false;
  }
  // The second rename of the save: the temporary file goes to the profile's name.
  if (S == Service::Move && !Race->Started && strstr(Args.Name, ".~$~") != nullptr) {
    Race->Started = true;
    Race->Opener = std::thread([] {
      Loaded L = LoadFile(Race->Opened);
      std::lock_guard<std::mutex> Held(Race->Lock);
      Race->Result = L;
      Race->OpenerDone = true;
      Race->Changed.notify_all();
    });
    std::unique_lock<std::mutex> Held(Race->Lock);
    Race->Changed.wait(Held, [] { return Race->OpenerWaits || Race->OpenerDone; });
  }
  return false;
}

TEST_F(ProfileLoader, AnOpenDuringASaveOfTheNameSharingItsBackupLeavesTheBackup) {
  TempDir Dir;
  WriteFileBytes(Dir.File("X.INI"), ImageOf(OneKey));
  SiblingRace State;
  State.Saver = std::this_thread::get_id();
  State.Opened = Dir.File("X");
  Race = &State;
  ItemList Apps;
  BuildTree(TwoKeys, &Apps);
  FaultSetScript(OpenBetweenTheRenames);
  EXPECT_EQ(WriteProfileFile(Resolved(Dir.File("X.INI")).c_str(), &Apps), 0);
  FaultReset();
  FreeProfileTree(&Apps);
  ASSERT_TRUE(State.Started);
  State.Opener.join();
  Race = nullptr;
  EXPECT_EQ(State.Result.Result, 0);
  EXPECT_EQ(State.Result.Tree, TreeSpec{}) << "X must start empty, not with X.INI's old tree";
  EXPECT_TRUE(ReadFileBytes(Dir.File("X")).empty());
  EXPECT_EQ(ReadFileBytes(Dir.File("X.INI")), ImageOf(TwoKeys));
  EXPECT_EQ(ListDirectory(Dir.Path()), (std::vector<std::string>{"X", "X.INI"}));
}

}  // namespace
