// "ombrix help", the exit codes' text and unknown commands, looked at before CLI11 parses the
// command line.
#include "tools/command_line.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

#include "tools/failure.h"

namespace {

// Whether Argument is written as an option: "-x", "--name" or "--name=VALUE". A lone "-" (standard
// input) and a negative number ("-5", a value) are not, as CLI11 takes them.
bool IsOption(const std::string& Argument) {
  if (Argument.size() < 2 || Argument[0] != '-') return false;
  return Argument[1] == '-' ||
         !(std::isdigit(static_cast<unsigned char>(Argument[1])) || Argument[1] == '.');
}

// An option's name without any "=VALUE".
std::string OptionName(const std::string& Argument) {
  size_t Equals = Argument.find('=');
  return Argument.rfind("--", 0) == 0 && Equals != std::string::npos ? Argument.substr(0, Equals)
                                                                     : Argument;
}

// The option of Command, or of the tool, that Argument names; null when neither has it.
const CLI::Option* FindOption(const CLI::App& Tool, const CLI::App* Command,
                              const std::string& Argument) {
  for (const CLI::App* App : {Command, &Tool}) {
    if (App == nullptr) continue;
    for (const CLI::Option* Option : App->get_options()) {
      if (!Option->get_positional() && Option->check_name(OptionName(Argument))) return Option;
    }
  }
  if (Argument == "-h" || Argument == "--help") return Tool.get_help_ptr();
  return nullptr;
}

// The subcommand Word names, or null.
const CLI::App* CommandNamed(const CLI::App& Tool, const std::string& Word) {
  for (const CLI::App* Command : Tool.get_subcommands({})) {
    if (Command->get_name() == Word) return Command;
  }
  return nullptr;
}

// Whether Option takes a value as the next argument (--wait MS, --match PATTERN ...).
bool TakesValue(const CLI::Option* Option, const std::string& Argument) {
  return Option != nullptr && Option->get_items_expected_max() > 0 &&
         Argument.find('=') == std::string::npos;
}

// The arguments that are no options, in order, up to a "--"; before the command word only the
// tool's own options are known, after it the command's too.
std::vector<std::string> Words(const CLI::App& Tool, const std::vector<std::string>& Argv) {
  std::vector<std::string> Found;
  const CLI::App* Command = nullptr;
  for (size_t i = 1; i < Argv.size(); i++) {
    const std::string& A = Argv[i];
    if (A == "--") break;
    if (IsOption(A)) {
      if (TakesValue(FindOption(Tool, Command, A), A)) i++;
      continue;
    }
    if (Found.empty()) Command = CommandNamed(Tool, A);
    Found.push_back(A);
  }
  return Found;
}

// Edits that turn A into B: insertions, deletions, substitutions and swaps of two neighbours.
size_t EditDistance(const std::string& A, const std::string& B) {
  std::vector<std::vector<size_t>> D(A.size() + 1, std::vector<size_t>(B.size() + 1));
  for (size_t i = 0; i <= A.size(); i++) D[i][0] = i;
  for (size_t j = 0; j <= B.size(); j++) D[0][j] = j;
  for (size_t i = 1; i <= A.size(); i++) {
    for (size_t j = 1; j <= B.size(); j++) {
      D[i][j] = std::min(
          {D[i - 1][j] + 1, D[i][j - 1] + 1, D[i - 1][j - 1] + (A[i - 1] == B[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && A[i - 1] == B[j - 2] && A[i - 2] == B[j - 1]) {
        D[i][j] = std::min(D[i][j], D[i - 2][j - 2] + 1);
      }
    }
  }
  return D[A.size()][B.size()];
}

std::vector<std::string> CommandNames(CLI::App& Tool) {
  std::vector<std::string> Names;
  for (const CLI::App* Command : Tool.get_subcommands({})) Names.push_back(Command->get_name());
  Names.push_back("help");
  return Names;
}

// The help topic that is no command.
constexpr const char* ExitStatusTopic = "exit-status";

// Lead and then Text, broken at blanks into lines of at most Width columns (a longer word stands
// alone); every line after the first begins with Indent blanks.
std::string Wrapped(const std::string& Lead, const std::string& Text, size_t Width, size_t Indent) {
  std::string Out, Line = Lead;
  bool LineHasWord = false;
  std::istringstream Words(Text);
  std::string Word;
  while (Words >> Word) {
    if (LineHasWord && Line.size() + 1 + Word.size() > Width) {
      Out += Line + "\n";
      Line = std::string(Indent, ' ');
      LineHasWord = false;
    }
    Line += (LineHasWord ? " " : "") + Word;
    LineHasWord = true;
  }
  return Out + Line + "\n";
}

int UnknownCommand(const std::string& Word, const std::vector<std::string>& Commands) {
  std::optional<std::string> Near = NearestCommand(Word, Commands);
  std::string Hint = Near ? "did you mean '" + *Near + "'?" : "ombrix help lists the commands";
  std::fprintf(stderr, "ombrix: unknown command '%s' (%s)\n", Word.c_str(), Hint.c_str());
  return ExitUsage;
}

}  // namespace

std::optional<std::string> NearestCommand(const std::string& Word,
                                          const std::vector<std::string>& Commands) {
  // Two edits turn "lst" into "list" but also "get" into "set": a third of the word at most.
  size_t Allowed = std::max<size_t>(1, Word.size() / 3);
  std::optional<std::string> Best;
  size_t BestDistance = Allowed + 1;
  for (const std::string& Command : Commands) {
    size_t Distance = EditDistance(Word, Command);
    if (Distance < BestDistance) {
      Best = Command;
      BestDistance = Distance;
    }
  }
  if (Best) return Best;
  std::vector<std::string> Extending;
  for (const std::string& Command : Commands) {
    if (!Word.empty() && Command.rfind(Word, 0) == 0) Extending.push_back(Command);
  }
  if (Extending.size() == 1) return Extending[0];
  return std::nullopt;
}

namespace {

// "ombrix get [OPTIONS] FILE APP KEY": how Command is typed, its optional words in brackets.
std::string Usage(const CLI::App& Command) {
  std::string Out = "ombrix " + Command.get_name() + " [OPTIONS]";
  for (const CLI::Option* Option : Command.get_options()) {
    if (!Option->get_positional()) continue;
    std::string Name = Option->get_name();
    Out += " " + (Option->get_required() ? Name : "[" + Name + "]");
  }
  return Out;
}

// The long option names of Command and of the tool, "--" and all, for suggestions.
std::vector<std::string> LongOptions(const CLI::App& Tool, const CLI::App* Command) {
  std::vector<std::string> Names;
  for (const CLI::App* App : {Command, &Tool}) {
    if (App == nullptr) continue;
    for (const CLI::Option* Option : App->get_options()) {
      for (const std::string& Name : Option->get_lnames()) Names.push_back("--" + Name);
    }
  }
  return Names;
}

// The commands that have the option Name, as "list, dump and diff"; "" when none has.
std::string CommandsWith(const CLI::App& Tool, const std::string& Name) {
  std::vector<std::string> Having;
  for (const CLI::App* Command : Tool.get_subcommands({})) {
    for (const CLI::Option* Option : Command->get_options()) {
      if (!Option->get_positional() && Option->check_name(Name)) {
        Having.push_back(Command->get_name());
        break;
      }
    }
  }
  std::string Out;
  for (size_t i = 0; i < Having.size(); i++) {
    Out += (i == 0 ? "" : i + 1 == Having.size() ? " and " : ", ") + Having[i];
  }
  return Out;
}

int UsageError(const std::string& Message) {
  std::fprintf(stderr, "ombrix: %s\n", Message.c_str());
  return ExitUsage;
}

// Where to read about Command's options: its help, or the tool's before a command is named.
std::string HelpOf(const CLI::App* Command) {
  return Command == nullptr ? "ombrix --help" : "ombrix help " + Command->get_name();
}

// An option that neither Command nor the tool has, or one that wants a value and is the last
// argument: one error line that names it. nullopt when every option is known.
// Stops at a first word that names no command: that is the first thing wrong, and told as such.
std::optional<int> CheckOptions(const CLI::App& Tool, const std::vector<std::string>& Argv) {
  const CLI::App* Command = nullptr;
  for (size_t i = 1; i < Argv.size(); i++) {
    const std::string& A = Argv[i];
    if (A == "--") break;
    if (!IsOption(A)) {
      if (Command != nullptr) continue;
      Command = CommandNamed(Tool, A);
      if (Command == nullptr) return std::nullopt;
      continue;
    }
    const CLI::Option* Option = FindOption(Tool, Command, A);
    if (Option == nullptr) {
      std::string Name = OptionName(A);
      std::optional<std::string> Near;
      if (Name.rfind("--", 0) == 0) Near = NearestCommand(Name, LongOptions(Tool, Command));
      std::string Where = Command == nullptr ? "" : " for " + Command->get_name();
      std::string Hint =
          Near ? "did you mean '" + *Near + "'?" : HelpOf(Command) + " lists the options";
      std::string Others = CommandsWith(Tool, Name);
      if (!Near && !Others.empty()) Hint = Others + " take it; " + Hint;
      if (!Near && Others.empty() && Command != nullptr) {
        Hint += "; -- before a name or value that begins with a dash";
      }
      return UsageError("unknown option '" + Name + "'" + Where + " (" + Hint + ")");
    }
    if (TakesValue(Option, A)) {
      if (i + 1 == Argv.size()) {
        return UsageError("option '" + A + "' needs a value: " + A + " " +
                          Option->get_option_text());
      }
      i++;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string ExitCodeText() {
  constexpr size_t Width = 80;
  std::string Out = "Exit codes:\n";
  for (const ExitCodeMeaning& Each : ExitCodeMeanings) {
    Out += Wrapped("  " + std::to_string(Each.Code) + "  ", Each.Meaning, Width, 5);
  }
  return Out + Wrapped("", ExitCodeNotes, Width, 0);
}

std::optional<int> HandleCommandWord(CLI::App& Tool, const std::vector<std::string>& Argv) {
  std::vector<std::string> Found = Words(Tool, Argv);
  if (Found.empty()) {
    for (const std::string& A : Argv) {
      if (A == "--help" || A == "-h" || A == "--version") return std::nullopt;
    }
    if (std::optional<int> Code = CheckOptions(Tool, Argv)) return Code;
    std::fputs("ombrix: a command is required (ombrix help lists the commands)\n", stderr);
    return ExitUsage;
  }
  std::vector<std::string> Commands = CommandNames(Tool);
  auto Known = [&](const std::string& Word) {
    return std::find(Commands.begin(), Commands.end(), Word) != Commands.end();
  };
  if (Found[0] == "help") {
    // "ombrix help" and "ombrix help help" describe the tool.
    std::string Named = Found.size() > 1 ? Found[1] : "help";
    if (Named == ExitStatusTopic) return WriteHelpText(ExitCodeText());
    if (!Known(Named)) return UnknownCommand(Named, Commands);
    CLI::App* Shown = Named == "help" ? &Tool : Tool.get_subcommand(Named);
    return WriteHelpText(Shown->help());
  }
  if (std::optional<int> Code = CheckOptions(Tool, Argv)) return Code;
  if (!Known(Found[0])) return UnknownCommand(Found[0], Commands);
  return std::nullopt;
}

std::string ParseFailureMessage(const CLI::App& Tool, const CLI::ParseError& Error,
                                const std::vector<std::string>& Argv) {
  const CLI::App* Command = nullptr;
  for (const CLI::App* Each : Tool.get_subcommands({})) {
    if (Each->parsed()) Command = Each;
  }
  if (Command == nullptr) return std::string(Error.what()) + " (ombrix --help tells more)";
  std::string Typed = "type " + Usage(*Command) + "; " + HelpOf(Command) + " tells more";
  if (dynamic_cast<const CLI::ExtrasError*>(&Error) != nullptr) {
    // The arguments left over, in the order they were given.
    std::vector<std::string> Left = Command->remaining();
    std::vector<std::string> Extra = Tool.remaining();
    Left.insert(Left.end(), Extra.begin(), Extra.end());
    std::string Listed;
    for (size_t i = 1; i < Argv.size(); i++) {
      if (std::find(Left.begin(), Left.end(), Argv[i]) != Left.end()) {
        Listed += (Listed.empty() ? "'" : " '") + Argv[i] + "'";
      }
    }
    if (Listed.empty()) return std::string(Error.what()) + " (" + Typed + ")";
    return Command->get_name() + " takes no more arguments: " + Listed + " (" + Typed + ")";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&Error) != nullptr) {
    std::string What = Error.what();
    size_t Is = What.find(" is required");
    if (Is != std::string::npos && Is > 0) {
      return Command->get_name() + " needs " + What.substr(0, Is) + " (" + Typed + ")";
    }
  }
  return std::string(Error.what()) + " (" + Typed + ")";
}

int WriteHelpText(const std::string& Text) {
  std::fputs(Text.c_str(), stdout);
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return ExitSuccess;
  std::fputs("ombrix: cannot write to standard output\n", stderr);
  return ExitIoError;
}
