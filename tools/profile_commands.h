// The commands that work on more than one key or over time (diff, recover, load, batch, watch)
// and the daemon's status and monitor.
// Each registers its own arguments on the tool's command line and hands back what to run when it
// was the one chosen; ombrix.cpp parses the line and runs it.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>

#include "tools/commands.h"

struct Subcommand {
  CLI::App* Command;
  std::function<int()> Run;  // returns the exit code, or throws Failure
};

// Common is read when the command runs, after the whole command line has been parsed.
Subcommand AddDiffCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddRecoverCommand(CLI::App& Tool);
Subcommand AddLoadCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddBatchCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddWatchCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddStatusCommand(CLI::App& Tool, const CommonOptions& Common);
Subcommand AddMonitorCommand(CLI::App& Tool, const CommonOptions& Common);
