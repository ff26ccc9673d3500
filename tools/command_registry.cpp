// The list of the ombrix commands, in the order `ombrix --help` shows them.
#include "tools/command_registry.h"

namespace {

constexpr AddCommand Commands[] = {
    AddListCommand,   AddGetCommand,   AddSizeCommand,    AddSetCommand,
    AddDeleteCommand, AddDumpCommand,  AddExportCommand,  AddImportCommand,
    AddCheckCommand,  AddDiffCommand,  AddRecoverCommand, AddLoadCommand,
    AddBatchCommand,  AddWatchCommand, AddStatusCommand,  AddMonitorCommand,
};

}  // namespace

std::vector<Subcommand> AddCommands(CLI::App& Tool, const CommonOptions& Common) {
  std::vector<Subcommand> Added;
  for (AddCommand Add : Commands) Added.push_back(Add(Tool, Common));
  return Added;
}
