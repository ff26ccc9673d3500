// ombrix: the command-line client of the profile daemon. Registers the tool's own options and
// every command (command_registry.h), parses the command line (CLI11), runs the command chosen
// and turns its Failure into one line on standard error and an exit code.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <sstream>

#include "ombrix_version.h"
#include "tools/code_page.h"
#include "tools/command_line.h"
#include "tools/command_registry.h"
#include "tools/failure.h"
#include "tools/open_handles.h"

namespace {

constexpr const char* ToolNotes =
    "The reading commands read the file itself when no daemon serves, or with --offline. The "
    "tool's options (--wait, --codepage) go before or after the command; ombrix help COMMAND "
    "describes one command, with examples.";

// Runs the command that was parsed, with the tool's options taken. Returns its exit code, or
// throws its Failure.
ExitCode Run(CommonOptions& Common, const std::string& CodepageName,
             const std::vector<Subcommand>& Commands) {
  if (!CodepageName.empty()) Common.Page = std::make_shared<const CodePage>(CodepageName);
  for (const Subcommand& Command : Commands) {
    if (Command.Command->parsed()) return Command.Run();
  }
  return ExitSuccess;  // require_subcommand leaves no way here
}

}  // namespace

int main(int argc, char** argv) {
  // Whatever command runs, Ctrl-C, kill or a closed terminal never leaves a profile held.
  CloseOpenProfilesOnSignal();
  CLI::App Tool{"ombrix: read and change OS/2 profile files held by the ombrixd daemon", "ombrix"};
  std::string Footer = std::string(ToolNotes) + "\n\n" + ExitCodeText();
  Footer.pop_back();  // the help puts its own newline after the footer
  Tool.footer(Footer);
  Tool.require_subcommand(1);
  // Inherited by every subcommand: the tool's own options are taken after the command as well.
  Tool.fallthrough();
  Tool.set_version_flag("--version", "ombrix " OMBRIX_VERSION);
  CommonOptions Common;
  std::string CodepageName;
  Tool.add_option("--wait", Common.WaitMs, "milliseconds to wait for the daemon (default 5000)")
      ->each([&Common](const std::string&) { Common.WaitGiven = true; })
      ->check(CLI::Range(0, 600000))
      ->option_text("MS");
  Tool.add_option("--codepage", CodepageName,
                  "show and take names and values as text in code page CP (cp850 ...)")
      ->option_text("CP");
  const std::vector<Subcommand> Commands = AddCommands(Tool, Common);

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
    ExitCode Code = Run(Common, CodepageName, Commands);
    if (std::fflush(stdout) != 0) throw Failure(ExitIoError, "cannot write to standard output");
    return Code;
  } catch (const Failure& Error) {
    std::fflush(stdout);
    std::fprintf(stderr, "ombrix: %s\n", Error.what());
    return Error.Code;
  }
}
