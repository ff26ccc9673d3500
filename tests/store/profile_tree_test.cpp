// Name comparison and measuring, and the freeing of whole trees.
#include "store/profile_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "host/platform/os2.h"
#include "tests/support/tree_fixture.h"

namespace {

// Wanted goes in through c_str(), so it counts up to its first zero. Stored goes in through data()
// and is built with an explicit length, which keeps the zeros inside it and at its end.
struct CompareCase {
  const char* Why;
  std::string Wanted;
  std::string Stored;  // the record's NameLength bytes, closing zero included
  int32_t Result;
};

TEST(ProfileTree, CompareNames) {
  // The expected results are the difference of the first two bytes that differ, wanted minus
  // stored, with the closing zero taking part. "ab" against "abc" gives 0 - 99 = -99, and "\xe9"
  // against "A" gives 233 - 65 = 168, where signed bytes would give -88.
  const CompareCase Cases[] = {
      {"equal names", "abc", std::string("abc", 4), 0},
      {"last byte differs", "abd", std::string("abc", 4), 1},
      {"stored is longer", "ab", std::string("abc", 4), -99},
      {"wanted is longer", "abc", std::string("ab", 3), 99},
      {"case counts", "ABC", std::string("abc", 4), -32},
      {"bytes above 127 are unsigned", "\xe9", std::string("A", 2), 168},
      {"the empty name equals the empty string", "", std::string("", 1), 0},
      {"the empty name equals nothing else", "a", std::string("", 1), 'a'},
      {"a stored name compares up to its first zero", "a", std::string("a\0b", 4), 0},
      {"and not to the bytes behind that zero", "ab", std::string("a\0b", 4), 'b'},
  };
  for (const CompareCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    EXPECT_EQ(CompareNames(C.Wanted.c_str(), C.Stored.data()), C.Result);
  }
}

TEST(ProfileTree, MeasureNameStopsAtTheFirstZeroAndRefusesWhatNoRecordHolds) {
  EXPECT_EQ(MeasureName(""), 0);
  EXPECT_EQ(MeasureName("abc"), 3);
  EXPECT_EQ(MeasureName("a\0bc"), 1);
  // The limit counts characters without the closing zero: exactly MaxNameChars is still measured,
  // one more gives -1.
  EXPECT_EQ(MeasureName(std::string(MaxNameChars, 'n').c_str()), MaxNameChars);
  EXPECT_EQ(MeasureName(std::string(MaxNameChars + 1, 'n').c_str()), -1);
}

TEST(ProfileTree, FindAppAndFindKeyGiveTheFirstMatchAndTheNodeBeforeIt) {
  // The length 6 is needed to keep the zero and the bytes behind it; built from the bare literal,
  // the string would end after "a".
  const std::string WithZero("a\0tail", 6);
  OwnedTree Tree({{"A", {{"k", "1"}, {"m", "2"}, {"k", "3"}, {WithZero, "4"}}},
                  {"B", {}},
                  {"A", {{"z", "5"}}}});
  struct Case {
    const char* Why;
    std::string App;
    const char* Key;  // null: the application lookup
    int32_t Index;    // the matching node's place in its list, or -1 for none
    const char* Value;
  };
  const Case Cases[] = {
      {"the first application of two with one name", "A", nullptr, 0, nullptr},
      {"a later application", "B", nullptr, 1, nullptr},
      {"a missing application", "C", nullptr, -1, nullptr},
      {"names compare by case", "a", nullptr, -1, nullptr},
      {"a name longer than any record", std::string(MaxNameChars + 1, 'A'), nullptr, -1, nullptr},
      {"the first key of two with one name", "A", "k", 0, "1"},
      {"a later key", "A", "m", 1, "2"},
      {"a stored name with a zero inside is found by what precedes it", "A", "a", 3, "4"},
      {"a key of the second same-named application is not reached", "A", "z", -1, nullptr},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    // Both lookups return the same kind of result, so one set of checks below serves applications
    // and keys.
    NamedNode Found = FindApp(Tree.List(), C.App.c_str());
    if (C.Key != nullptr) {
      // A key case needs its application to exist, since the next line reads through the found
      // node.
      ASSERT_NE(Found.Node, nullptr);
      Found = FindKey(static_cast<AppRecord*>(Found.Node->Item), C.Key);
    }
    if (C.Index < 0) {
      EXPECT_EQ(Found.Node, nullptr);
      continue;
    }
    ASSERT_NE(Found.Node, nullptr);
    // The expected node is found by walking the list by position, independently of the name
    // lookup. The key list can be taken from the first "A" because the key cases all name that
    // application.
    const ItemList* List =
        C.Key == nullptr ? Tree.List()
                         : &static_cast<AppRecord*>(FindApp(Tree.List(), "A").Node->Item)->Keys;
    ListNode* Expected = List->Head;
    ListNode* Before = nullptr;
    // Before takes the old node before Expected moves on. For index 1 it ends on the head and
    // Expected on the second node; for index 0 the loop does not run and Before stays null, the
    // Prev expected for a match at the head.
    for (int32_t i = 0; i < C.Index; i++) Before = Expected, Expected = Expected->Next;
    EXPECT_EQ(Found.Node, Expected);
    EXPECT_EQ(Found.Prev, Before);
    if (C.Value != nullptr) {
      const auto* Key = static_cast<const KeyRecord*>(Found.Node->Item);
      // The value is compared by its stored length, so the check does not rely on a closing zero.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(Key->Value), Key->ValueLength), C.Value);
    }
  }
}

// Names that share their first bytes, are longer or shorter than the one wanted, or are empty.
TEST(ProfileTree, FindKeyPassesOverNamesThatOnlyBeginOrEndAlike) {
  // "key" and "key\0z" compare equal up to the first zero, so looking up "key" must give "2", from
  // the earlier record, and not "5".
  OwnedTree Tree({{"A",
                   {{"ke", "1"},
                    {"key", "2"},
                    {"key1", "3"},
                    {"kez", "4"},
                    {std::string("key\0z", 5), "5"},
                    {"", "6"},
                    {"\xe9y", "7"}}}});
  const struct {
    std::string Key;
    const char* Value;  // null: none found
  } Cases[] = {
      {"ke", "1"},   {"key", "2"},  {"key1", "3"}, {"kez", "4"},      {"", "6"},
      {"\xe9y", "7"}, {"k", nullptr}, {"key2", nullptr}, {"key1x", nullptr}, {"\xe9", nullptr},
  };
  const auto* App = static_cast<const AppRecord*>(Tree.List()->Head->Item);
  for (const auto& C : Cases) {
    SCOPED_TRACE("key \"" + C.Key + "\"");
    NamedNode Found = FindKey(App, C.Key.c_str());
    if (C.Value == nullptr) {
      EXPECT_EQ(Found.Node, nullptr);
      continue;
    }
    ASSERT_NE(Found.Node, nullptr);
    const auto* Key = static_cast<const KeyRecord*>(Found.Node->Item);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Key->Value), Key->ValueLength), C.Value);
  }
}

