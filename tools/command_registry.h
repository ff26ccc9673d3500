// The commands of the ombrix tool, each in a file of its own (tools/NAME_command.cpp) that holds
// its arguments, its help with examples and what it runs, and registers them through one Add
// function listed in command_registry.cpp, in the order the help lists them.
//
// The exit code convention, the same for every command: the function it runs returns the exit
// code of an outcome that is an answer (ExitSuccess; check's ExitDamaged for a file it described;
// diff's ExitDiffers; batch's code of the first line that failed), and every failure throws Failure
// (failure.h), which main prints as one line on standard error and turns into its code. main
// flushes standard output after the command and fails with ExitIoError when that fails.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <vector>

#include "tools/command_support.h"
#include "tools/failure.h"

// A command registered on the tool's command line, and what to run when it was the one chosen.
struct Subcommand {
  CLI::App* Command;
  std::function<ExitCode()> Run;
};

// Each command's registration: adds its subcommand, arguments and help to Tool. Common is read
// when the command runs, after the whole command line has been parsed.
using AddCommand = Subcommand (*)(CLI::App& Tool, const CommonOptions& Common);

Subcommand AddListCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddGetCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddSizeCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddSetCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddDeleteCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddDumpCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddExportCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddImportCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddCheckCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddDiffCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddRecoverCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddLoadCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddBatchCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddWatchCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddStatusCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddMonitorCommand(CLI::App& Tool, const CommonOptions& Common);

// Registers every command on Tool, in the order of the help.
std::vector<Subcommand> AddCommands(CLI::App& Tool, const CommonOptions& Common);
