// The examples of every command's help, run as they are written: each in a fresh directory that
// holds the profile my.ini and a damaged copy broken.ini, against a real daemon, every "$ " line
// through /bin/sh with the tool under test first on PATH, and what it prints (standard output,
// then standard error) compared with the lines shown under it. The help shows the directory as
// /home/me and the daemon's root as /dev/shm/os2emu-1000; "..." stands for any text. A line marked
// "# until Ctrl-C" runs until interrupted and is only shown.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/cli_harness.h"

namespace {

constexpr const char* MyIni =
    "ombrix-profile 1\n"
    "app \"Window\"\n"
    "  key \"Width\" \"640\"\n"
    "  key \"Height\" \"480\"\n"
    "  key \"Title\" \"My window\\x00\"\n"
    "app \"Fonts\"\n"
    "  key \"Size\" \"12\"\n"
    "end\n";
// broken.ini: my.ini cut short, inside the key Title.
constexpr size_t BrokenLength = 150;

struct Example {
  std::string Command;  // after "$ "
  std::string Shown;    // the lines under it, without the last newline
};

std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Out;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Out.push_back(Line);
  return Out;
}

// The commands that "ombrix --help" lists.
std::vector<std::string> CommandNames() {
  std::vector<std::string> Names;
  bool In = false;
  for (const std::string& Line : Lines(RunOmbrix({"--help"}, {}).Out)) {
    if (Line == "Subcommands:") {
      In = true;
    } else if (In && Line.empty()) {
      break;
    } else if (In) {
      Names.push_back(Line.substr(2, Line.find(' ', 2) - 2));
    }
  }
  return Names;
}

// The examples of a command's help: the indented lines after the "Examples" line, up to a blank.
std::vector<Example> ExamplesOf(const std::string& Help) {
  std::vector<Example> Out;
  bool In = false;
  for (const std::string& Line : Lines(Help)) {
    if (Line.rfind("Examples", 0) == 0) {
      In = true;
    } else if (In && Line.empty()) {
      break;
    } else if (In && Line.rfind("  $ ", 0) == 0) {
      Out.push_back(Example{Line.substr(4), ""});
    } else if (In && !Out.empty()) {
      Example& Last = Out.back();
      Last.Shown += (Last.Shown.empty() ? "" : "\n") + Line.substr(2);
    }
  }
  return Out;
}

// Whether Text is Pattern, where each "..." of Pattern stands for any text, line ends included.
bool Matches(const std::string& Pattern, const std::string& Text) {
  std::vector<std::string> Pieces;
  for (size_t Start = 0;;) {
    size_t Dots = Pattern.find("...", Start);
    Pieces.push_back(Pattern.substr(Start, Dots - Start));
    if (Dots == std::string::npos) break;
    Start = Dots + 3;
  }
  if (Pieces.size() == 1) return Text == Pattern;
  if (Text.rfind(Pieces.front(), 0) != 0) return false;
  size_t At = Pieces.front().size();
  for (size_t i = 1; i + 1 < Pieces.size(); i++) {
    At = Text.find(Pieces[i], At);
    if (At == std::string::npos) return false;
    At += Pieces[i].size();
  }
  const std::string& Last = Pieces.back();
  return Text.size() >= At + Last.size() &&
         Text.compare(Text.size() - Last.size(), Last.size(), Last) == 0;
}

std::string ReplaceAll(std::string Text, const std::string& From, const std::string& To) {
  for (size_t At = Text.find(From); At != std::string::npos; At = Text.find(From, At + To.size())) {
    Text.replace(At, From.size(), To);
  }
  return Text;
}

TEST(HelpExamples, EveryCommandsExamplesPrintWhatTheHelpShows) {
  DaemonUnderTest Daemon;
  ASSERT_TRUE(Daemon.Serving());
  const std::string ToolDir = std::filesystem::path(OmbrixToolPath()).parent_path().string();
  const std::vector<std::string> Commands = CommandNames();
  ASSERT_FALSE(Commands.empty());
  for (const std::string& Command : Commands) {
    SCOPED_TRACE("ombrix help " + Command);
    std::vector<Example> Examples = ExamplesOf(RunOmbrix({"help", Command}, {}).Out);
    ASSERT_FALSE(Examples.empty()) << "every command's help shows examples";
    TempDir Work;
    const std::string Here = std::filesystem::canonical(Work.Path()).string();
    ASSERT_EQ(RunOmbrix({"import", "my.ini"}, Daemon.Client(Here, MyIni)).ExitCode, 0);
    std::vector<uint8_t> Image = ReadFileBytes(Work.File("my.ini"));
    ASSERT_GT(Image.size(), BrokenLength);
    Image.resize(BrokenLength);
    WriteFileBytes(Work.File("broken.ini"), Image);
    for (const Example& E : Examples) {
      SCOPED_TRACE("$ " + E.Command);
      if (E.Command.find("# until Ctrl-C") != std::string::npos) continue;
      RunResult R = RunProgram(
          {"/usr/bin/env", "PATH=" + ToolDir + ":/usr/bin:/bin", "/bin/sh", "-c", E.Command},
          Daemon.Client(Here));
      std::string Printed = R.Out + R.Err;
      if (Printed.ends_with('\n')) Printed.pop_back();
      Printed =
          ReplaceAll(ReplaceAll(Printed, Here, "/home/me"), Daemon.Root(), "/dev/shm/os2emu-1000");
      EXPECT_TRUE(Matches(E.Shown, Printed)) << "printed:\n" << Printed << "\nshown:\n" << E.Shown;
    }
  }
}

// The exit codes are told in one text: "ombrix help exit-status" prints it, with a line for each
// code the tool gives, and the tool's help ends with it word for word.
TEST(HelpExamples, TheExitCodesAreOneTextThatTheToolsHelpEndsWith) {
  RunResult Codes = RunOmbrix({"help", "exit-status"}, {});
  ASSERT_EQ(Codes.ExitCode, 0) << Codes.Err;
  EXPECT_EQ(Codes.Err, "");
  for (const char* Line : {"\n  0  success", "\n  1  not found", "\n  2  usage", "\n  3  no daemon",
                           "\n  4  the profile file is damaged", "\n  5  I/O error"}) {
    EXPECT_NE(Codes.Out.find(Line), std::string::npos) << Line;
  }
  RunResult Tool = RunOmbrix({"--help"}, {});
  ASSERT_EQ(Tool.ExitCode, 0) << Tool.Err;
  EXPECT_TRUE(Tool.Out.ends_with("\n\n" + Codes.Out)) << Tool.Out;
}

}  // namespace
