// Helpers for tests of the profile table and the operations: profiles written from literals such as
// {{"A", {{"k", "xyz"}}}} with the real writer, trees read back from memory and from disk, and a
// fixture that readies the table once and closes whatever a test left open.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "host/platform/fault.h"
#include "store/profile_table.h"
#include "store/profile_tree.h"
#include "tests/support/test_support.h"

struct KeyLit {
  std::string Name;
  std::string Value;
  bool operator==(const KeyLit&) const = default;
};
struct AppLit {
  std::string Name;
  std::vector<KeyLit> Keys;
  bool operator==(const AppLit&) const = default;
};
using TreeLit = std::vector<AppLit>;

// Long names and values are shown by their size.
inline std::string Shown(const std::string& S) {
  return S.size() <= 32 ? S : "<" + std::to_string(S.size()) + " bytes>";
}
inline void PrintTo(const KeyLit& K, std::ostream* Out) {
  *Out << Shown(K.Name) << "=" << Shown(K.Value);
}
inline void PrintTo(const AppLit& A, std::ostream* Out) {
  *Out << "[" << Shown(A.Name) << ":";
  for (const KeyLit& K : A.Keys) *Out << " " << Shown(K.Name) << "=" << Shown(K.Value);
  *Out << "]";
}

// Builds Tree in memory (duplicates and all); the caller frees it with FreeProfileTree.
inline void BuildTree(const TreeLit& Tree, ItemList* Apps) {
  ListInit(Apps, ListFreeOwned);
  for (const AppLit& A : Tree) {
    AppRecord* App = AppendApp(Apps, A.Name.c_str(), static_cast<uint16_t>(A.Name.size() + 1));
    for (const KeyLit& K : A.Keys) {
      AppendKey(App, K.Name.c_str(), static_cast<uint16_t>(K.Name.size() + 1), K.Value.data(),
                static_cast<uint16_t>(K.Value.size()));
    }
  }
}

inline TreeLit TreeOf(const ItemList* Apps) {
  TreeLit Tree;
  for (const ListNode* A = Apps->Head; A != nullptr; A = A->Next) {
    const auto* App = static_cast<const AppRecord*>(A->Item);
    AppLit Lit{std::string(App->Name, App->NameLength - 1), {}};
    for (const ListNode* K = App->Keys.Head; K != nullptr; K = K->Next) {
      const auto* Key = static_cast<const KeyRecord*>(K->Item);
      Lit.Keys.push_back(
          {std::string(Key->Name, Key->NameLength - 1),
           std::string(reinterpret_cast<const char*>(Key->Value), Key->ValueLength)});
    }
    Tree.push_back(Lit);
  }
  return Tree;
}

// Writes Tree to Path through the real writer, which replaces a file that is there.
inline void WriteTreeFile(const std::string& Path, const TreeLit& Tree) {
  if (!FileExists(Path)) WriteFileBytes(Path, {});
  ItemList Apps;
  BuildTree(Tree, &Apps);
  ASSERT_EQ(WriteProfileFile(Path.c_str(), &Apps), 0) << Path;
  FreeProfileTree(&Apps);
}

// The tree that the file at Path holds, read through the real parser.
inline TreeLit ReadTreeFile(const std::string& Path) {
  std::vector<uint8_t> Image = ReadFileBytes(Path);
  ItemList Apps;
  ListInit(&Apps, ListFreeOwned);
  if (!Image.empty()) {
    EXPECT_EQ(ParseProfileImage(Image.data(), static_cast<uint32_t>(Image.size()), &Apps), 0)
        << Path;
  }
  TreeLit Tree = TreeOf(&Apps);
  FreeProfileTree(&Apps);
  return Tree;
}

// The length-prefixed form of a file name, as the open request carries it.
inline std::vector<uint8_t> FileNameBytes(const std::string& Name) {
  std::vector<uint8_t> Bytes{static_cast<uint8_t>(Name.size())};
  Bytes.insert(Bytes.end(), Name.begin(), Name.end());
  return Bytes;
}

inline ProfileHandle OpenName(const std::string& Name) {
  return OpenProfile(FileNameBytes(Name).data());
}

// The inode under Path: a save puts a new file in place, so it changes with every save.
inline uint64_t InodeOf(const std::string& Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0 ? St.st_ino : 0;
}

// Readies the table once per process, and after each test disarms the fault seam and closes every
// profile still open, so that leaks show and the window is back at its fresh state.
class ProfileTest : public testing::Test {
 protected:
  void SetUp() override {
    static const int32_t Ready = InitProfileTable();
    ASSERT_EQ(Ready, 0);
    FaultReset();
  }
  void TearDown() override {
    FaultReset();
    for (int32_t i = 0; i < SlotCount; ++i) {
      // A close answered 1 could not save; with the seam disarmed that repeats only for a real
      // fault.
      int32_t Result = 0;
      while (Table.Slots[i] != nullptr && Result != 1) Result = CloseProfile(i);
      ASSERT_EQ(Table.Slots[i], nullptr) << "slot " << i << " cannot be saved";
    }
    EXPECT_EQ(Table.WindowLow, 0);
    EXPECT_EQ(Table.WindowHigh, 0);
  }
  std::string File(const std::string& Name) const { return Dir.File(Name); }
  // The entry of an open handle; only for looking, between operations.
  static ProfileEntry* EntryOf(ProfileHandle Handle) { return Table.Slots[Handle]; }

  TempDir Dir;
};
