// ombrix check, offline and read-only: every case of the loader's table of damaged and unusual
// files gets the loader's verdict, a damaged one with its offset, record and rule and exit status
// 4, and the file is never created or changed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/files/damaged_images.h"
#include "tests/support/test_support.h"
#include "tests/tools/cli_harness.h"

namespace {

// What must stay the same across a check. The time is kept beside the bytes because a rewrite with
// identical content would show only there.
struct FileState {
  std::vector<uint8_t> Bytes;
  struct timespec Modified;
};

FileState StateOf(const std::string& Path) {
  struct stat St {};
  stat(Path.c_str(), &St);
  return FileState{ReadFileBytes(Path), St.st_mtim};
}

class CheckTest : public testing::Test {
 protected:
  // Runs the tool inside Work, so a bare Name means a file there, while the expected reports carry
  // the full path. An absolute Name works too, as the folder and real-file tests use it.
  RunResult Check(const std::string& Name) {
    RunOptions Options;
    Options.Root = NoDaemon.Path();  // check needs no daemon and reaches none
    Options.WorkingDir = Work.Path();
    return RunOmbrix({"check", Name}, Options);
  }
  TempDir Work;
  TempDir NoDaemon;
};

TEST_F(CheckTest, TheLoadersVerdictOnEveryDamagedImage) {
  int Index = 0;
  for (const DamagedImage& Case : DamagedImages()) {
    SCOPED_TRACE(Case.Why);
    // The index gives each case a file of its own, so no case sees what an earlier one left.
    std::string Name = "case" + std::to_string(Index++) + ".ini";
    WriteFileBytes(Work.File(Name), Case.File);
    // Taken after the test's own write and before the tool runs, so that any difference later
    // comes from the check.
    FileState Before = StateOf(Work.File(Name));
    RunResult R = Check(Name);
    if (Case.Result == 0) {
      EXPECT_EQ(R.ExitCode, 0) << R.Out;
      EXPECT_NE(R.Out.find(Work.File(Name) + ": good, "), std::string::npos) << R.Out;
    } else {
      EXPECT_EQ(R.ExitCode, 4) << R.Out;
      std::string Prefix = Work.File(Name) + ": damaged at offset ";
      ASSERT_EQ(R.Out.compare(0, Prefix.size(), Prefix), 0) << R.Out;
      // The end of the record's name in parentheses; the text of the rule starts 3 characters
      // further on.
      size_t Rule = R.Out.find("): ");
      ASSERT_NE(Rule, std::string::npos) << R.Out;
      // With Rule at the closing parenthesis, Rule + 3 is the first character of the rule and Rule
      // + 4 the earliest place for the newline. A size above Rule + 4 therefore means at least one
      // character of rule before the newline.
      EXPECT_GT(R.Out.size(), Rule + 4) << "the rule is named";
      EXPECT_EQ(R.Out.back(), '\n');
      // The first newline is also the last character, so the report cannot run over several lines.
      EXPECT_EQ(R.Out.find('\n'), R.Out.size() - 1) << "one line";
    }
    // A damaged file is a verdict, not a failure of the tool, so it is reported on standard output
    // and standard error stays empty in both branches.
    EXPECT_EQ(R.Err, "");
    FileState After = StateOf(Work.File(Name));
    EXPECT_EQ(After.Bytes, Before.Bytes);
    EXPECT_EQ(After.Modified.tv_sec, Before.Modified.tv_sec);
    EXPECT_EQ(After.Modified.tv_nsec, Before.Modified.tv_nsec);
  }
  EXPECT_GT(Index, 0);
}

struct PlaceCase {
  const char* Why;
  std::vector<uint8_t> File;
  const char* Report;  // the part of the line after "damaged at offset "
};

// Breaks one valid image in one place per case and checks the reported offset. The header takes
// bytes 0 to 19, the application record 20 to 39 with its name at 40, the key record 42 to 65 with
// its name at 66 and its value at 68 to 70, which ends the file at 71.
TEST_F(CheckTest, SaysWhereAndWhy) {
  // One application "A" with key "k" = "xyz", laid out as a save writes it (71 bytes).
  const std::vector<uint8_t> Good = {0xFF, 0xFF, 0xFF, 0xFF, 20, 0, 0, 0, 71,  0, 0, 0,
                                     0,    0,    0,    0,    0,  0, 0, 0,  // header
                                     0,    0,    0,    0,    42, 0, 0, 0, 0,   0, 0, 0,
                                     2,    0,    2,    0,    40, 0, 0, 0, 'A', 0,  // application
                                     0,    0,    0,    0,    0,  0, 0, 0, 2,   0, 2, 0,
                                     66,   0,    0,    0,    3,  0, 3, 0, 68,  0, 0, 0,  // key
                                     'k',  0,    'x',  'y',  'z'};
  // Returns a changed copy and leaves Good whole, so each patched case has exactly one wrong byte
  // and the last check can still use the valid image.
  auto Patch = [&](size_t At, uint8_t Byte) {
    std::vector<uint8_t> B = Good;
    B[At] = Byte;
    return B;
  };
  // Keeps the full header, whose length field at offset 8 still says 71, but only 40 bytes of
  // file.
  std::vector<uint8_t> Short(Good.begin(), Good.begin() + 40);
  // For a bad record the report gives the offset where the record starts, not that of the wrong
  // byte: changing byte 34 is reported at 20, and byte 60 at 42. Header faults name the field,
  // such as 4 for the first application offset. The last four reports stop after the colon, which
  // leaves the wording of the rule open.
  const PlaceCase Cases[] = {
      {"a file shorter than its header", std::vector<uint8_t>(Good.begin(), Good.begin() + 7),
       "0 (header): the file holds 7 bytes, fewer than a 20-byte header"},
      {"a file shorter than its header's file length", Short,
       "8 (header): the header gives a file length of 71 bytes but the file holds only 40"},
      {"the signature", Patch(0, 0xFE), "0 (header): "},
      {"the first application offset", Patch(4, 24), "4 (header): "},
      {"the application's name length copies", Patch(34, 3), "20 (application): "},
      {"the key's value length copies", Patch(60, 2), "42 (key): "},
  };
  for (const PlaceCase& Case : Cases) {
    SCOPED_TRACE(Case.Why);
    WriteFileBytes(Work.File("p.ini"), Case.File);
    RunResult R = Check("p.ini");
    EXPECT_EQ(R.ExitCode, 4);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(R.Out.rfind(Work.File("p.ini") + ": damaged at offset " + Case.Report, 0), 0u)
        << R.Out;
  }
  WriteFileBytes(Work.File("p.ini"), Good);
  RunResult R = Check("p.ini");
  EXPECT_EQ(R.ExitCode, 0);
  EXPECT_EQ(R.Out, Work.File("p.ini") + ": good, 71 bytes, 1 application, 1 key\n");
}

// A missing file is an error with status 1 and a message on standard error, unlike damage, which
// gives 4. An existing file of 0 bytes is a good profile with nothing in it.
TEST_F(CheckTest, NeverCreatesAFile) {
  RunResult R = Check("missing.ini");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_EQ(R.Err, "ombrix: no profile file " + Work.File("missing.ini") + "\n");
  EXPECT_FALSE(FileExists(Work.File("missing.ini")));
  WriteFileBytes(Work.File("empty.ini"), {});
  EXPECT_EQ(Check("empty.ini").Out,
            Work.File("empty.ini") + ": good, 0 bytes, 0 applications, 0 keys\n");
}

TEST_F(CheckTest, WarnsOfAFolderEveryUserCanWrite) {
  struct Case {
    const char* Why;
    mode_t FolderMode;
    std::string Warning;  // after "PATH: warning: the folder DIR can be written by every user"
  };
  const Case Cases[] = {
      {"a folder of the user's own", 0755, ""},
      {"a folder open to every user", 0777,
       ": another user can create DIR/SHARED.~$~ or DIR/SHARED.~O~ there first and make every "
       "save fail; keep profiles in a folder of your own\n"},
      {"a shared sticky folder such as /tmp", 01777,
       " (a shared sticky folder): another user can create DIR/SHARED.~$~ or DIR/SHARED.~O~ there "
       "first and make every save fail; keep profiles in a folder of your own\n"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    TempDir Folder;
    // chmod sets the mode exactly, whatever the umask; mkdtemp made the folder with 0700.
    ASSERT_EQ(chmod(Folder.Path().c_str(), K.FolderMode), 0);
    std::string Profile = Folder.File("SHARED.INI");
    WriteFileBytes(Profile, {});
    RunResult R = Check(Profile);
    EXPECT_EQ(R.ExitCode, 0) << "a warning, not a fault";
    std::string Expected = Profile + ": good, 0 bytes, 0 applications, 0 keys\n";
    if (!K.Warning.empty()) {
      std::string Warning = K.Warning;
      // Puts the real folder in place of each DIR; both warning texts hold it twice.
      for (size_t At; (At = Warning.find("DIR")) != std::string::npos;) {
        Warning.replace(At, 3, Folder.Path());
      }
      // Warning follows with no separator, because each text brings its own: a colon, or a space
      // before the remark on the sticky folder.
      Expected += Profile + ": warning: the folder " + Folder.Path() +
                  " can be written by every user" + Warning;
    }
    // The whole output is compared, so the 0755 case also proves that no warning is printed there.
    EXPECT_EQ(R.Out, Expected);
  }
}

TEST_F(CheckTest, TheRealFilesAreClean) {
  std::string Fixtures = FixturesDir();
  END_TEST_WITHOUT_FIXTURES(Fixtures);
  for (const std::string& Name : ListDirectory(Fixtures)) {
    // Notes in the folder are not profiles; every other name in it is checked.
    if (Name.ends_with(".md")) continue;
    SCOPED_TRACE(Name);
    RunResult R = Check(Fixtures + "/" + Name);
    EXPECT_EQ(R.ExitCode, 0) << R.Out;
    EXPECT_NE(R.Out.find(": good, "), std::string::npos);
    EXPECT_EQ(R.Out.find("note:"), std::string::npos) << R.Out;
  }
}

}  // namespace
