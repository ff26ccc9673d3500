// The conventions of the ombrix command line that CLI11 does not give by itself: "ombrix help
// [COMMAND]" and "ombrix help exit-status", an unknown command or option named as such, with the
// nearest known one suggested, and errors that say how the command is typed. Works on whatever
// subcommands and options the tool has registered.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

// The known command nearest to Word (a few edits away, or the one command it begins), if any.
std::optional<std::string> NearestCommand(const std::string& Word,
                                          const std::vector<std::string>& Commands);

// The exit codes and what each means (failure.h), as "ombrix help exit-status" prints them and
// "ombrix --help" ends.
std::string ExitCodeText();

// Looks at the command word of Argv before CLI11 parses it (the first argument that is no option,
// skipping the values of the tool's own options, such as --wait MS). For "help" it prints the
// tool's help, that of the command named after it, or the exit codes for "help exit-status", and
// returns 0; for a word that names no command
// it prints one error line and returns ExitUsage. Otherwise returns nullopt: CLI11 parses the line.
// An option that the command and the tool do not have is refused here too, named, with the nearest
// long option suggested ("unknown option '--wiat' (did you mean '--wait'?)"), and so is an option
// that wants a value given as the last argument.
std::optional<int> HandleCommandWord(CLI::App& Tool, const std::vector<std::string>& Argv);

// The error line for what CLI11 refused on Argv, after "ombrix: ": its own message, or a clearer
// one for a missing or a surplus argument, with how the command is typed.
std::string ParseFailureMessage(const CLI::App& Tool, const CLI::ParseError& Error,
                                const std::vector<std::string>& Argv);

// Writes Text (help or the version) to standard output and flushes it: ExitSuccess, or
// ExitIoError with the one line every command gives when its output cannot be written.
int WriteHelpText(const std::string& Text);
