// Change sets and snapshots on the table's entries: every kind of change against a profile that
// holds duplicates, what a refusal names and leaves, blocks that lie about their changes, a failed
// save after applying, and the snapshot's image against the file a save writes.
#include "ops/change_set.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/protocol.h"
#include "ops/snapshot.h"
#include "ops/write.h"
#include "tests/support/profile_fixture.h"

namespace {

const TreeSpec Start = {
    {"A", {{"k", "1"}, {"m", "2"}}},
    {"B", {{"x", "3"}, {"x", "4"}}},
    {"A", {{"k", "dup"}}},
};

struct Change {
  uint32_t Kind;
  std::string App, Key, Value;
};

Change Set(std::string App, std::string Key, std::string Value) {
  return {ChangeSetKey, std::move(App), std::move(Key), std::move(Value)};
}
Change DeleteKey(std::string App, std::string Key) {
  return {ChangeDeleteKey, std::move(App), std::move(Key), ""};
}
Change DeleteApp(std::string App) { return {ChangeDeleteApp, std::move(App), "", ""}; }
Change DeleteAll() { return {ChangeDeleteAll, "", "", ""}; }

void PutWord(std::vector<uint8_t>* Out, uint32_t Word) {
  uint8_t Bytes[4];
  memcpy(Bytes, &Word, 4);
  Out->insert(Out->end(), Bytes, Bytes + 4);
}

std::vector<uint8_t> Encode(const std::vector<Change>& Changes) {
  std::vector<uint8_t> Out;
  for (const Change& C : Changes) {
    PutWord(&Out, C.Kind);
    PutWord(&Out, static_cast<uint32_t>(C.App.size()));
    PutWord(&Out, static_cast<uint32_t>(C.Key.size()));
    PutWord(&Out, static_cast<uint32_t>(C.Value.size()));
    for (const std::string* Part : {&C.App, &C.Key, &C.Value}) {
      Out.insert(Out.end(), Part->begin(), Part->end());
    }
  }
  return Out;
}

// The block as a request sends it, before a case makes it lie.
struct Block {
  std::vector<uint8_t> Bytes;
  int32_t Count;
  int32_t Size;
};
using Lie = std::function<void(Block*)>;

// Overwrites the 32-bit field at Offset.
Lie Field(size_t Offset, uint32_t Word) {
  return [=](Block* B) { memcpy(B->Bytes.data() + Offset, &Word, 4); };
}

struct ChangeCase {
  const char* Why;
  std::vector<Change> Changes;
  Lie Make;  // null: the block as encoded
  bool BadHandle;
  int32_t Result;
  int32_t Size;
  TreeSpec After;  // null-equivalent: Start when nothing may change
  bool Saved;
};

// clang-format off
std::vector<ChangeCase> Cases() {
  static const std::string Longest(65534, 'n'), TooLong(65535, 'n'), Big(65535, 'v');
  const Change First = Set("A", "k", "changed");  // leads the refused sets, so a partial apply shows
  // Where the second change's header lies, and its fields.
  const size_t At = Encode({First}).size();
  const size_t Kind = At, AppLength = At + 4, KeyLength = At + 8, ValueLength = At + 12;
  return {
      {"an empty change set: done, nothing saved", {}, nullptr, false, 0, 0, Start, false},
      {"sets in order: the first of equal names, new keys and applications last",
       {Set("A", "k", "a"), Set("B", "x", "b"), Set("A", "n", "c"), Set("Z", "z", ""),
        Set("Z", "z", "again")},
       nullptr, false, 0, 5,
       {{"A", {{"k", "a"}, {"m", "2"}, {"n", "c"}}}, {"B", {{"x", "b"}, {"x", "4"}}}, Start[2],
        {"Z", {{"z", "again"}}}},
       true},
      {"deletions reach the first of equal names, one at a time",
       {DeleteKey("B", "x"), DeleteApp("A"), DeleteKey("A", "k")}, nullptr, false, 0, 3,
       {{"B", {{"x", "4"}}}}, true},
      {"a set after a deletion finds the tree as the deletion left it",
       {DeleteApp("A"), Set("A", "k", "after"), DeleteKey("B", "x"), Set("B", "x", "5")}, nullptr,
       false, 0, 4, {{"B", {{"x", "5"}}}, {"A", {{"k", "after"}}}}, true},
      {"deleting what is not there counts as done and saves nothing",
       {DeleteKey("A", "q"), DeleteKey("Q", "k"), DeleteApp("Q")}, nullptr, false, 0, 3, Start,
       false},
      {"deleting every application, then a set", {DeleteAll(), Set("N", "k", "v")}, nullptr, false,
       0, 2, {{"N", {{"k", "v"}}}}, true},
      {"the longest name and value", {Set(Longest, Longest, Big)}, nullptr, false, 0, 1,
       {Start[0], Start[1], Start[2], {Longest, {{Longest, Big}}}}, true},
      {"an application name too long: refused, named, nothing applied",
       {First, Set(TooLong, "k", "v")}, nullptr, false, ResultBadName, 1, Start, false},
      {"a key name too long, even in a deletion", {First, DeleteKey("A", TooLong)}, nullptr, false,
       ResultBadName, 1, Start, false},
      {"a name with a zero byte inside", {First, Set(std::string("a\0b", 3), "k", "v")}, nullptr,
       false, ResultBadName, 1, Start, false},
      {"a value too long", {First, Set("A", "k", Big + "v")}, nullptr, false, ResultBadValue, 1,
       Start, false},
      {"the first fault in order is the one named", {First, Set("A", "k", Big + "v"),
       Set(TooLong, "k", "v")}, nullptr, false, ResultBadValue, 1, Start, false},
      {"a bad handle comes before any fault", {Set(TooLong, "k", "v")}, nullptr, true, -1, -1,
       Start, false},
      {"a count one more than the changes", {First}, [](Block* B) { B->Count = 2; }, false, -1, 1,
       Start, false},
      {"a count one less than the changes", {First, First}, [](Block* B) { B->Count = 1; }, false,
       -1, 1, Start, false},
      {"a count beyond any block", {First}, [](Block* B) { B->Count = INT32_MAX; }, false, -1, 1,
       Start, false},
      {"a negative count", {First}, [](Block* B) { B->Count = -1; }, false, -1, -1, Start, false},
      {"a negative size", {First}, [](Block* B) { B->Size = -5; }, false, -1, -1, Start, false},
      {"a size that cuts the last change", {First, First}, [](Block* B) { B->Size -= 1; }, false,
       -1, 1, Start, false},
      {"a size that cuts a header", {First}, [](Block* B) { B->Size = 10; }, false, -1, 0, Start,
       false},
      {"an unknown kind", {First, First}, Field(Kind, 4), false, -1, 1, Start, false},
      {"the largest kind", {First, First}, Field(Kind, 0xFFFFFFFF), false, -1, 1, Start,
       false},
      {"a name length past the end", {First, First}, Field(AppLength, 1000), false, -1, 1,
       Start, false},
      {"lengths whose sum wraps 32 bits", {First, First},
       [=](Block* B) {
         Field(AppLength, 0xFFFFFFF0)(B);
         Field(KeyLength, 0x20)(B);
       },
       false, -1, 1, Start, false},
      {"a key deletion that carries a value", {First, DeleteKey("A", "k")},
       [=](Block* B) {
         B->Bytes.push_back('v');
         B->Size += 1;
         Field(ValueLength, 1)(B);
       },
       false, -1, 1, Start, false},
      {"an application deletion that carries a key", {First, DeleteApp("A")},
       [=](Block* B) {
         B->Bytes.push_back('k');
         B->Size += 1;
         Field(KeyLength, 1)(B);
       },
       false, -1, 1, Start, false},
  };
}
// clang-format on

class ChangeSetTest : public ProfileTest {};

TEST_F(ChangeSetTest, Cases) {
  for (const ChangeCase& C : Cases()) {
    SCOPED_TRACE(C.Why);
    const std::string Name = File("C.INI");
    WriteTreeFile(Name, Start);
    ProfileHandle H = OpenName(Name);
    ASSERT_GE(H, 0);
    // A second name keeps the old file's inode taken, so no file a save makes can reuse it.
    ASSERT_EQ(link(Name.c_str(), File("C.OLD").c_str()), 0);
    uint64_t Before = InodeOf(Name);
    Block B{Encode(C.Changes), static_cast<int32_t>(C.Changes.size()), 0};
    B.Size = static_cast<int32_t>(B.Bytes.size());
    if (C.Make) C.Make(&B);
    int32_t Size = -7;
    EXPECT_EQ(ApplyChangeSet(C.BadHandle ? 1024 : H, B.Bytes.data(), B.Size, B.Count, &Size),
              C.Result);
    EXPECT_EQ(Size, C.Size);
    EXPECT_EQ(DumpTree(&EntryOf(H)->Apps), C.After);
    EXPECT_EQ(EntryOf(H)->Dirty, 0);
    EXPECT_EQ(InodeOf(Name) != Before, C.Saved);
    EXPECT_EQ(ReadTreeFile(Name), C.After);
    ASSERT_EQ(CloseHandle(H), 0);
    ASSERT_EQ(unlink(File("C.OLD").c_str()), 0);
  }
}

// Every change of a set lands in one save: a set of a thousand changes makes one new file.
TEST_F(ChangeSetTest, AThousandChangesAreSavedOnce) {
  const std::string Name = File("T.INI");
  WriteTreeFile(Name, Start);
  ProfileHandle H = OpenName(Name);
  std::vector<Change> Changes;
  TreeSpec After = Start;
  for (int i = 0; i < 1000; ++i) {
    Changes.push_back(Set("New", "key " + std::to_string(i), std::to_string(i)));
  }
  After.push_back({"New", {}});
  for (int i = 0; i < 1000; ++i) {
    After.back().Keys.push_back({"key " + std::to_string(i), std::to_string(i)});
  }
  std::vector<uint8_t> Bytes = Encode(Changes);
  FaultReset();
  int32_t Size = 0;
  EXPECT_EQ(ApplyChangeSet(H, Bytes.data(), static_cast<int32_t>(Bytes.size()), 1000, &Size), 0);
  EXPECT_EQ(Size, 1000);
  EXPECT_EQ(FaultCallCount(Service::Move), 2u)
      << "one save: the old file to its backup, the new one in its place";
  EXPECT_EQ(ReadTreeFile(Name), After);
  ASSERT_EQ(CloseHandle(H), 0);
}

// A save that fails after the changes are applied: they stand in memory, the answer says they are
// not saved, and the next request saves them as after a failed write.
TEST_F(ChangeSetTest, AFailedSaveAfterApplyingKeepsTheChangesDirty) {
  const std::string Name = File("F.INI");
  WriteTreeFile(Name, {{"A", {{"k", "old"}}}});
  ProfileHandle H = OpenName(Name);
  std::vector<uint8_t> Bytes = Encode({Set("A", "k", "new"), Set("B", "j", "n")});
  FaultFailNth(Service::Move, 1, ERROR_ACCESS_DENIED, true);
  int32_t Size = 0;
  EXPECT_EQ(ApplyChangeSet(H, Bytes.data(), static_cast<int32_t>(Bytes.size()), 2, &Size),
            ResultNotSaved);
  EXPECT_EQ(Size, 2);
  const TreeSpec Changed = {{"A", {{"k", "new"}}}, {"B", {{"j", "n"}}}};
  EXPECT_EQ(DumpTree(&EntryOf(H)->Apps), Changed);
  EXPECT_EQ(EntryOf(H)->Dirty, 1);
  EXPECT_EQ(ReadTreeFile(Name), (TreeSpec{{"A", {{"k", "old"}}}}));
  FaultReset();
  EXPECT_EQ(ApplyChangeSet(H, nullptr, 0, 0, &Size), 0) << "an empty set saves what is pending";
  EXPECT_EQ(EntryOf(H)->Dirty, 0);
  EXPECT_EQ(ReadTreeFile(Name), Changed);
  ASSERT_EQ(CloseHandle(H), 0);
}

// A profile whose file may be read but not replaced (as the loader marks one on a read-only file
// system) refuses a change set whole, as it refuses a write: nothing changes in memory or on disk.
TEST_F(ChangeSetTest, AReadOnlyProfileRefusesTheWholeSet) {
  const std::string Name = File("R.INI");
  WriteTreeFile(Name, {{"A", {{"k", "old"}}}});
  ProfileHandle H = OpenName(Name);
  EntryOf(H)->File.ReadOnly = EROFS;
  std::vector<uint8_t> Bytes = Encode({Set("A", "k", "new"), Set("B", "j", "n")});
  int32_t Size = 0;
  EXPECT_EQ(ApplyChangeSet(H, Bytes.data(), static_cast<int32_t>(Bytes.size()), 2, &Size),
            ResultFailed);
  EXPECT_EQ(Size, -1);
  EXPECT_EQ(DumpTree(&EntryOf(H)->Apps), (TreeSpec{{"A", {{"k", "old"}}}}));
  EXPECT_EQ(EntryOf(H)->Dirty, 0);
  EXPECT_EQ(ReadTreeFile(Name), (TreeSpec{{"A", {{"k", "old"}}}}));
  ASSERT_EQ(CloseHandle(H), 0);
}

// The snapshot is the image a save writes, byte for byte; a block too small gets the size needed
// and keeps every byte; an empty profile is 0 bytes.
TEST_F(ChangeSetTest, TheSnapshotIsTheSavedImage) {
  const std::string Name = File("S.INI");
  WriteTreeFile(Name, Start);
  ProfileHandle H = OpenName(Name);
  ASSERT_GE(H, 0);
  const std::vector<uint8_t> File = ReadFileBytes(Name);
  const int32_t Need = static_cast<int32_t>(File.size());
  struct Case {
    const char* Why;
    int32_t Room;
    bool NoBuffer;
    int32_t Result;
  };
  const Case Cases[] = {
      {"exactly the size", Need, false, 0},
      {"room to spare", Need + 100, false, 0},
      {"one byte short", Need - 1, false, ResultTooSmall},
      {"no room", 0, false, ResultTooSmall},
      {"no buffer", 0, true, ResultTooSmall},
      {"a negative size is no room", -1, false, ResultTooSmall},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    std::vector<uint8_t> Buffer(static_cast<size_t>(Need + 100), 0xAA);
    int32_t Size = -7;
    EXPECT_EQ(SnapshotProfile(H, C.NoBuffer ? nullptr : Buffer.data(), C.Room, &Size), C.Result);
    EXPECT_EQ(Size, Need);
    std::vector<uint8_t> Expected(Buffer.size(), 0xAA);
    if (C.Result == 0) memcpy(Expected.data(), File.data(), File.size());
    EXPECT_TRUE(Buffer == Expected) << "the block holds other bytes than the image";
  }
  int32_t Size = -7;
  uint8_t One = 0;
  EXPECT_EQ(SnapshotProfile(1024, &One, 1, &Size), -1) << "a bad handle";
  EXPECT_EQ(WriteProfile(H, "A", nullptr, nullptr, 0), 0);
  EXPECT_EQ(WriteProfile(H, "A", nullptr, nullptr, 0), 0);
  EXPECT_EQ(WriteProfile(H, "B", nullptr, nullptr, 0), 0);
  EXPECT_EQ(SnapshotProfile(H, &One, 1, &Size), 0) << "an empty profile";
  EXPECT_EQ(Size, 0);
  ASSERT_EQ(CloseHandle(H), 0);
}

}  // namespace
