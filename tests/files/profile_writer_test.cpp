// The writer: the byte layout of the file, the derived names, and how a save deals with what it
// finds beside the profile (leftover temporary files, stale backups, links, permissions, a missing
// file, and a second profile sharing its temporary and backup names).
#include "files/profile_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "files/profile_format.h"
#include "host/platform/fault.h"
#include "tests/files/file_test_util.h"
#include "tests/support/test_support.h"

namespace {

class ProfileWriter : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(InitProfileWriter(), 0);
    FaultReset();
  }
  void TearDown() override { FaultReset(); }
  TempDir Dir;
};

// Little-endian words, for writing expected images out.
void Word(Bytes& B, uint32_t V) {
  for (int i = 0; i < 4; ++i) B.push_back(static_cast<uint8_t>(V >> (8 * i)));
}
void Half(Bytes& B, uint16_t V) {
  B.push_back(static_cast<uint8_t>(V));
  B.push_back(static_cast<uint8_t>(V >> 8));
}
void Text(Bytes& B, const char* S, size_t Length) { B.insert(B.end(), S, S + Length); }

Bytes HeaderBytes(uint32_t Length) {
  Bytes B;
  Word(B, 0xFFFFFFFF), Word(B, 20), Word(B, Length), Word(B, 0), Word(B, 0);
  return B;
}

void AppBytes(Bytes& B, uint32_t Next, uint32_t FirstKey, uint16_t NameLength,
              uint32_t NameOffset) {
  Word(B, Next), Word(B, FirstKey), Word(B, 0), Half(B, NameLength), Half(B, NameLength),
      Word(B, NameOffset);
}

void KeyBytes(Bytes& B, uint32_t Next, uint16_t NameLength, uint32_t NameOffset,
              uint16_t ValueLength, uint32_t ValueOffset) {
  Word(B, Next), Word(B, 0), Half(B, NameLength), Half(B, NameLength), Word(B, NameOffset),
      Half(B, ValueLength), Half(B, ValueLength), Word(B, ValueOffset);
}

TEST_F(ProfileWriter, OneKeyLayoutIs71Bytes) {
  Bytes Expected = HeaderBytes(71);
  AppBytes(Expected, 0, 42, 2, 40);
  Text(Expected, "A", 2);
  KeyBytes(Expected, 0, 2, 66, 3, 68);
  Text(Expected, "k", 2);
  Text(Expected, "xyz", 3);
  EXPECT_EQ(ImageOf({{"A", {{"k", "xyz"}}}}), Expected);
}

TEST_F(ProfileWriter, EmptyLastValueLiesAtTheFileLength) {
  Bytes Expected = HeaderBytes(97);
  AppBytes(Expected, 0, 42, 2, 40);
  Text(Expected, "A", 2);
  KeyBytes(Expected, 71, 2, 66, 3, 68);
  Text(Expected, "k", 2);
  Text(Expected, "xyz", 3);
  KeyBytes(Expected, 0, 2, 95, 0, 97);
  Text(Expected, "m", 2);
  EXPECT_EQ(ImageOf({{"A", {{"k", "xyz"}, {"m", ""}}}}), Expected);
}

TEST_F(ProfileWriter, ApplicationsFollowOneAnotherAndBareOnesHaveNoKeyOffset) {
  Bytes Expected = HeaderBytes(71 + 22 + 22 + 26);
  AppBytes(Expected, 71, 42, 2, 40);
  Text(Expected, "A", 2);
  KeyBytes(Expected, 0, 2, 66, 3, 68);
  Text(Expected, "k", 2);
  Text(Expected, "xyz", 3);
  AppBytes(Expected, 93, 0, 2, 91);  // no keys: the next application follows its name
  Text(Expected, "B", 2);
  AppBytes(Expected, 0, 115, 2, 113);
  Text(Expected, "C", 2);
  KeyBytes(Expected, 0, 2, 139, 0, 141);
  Text(Expected, "k", 2);
  EXPECT_EQ(ImageOf({{"A", {{"k", "xyz"}}}, {"B", {}}, {"C", {{"k", ""}}}}), Expected);
}

