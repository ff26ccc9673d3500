// The client library's offline calls, through its exported interface alone: a profile written and
// read back whole, damaged bytes judged with the offset, record and rule that check names, files
// that cannot be read, and items refused before anything is touched.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/ombrix_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One application and its keys, as a test spells them.
struct App {
  std::string Name;
  // A vector keeps the order of the keys and any repeated name, so comparing two profiles also
  // checks both. Everything relies on this: its application "A" holds "k" twice with different
  // values.
  std::vector<std::pair<std::string, std::string>> Keys;
  bool operator==(const App&) const = default;
};
using Profile = std::vector<App>;

class OfflineTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so the template has to be a writable array and not a
  // pointer to a literal. Each test thereby gets a directory of its own.
  void SetUp() override {
    char Template[] = "/tmp/ombrix-offline-XXXXXX";
    ASSERT_NE(mkdtemp(Template), nullptr);
    Dir = Template;
  }
  void TearDown() override { ASSERT_EQ(system(("rm -rf '" + Dir + "'").c_str()), 0); }

  std::string Dir;
};

// Flattens a profile into the library's item list: an application is an item with value size -1
// and no value, and its keys follow it. {"A", {{"k", "xyz"}}} becomes {"A", 1, -1, null}, {"k", 1,
// 3, "xyz"}. The items point into P's strings, so P must outlive them and stay unchanged.
std::vector<OmbrixItem> ItemsOf(const Profile& P) {
  std::vector<OmbrixItem> Items;
  for (const App& A : P) {
    Items.push_back({A.Name.c_str(), static_cast<uint32_t>(A.Name.size()), -1, nullptr});
    for (const auto& [Key, Value] : A.Keys) {
      Items.push_back({Key.c_str(), static_cast<uint32_t>(Key.size()),
                       static_cast<int32_t>(Value.size()), Value.data()});
    }
  }
  return Items;
}

// The profile of a block of items, which it frees.
Profile ProfileOf(OmbrixItem* Items, uint32_t Count) {
  Profile P;
  for (uint32_t i = 0; i < Count; ++i) {
    // The length is passed because a name may hold zero bytes: "A\0B" would otherwise stop at "A"
    // and look like another application.
    std::string Name(Items[i].Name, Items[i].NameLength);
    EXPECT_EQ(Items[i].Name[Items[i].NameLength], '\0') << "a zero byte follows every name";
    // A negative size marks an application; zero is a key with an empty value.
    if (Items[i].ValueSize < 0) {
      P.push_back({Name, {}});
    } else {
      const char* Value = static_cast<const char*>(Items[i].Value);
      // The key joins the application added last, so the block must begin with an application
      // item: back() of an empty vector is undefined.
      P.back().Keys.emplace_back(Name, std::string(Value, Value + Items[i].ValueSize));
    }
  }
  // Names and values have been copied into P by now. The caller's pointer is stale after this and
  // may be reused for the next read.
  OmbrixFreeItems(Items);
  return P;
}

// Saves P and returns the library's Result. The call itself is expected to return 0 even when the
// save fails, since a failed save is told through Result and the text. The starting values 99 and
// "unset" show up in a test if the library leaves either output untouched.
int32_t Write(const std::string& Path, const Profile& P, std::string* Why = nullptr) {
  std::vector<OmbrixItem> Items = ItemsOf(P);
  int32_t Result = 99;
  char Text[256] = "unset";
  EXPECT_EQ(OmbrixWriteProfileFile(Path.c_str(), Items.data(), static_cast<uint32_t>(Items.size()),
                                   &Result, Text, sizeof Text),
            0);
  if (Why != nullptr) *Why = Text;
  return Result;
}

// Reads the file in binary, byte for byte. A file that cannot be opened gives an empty vector, the
// same as an empty file.
Bytes FileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(In), {});
}

// Stores V with its lowest byte first, whatever the host's byte order: Put32(B, 8, 19) sets bytes
// 8 to 11 to 13 00 00 00 in hex. B must already reach At + 3.
void Put32(Bytes& B, size_t At, uint32_t V) {
  for (int i = 0; i < 4; ++i) B[At + i] = static_cast<uint8_t>(V >> (8 * i));
}

// Each entry is an edge of the format: an application without keys, a name with a zero byte inside
// that begins like the next one, an empty value, a repeated key name, a value of nothing but zero
// bytes, and a value of the greatest size allowed.
const Profile Everything = {
    {"Empty", {}},
    {std::string("A\0B", 3), {{"k", ""}}},
    {"A", {{"k", "1"}, {"k", std::string(70, '\0')}}},
    {"Big", {{"v", std::string(OMBRIX_MAX_VALUE_SIZE, 'x')}}},
};

