// Helpers for tests of the profile table and the operations: profile files written from tree
// literals with the real writer and read back with the real parser, and a fixture that readies the
// table once and closes whatever a test left open.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "host/platform/fault.h"
#include "store/profile_table.h"
#include "store/profile_tree.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"
#include "tests/support/tree_fixture.h"

// Writes Tree to Path through the real writer, which replaces a file that is there.
inline void WriteTreeFile(const std::string& Path, const TreeSpec& Tree) {
  if (!FileExists(Path)) WriteFileBytes(Path, {});
  ItemList Apps;
  BuildTree(Tree, &Apps);
  ASSERT_EQ(WriteProfileFile(Path.c_str(), &Apps), 0) << Path;
  FreeProfileTree(&Apps);
}

// The tree that the file at Path holds, read through the real parser.
inline TreeSpec ReadTreeFile(const std::string& Path) {
  std::vector<uint8_t> Image = ReadFileBytes(Path);
  ItemList Apps;
  ListInit(&Apps, ListFreeOwned);
  if (!Image.empty()) {
    EXPECT_EQ(ParseProfileImage(Image.data(), static_cast<uint32_t>(Image.size()), &Apps), 0)
        << Path;
  }
  TreeSpec Tree = DumpTree(&Apps);
  FreeProfileTree(&Apps);
  return Tree;
}

// The length-prefixed form of a file name, as the open request carries it.
inline std::vector<uint8_t> FileNameBytes(const std::string& Name) {
  std::vector<uint8_t> Bytes(1 + Name.size());
  Bytes[0] = static_cast<uint8_t>(Name.size());
  memcpy(Bytes.data() + 1, Name.data(), Name.size());
  return Bytes;
}

// Opens Name for this process.
inline ProfileHandle OpenName(const std::string& Name) {
  return OpenProfile(FileNameBytes(Name).data(), ThisProcess());
}
// Closes one of this process's opens of Handle.
inline int32_t CloseHandle(ProfileHandle Handle) { return CloseProfile(Handle, ThisProcess()); }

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
      CloseSlot(i);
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
