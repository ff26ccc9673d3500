// The commands that work on many keys or over time, end to end against a real daemon: batch
// (piped and on a terminal), watch and the code pages.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/tools/cli_harness.h"

namespace {

// Runs the command-line tool as a child process and compares its exit code, its output and the
// file it leaves behind. GoogleTest builds a new fixture for each test, so each has its own daemon
// and an empty working directory. Relative names such as p.ini are resolved in that directory, and
// Work.File gives the full name that the messages print. Within a test the order of the commands
// matters, since later ones rely on what earlier ones saved. The watch test keeps two tools
// running in the background while others change the file.
class CommandsTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a daemon that didn't start shows up
  // once and not as a string of failed commands.
  void SetUp() override {
    ASSERT_TRUE(Daemon.Serving()) << "ombrixd did not start";
  }
  // Runs one command to its end. Input is what the command reads, such as batch's lines or the
  // text to import.
  RunResult Ombrix(const std::vector<std::string>& Args, const std::string& Input = "") {
    return RunOmbrix(Args, Daemon.Client(Work.Path(), Input));
  }
  DaemonUnderTest Daemon;
  TempDir Work;
};

TEST_F(CommandsTest, BatchAnswersEveryLineInOrder) {
  const std::string Script =
      "# a comment, and a blank line, get no answer\n"
      "\n"
      "set Win Width 640\n"
      "set Win \"Two words\" \"a \\\"quoted\\\" value\\x00\"\n"
      "set Win Bin hex:00ff41\n"
      "get Win Width\n"
      "get Win \"Two words\"\n"
      "size Win Bin\n"
      "size Win Width\r\n"  // a CRLF line end
      "list\n"
      "list Win\n"
      "get Win Nope\n"
      "get Nope k\n"
      "delete Win Bin\n"
      "delete Win Bin\n"
      "set Win\n"
      "set Win k hex:0\n"
      "fetch Win Width\n"
      "set Win \"unclosed\n"
      "delete-app Nope\n"
      "set Other k v\n"
      "delete-app Other\n"
      "list\n";
  RunResult R = Ombrix({"batch", "p.ini"}, Script);
  const std::string File = Work.File("p.ini");
  EXPECT_EQ(R.Out,
            "ok\n"
            "ok\n"
            "ok\n"
            "ok \"640\"\n"
            "ok \"a \\\"quoted\\\" value\\x00\"\n"
            "ok 3\n"
            "ok 3\n"
            "ok \"Win\"\n"
            "ok \"Width\" \"Two words\" \"Bin\"\n"
            "error 1 no key 'Nope' in application 'Win' of " +
                File +
                "\n"
                "error 1 no application 'Nope' in " +
                File +
                "\n"
                "ok\n"
                "error 1 no key 'Bin' in application 'Win' of " +
                File +
                "\n"
                "error 2 usage: set APP KEY VALUE\n"
                "error 2 the value hex:0: hex digits come in pairs, one pair per byte\n"
                "error 2 unknown command 'fetch' (get, size, set, delete, delete-app, list, dump, "
                "help, begin, commit, abort, quit)\n"
                "error 2 column 18: the closing quote is missing\n"
                "error 1 no application 'Nope' in " +
                File +
                "\n"
                "ok\n"
                "ok\n"
                "ok \"Win\"\n");
  EXPECT_EQ(R.ExitCode, 1) << "the code of the first failure";
  EXPECT_EQ(R.Err, "");
  // Every change was saved as it was made.
  EXPECT_EQ(Ombrix({"export", "--offline", "p.ini"}).Out,
            "ombrix-profile 1\n"
            "app \"Win\"\n"
            "  key \"Width\" \"640\"\n"
            "  key \"Two words\" \"a \\\"quoted\\\" value\\x00\"\n"
            "end\n");
}

