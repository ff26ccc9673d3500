// Real profile files written on OS/2: each loads, and a save of its unchanged tree gives back the
// same bytes.
#include <gtest/gtest.h>

#include <filesystem>

#include "files/profile_loader.h"
#include "files/profile_writer.h"
#include "tests/files/file_test_util.h"
#include "tests/support/test_support.h"

namespace {

TEST(Interoperability, OS2FilesLoadAndSaveBackByteForByte) {
  const std::string Fixtures = FixturesDir();
  END_TEST_WITHOUT_FIXTURES(Fixtures);
  ASSERT_EQ(InitProfileWriter(), 0);
  int Files = 0;
  for (const auto& Item : std::filesystem::directory_iterator(Fixtures)) {
    if (!Item.is_regular_file() || Item.path().extension() == ".md") continue;
    SCOPED_TRACE(Item.path().filename().string());
    ++Files;
    const Bytes Original = ReadFileBytes(Item.path());
    // The save replaces the file it is given, so it works on a copy and the fixture stays as it
    // was.
    TempDir Dir;
    const std::string Path = Dir.File("COPY.INI");
    WriteFileBytes(Path, Original);
    EntryPtr Entry = MakeEntry(Path, {});
    // MakeEntry supplies the names, the Dirty flag and the held lock that a save requires; its
    // empty tree is released before the loader builds one in the same place.
    FreeProfileTree(&Entry->Apps);
    ASSERT_EQ(LoadProfileFile(Entry->FileName, Entry->ResolvedPath, &Entry->Apps), 0);
    EXPECT_NE(Entry->Apps.Head, nullptr);
    ASSERT_EQ(SaveProfile(Entry.get()), 0);
    EXPECT_EQ(ReadFileBytes(Path), Original);
  }
  // Without this, a directory holding no profiles would pass with nothing compared.
  EXPECT_GT(Files, 0);
}

}  // namespace
