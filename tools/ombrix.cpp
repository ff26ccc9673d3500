// ombrix: the command-line client of the profile daemon. Parses the command line (CLI11), runs one
// subcommand (commands.h) and turns its Failure into one line on standard error and an exit code.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <sstream>

#include "ombrix_version.h"
#include "tools/code_page.h"
#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/failure.h"
#include "tools/open_handles.h"
#include "tools/profile_commands.h"

namespace {

constexpr const char* ExitCodeHelp =
    "Exit codes: 0 success, 1 not found (file, application or key), 2 usage, 3 no daemon, none\n"
    "free, or the connection failed, 4 damaged profile file or not a profile file, 5 I/O error (a\n"
    "file could not be read or written, or the daemon could not save). diff: 0 equal, 1 they\n"
    "differ, 2 and above trouble. The reading commands read the file itself when no daemon\n"
    "serves, or with --offline. The tool's options (--wait, --codepage) go before or after the\n"
    "command; ombrix help COMMAND describes one command.";

// Everything the command line can give, and the subcommands, to tell which one was chosen.
struct Arguments {
  CommonOptions Common;
  NameArgs Names;
  ValueSource Source;
  ValueForm Form = ValueForm::Raw;
  bool Json = false, Offline = false, Force = false, Null = false, WholeApp = false;
  std::string File, Output, Input = "-";
  std::optional<std::string> Match;
  std::string CodepageName;
  CLI::App *List, *Get, *Size, *Set, *Delete, *Dump, *Export, *Import, *Check;
};

void AddFile(CLI::App* Command, std::string* File) {
  Command
      ->add_option("FILE", *File, "the profile file; a relative name means the current directory")
      ->required();
}

// FILE, then APP and KEY as the command takes them: required, optional or not at all.
enum class Takes { None, Optional, Required };
void AddNames(CLI::App* Command, NameArgs* Names, Takes App, Takes Key) {
  AddFile(Command, &Names->File);
  if (App != Takes::None) {
    CLI::Option* Option = Command->add_option("APP", Names->App, "the application name")
                              ->each([Names](const std::string&) { Names->HasApp = true; });
    if (App == Takes::Required) Option->required();
  }
  if (Key != Takes::None) {
    CLI::Option* Option =
        Command->add_option("KEY", Names->Key, "the key name")->each([Names](const std::string&) {
          Names->HasKey = true;
        });
    if (Key == Takes::Required) Option->required();
  }
}

void AddReadingCommands(CLI::App& Tool, Arguments& A) {
  A.List = Tool.add_subcommand(
      "list", "list the applications, or the keys of APP, one per line in profile order");
  AddNames(A.List, &A.Names, Takes::Optional, Takes::None);
  CLI::Option* Json =
      A.List->add_flag("--json", A.Json, "a JSON array of names (see man ombrix for the encoding)");
  A.List->add_flag("-0,--null", A.Null, "end each name with a zero byte instead of a newline")
      ->excludes(Json);
  A.List
      ->add_option("--match", A.Match,
                   "only the names that match PATTERN, a shell glob (*, ?, [...]; \\ quotes)")
      ->option_text("PATTERN");
  constexpr const char* OfflineHelp = "read the file itself, not the daemon's copy";
  A.List->add_flag("--offline", A.Offline, OfflineHelp);

  A.Get = Tool.add_subcommand(
      "get", "print the value of KEY: raw bytes unless asked (a newline follows on a terminal)");
  AddNames(A.Get, &A.Names, Takes::Required, Takes::Required);
  CLI::Option* Text = A.Get->add_flag_callback(
      "--text", [&A] { A.Form = ValueForm::Text; },
      "printable ASCII with \\\\, \\\" and \\xHH escapes");
  A.Get
      ->add_flag_callback(
          "--hex", [&A] { A.Form = ValueForm::Hex; }, "two hex digits per byte")
      ->excludes(Text);
  A.Get->add_flag("--offline", A.Offline, OfflineHelp);

  A.Size = Tool.add_subcommand("size", "print the size of KEY's value in bytes");
  AddNames(A.Size, &A.Names, Takes::Required, Takes::Required);
  A.Size->add_flag("--offline", A.Offline, OfflineHelp);
}

void AddChangingCommands(CLI::App& Tool, Arguments& A) {
  A.Set = Tool.add_subcommand("set", "set KEY to VALUE, creating the key and application");
  AddNames(A.Set, &A.Names, Takes::Required, Takes::Required);
  CLI::Option* Value = A.Set
                           ->add_option("VALUE", A.Source.Value,
                                        "the value's bytes as given; - reads standard input")
                           ->each([&A](const std::string&) { A.Source.HasValue = true; });
  A.Set->add_option("--file", A.Source.FromFile, "take the value from the file PATH")
      ->excludes(Value)
      ->option_text("PATH");
  A.Set->add_flag("--hex", A.Source.Hex, "the value is given as hex digits (blanks ignored)");
  A.Set->add_flag("--zero", A.Source.Zero, "append a zero byte, as OS/2 programs store strings");

  A.Delete = Tool.add_subcommand("delete", "delete KEY, or with --app the application APP");
  AddNames(A.Delete, &A.Names, Takes::Required, Takes::Optional);
  A.Delete->add_flag("--app", A.WholeApp, "delete APP with all of its keys (no KEY is given)");
}

void AddWholeFileCommands(CLI::App& Tool, Arguments& A) {
  A.Dump = Tool.add_subcommand("dump", "print every application, key and value");
  AddFile(A.Dump, &A.File);
  A.Dump->add_flag("--json", A.Json, "one JSON object (see man ombrix for the encoding)");
  A.Dump->add_flag("--offline", A.Offline, "read the file itself, not the daemon's copy");

  A.Export =
      Tool.add_subcommand("export", "write the whole profile in the lossless export text form");
  AddFile(A.Export, &A.File);
  CLI::Option* Output =
      A.Export->add_option("-o,--output", A.Output, "write to PATH instead of standard output")
          ->option_text("PATH");
  A.Export->add_flag("--force", A.Force, "replace PATH when it exists (never the profile itself)")
      ->needs(Output);
  A.Export->add_flag("--offline", A.Offline, "read the file itself, not the daemon's copy");

  A.Import = Tool.add_subcommand(
      "import",
      "write FILE from export text: through the daemon when one serves, else with its safe "
      "replacement");
  AddFile(A.Import, &A.File);
  A.Import->add_option("TEXT", A.Input, "the export text; - or none reads standard input");
  A.Import->add_flag("--force", A.Force, "replace FILE when it exists");
  A.Import->add_flag("--offline", A.Offline,
                     "write the file itself even when a daemon serves (no program may have it "
                     "open)");

  A.Check = Tool.add_subcommand(
      "check", "judge FILE by the daemon's loading rules, read-only; says what is wrong and where");
  AddFile(A.Check, &A.File);
}

// With --codepage, the names and the value given on the command line are text in the terminal's
// encoding: they become the code page's bytes before any command sees them.
void TakeTyped(Arguments& A) {
  if (A.CodepageName.empty()) return;
  A.Common.Page = std::make_shared<const CodePage>(A.CodepageName);
  A.Names.App = A.Common.Page->Take(A.Names.App);
  A.Names.Key = A.Common.Page->Take(A.Names.Key);
  if (A.Source.HasValue && A.Source.Value != "-" && !A.Source.Hex) {
    A.Source.Value = A.Common.Page->Take(A.Source.Value);
  }
}

// Runs the chosen subcommand; returns its exit code or throws its Failure.
int Run(const Arguments& A, const std::vector<Subcommand>& More) {
  for (const Subcommand& Command : More) {
    if (Command.Command->parsed()) return Command.Run();
  }
  if (A.List->parsed())
    ListCommand(A.Common, A.Names,
                A.Json   ? ListForm::Json
                : A.Null ? ListForm::Null
                         : ListForm::Lines,
                A.Match, A.Offline);
  if (A.Get->parsed()) GetCommand(A.Common, A.Names, A.Form, A.Offline);
  if (A.Size->parsed()) SizeCommand(A.Common, A.Names, A.Offline);
  if (A.Set->parsed()) SetCommand(A.Common, A.Names, A.Source);
  if (A.Delete->parsed()) DeleteCommand(A.Common, A.Names, A.WholeApp);
  if (A.Dump->parsed()) DumpCommand(A.Common, A.File, A.Json, A.Offline);
  if (A.Export->parsed()) ExportCommand(A.Common, A.File, A.Output, A.Force, A.Offline);
  if (A.Import->parsed()) ImportCommand(A.Common, A.File, A.Input, A.Force, A.Offline);
  return A.Check->parsed() ? CheckCommand(A.File) : ExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever command runs, Ctrl-C, kill or a closed terminal never leaves a profile held.
  CloseOpenProfilesOnSignal();
  CLI::App Tool{"ombrix: read and change OS/2 profile files held by the ombrixd daemon", "ombrix"};
  Tool.footer(ExitCodeHelp);
  Tool.require_subcommand(1);
  // Inherited by every subcommand: the tool's own options are taken after the command as well.
  Tool.fallthrough();
  Tool.set_version_flag("--version", "ombrix " OMBRIX_VERSION);
  Arguments A;
  Tool.add_option("--wait", A.Common.WaitMs, "milliseconds to wait for the daemon (default 5000)")
      ->each([&A](const std::string&) { A.Common.WaitGiven = true; })
      ->check(CLI::Range(0, 600000))
      ->option_text("MS");
  Tool.add_option("--codepage", A.CodepageName,
                  "show and take names and values as text in code page CP (cp850 ...)")
      ->option_text("CP");
  AddReadingCommands(Tool, A);
  AddChangingCommands(Tool, A);
  AddWholeFileCommands(Tool, A);
  std::vector<Subcommand> More = {
      AddDiffCommand(Tool, A.Common),   AddRecoverCommand(Tool),
      AddLoadCommand(Tool, A.Common),   AddBatchCommand(Tool, A.Common),
      AddWatchCommand(Tool, A.Common),  AddStatusCommand(Tool, A.Common),
      AddMonitorCommand(Tool, A.Common)};

  const std::vector<std::string> Argv(argv, argv + argc);
  if (std::optional<int> Code = HandleCommandWord(Tool, Argv)) return *Code;
  try {
    Tool.parse(argc, argv);
  } catch (const CLI::ParseError& Error) {
    if (Error.get_exit_code() == 0) {  // --help, --version
      std::ostringstream Text;
      Tool.exit(Error, Text, Text);
      return WriteHelpText(Text.str());
    }
    std::fprintf(stderr, "ombrix: %s\n", ParseFailureMessage(Tool, Error, Argv).c_str());
    return ExitUsage;
  }
  try {
    TakeTyped(A);
    int Code = Run(A, More);
    if (std::fflush(stdout) != 0) throw Failure(ExitIoError, "cannot write to standard output");
    return Code;
  } catch (const Failure& Error) {
    std::fflush(stdout);
    std::fprintf(stderr, "ombrix: %s\n", Error.what());
    return Error.Code;
  }
}