TEST_F(ProfileWriter, NamesAreWrittenWithAllTheirBytes) {
  // A name from a file may hold a zero before its end; every NameLength byte goes back out.
  Bytes Image = ImageOf({{std::string("a\0b", 3), {}}});
  EXPECT_EQ(Bytes(Image.begin() + 40, Image.end()), (Bytes{'a', 0, 'b', 0}));
}

TEST_F(ProfileWriter, DerivedNames) {
  struct NameCase {
    const char* Why;
    const char* FileName;
    const char* Temp;
    const char* Backup;
  };
  const NameCase Cases[] = {
      {"a final .INI is dropped", "USER.INI", "USER.~$~", "USER.~O~"},
      {"lower-case .ini is kept", "user.ini", "user.ini.~$~", "user.ini.~O~"},
      {"mixed case is kept", "user.Ini", "user.Ini.~$~", "user.Ini.~O~"},
      {"no extension", "PROFILE", "PROFILE.~$~", "PROFILE.~O~"},
      {"exactly .INI leaves an empty base", ".INI", ".~$~", ".~O~"},
      {"too short to end in .INI", "INI", "INI.~$~", "INI.~O~"},
      {"only the last .INI goes", "/a.INI/B.INI.INI", "/a.INI/B.INI.~$~", "/a.INI/B.INI.~O~"},
  };
  for (const NameCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    char Temp[64];
    char Backup[64];
    DeriveSaveNames(C.FileName, Temp, Backup);
    EXPECT_STREQ(Temp, C.Temp);
    EXPECT_STREQ(Backup, C.Backup);
  }
}

TEST_F(ProfileWriter, SaveReplacesTheFileAndClearsDirty) {
  const std::string Path = Dir.File("USER.INI");
  WriteFileBytes(Path, ImageOf({{"Old", {{"k", "1"}}}}));
  const TreeSpec New = {{"A", {{"k", "xyz"}, {"m", ""}}}, {"B", {}}};
  EntryPtr Entry = MakeEntry(Path, New);
  int Descriptors = OpenDescriptors();
  EXPECT_EQ(SaveProfile(Entry.get()), 0);
  EXPECT_EQ(Entry->Dirty, 0);
  EXPECT_EQ(OpenDescriptors(), Descriptors);
  EXPECT_EQ(ReadFileBytes(Path), ImageOf(New));
  EXPECT_EQ(ListDirectory(Dir.Path()), std::vector<std::string>{"USER.INI"});
  EXPECT_EQ(LoadFile(Path).Tree, New);
}

TEST_F(ProfileWriter, EmptyProfileIsAZeroByteFileWrittenWithoutAWrite) {
  const std::string Path = Dir.File("EMPTY.INI");
  WriteFileBytes(Path, ImageOf({{"Old", {{"k", "1"}}}}));
  EntryPtr Entry = MakeEntry(Path, {});
  EXPECT_EQ(SaveProfile(Entry.get()), 0);
  EXPECT_EQ(FaultCallCount(Service::Write), 0u);
  EXPECT_GT(FaultCallCount(Service::Move), 0u) << "the calls must have been counted";
  EXPECT_TRUE(FileExists(Path));
  EXPECT_TRUE(ReadFileBytes(Path).empty());
  EXPECT_EQ(LoadFile(Path).Result, 0);
}

