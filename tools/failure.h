// The exit codes of the ombrix tool and the one error it throws: a code and a one-line message that
// main prints on standard error. Every command reports its failure this way.
#pragma once

#include <stdexcept>
#include <string>

enum ExitCode : int {
  ExitSuccess = 0,
  ExitNotFound = 1,  // no such file, application or key
  ExitUsage = 2,     // bad arguments, a name or value the profile cannot hold, bad import text
  ExitNoDaemon = 3,  // no daemon serves the pipe, or the connection to it failed
  ExitDamaged = 4,   // the profile file is not a valid profile
  ExitIoError = 5,   // a file could not be read or written, or a change could not be saved
};

class Failure : public std::runtime_error {
 public:
  Failure(ExitCode CodeIn, const std::string& Message)
      : std::runtime_error(Message), Code(CodeIn) {}
  ExitCode Code;
};