// begin ... commit sends the changes between them as one change set; abort drops them; reads and a
// second begin are refused inside one; an input that ends inside one drops it.
TEST_F(CommandsTest, BatchChangeSetsLandWholeOrNotAtAll) {
  RunResult R = Ombrix({"batch", "set.ini"},
                       "set A k 1\n"
                       "begin\n"
                       "set A k 2\n"
                       "set B j hex:00ff\n"
                       "get A k\n"
                       "begin\n"
                       "delete A missing\n"
                       "commit\n"
                       "get A k\n"
                       "begin\n"
                       "delete-app A\n"
                       "abort\n"
                       "commit\n"
                       "list\n"
                       "begin\n"
                       "set C c 3\n");
  EXPECT_EQ(R.Out,
            "ok\nok\nok\nok\n"
            "error 2 'get' inside begin: only set, delete and delete-app are kept for the commit; "
            "commit or abort first\n"
            "error 2 begin inside begin: commit or abort the 2 changes kept first\n"
            "ok\n"
            "ok 3 changes\n"
            "ok \"2\"\n"
            "ok\nok\n"
            "ok 1 change dropped\n"
            "error 2 commit without begin\n"
            "ok \"A\" \"B\"\n"
            "ok\nok\n"
            "error 2 the input ended inside begin: 1 change dropped\n");
  EXPECT_EQ(R.ExitCode, 2);
  EXPECT_EQ(
      Ombrix({"export", "--offline", "set.ini"}).Out,
      "ombrix-profile 1\napp \"A\"\n  key \"k\" \"2\"\napp \"B\"\n  key \"j\" hex:00ff\nend\n");
}

// dump and help answer "ok N" and then N lines, so that a program reading the answers knows where
// each ends; a code page shows the names and values as text in both dump and get.
TEST_F(CommandsTest, BatchDumpAndHelpAnswerACountOfLines) {
  ASSERT_EQ(setenv("LC_ALL", "C.UTF-8", 1), 0);  // the children's terminal encoding
  RunResult R = Ombrix({"batch", "p.ini"},
                       "set Win Width 640\n"
                       "set Win \"Ma\\xe1\" hex:4d61e1\n"
                       "dump\n"
                       "dump extra\n"
                       "help get\n"
                       "help fetch\n"
                       "list\n");
  EXPECT_EQ(R.Out,
            "ok\n"
            "ok\n"
            "ok 3\n"
            "\"Win\"\n"
            "  \"Width\" = \"640\"\n"
            "  \"Ma\\xe1\" = hex:4d61e1\n"
            "error 2 usage: dump\n"
            "ok 1\n"
            "get APP KEY: the value of KEY, in the quoted form or as hex:DIGITS\n"
            "error 2 no command 'fetch' (get, size, set, delete, delete-app, list, dump, help, "
            "begin, commit, abort, quit)\n"
            "ok \"Win\"\n");
  RunResult Paged =
      Ombrix({"--codepage", "cp850", "batch", "p.ini"}, "dump\nget Win Ma\xC3\x9F\nhelp\n");
  const std::string Dumped =
      "ok 3\n\"Win\"\n  \"Width\" = \"640\"\n  \"Ma\xC3\x9F\" = \"Ma\xC3\x9F\"\nok "
      "\"Ma\xC3\x9F\"\n";
  ASSERT_EQ(Paged.Out.compare(0, Dumped.size(), Dumped), 0) << Paged.Out;
  // The help's count is the number of lines after it, down to the end of the answers.
  std::string Help = Paged.Out.substr(Dumped.size());
  ASSERT_EQ(Help.rfind("ok ", 0), 0u) << Help;
  size_t Count = std::stoul(Help.substr(3));
  EXPECT_EQ(static_cast<size_t>(std::count(Help.begin(), Help.end(), '\n')), Count + 1) << Help;
  for (const char* Word : {"get ", "dump ", "help ", "quit "}) {
    EXPECT_NE(Help.find(std::string("\n") + Word), std::string::npos) << Word << " in " << Help;
  }
}

// Tab at the prompt completes the command word, then the application and the key from the open
// profile; a name with a blank comes quoted.
TEST_F(CommandsTest, BatchCompletesCommandsAndNamesOnATerminal) {
  const std::string Script = "/usr/bin/script";
  if (!std::filesystem::exists(Script)) GTEST_SKIP() << "no script(1) to give a terminal";
  ASSERT_EQ(Ombrix({"set", "p.ini", "Window", "Two words", "v"}).ExitCode, 0);
  ASSERT_EQ(Ombrix({"set", "p.ini", "Other", "k", "w"}).ExitCode, 0);
  std::string Command = std::string(OMBRIX_TOOL_PATH) + " batch p.ini";
  RunResult R = RunProgram({Script, "-qec", Command, "/dev/null"},
                           Daemon.Client(Work.Path(), "ge\t Wi\t Tw\t\nsi\t Ot\t \t\nquit\n"));
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  EXPECT_NE(R.Out.find("ok \"v\""), std::string::npos) << "get Window \"Two words\": " << R.Out;
  EXPECT_NE(R.Out.find("ok 1"), std::string::npos) << "size Other k: " << R.Out;
  EXPECT_EQ(R.Out.find("error"), std::string::npos) << R.Out;
}

