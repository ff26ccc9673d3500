// The exit codes of the ombrix tool, each with the sentence its help prints for it, and the one
// error the tool throws: a code and a one-line message that main prints on standard error. Every
// command reports its failure this way (command_registry.h).
#pragma once

#include <stdexcept>
#include <string>

enum ExitCode : int {
  ExitSuccess = 0,
  ExitNotFound = 1,
  ExitUsage = 2,
  ExitNoDaemon = 3,
  ExitDamaged = 4,
  ExitIoError = 5,
  // diff alone answers 1 for "they differ", as diff(1) does; it reports a missing file with 2.
  ExitDiffers = 1,
};

// What each exit code means, in the words `ombrix help exit-status` and `ombrix --help` print.
struct ExitCodeMeaning {
  ExitCode Code;
  const char* Meaning;
};
inline constexpr ExitCodeMeaning ExitCodeMeanings[] = {
    {ExitSuccess, "success (for check: the file is good)"},
    {ExitNotFound, "not found: no such file, application or key"},
    {ExitUsage,
     "usage: bad arguments, an unknown command or option, a name or value a profile cannot hold, "
     "malformed import or load text, an existing file that import or export -o would replace "
     "without --force, import text that only a file can hold while a daemon serves, or an import "
     "--offline of a file the serving daemon holds open"},
    {ExitNoDaemon,
     "no daemon serves the pipe, none of its instances was free within the wait, or the "
     "connection failed"},
    {ExitDamaged,
     "the profile file is damaged or is not a profile file; recover recovered nothing"},
    {ExitIoError,
     "I/O error: a file could not be read or written, the daemon could not open the file, the "
     "profile is read only, the daemon refused a set of changes (nothing was changed), or it could "
     "not save a change (it keeps the change and tries again)"},
};
// The exit codes that are not the tool's own answers.
inline constexpr const char* ExitCodeNotes =
    "diff exits with 0 when the profiles are equal, 1 when they differ, and 2 or above for "
    "trouble (a missing file or application is 2). batch exits with the code of the first line "
    "that failed. A signal that ends the tool (Ctrl-C, "
    "kill, a closed terminal) closes the profiles it holds first; the exit code is then 128 plus "
    "the signal's number.";

class Failure : public std::runtime_error {
 public:
  Failure(ExitCode CodeIn, const std::string& Message)
      : std::runtime_error(Message), Code(CodeIn) {}
  ExitCode Code;
};
