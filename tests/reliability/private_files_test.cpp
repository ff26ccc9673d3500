// The files a save makes are never open to other users, even for a moment: watched through the
// platform seam at each call of a real save.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "files/profile_writer.h"
#include "host/platform/fault.h"
#include "store/profile_tree.h"
#include "tests/reliability/profile_literal.h"
#include "tests/support/test_support.h"

namespace {

// The temporary file of a save is open to no one else from the moment it exists, before it gets
// the profile's own mode and before a byte of the profile is written to it.
TEST(PrivateFiles, TheTemporaryFileOfASaveIsNeverOpenToOthers) {
  ASSERT_EQ(InitProfileWriter(), 0);
  TempDir Dir;
  static std::string Temp;
  static std::vector<std::pair<std::string, mode_t>> Seen;
  Temp = Dir.File("PRIVATE.~$~");
  Seen.clear();
  std::string Path = Dir.File("PRIVATE.INI");
  int Fd = open(Path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(Fd, 0);
  close(Fd);
  mode_t Old = umask(022);  // the usual mask, which leaves files readable by others
  FaultSetScript([](Service S, CallArgs&, APIRET*) {
    struct stat St;
    if ((S == Service::CopyFileMode || S == Service::Write) && lstat(Temp.c_str(), &St) == 0) {
      Seen.emplace_back(ServiceName(S), St.st_mode & 0777);
    }
    return false;
  });
  ItemList Apps;
  ListInit(&Apps, ListFreeOwned);
  BuildTree({{"Secrets", {{"Key", "secret"}}}}, &Apps);
  EXPECT_EQ(WriteProfileFile(Path.c_str(), &Apps), 0);
  FreeProfileTree(&Apps);
  FaultReset();
  umask(Old);
  ASSERT_FALSE(Seen.empty()) << "the save wrote no temporary file";
  for (const auto& [Call, Mode] : Seen) {
    EXPECT_EQ(Mode & 077, 0u) << "before " << Call << " the temporary file had mode 0" << std::oct
                              << Mode;
  }
  struct stat St;
  ASSERT_EQ(stat(Path.c_str(), &St), 0);
  EXPECT_EQ(St.st_mode & 0777, 0600u);
}

}  // namespace