// Both lines fail with code 1 because the file is missing, and neither makes it. With no lines
// there is no failure, so the missing file alone doesn't change the exit code.
TEST_F(CommandsTest, BatchThatOnlyReadsCreatesNothing) {
  RunResult R = Ombrix({"batch", "new.ini"}, "get A k\nlist\n");
  EXPECT_EQ(R.Out, "error 1 no profile file " + Work.File("new.ini") +
                       "\nerror 1 no profile file " + Work.File("new.ini") + "\n");
  EXPECT_EQ(R.ExitCode, 1);
  EXPECT_FALSE(FileExists(Work.File("new.ini")));
  EXPECT_EQ(Ombrix({"batch", "new.ini"}, "").ExitCode, 0) << "an empty batch succeeds";
}

TEST_F(CommandsTest, BatchWithoutADaemonFailsAtOnce) {
  TempDir NoRoot;
  RunOptions Options = Daemon.Client(Work.Path(), "get A k\n");
  // Replaced after Client has filled in the options: the command keeps its directory and input but
  // looks for a daemon under an empty root. The failure then belongs to the whole run, with code 3
  // and a message on standard error, not an answer to the line.
  Options.Root = NoRoot.Path();
  RunResult R = RunOmbrix({"--wait", "100", "batch", "p.ini"}, Options);
  EXPECT_EQ(R.ExitCode, 3);
  EXPECT_NE(R.Err.find("no daemon serves"), std::string::npos) << R.Err;
}

// On a terminal batch prompts and keeps the session's history: the arrow up brings the last line
// back. The terminal is the one script(1) gives its command.
TEST_F(CommandsTest, BatchOnATerminalPromptsWithHistory) {
  const std::string Script = "/usr/bin/script";
  if (!std::filesystem::exists(Script)) GTEST_SKIP() << "no script(1) to give a terminal";
  ASSERT_EQ(Ombrix({"set", "p.ini", "A", "k", "v"}).ExitCode, 0);
  std::string Command = std::string(OMBRIX_TOOL_PATH) + " batch p.ini";
  // script's -e passes on the exit code of batch, which the check below needs; -q drops script's
  // own messages, and /dev/null takes the recording. The input types a command, then the escape
  // sequence of the arrow up and Enter, which must run the same command again, then quit.
  RunResult R = RunProgram({Script, "-qec", Command, "/dev/null"},
                           Daemon.Client(Work.Path(), "get A k\n\x1b[A\nquit\n"));
  EXPECT_EQ(R.ExitCode, 0) << R.Err;
  size_t First = R.Out.find("ok \"v\"");
  ASSERT_NE(First, std::string::npos) << R.Out;
  // The search starts past the first answer, so one answer can't count twice. The terminal's echo
  // of the typed line can't match either, as it holds the command and not its result.
  EXPECT_NE(R.Out.find("ok \"v\"", First + 1), std::string::npos)
      << "the line came back: " << R.Out;
  EXPECT_NE(R.Out.find("ombrix> "), std::string::npos) << R.Out;
}

// Milliseconds for the waits that decide the test. A probe gets just 200, since a missed probe is
// repeated with a new value while a miss here is a failure.
constexpr int WatchTimeoutMs = 20000;