TEST(ProfileTree, StoredNamesEndInZeroAndEmptyValuesAreNull) {
  OwnedTree Tree({{"A", {{"k", ""}, {"m", "xy"}}}});
  auto* App = static_cast<AppRecord*>(Tree.List()->Head->Item);
  // NameLength includes the closing zero, so the one-character name "A" has length 2.
  EXPECT_EQ(App->NameLength, 2);
  EXPECT_EQ(App->Name[1], 0);
  auto* Empty = static_cast<KeyRecord*>(App->Keys.Head->Item);
  EXPECT_EQ(Empty->ValueLength, 0);
  EXPECT_EQ(Empty->Value, nullptr);
  // A name copied from a file loses its last byte to the terminator.
  char* Name = StoreName("AB", 2);
  EXPECT_STREQ(Name, "A");
  // The caller owns the copy that StoreName returns and must free it.
  FreeMemory(Name);
}

TEST(ProfileTree, FreeProfileTreeEmptiesTheList) {
  // What it frees the leak checker sees; what it leaves is checked here.
  OwnedTree Empty;
  FreeProfileTree(Empty.List());
  EXPECT_EQ(Empty.List()->Head, nullptr);
  // The tree mixes an ordinary value, an empty one whose Value is null, and an application without
  // keys, so the freeing meets each of these shapes.
  OwnedTree Tree({{"A", {{"k", "xyz"}, {"e", ""}}}, {"B", {{"k", "1"}}}, {"C", {}}});
  FreeProfileTree(Tree.List());
  EXPECT_EQ(Tree.List()->Head, nullptr);
  EXPECT_EQ(Tree.List()->Tail, nullptr);
  // Emptying the list must not reset its mode, or it would no longer be marked as owning the items
  // appended later.
  EXPECT_EQ(Tree.List()->FreeMode, ListFreeOwned);
}

}  // namespace
