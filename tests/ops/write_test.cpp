// Writes and deletes: every case against a profile loaded from a file that holds duplicates, with
// the tree in memory, the file on disk and whether a save happened checked after each; sizes and
// names that no record can hold.
#include "ops/write.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "ops/query.h"
#include "tests/support/profile_fixture.h"

namespace {

// The profile each case starts from: a second application A and a second key x, as a file written
// elsewhere can hold them.
const TreeSpec Start = {
    {"A", {{"k", "1"}, {"m", "2"}}},
    {"B", {{"x", "3"}, {"x", "4"}}},
    {"A", {{"k", "dup"}}},
};

constexpr int32_t SizeOfValue = -100;  // ValueSize is the length of Value

struct WriteCase {
  const char* Why;
  bool BadHandle;
  const char* AppName;  // null: no application name
  const char* KeyName;
  bool NullValue;
  std::string Value;
  int32_t ValueSize;
  int Times;  // the same request made this many times, each answered Result
  int32_t Result;
  bool Saved;
  TreeSpec After;  // what memory and disk hold afterwards
};

// One row per case reads better than one field per line.
// clang-format off
std::vector<WriteCase> Cases() {
  static const std::string Big(65535, 'b');
  static const std::string LongName(65535, 'n');
  static const std::string Longest(65534, 'n');
  return {
      {"no application name: nothing, whatever the handle", true, nullptr, "k", false, "v",
       SizeOfValue, 1, 1, false, Start},
      {"no application name on a good handle", false, nullptr, nullptr, true, "", 0, 1, 1, false,
       Start},
      {"a bad handle", true, "A", "k", false, "v", SizeOfValue, 1, -1, false, Start},
      {"deleting an application removes the first of its name", false, "A", nullptr, true, "", 0,
       1, 0, true, {Start[1], Start[2]}},
      {"a second delete removes the second", false, "A", nullptr, true, "", 0, 2, 0, true,
       {Start[1]}},
      {"deleting an application ignores Value and ValueSize", false, "B", nullptr, false, "zz",
       70000, 1, 0, true, {Start[0], Start[2]}},
      {"deleting a missing application: done, nothing saved", false, "Q", nullptr, true, "", 0, 1,
       0, false, Start},
      {"deleting a key that is not the last leaves the application", false, "A", "k", true, "", 0,
       1, 0, true, {{"A", {{"m", "2"}}}, Start[1], Start[2]}},
      {"deleting duplicate keys one by one; the last takes its application along", false, "B",
       "x", true, "", 0, 2, 0, true, {Start[0], Start[2]}},
      {"deleting a key ignores ValueSize", false, "A", "m", true, "", 70000, 1, 0, true,
       {{"A", {{"k", "1"}}}, Start[1], Start[2]}},
      {"deleting a missing key", false, "A", "q", true, "", 0, 1, 1, false, Start},
      {"deleting a key of a missing application", false, "Q", "k", true, "", 0, 1, 1, false,
       Start},
      {"replacing a value keeps the key's place; only the first A changes", false, "A", "k", false,
       "new", SizeOfValue, 1, 0, true, {{"A", {{"k", "new"}, {"m", "2"}}}, Start[1], Start[2]}},
      {"replacing with the same value still saves", false, "A", "k", false, "1", SizeOfValue, 1, 0,
       true, Start},
      {"replacing the first of duplicate keys", false, "B", "x", false, "5", SizeOfValue, 1, 0,
       true, {Start[0], {"B", {{"x", "5"}, {"x", "4"}}}, Start[2]}},
      {"an empty value is stored, not a delete", false, "A", "k", false, "", 0, 1, 0, true,
       {{"A", {{"k", ""}, {"m", "2"}}}, Start[1], Start[2]}},
      {"a new key goes after the application's last", false, "A", "n", false, "9", SizeOfValue, 1,
       0, true, {{"A", {{"k", "1"}, {"m", "2"}, {"n", "9"}}}, Start[1], Start[2]}},
      {"a new application goes last with its one key", false, "Z", "z", false, "9", SizeOfValue, 1,
       0, true, {Start[0], Start[1], Start[2], {"Z", {{"z", "9"}}}}},
      {"the largest value", false, "A", "k", false, Big, SizeOfValue, 1, 0, true,
       {{"A", {{"k", Big}, {"m", "2"}}}, Start[1], Start[2]}},
      {"a size of 65536 stores nothing", false, "A", "k", false, "abc", 65536, 1, 1, false, Start},
      {"a size of 70000 stores nothing", false, "A", "k", false, "abc", 70000, 1, 1, false, Start},
      {"a negative size stores nothing", false, "A", "k", false, "abc", -1, 1, 1, false, Start},
      {"the longest application name", false, Longest.c_str(), "k", false, "v", SizeOfValue, 1, 0,
       true, {Start[0], Start[1], Start[2], {Longest, {{"k", "v"}}}}},
      {"an application name too long for a record", false, LongName.c_str(), "k", false, "v",
       SizeOfValue, 1, 1, false, Start},
      {"a key name too long for a record", false, "A", LongName.c_str(), false, "v", SizeOfValue, 1,
       1, false, Start},
      {"a long key name is refused even for a delete", false, "A", LongName.c_str(), true, "", 0, 1,
       1, false, Start},
      {"deleting an application under a name too long for a record: done, like any missing one",
       false, LongName.c_str(), nullptr, true, "", 0, 1, 0, false, Start},
      {"a bad handle comes before a size too large", true, "A", "k", false, "abc", 70000, 1, -1,
       false, Start},
      {"a bad handle comes before a negative size", true, "A", "k", false, "abc", -1, 1, -1, false,
       Start},
      {"a bad handle comes before an application name too long", true, LongName.c_str(), "k",
       false, "v", SizeOfValue, 1, -1, false, Start},
      {"a bad handle comes before a key name too long", true, "A", LongName.c_str(), true, "", 0, 1,
       -1, false, Start},
  };
}
// clang-format on

class WriteTest : public ProfileTest {};

TEST_F(WriteTest, Cases) {
  const std::vector<WriteCase> All = Cases();
  for (const WriteCase& C : All) {
    SCOPED_TRACE(C.Why);
    const std::string Name = File("W.INI");
    WriteTreeFile(Name, Start);
    ProfileHandle H = OpenName(Name);
    ASSERT_GE(H, 0);
    // A second name keeps the old file's inode taken, so no file a save makes can reuse it.
    ASSERT_EQ(link(Name.c_str(), File("W.OLD").c_str()), 0);
    uint64_t Before = InodeOf(Name);
    int32_t Size = C.ValueSize == SizeOfValue ? static_cast<int32_t>(C.Value.size()) : C.ValueSize;
    for (int i = 0; i < C.Times; ++i) {
      const auto* Value = reinterpret_cast<const uint8_t*>(C.NullValue ? nullptr : C.Value.data());
      EXPECT_EQ(WriteProfile(C.BadHandle ? 1024 : H, C.AppName, C.KeyName, Value, Size), C.Result);
    }
    EXPECT_EQ(DumpTree(&EntryOf(H)->Apps), C.After);
    EXPECT_EQ(EntryOf(H)->Dirty, 0);
    EXPECT_EQ(InodeOf(Name) != Before, C.Saved);
    EXPECT_EQ(ReadTreeFile(Name), C.After);
    ASSERT_EQ(CloseHandle(H), 0);
    ASSERT_EQ(unlink(File("W.OLD").c_str()), 0);
  }
}

// A save that fails is not the writer's answer: the change stands in memory and stays dirty until
// a later save succeeds.
TEST_F(WriteTest, AFailedSaveLeavesTheChangeDirtyInMemory) {
  WriteTreeFile(File("D.INI"), {{"A", {{"k", "old"}}}});
  ProfileHandle H = OpenName(File("D.INI"));
  FaultFailNth(Service::Move, 1, ERROR_ACCESS_DENIED, true);
  const uint8_t New[] = {'n', 'e', 'w'};
  EXPECT_EQ(WriteProfile(H, "A", "k", New, 3), 0);
  EXPECT_EQ(WriteProfile(H, "B", "j", New, 1), 0);
  EXPECT_EQ(EntryOf(H)->Dirty, 1);
  EXPECT_EQ(DumpTree(&EntryOf(H)->Apps), (TreeSpec{{"A", {{"k", "new"}}}, {"B", {{"j", "n"}}}}));
  EXPECT_EQ(ReadTreeFile(File("D.INI")), (TreeSpec{{"A", {{"k", "old"}}}}));
  EXPECT_EQ(WriteProfile(H, "A", "q", nullptr, 0), 1) << "a write that changes nothing";
  EXPECT_EQ(EntryOf(H)->Dirty, 1);
  FaultReset();
  EXPECT_EQ(WriteProfile(H, "A", "q", nullptr, 0), 1);
  EXPECT_EQ(EntryOf(H)->Dirty, 1) << "a write that changes nothing does not save";
  EXPECT_EQ(WriteProfile(H, "C", "c", New, 1), 0);
  EXPECT_EQ(EntryOf(H)->Dirty, 0);
  EXPECT_EQ(ReadTreeFile(File("D.INI")),
            (TreeSpec{{"A", {{"k", "new"}}}, {"B", {{"j", "n"}}}, {"C", {{"c", "n"}}}}));
}

}  // namespace
