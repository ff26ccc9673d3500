// Name comparison and measuring, and the freeing of whole trees.
#include "store/profile_tree.h"

#include <gtest/gtest.h>

#include <string>

#include "host/platform/os2.h"
#include "tests/support/tree_fixture.h"

namespace {

struct CompareCase {
  const char* Why;
  std::string Wanted;
  std::string Stored;  // the record's NameLength bytes, closing zero included
  int32_t Result;
};

TEST(ProfileTree, CompareNames) {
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

TEST(ProfileTree, MeasureNameStopsAtTheFirstZero) {
  EXPECT_EQ(MeasureName(""), 0);
  EXPECT_EQ(MeasureName("abc"), 3);
  EXPECT_EQ(MeasureName("a\0bc"), 1);
}

TEST(ProfileTree, StoredNamesEndInZeroAndEmptyValuesAreNull) {
  OwnedTree Tree({{"A", {{"k", ""}, {"m", "xy"}}}});
  auto* App = static_cast<AppRecord*>(Tree.List()->Head->Item);
  EXPECT_EQ(App->NameLength, 2);
  EXPECT_EQ(App->Name[1], 0);
  auto* Empty = static_cast<KeyRecord*>(App->Keys.Head->Item);
  EXPECT_EQ(Empty->ValueLength, 0);
  EXPECT_EQ(Empty->Value, nullptr);
  // A name copied from a file loses its last byte to the terminator.
  char* Name = StoreName("AB", 2);
  EXPECT_STREQ(Name, "A");
  FreeMemory(Name);
}

TEST(ProfileTree, FreeProfileTreeEmptiesTheList) {
  // What it frees the leak checker sees; what it leaves is checked here.
  OwnedTree Empty;
  FreeProfileTree(Empty.List());
  EXPECT_EQ(Empty.List()->Head, nullptr);
  OwnedTree Tree({{"A", {{"k", "xyz"}, {"e", ""}}}, {"B", {{"k", "1"}}}, {"C", {}}});
  FreeProfileTree(Tree.List());
  EXPECT_EQ(Tree.List()->Head, nullptr);
  EXPECT_EQ(Tree.List()->Tail, nullptr);
  EXPECT_EQ(Tree.List()->FreeMode, ListFreeOwned);
}

}  // namespace