// A link planted under the temporary name must not redirect the write.
TEST_F(ProfileWriter, LinkUnderTheTemporaryNameIsNotFollowed) {
  const std::string Path = Dir.File("USER.INI");
  const std::string Victim = Dir.File("victim");
  WriteFileBytes(Path, {});
  WriteFileBytes(Victim, {'k', 'e', 'e', 'p'});
  ASSERT_EQ(symlink(Victim.c_str(), Dir.File("USER.~$~").c_str()), 0);
  EntryPtr Entry = MakeEntry(Path, {{"A", {{"k", "xyz"}}}});
  EXPECT_EQ(SaveProfile(Entry.get()), 0);
  EXPECT_EQ(ReadFileBytes(Victim), (Bytes{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(ReadFileBytes(Path), ImageOf({{"A", {{"k", "xyz"}}}}));
  struct stat St;
  ASSERT_EQ(lstat(Path.c_str(), &St), 0);
  EXPECT_TRUE(S_ISREG(St.st_mode));
  EXPECT_EQ(ListDirectory(Dir.Path()), (std::vector<std::string>{"USER.INI", "victim"}));
}

// A link planted where the temporary file is to be created, just before each create: the
// exclusive create fails rather than follow it. The save removes what is in the way and creates
// once more; a link planted again before that second create makes the save report -1 with nothing
// changed.
const char* PlantFrom = nullptr;
const char* PlantAt = nullptr;
int PlantsLeft = 0;

bool PlantLinkBeforeOpen(Service S, CallArgs& Args, APIRET*) {
  if (S == Service::Open && PlantsLeft > 0 && strcmp(Args.Name, PlantAt) == 0) {
    if (symlink(PlantFrom, PlantAt) != 0) ADD_FAILURE() << "cannot plant the link";
    --PlantsLeft;
  }
  return false;  // the layer goes on with the open
}

TEST_F(ProfileWriter, LinkPlantedBeforeTheCreateIsNotFollowed) {
  const std::string Path = Dir.File("USER.INI");
  const std::string Victim = Dir.File("victim");
  const std::string Temp = Dir.File("USER.~$~");
  struct PlantCase {
    int Plants;
    int32_t Result;
  };
  for (const PlantCase& C : {PlantCase{1, 0}, PlantCase{2, -1}}) {
    SCOPED_TRACE(C.Plants);
    WriteFileBytes(Path, ImageOf({{"Old", {{"k", "1"}}}}));
    WriteFileBytes(Victim, {'k', 'e', 'e', 'p'});
    EntryPtr Entry = MakeEntry(Path, {{"A", {{"k", "xyz"}}}});
    PlantFrom = Victim.c_str();
    PlantAt = Temp.c_str();
    PlantsLeft = C.Plants;
    FaultSetScript(PlantLinkBeforeOpen);
    EXPECT_EQ(SaveProfile(Entry.get()), C.Result);
    FaultReset();
    EXPECT_EQ(PlantsLeft, 0) << "a link was not planted";
    EXPECT_EQ(ReadFileBytes(Victim), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(ReadFileBytes(Path),
              C.Result == 0 ? ImageOf({{"A", {{"k", "xyz"}}}}) : ImageOf({{"Old", {{"k", "1"}}}}));
    EXPECT_EQ(Entry->Dirty, C.Result == 0 ? 0 : 1);
    // The next save removes the link and succeeds.
    EXPECT_EQ(SaveProfile(Entry.get()), 0);
    EXPECT_EQ(ReadFileBytes(Victim), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(ReadFileBytes(Path), ImageOf({{"A", {{"k", "xyz"}}}}));
    EXPECT_EQ(ListDirectory(Dir.Path()), (std::vector<std::string>{"USER.INI", "victim"}));
  }
}

// A file put under the name just after a save's renames (here while the save flushes the
// directory) is someone else's: the save took its new file's stamp from the file it wrote, so the
// next save refuses to replace the other file instead of taking it for its own.
const char* ReplaceAt = nullptr;

bool ReplaceFileAtFlush(Service S, CallArgs&, APIRET*) {
  if (S == Service::FlushDirectory && ReplaceAt != nullptr) {
    std::string Other = std::string(ReplaceAt) + ".other";
    WriteFileBytes(Other, ImageOf({{"Theirs", {{"k", "edit"}}}}));
    if (rename(Other.c_str(), ReplaceAt) != 0) ADD_FAILURE() << "cannot replace the file";
    ReplaceAt = nullptr;
  }
  return false;
}

TEST_F(ProfileWriter, AFileReplacedRightAfterTheRenamesIsNotTakenForTheSavedOne) {
  const std::string Path = Dir.File("USER.INI");
  WriteFileBytes(Path, ImageOf({{"Old", {{"k", "1"}}}}));
  EntryPtr Entry = MakeEntry(Path, {{"A", {{"k", "xyz"}}}});
  ReplaceAt = Path.c_str();
  FaultSetScript(ReplaceFileAtFlush);
  EXPECT_EQ(SaveProfile(Entry.get()), 0);
  FaultReset();
  EXPECT_EQ(ReplaceAt, nullptr) << "the file was never replaced";
  Entry->Dirty = 1;
  EXPECT_EQ(SaveProfile(Entry.get()), -1);
  EXPECT_EQ(Entry->LastSaveFailure.Step, SaveFailedChangedOutside);
  EXPECT_EQ(Entry->File.ChangedOutside, 1);
  EXPECT_EQ(ReadFileBytes(Path), ImageOf({{"Theirs", {{"k", "edit"}}}}));
}

// The new file takes the permissions (and, for root, the owner) of the file it replaces.
TEST_F(ProfileWriter, NewFileKeepsTheModeAndOwnerOfTheOld) {
  const std::string Path = Dir.File("PRIVATE.INI");
  for (mode_t Mode : {0600, 0640, 0604}) {
    SCOPED_TRACE(Mode);
    WriteFileBytes(Path, {});
    ASSERT_EQ(chmod(Path.c_str(), Mode), 0);
    bool Root = geteuid() == 0;
    if (Root) {
      ASSERT_EQ(chown(Path.c_str(), 4242, 4343), 0);
    }
    EntryPtr Entry = MakeEntry(Path, {{"A", {{"k", "secret"}}}});
    ASSERT_EQ(SaveProfile(Entry.get()), 0);
    struct stat St;
    ASSERT_EQ(stat(Path.c_str(), &St), 0);
    EXPECT_EQ(St.st_mode & 07777, Mode);
    if (Root) {
      EXPECT_EQ(St.st_uid, 4242u);
      EXPECT_EQ(St.st_gid, 4343u);
    }
  }
}

// What lies beside the profile when a save starts: a temporary file left over from an earlier
// failure is replaced; a backup beside an existing file is stale (a crash after the second rename,
// or a failed delete), since the file is the newer copy, and is deleted instead of making every
// save fail; a backup beside a missing file holds the old copy (a restoring rename that failed), so
// the first rename is skipped; with neither file nor backup (removed behind the daemon's back) the
// file is made anew. USER shares USER.INI's backup: while a backup may be its only complete copy,
// the save fails and leaves every file as it was.
TEST_F(ProfileWriter, SaveDealsWithWhatLiesBesideTheFile) {
  const Bytes Old = ImageOf({{"Old", {{"k", "1"}}}});
  const Bytes Other = ImageOf({{"Other", {{"k", "3"}}}});
  const TreeSpec New = {{"New", {{"k", "2"}}}};
  using Files = std::map<std::string, Bytes>;
  struct BesideCase {
    const char* Why;
    Files Before;
    int32_t Result;
  };
  const BesideCase Cases[] = {
      {"a leftover temporary file is replaced",
       {{"USER.INI", Old}, {"USER.~$~", Bytes(5000, 0x55)}},
       0},
      {"a stale backup beside the file is deleted and the save succeeds",
       {{"USER.INI", Old}, {"USER.~O~", ImageOf({{"Older", {{"k", "0"}}}})}},
       0},
      {"a missing file beside its backup is saved without the first rename",
       {{"USER.~O~", Old}},
       0},
      {"a removed file without a backup is made anew", {}, 0},
      {"a backup beside the file while the other name exists may be the other's",
       {{"USER.INI", Old}, {"USER.~O~", Other}, {"USER", Bytes{}}},
       -1},
      {"a backup beside a missing file while the other name exists is not taken over",
       {{"USER.~O~", Other}, {"USER", Bytes{}}},
       -1},
      {"a backup and a temporary file beside the file: the other name's save was cut off between "
       "its renames",
       {{"USER.INI", Old}, {"USER.~O~", Other}, {"USER.~$~", Bytes(100, 0x55)}},
       -1},
  };
  for (const BesideCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    for (const std::string& Name : ListDirectory(Dir.Path())) unlink(Dir.File(Name).c_str());
    for (const auto& [Name, Contents] : C.Before) WriteFileBytes(Dir.File(Name), Contents);
    EntryPtr Entry = MakeEntry(Dir.File("USER.INI"), New);
    EXPECT_EQ(SaveProfile(Entry.get()), C.Result);
    EXPECT_EQ(Entry->Dirty, C.Result == 0 ? 0 : 1);
    Files After;
    for (const std::string& Name : ListDirectory(Dir.Path())) {
      After[Name] = ReadFileBytes(Dir.File(Name));
    }
    const Files Expected = C.Result == 0 ? Files{{"USER.INI", ImageOf(New)}} : C.Before;
    EXPECT_EQ(After, Expected);
  }
}

// A profile whose file was removed while it was open is saved again: the file comes back, open to
// its owner alone, since there is no old file to take the permissions of.
TEST_F(ProfileWriter, ARemovedFileComesBackForItsOwnerAlone) {
  const TreeSpec New = {{"New", {{"k", "2"}}}};
  EntryPtr Entry = MakeEntry(Dir.File("GONE.INI"), New);
  ASSERT_EQ(SaveProfile(Entry.get()), 0);
  EXPECT_EQ(ReadFileBytes(Dir.File("GONE.INI")), ImageOf(New));
  struct stat St {};
  ASSERT_EQ(stat(Dir.File("GONE.INI").c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
  EXPECT_EQ(ListDirectory(Dir.Path()), std::vector<std::string>{"GONE.INI"});
}

// Makes Spec in Dir: "NAME/" a folder, "NAME>TARGET" a symbolic link, anything else an empty file.
void MakeDirectoryEntry(const TempDir& Dir, const std::string& Spec) {
  size_t Arrow = Spec.find('>');
  if (Arrow != std::string::npos) {
    ASSERT_EQ(symlink(Spec.substr(Arrow + 1).c_str(), Dir.File(Spec.substr(0, Arrow)).c_str()), 0);
  } else if (Spec.back() == '/') {
    ASSERT_EQ(mkdir(Dir.File(Spec.substr(0, Spec.size() - 1)).c_str(), 0700), 0);
  } else {
    WriteFileBytes(Dir.File(Spec), {});
  }
}

// What BackupMayBeSiblings says for each name of the pair, as a save of that name decides.
TEST_F(ProfileWriter, ABackupMayBeTheOtherNamesWhenItCouldBeItsOnlyCopy) {
  struct OwnerCase {
    const char* Why;
    std::vector<const char*> Files;
    int32_t ForIni;    // for X.INI
    int32_t ForPlain;  // for X
  };
  const OwnerCase Cases[] = {
      {"no backup", {"X.INI", "X"}, 0, 0},
      {"a backup beside X.INI alone is its own, and may be the only copy of the missing X",
       {"X.INI", "X.~O~"},
       0,
       1},
      {"a backup while both names exist", {"X.INI", "X", "X.~O~"}, 1, 1},
      {"X.INI cut off between its renames: its backup and temporary file beside X",
       {"X", "X.~O~", "X.~$~"},
       1,
       1},
      {"a temporary file beside X.INI without a backup is a leftover", {"X.INI", "X.~$~"}, 0, 0},
      // A name ending in / is a folder: only a regular file can be the other profile.
      {"a folder X beside X.INI and a backup: the backup is X.INI's own",
       {"X.INI", "X/", "X.~O~"},
       0,
       1},
      {"a folder X.INI beside X and a backup: the backup is X's own",
       {"X", "X.INI/", "X.~O~"},
       1,
       0},
      {"a folder X, a backup and a temporary file beside X.INI",
       {"X.INI", "X/", "X.~O~", "X.~$~"},
       0,
       1},
      {"a link X to a regular file counts as the other profile",
       {"X.INI", "X>X.INI", "X.~O~"},
       1,
       1},
      {"a link X to a folder does not", {"X.INI", "D/", "X>D", "X.~O~"}, 0, 1},
  };
  for (const OwnerCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    for (const std::string& Name : ListDirectory(Dir.Path())) {
      if (unlink(Dir.File(Name).c_str()) != 0) rmdir(Dir.File(Name).c_str());
    }
    for (const char* Name : C.Files) MakeDirectoryEntry(Dir, Name);
    // The folder resolved, not the names: X may be a link.
    const std::string Ini = Resolved(Dir.Path()) + "/X.INI";
    const std::string Plain = Resolved(Dir.Path()) + "/X";
    char Other[SaveNameCapacity];
    EXPECT_EQ(BackupMayBeSiblings(Ini.c_str(), Other), C.ForIni);
    EXPECT_EQ(std::string(Other), Plain);
    EXPECT_EQ(BackupMayBeSiblings(Plain.c_str(), Other), C.ForPlain);
    EXPECT_EQ(std::string(Other), Ini);
  }
}

// A stale backup beside a profile whose other name is a folder is the profile's own: the save
// replaces the file and clears the backup away. A profile named just .INI has its own folder as
// the other name.
TEST_F(ProfileWriter, AFolderAtTheOtherNameDoesNotStopSavesBesideAStaleBackup) {
  const TreeSpec New = {{"New", {{"k", "2"}}}};
  struct FolderCase {
    const char* Profile;
    const char* Folder;  // null: the other name is Dir itself
    const char* Backup;
  };
  const FolderCase Cases[] = {{"X.INI", "X", "X.~O~"}, {".INI", nullptr, ".~O~"}};
  for (const FolderCase& C : Cases) {
    SCOPED_TRACE(C.Profile);
    if (C.Folder != nullptr) {
      ASSERT_EQ(mkdir(Dir.File(C.Folder).c_str(), 0700), 0);
    }
    WriteFileBytes(Dir.File(C.Profile), {});
    WriteFileBytes(Dir.File(C.Backup), {1, 2, 3});
    EntryPtr Entry = MakeEntry(Dir.File(C.Profile), New);
    EXPECT_EQ(SaveProfile(Entry.get()), 0);
    EXPECT_EQ(ReadFileBytes(Dir.File(C.Profile)), ImageOf(New));
    EXPECT_FALSE(FileExists(Dir.File(C.Backup)));
    // A restore of the missing profile takes its backup back just as well.
    ASSERT_EQ(rename(Dir.File(C.Profile).c_str(), Dir.File(C.Backup).c_str()), 0);
    EXPECT_EQ(RestoreProfileBackup(Resolved(Dir.File(C.Profile)).c_str()), 0);
    EXPECT_EQ(ReadFileBytes(Dir.File(C.Profile)), ImageOf(New));
    unlink(Dir.File(C.Profile).c_str());
    if (C.Folder != nullptr) rmdir(Dir.File(C.Folder).c_str());
  }
}

// A.INI and A share their temporary and backup names (also when A is opened as ./A): their saves,
// under different entry locks, must never interleave their file steps.
TEST_F(ProfileWriter, SavesOfProfilesSharingSaveNamesDoNotInterleave) {
  WorkingDirectory Here(Dir.Path());
  WriteFileBytes(Dir.File("A.INI"), {});
  WriteFileBytes(Dir.File("A"), {});
  const TreeSpec First = {{"first", {{"k", std::string(3000, 'f')}}}};
  const TreeSpec Second = {{"second", {{"k", std::string(5000, 's')}}}};
  EntryPtr One = MakeEntry("A.INI", First);
  EntryPtr Two = MakeEntry("./A", Second);
  constexpr int Rounds = 300;
  int Failed[2] = {0, 0};
  // Each saver takes its entry's lock, as the daemon's threads do.
  DosReleaseMutexSem(One->EntryLock);
  DosReleaseMutexSem(Two->EntryLock);
  auto Saver = [&](ProfileEntry* Entry, int* Failures) {
    for (int i = 0; i < Rounds; ++i) {
      DosRequestMutexSem(Entry->EntryLock, SEM_INDEFINITE_WAIT);
      *Failures += SaveProfile(Entry) != 0;
      DosReleaseMutexSem(Entry->EntryLock);
    }
  };
  std::thread T1(Saver, One.get(), &Failed[0]);
  std::thread T2(Saver, Two.get(), &Failed[1]);
  T1.join();
  T2.join();
  EXPECT_EQ(Failed[0], 0);
  EXPECT_EQ(Failed[1], 0);
  EXPECT_EQ(ReadFileBytes(Dir.File("A.INI")), ImageOf(First));
  EXPECT_EQ(ReadFileBytes(Dir.File("A")), ImageOf(Second));
  EXPECT_EQ(ListDirectory(Dir.Path()), (std::vector<std::string>{"A", "A.INI"}));
}

}  // namespace