// watch prints each change as it lands: the daemon's saves (a rename into place each), an import
// by the tool's own writer, and a plain copy over the file by someone else; APP narrows it down.
TEST_F(CommandsTest, WatchFollowsEverySaveIntoPlace) {
  ASSERT_EQ(Ombrix({"set", "p.ini", "A", "k", "1"}).ExitCode, 0);
  BackgroundOmbrix All({"watch", "p.ini"}, Daemon.Client(Work.Path()));
  BackgroundOmbrix OnlyB({"watch", "p.ini", "B", "--json"}, Daemon.Client(Work.Path()));
  // Until a watch has started, a change may land before its first read; probe until both see one.
  int Probe = 0;
  for (bool Seen = false; !Seen && Probe < 50; Probe++) {
    std::string Value = std::to_string(Probe);
    ASSERT_EQ(Ombrix({"set", "p.ini", "B", "probe", Value}).ExitCode, 0);
    // Added first, then changed: either way the line ends with the new value.
    Seen = All.WaitForOutput("\"" + Value + "\"\n", 200) &&
           OnlyB.WaitForOutput(": \"" + Value + "\"}\n", 200);
  }
  ASSERT_LT(Probe, 50) << "the watches never saw a change";
  ASSERT_EQ(Ombrix({"delete", "p.ini", "B", "probe"}).ExitCode, 0);
  ASSERT_EQ(Ombrix({"set", "p.ini", "A", "k", "2"}).ExitCode, 0);
  ASSERT_EQ(
      Ombrix({"import", "other.ini"}, std::string("ombrix-profile 1\napp \"A\"\n  key \"k\" \"2\"\n"
                                                  "app \"B\"\n  key \"x\" \"y\"\nend\n"))
          .ExitCode,
      0);
  std::filesystem::copy_file(Work.File("other.ini"), Work.File("p.ini"),
                             std::filesystem::copy_options::overwrite_existing);
  ASSERT_TRUE(All.WaitForOutput("+ \"B\" \"x\" = \"y\"\n", WatchTimeoutMs));
  ASSERT_TRUE(OnlyB.WaitForOutput("\"key\": \"x\"", WatchTimeoutMs));
  RunResult Out = All.Stop();
  // Each line starts with the time it was seen (UTC, to the microsecond): "01:02:03.123456 ".
  auto StartsWithTime = [](const std::string& Line) {
    const std::string Form = "00:00:00.000000 ";
    if (Line.size() < Form.size()) return false;
    for (size_t i = 0; i < Form.size(); ++i) {
      if (Form[i] == '0' ? !isdigit(static_cast<unsigned char>(Line[i])) : Line[i] != Form[i]) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::string> Lines;
  for (size_t At = 0, End; (End = Out.Out.find('\n', At)) != std::string::npos; At = End + 1) {
    std::string Line = Out.Out.substr(At, End + 1 - At);
    EXPECT_TRUE(StartsWithTime(Line)) << Line;
    Lines.push_back(Line.size() > 16 ? Line.substr(16) : Line);
  }
  const std::vector<std::string> Last = {
      "- \"B\" \"probe\" = \"" + std::to_string(Probe - 1) + "\"\n",
      "~ \"A\" \"k\" = \"1\" -> \"2\"\n", "+ \"B\" \"x\" = \"y\"\n"};
  ASSERT_GE(Lines.size(), Last.size());
  EXPECT_EQ(std::vector<std::string>(Lines.end() - 3, Lines.end()), Last) << Out.Out;
  EXPECT_EQ(Out.Err, "");
  RunResult B = OnlyB.Stop();
  EXPECT_EQ(B.Out.find("\"application\": \"A\""), std::string::npos) << B.Out;
  EXPECT_EQ(B.Out.rfind("{\"time\": \"20", 0), 0u) << B.Out;
  EXPECT_NE(B.Out.find("\", \"file\": \"" + Work.File("p.ini") +
                       "\", \"change\": \"added\", \"application\": \"B\", \"key\": \"x\", "
                       "\"value\": \"y\"}\n"),
            std::string::npos)
      << B.Out;
}

// The kernel queues a bounded number of events; a watch that stops reading (piped into a pager
// that waits) loses the rest. It then reads the file again, so the change that landed meanwhile
// is printed all the same, and says once that events were lost.
TEST_F(CommandsTest, AWatchThatFellBehindTheKernelsQueuePrintsTheChangeAllTheSame) {
  std::vector<uint8_t> Limit = ReadFileBytes("/proc/sys/fs/inotify/max_queued_events");
  if (Limit.empty()) GTEST_SKIP() << "the queue's limit cannot be read";
  const long Queued = std::stol(std::string(Limit.begin(), Limit.end()));
  if (Queued > 200000) GTEST_SKIP() << "a queue of " << Queued << " events takes too many files";
  ASSERT_EQ(Ombrix({"set", "p.ini", "A", "k", "1"}).ExitCode, 0);
  BackgroundOmbrix Watch({"watch", "p.ini"}, Daemon.Client(Work.Path()));
  int Probe = 0;
  for (bool Seen = false; !Seen && Probe < 50; Probe++) {
    ASSERT_EQ(Ombrix({"set", "p.ini", "P", "probe", std::to_string(Probe)}).ExitCode, 0);
    Seen = Watch.WaitForOutput("\"" + std::to_string(Probe) + "\"\n", 500);
  }
  if (Probe >= 50) {
    RunResult Never = Watch.Stop();
    FAIL() << "the watch never saw a change; exit " << Never.ExitCode << ", output: " << Never.Out
           << ", errors: " << Never.Err;
  }
  ASSERT_EQ(kill(Watch.Pid(), SIGSTOP), 0);
  // Each file made gives two events (created, closed after writing): more than the queue holds.
  for (long i = 0; i < Queued / 2 + 100; ++i) {
    WriteFileBytes(Work.File("f" + std::to_string(i)), {});
  }
  ASSERT_EQ(Ombrix({"set", "p.ini", "A", "k", "2"}).ExitCode, 0);
  ASSERT_EQ(kill(Watch.Pid(), SIGCONT), 0);
  bool Printed = Watch.WaitForOutput("~ \"A\" \"k\" = \"1\" -> \"2\"\n", WatchTimeoutMs);
  RunResult Out = Watch.Stop();
  EXPECT_TRUE(Printed) << "the watch's exit code " << Out.ExitCode << ", its output: " << Out.Out;
  EXPECT_EQ(Out.Err, "ombrix: changes in " + Work.Path() +
                         " came faster than they were read and some were lost; the file is read "
                         "again after each such loss\n");
}

// A watch whose directory is removed or renamed under it says so and ends, instead of waiting
// for changes that can no longer come.
TEST_F(CommandsTest, AWatchWhoseDirectoryGoesEndsWithAnError) {
  struct Case {
    const char* Why;
    void (*Take)(const std::string& Dir);
  };
  const Case Cases[] = {
      {"renamed", [](const std::string& Dir) { std::filesystem::rename(Dir, Dir + ".moved"); }},
      {"removed", [](const std::string& Dir) { std::filesystem::remove_all(Dir); }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    const std::string Dir = Work.File(std::string("sub-") + C.Why);
    std::filesystem::create_directory(Dir);
    ASSERT_EQ(Ombrix({"set", Dir + "/p.ini", "A", "k", "1"}).ExitCode, 0);
    BackgroundOmbrix Watch({"watch", Dir + "/p.ini"}, Daemon.Client(Work.Path()));
    int Probe = 0;
    for (bool Seen = false; !Seen && Probe < 50; Probe++) {
      ASSERT_EQ(Ombrix({"set", Dir + "/p.ini", "P", "probe", std::to_string(Probe)}).ExitCode, 0);
      Seen = Watch.WaitForOutput("\"" + std::to_string(Probe) + "\"\n", 200);
    }
    ASSERT_LT(Probe, 50) << "the watch never saw a change";
    C.Take(Dir);
    std::optional<RunResult> Ended = Watch.WaitExit(WatchTimeoutMs);
    ASSERT_TRUE(Ended.has_value()) << "it ended by itself";
    EXPECT_EQ(Ended->ExitCode, 5);
    std::string Real = Dir;  // the work directory has no links in it
    EXPECT_NE(Ended->Err.find("ombrix: the directory " + Real + " was removed or renamed"),
              std::string::npos)
        << Ended->Err;
  }
}

TEST_F(CommandsTest, WatchRefusesAMissingOrDamagedFile) {
  RunResult Missing = Ombrix({"watch", "missing.ini"});
  EXPECT_EQ(Missing.ExitCode, 1);
  EXPECT_NE(Missing.Err.find("no profile file " + Work.File("missing.ini")), std::string::npos);
  WriteFileBytes(Work.File("bad.ini"), std::vector<uint8_t>(20, 0));
  RunResult Damaged = Ombrix({"watch", "bad.ini"});
  EXPECT_EQ(Damaged.ExitCode, 4);
  EXPECT_NE(Damaged.Err.find(Work.File("bad.ini") + ": not a profile file"), std::string::npos)
      << Damaged.Err;
}

// The German file of the real fixtures holds its names in cp850: with --codepage they show and
// are typed as the terminal's UTF-8 (or in the \xHH form dump prints), and reading never changes
// a byte of the file.
TEST_F(CommandsTest, CodePagesOnTheGermanFile) {
  std::string Fixtures = FixturesDir();
  END_TEST_WITHOUT_FIXTURES(Fixtures);
  ASSERT_EQ(setenv("LC_ALL", "C.UTF-8", 1), 0);  // the children's terminal encoding
  std::vector<uint8_t> Original =
      ReadFileBytes(Fixtures + "/OS2World__APP-PRODUCTIVITY-KeyRing2__keyring2_INI_DATEI");
  WriteFileBytes(Work.File("DATEI.INI"), Original);
  const std::string App = "Code_einf\xC3\xBCgen";  // Code_einfügen
  struct Step {
    const char* Why;
    std::vector<std::string> Args;
    int Exit;
    std::string Out;
  };
  const Step Reads[] = {
      {"dump shows the name as text",
       {"--codepage", "cp850", "dump", "DATEI.INI"},
       0,
       "\"" + App + "\"\n  \"Tree\" = \"10010000100000110000000000\"\n"},
      {"without a code page it is bytes",
       {"dump", "DATEI.INI"},
       0,
       "\"Code_einf\\x81gen\"\n  \"Tree\" = \"10010000100000110000000000\"\n"},
      {"list", {"--codepage", "cp850", "list", "DATEI.INI"}, 0, App + "\n"},
      {"list --match with a typed pattern",
       {"--codepage", "cp850", "list", "DATEI.INI", "--match", "*\xC3\xBC*"},
       0,
       App + "\n"},
      {"get by the typed name",
       {"--codepage", "cp850", "get", "DATEI.INI", App, "Tree", "--text"},
       0,
       "10010000100000110000000000\n"},
      {"get by the escaped name",
       {"--codepage", "cp850", "get", "DATEI.INI", "Code_einf\\x81gen", "Tree"},
       0,
       "10010000100000110000000000"},
      {"diff of one application, typed",
       {"--codepage", "cp850", "diff", "DATEI.INI", "DATEI.INI", App},
       0,
       ""},
  };
  for (const Step& S : Reads) {
    SCOPED_TRACE(S.Why);
    RunResult R = Ombrix(S.Args);
    EXPECT_EQ(R.ExitCode, S.Exit) << R.Err;
    EXPECT_EQ(R.Out, S.Out);
  }
  EXPECT_EQ(ReadFileBytes(Work.File("DATEI.INI")), Original) << "reading changed nothing";

  RunResult Set = Ombrix({"--codepage", "cp850", "set", "DATEI.INI", App,
                          "Gr\xC3\xB6\xC3\x9F"
                          "e",
                          "\xC3\x84pfel"});
  EXPECT_EQ(Set.ExitCode, 0) << Set.Err;
  RunResult Lacks = Ombrix({"--codepage", "cp850", "set", "DATEI.INI", App, "k", "\xE2\x82\xAC"});
  EXPECT_EQ(Lacks.ExitCode, 2);
  EXPECT_NE(Lacks.Err.find("holds a character that cp850 does not have"), std::string::npos)
      << Lacks.Err;
  EXPECT_EQ(Ombrix({"export", "--offline", "DATEI.INI"}).Out,
            "ombrix-profile 1\n"
            "app \"Code_einf\\x81gen\"\n"
            "  key \"Tree\" \"10010000100000110000000000\"\n"
            "  key \"Gr\\x94\\xe1e\" \"\\x8epfel\"\n"
            "end\n")
      << "the set stored cp850 bytes; the refused one nothing";
  RunResult Batch =
      Ombrix({"--codepage", "cp850", "batch", "DATEI.INI"}, "get " + App +
                                                                " \"Gr\xC3\xB6\xC3\x9F"
                                                                "e\"\nlist " +
                                                                App + "\n");
  EXPECT_EQ(Batch.Out,
            "ok \"\xC3\x84pfel\"\nok \"Tree\" \"Gr\xC3\xB6\xC3\x9F"
            "e\"\n");
  EXPECT_EQ(Ombrix({"--codepage", "no-such-page", "list", "DATEI.INI"}).ExitCode, 2);
}

}  // namespace