TEST_F(OfflineTest, AProfileWrittenReadsBackWithEverythingAFileCanHold) {
  std::string Path = Dir + "/ALL.INI";
  ASSERT_EQ(Write(Path, Everything), 0);
  OmbrixItem* Items = nullptr;
  uint32_t Count = 0;
  int32_t Result = 99, Error = 99;
  OmbrixFault Fault{};
  ASSERT_EQ(OmbrixReadProfileFile(Path.c_str(), &Items, &Count, &Result, &Error, &Fault), 0);
  ASSERT_EQ(Result, 0);
  // ProfileOf frees the block, which lets the same Items variable take the second block below.
  EXPECT_EQ(ProfileOf(Items, Count), Everything);

  // The file's bytes judge the same as the file, and a save's backup is gone.
  Bytes Image = FileBytes(Path);
  ASSERT_EQ(OmbrixParseProfileImage(Image.data(), static_cast<uint32_t>(Image.size()), &Items,
                                    &Count, &Result, &Fault),
            0);
  ASSERT_EQ(Result, 0);
  EXPECT_EQ(ProfileOf(Items, Count), Everything);
  EXPECT_NE(access((Dir + "/ALL.~O~").c_str(), F_OK), 0);

  // Written again, the file is replaced whole; an empty profile is an empty file.
  ASSERT_EQ(Write(Path, {}), 0);
  // Nothing of the longer first save may remain: an overwrite in place without truncation would
  // leave old bytes here.
  EXPECT_TRUE(FileBytes(Path).empty());
}

TEST_F(OfflineTest, DamagedBytesGetTheOffsetRecordAndRuleOfTheLoader) {
  std::string Path = Dir + "/ONE.INI";
  ASSERT_EQ(Write(Path, {{"A", {{"k", "xyz"}}}}), 0);
  const Bytes Good = FileBytes(Path);  // the key record lies at 42
  struct Case {
    const char* Why;
    Bytes Image;
    int32_t NotAProfile;
    uint32_t Offset;
    const char* Record;
    std::string Rule;
  };
  // Each image starts as a copy of the good file and gets one kind of damage, so the fault
  // reported can be traced to that damage.
  Bytes OtherSignature = Good, Cut = Good, Loop = Good, BadLength = Good;
  Put32(OtherSignature, 0, 0x12345678);
  Put32(OtherSignature, 4, 0x12345678);
  // The length field at offset 8 still states the full size, so the fault is reported at 8 and not
  // at the missing last byte.
  Cut.resize(Good.size() - 1);
  Put32(Loop, 42, 42);  // the key's next key is itself
  // 19 is the largest length that is still too small, as the header alone takes 20 bytes.
  Put32(BadLength, 8, 19);
  // The first case alone expects NotAProfile to be 1: its signature says it is some other file,
  // while the rest are profiles that are damaged.
  const Case Cases[] = {
      {"another kind of file", OtherSignature, 1, 0, "header", "the signature is not FFFFFFFF"},
      {"shorter than a header", Bytes(Good.begin(), Good.begin() + 19), 0, 0, "header",
       "the file holds 19 bytes, fewer than a 20-byte header"},
      {"a file length below 20", BadLength, 0, 8, "header",
       "the file length is below 20 or above 2^31 - 1"},
      {"cut short", Cut, 0, 8, "header",
       ("the header gives a file length of " + std::to_string(Good.size()) +
        " bytes but the file holds only " + std::to_string(Cut.size()))},
      {"a chain that leads back", Loop, 0, 42, "key",
       "the record overlaps one already read (a chain leads back)"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    // A pointer that is not null, so that the check for null below proves the call cleared it. It
    // must not be followed or freed.
    OmbrixItem* Items = reinterpret_cast<OmbrixItem*>(1);
    uint32_t Count = 0;
    int32_t Result = 99;
    OmbrixFault Fault{};
    // Damage is a finding, not a failed call: the status is 0 and the verdict comes in Result and
    // Fault.
    ASSERT_EQ(OmbrixParseProfileImage(C.Image.data(), static_cast<uint32_t>(C.Image.size()), &Items,
                                      &Count, &Result, &Fault),
              0);
    EXPECT_EQ(Result, OMBRIX_RESULT_FAILED);
    EXPECT_EQ(Items, nullptr);
    EXPECT_EQ(Fault.NotAProfile, C.NotAProfile);
    EXPECT_EQ(Fault.Offset, C.Offset);
    EXPECT_STREQ(Fault.Record, C.Record);
    EXPECT_EQ(Fault.Rule, C.Rule);
  }
}

TEST_F(OfflineTest, FilesThatCannotBeReadSayWhyAndNothingIsCreated) {
  mkdir((Dir + "/folder").c_str(), 0700);
  const struct {
    const char* Why;
    std::string Path;
    int32_t Error;
  } Cases[] = {
      {"no such file", Dir + "/MISSING.INI", ENOENT},
      {"a directory", Dir + "/folder", EINVAL},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Why);
    OmbrixItem* Items = nullptr;
    uint32_t Count = 0;
    int32_t Result = 99, Error = 0;
    OmbrixFault Fault{};
    // Unlike damaged contents, a file that cannot be read fails the call itself, and Error carries
    // the system's error number. Error starts at 0, so a match shows that the call set it.
    EXPECT_EQ(OmbrixReadProfileFile(C.Path.c_str(), &Items, &Count, &Result, &Error, &Fault),
              OMBRIX_ERROR_OPEN_FAILED);
    EXPECT_EQ(Error, C.Error);
    EXPECT_EQ(Items, nullptr);
  }
  // An open that creates missing files would leave one behind here.
  EXPECT_NE(access((Dir + "/MISSING.INI").c_str(), F_OK), 0);
}

