// The tool's shared checks, in-process.
#include "tools/command_support.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/test_support.h"
#include "tools/failure.h"
#include "tools/profile_files.h"

namespace {

// A save renames the file to its backup name, puts the new file in its place and removes the
// backup; a reading command that looks meanwhile must still find the profile.
TEST(RequireProfile, FindsAProfileThatIsBeingSavedAgainAndAgain) {
  TempDir Dir;
  const std::string Path = Dir.File("SAVED.INI"), Temp = Dir.File("SAVED.~$~");
  const std::string Backup = BackupNameOf(Path);
  WriteFileBytes(Path, {1, 2, 3});
  std::atomic<bool> Done{false};
  std::thread Saver([&] {
    while (!Done.load()) {
      WriteFileBytes(Temp, {1, 2, 3});
      ASSERT_EQ(rename(Path.c_str(), Backup.c_str()), 0);
      ASSERT_EQ(rename(Temp.c_str(), Path.c_str()), 0);
      ASSERT_EQ(remove(Backup.c_str()), 0);
    }
  });
  int Missed = 0;
  for (int i = 0; i < 20000; ++i) {
    try {
      RequireProfile(Path);
    } catch (const Failure& Refused) {
      if (Missed++ == 0) ADD_FAILURE() << Refused.what();
    }
  }
  Done = true;
  Saver.join();
  EXPECT_EQ(Missed, 0) << "a reading command called an existing profile missing";
}

TEST(RequireProfile, RefusesAProfileThatIsNotThere) {
  TempDir Dir;
  EXPECT_THROW(RequireProfile(Dir.File("NONE.INI")), Failure);
}

}  // namespace
