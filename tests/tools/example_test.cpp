// The installation and the README's example program: cmake --install into a fresh prefix puts
// every part in its usual place, and examples/hello.c, built against the installed library with
// pkg-config, runs against a real daemon.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/test_support.h"
#include "tests/tools/cli_harness.h"

namespace {

// Returns the whole file as it is. A file that cannot be opened gives an empty string and no
// error, so a caller has to check the content: the tests below assert that it is not empty or look
// for text that an empty string cannot hold.
std::string Slurp(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(In), {});
}

TEST(Readme, ShowsTheExampleProgramVerbatim) {
  std::string Example = Slurp(OMBRIX_SOURCE_DIR "/examples/hello.c");
  ASSERT_FALSE(Example.empty());
  // The closing fence is joined straight to the example's last byte, so hello.c has to end with a
  // newline for this to match; one changed blank on either side fails the test.
  EXPECT_NE(Slurp(OMBRIX_SOURCE_DIR "/README.md").find("```c\n" + Example + "```\n"),
            std::string::npos);
}

TEST(Installation, PutsEveryPartInItsPlaceAndTheExampleRuns) {
  TempDir Prefix;
  RunResult Install = RunProgram(
      {CMAKE_COMMAND_PATH, "--install", OMBRIX_BUILD_DIR, "--prefix", Prefix.Path()}, {});
  ASSERT_EQ(Install.ExitCode, 0) << Install.Out << Install.Err;

  // The library directory is a build setting, so the library's parts are looked up under it, while
  // the systemd unit in the list below stays under lib whatever that setting is.
  const std::string Lib = Prefix.File(OMBRIX_INSTALL_LIBDIR);
  const char* const Parts[] = {
      "bin/ombrixd",
      "bin/ombrix",
      "include/ombrix_client.h",
      "share/man/man1/ombrix.1.gz",
      "share/man/man1/ombrixd.1.gz",
      "share/bash-completion/completions/ombrix",
      "share/doc/ombrix/copyright",
      "lib/systemd/user/ombrixd.service",
  };
  // EXPECT rather than ASSERT, so that one run names every missing part.
  for (const char* Part : Parts) EXPECT_TRUE(FileExists(Prefix.File(Part))) << Part;
  const char* const LibraryParts[] = {
      "libombrix-client.so",
      "libombrix-client.a",
      "pkgconfig/ombrix-client.pc",
      "cmake/OmbrixClient/OmbrixClientConfig.cmake",
  };
  for (const char* Part : LibraryParts) EXPECT_TRUE(FileExists(Lib + "/" + Part)) << Part;
  std::string Unit = Slurp(Prefix.File("lib/systemd/user/ombrixd.service"));
  // The prefix is a directory made during this run, so its path can only have come into the unit
  // at install time. The newline in the pattern means that no arguments follow the daemon's path.
  EXPECT_NE(Unit.find("ExecStart=" + Prefix.File("bin/ombrixd") + "\n"), std::string::npos) << Unit;
  // %h is systemd's own specifier for the user's home directory and has to reach the installed
  // unit unexpanded.
  EXPECT_NE(Unit.find("WorkingDirectory=%h\n"), std::string::npos);

  // Build the example as a user would: cc, flags from pkg-config of the installed prefix.
  TempDir Work;
  // A failing pkg-config ends the script before the compiler runs. $flags stays unquoted so that
  // the shell splits it into separate arguments, while the paths are in single quotes. The rpath
  // lets the program find the shared library when it runs, since the temporary prefix is not on
  // the loader's search path.
  std::string Script = "PKG_CONFIG_PATH='" + Lib + "/pkgconfig'; export PKG_CONFIG_PATH; " +
                       "flags=$(pkg-config --cflags --libs ombrix-client) || exit 1; " +
                       "exec '" C_COMPILER_PATH "' " OMBRIX_EXAMPLE_FLAGS " '" OMBRIX_SOURCE_DIR +
                       std::string("/examples/hello.c' $flags -Wl,-rpath,'") + Lib + "' -o '" +
                       Work.File("hello") + "'";
  RunResult Compile = RunProgram({"/bin/sh", "-c", Script}, {});
  ASSERT_EQ(Compile.ExitCode, 0) << Compile.Err;

  DaemonUnderTest Daemon;
  ASSERT_TRUE(Daemon.Serving());
  RunResult Hello = RunProgram({Work.File("hello"), "hello.ini"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Hello.ExitCode, 0) << Hello.Err;
  // "hello, world" has 12 characters and the stored value ends with a zero byte, which makes 13;
  // the get below prints that byte as \x00.
  EXPECT_EQ(Hello.Out, "hello, world (13 bytes)\n");
  RunResult Get =
      RunOmbrix({"get", "hello.ini", "Greeting", "Text", "--text"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Get.Out, "hello, world\\x00\n") << "the example's change is in the file";
  EXPECT_TRUE(FileExists(Work.File("hello.ini")))
      << "the relative name meant the program's directory";
}

// The installed bash completion, driven as bash drives it: the commands and options it offers come
// from the installed tool's own help, the application and key names from the profile on the line
// (read from the file, since no daemon serves the root the completion runs under).
TEST(Installation, TheBashCompletionOffersCommandsAndOptions) {
  TempDir Prefix;
  ASSERT_EQ(
      RunProgram({CMAKE_COMMAND_PATH, "--install", OMBRIX_BUILD_DIR, "--prefix", Prefix.Path()}, {})
          .ExitCode,
      0);
  TempDir Root;  // served by no daemon
  TempDir Work;
  const std::string Profile = Work.File("p.ini");
  RunOptions Import;
  Import.Root = Root.Path();
  Import.Input =
      "ombrix-profile 1\napp \"Win\"\n  key \"Width\" \"640\"\n  key \"Two words\" \"x\"\n"
      "app \"Other\"\n  key \"k\" \"v\"\nend\n";
  ASSERT_EQ(RunOmbrix({"import", Profile}, Import).ExitCode, 0);
  // Offered is the expected words in order, joined by single blanks, and empty when nothing is to
  // be offered. A Line that ends in a blank asks for the completion of a new, still empty word.
  struct Case {
    const char* Why;
    std::string Line;  // what has been typed; the last word is completed
    const char* Offered;
  };
  const Case Cases[] = {
      {"commands by their first letters", "ombrix l", "list load"},
      {"help is a command", "ombrix he", "help"},
      {"after the tool's --wait and its value", "ombrix --wait 10 st", "status"},
      {"after --wait and --codepage and their values", "ombrix --wait 10 --codepage cp850 ex",
       "export"},
      {"the tool's own options", "ombrix --w", "--wait"},
      {"more of them", "ombrix --c", "--codepage"},
      {"a command's options, and the tool's own after it", "ombrix list --",
       "--help --json --null --match --offline --wait --codepage"},
      {"the applications of the profile", "ombrix get " + Profile + " ", "Win Other"},
      {"by their first letters", "ombrix get " + Profile + " W", "Win"},
      {"its keys, a blank in a name quoted", "ombrix get " + Profile + " Win ",
       "Width Two\\ words"},
      {"past the tool's options and list's own",
       "ombrix --wait 100 list --match x " + Profile + " O", "Other"},
      {"list takes no key", "ombrix list " + Profile + " Win ", ""},
      {"nothing from a missing profile", "ombrix get " + Work.File("missing.ini") + " ", ""},
      {"the command help describes", "ombrix help ge", "get"},
      {"no guess at a number", "ombrix --wait ", ""},
      {"nor at a code page", "ombrix export --codepage ", ""},
  };
  // Does by hand what bash does at a Tab. read drops a trailing blank, so an empty word is added
  // for it: "ombrix l" gives two words and COMP_CWORD 1, "ombrix --wait " gives three and
  // COMP_CWORD 2. Words are split at blanks without regard to quotes, so the profile's path must
  // hold none.
  const std::string Script =
      "source '" + Prefix.File("share/bash-completion/completions/ombrix") +
      "'; read -ra COMP_WORDS <<< \"$1\"; [[ $1 == *' ' ]] && COMP_WORDS+=(''); "
      "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _ombrix; printf '%s' \"${COMPREPLY[*]}\"";
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    RunOptions Options;
    Options.Root = Root.Path();
    // The installed bin directory comes first on PATH, so the completion asks the installed tool.
    // After -c and the script, "completion" becomes $0 and the typed line $1.
    RunResult R = RunProgram({"/usr/bin/env", "PATH=" + Prefix.File("bin") + ":/usr/bin:/bin",
                              "bash", "-c", Script, "completion", C.Line},
                             Options);
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_EQ(R.Out, C.Offered);
  }
}

}  // namespace
