// "ombrix help" and unknown commands, looked at before CLI11 parses the command line.
#include "tools/command_line.h"

#include <algorithm>
#include <cstdio>

#include "tools/failure.h"

namespace {

// Whether Argument names one of the tool's own options that takes a value as the next argument
// (--wait MS, ...), as the tool has registered them.
bool TakesValue(const CLI::App& Tool, const std::string& Argument) {
  for (const CLI::Option* Option : Tool.get_options()) {
    if (Option->get_positional() || Option->get_items_expected_max() <= 0) continue;
    if (Option->check_name(Argument)) return true;
  }
  return false;
}

// The arguments that are no options, in order, up to a "--".
std::vector<std::string> Words(const CLI::App& Tool, const std::vector<std::string>& Argv) {
  std::vector<std::string> Found;
  for (size_t i = 1; i < Argv.size(); i++) {
    const std::string& A = Argv[i];
    if (A == "--") break;
    if (A.size() > 1 && A[0] == '-') {
      if (TakesValue(Tool, A)) i++;
      continue;
    }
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

std::optional<int> HandleCommandWord(CLI::App& Tool, const std::vector<std::string>& Argv) {
  std::vector<std::string> Found = Words(Tool, Argv);
  if (Found.empty()) {
    for (const std::string& A : Argv) {
      if (A == "--help" || A == "-h" || A == "--version") return std::nullopt;
    }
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
    if (!Known(Named)) return UnknownCommand(Named, Commands);
    CLI::App* Shown = Named == "help" ? &Tool : Tool.get_subcommand(Named);
    return WriteHelpText(Shown->help());
  }
  if (!Known(Found[0])) return UnknownCommand(Found[0], Commands);
  return std::nullopt;
}

int WriteHelpText(const std::string& Text) {
  std::fputs(Text.c_str(), stdout);
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return ExitSuccess;
  std::fputs("ombrix: cannot write to standard output\n", stderr);
  return ExitIoError;
}