TEST_F(OfflineTest, ItemsAProfileCannotHoldAreRefusedBeforeAnythingIsTouched) {
  std::string Path = Dir + "/BAD.INI";
  // One past each limit, the smallest sizes that must be refused. Both strings have to outlive
  // Cases, whose items point into them.
  std::string Long(OMBRIX_MAX_NAME_LENGTH + 1, 'n');
  std::string Value(OMBRIX_MAX_VALUE_SIZE + 1, 'v');
  // The first case has size 0, which makes it a key because an application needs a negative size.
  // The last claims 3 bytes but gives no pointer to them.
  const struct {
    const char* Why;
    std::vector<OmbrixItem> Items;
  } Cases[] = {
      {"a key before any application", {{"k", 1, 0, nullptr}}},
      {"a name too long", {{Long.c_str(), static_cast<uint32_t>(Long.size()), -1, nullptr}}},
      {"a value too long",
       {{"A", 1, -1, nullptr}, {"k", 1, static_cast<int32_t>(Value.size()), Value.data()}}},
      {"a value that is missing", {{"A", 1, -1, nullptr}, {"k", 1, 3, nullptr}}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Why);
    int32_t Result = 99;
    EXPECT_EQ(OmbrixWriteProfileFile(Path.c_str(), C.Items.data(),
                                     static_cast<uint32_t>(C.Items.size()), &Result, nullptr, 0),
              OMBRIX_ERROR_INVALID_PARAMETER);
    // Result keeps its starting value, and no file appears: the items are judged before the save
    // begins.
    EXPECT_EQ(Result, 99);
    EXPECT_NE(access(Path.c_str(), F_OK), 0);
  }
}

TEST_F(OfflineTest, AFileThatCannotBeWrittenIsNamedAndTheOldOneStaysWhole) {
  std::string Why;
  // The folder does not exist, which is a failed save and not a bad parameter, so Write still sees
  // status 0 and the text has to name the path.
  EXPECT_EQ(Write(Dir + "/no/such/folder.ini", {{"A", {{"k", "v"}}}}, &Why), OMBRIX_RESULT_FAILED);
  EXPECT_NE(Why.find(Dir + "/no/such/folder.ini"), std::string::npos) << Why;

  std::string Path = Dir + "/KEEP.INI";
  ASSERT_EQ(Write(Path, {{"A", {{"k", "old"}}}}), 0);
  // Taken before the failing save, so the comparison at the end covers the file's bytes and not
  // just the values in it.
  Bytes Old = FileBytes(Path);
  // A folder where the temporary file would go: no save can make it, whoever runs.
  ASSERT_EQ(mkdir((Dir + "/KEEP.~$~").c_str(), 0700), 0);
  EXPECT_EQ(Write(Path, {{"A", {{"k", "new"}}}}, &Why), OMBRIX_RESULT_FAILED);
  EXPECT_FALSE(Why.empty());
  EXPECT_EQ(FileBytes(Path), Old);
}

// The suffix takes the place of ".INI" but is added after ".ini", so the two spellings give names
// of different shapes.
TEST_F(OfflineTest, TheBackupNameIsTheOneASaveUses) {
  const struct {
    const char* Path;
    const char* Backup;
  } Cases[] = {{"/d/USER.INI", "/d/USER.~O~"}, {"/d/user.ini", "/d/user.ini.~O~"}};
  for (const auto& C : Cases) {
    char Backup[64];
    ASSERT_EQ(OmbrixQueryBackupName(C.Path, Backup, sizeof Backup), 0);
    EXPECT_STREQ(Backup, C.Backup);
  }
  // The backup name "/d/USER.~O~" takes 11 characters and a closing zero, 12 bytes in all, so 8
  // are too few and the call must refuse.
  char Small[8];
  EXPECT_EQ(OmbrixQueryBackupName("/d/USER.INI", Small, sizeof Small),
            OMBRIX_ERROR_INVALID_PARAMETER);
}

}  // namespace
