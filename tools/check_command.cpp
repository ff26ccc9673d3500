// ombrix check: judges a profile file by the daemon's loading rules, read-only, and says what is
// wrong and where, or that the file is good with its size and counts and notes on anything legal
// but worth knowing. A damaged file gives ExitDamaged after its report.
#include <memory>

#include "tools/command_registry.h"
#include "tools/profile_files.h"

namespace {

ExitCode RunCheck(const std::string& File) {
  std::string Path = AbsoluteFileName(File);
  std::string Advice = SharedBackupAdvice(Path);
  if (!Exists(Path) && Exists(BackupNameOf(Path))) {
    if (!Advice.empty()) throw Failure(ExitNotFound, "no profile file " + Path + "; " + Advice);
    throw Failure(ExitNotFound, "no profile file " + Path + "; its backup " + BackupNameOf(Path) +
                                    " holds the copy an interrupted save left, which the daemon "
                                    "moves back when it opens the name");
  }
  FileInspection Inspection = InspectProfileFile(Path);
  std::string Warning = SharedFolderWarning(Path);
  if (!Warning.empty()) Warning = Path + ": warning: " + Warning + "\n";
  if (Inspection.Damaged) {
    // Recovery is offered for a damaged profile, not for a file of another kind.
    std::string Hint =
        Inspection.NotAProfile ? "" : " (ombrix recover exports what it still holds)";
    WriteOut(DescribeDamage(Path, Inspection) + Hint + "\n" + Warning);
    return ExitDamaged;
  }
  size_t Keys = 0;
  for (const ProfileApp& App : Inspection.Profile) Keys += App.Keys.size();
  WriteOut(Path + ": good, " + Counted(Inspection.FileSize, "byte") + ", " +
           Counted(Inspection.Profile.size(), "application") + ", " + Counted(Keys, "key") + "\n");
  for (const std::string& Note : Inspection.Notes) WriteOut(Path + ": note: " + Note + "\n");
  if (!Advice.empty()) WriteOut(Path + ": note: " + Advice + "\n");
  WriteOut(Warning);
  return ExitSuccess;
}

}  // namespace

Subcommand AddCheckCommand(CLI::App& Tool, const CommonOptions&) {
  auto File = std::make_shared<std::string>();
  CLI::App* Check = Tool.add_subcommand(
      "check", "judge FILE by the daemon's loading rules, read-only; says what is wrong and where");
  AddFileArgument(Check, File.get());
  AddExamples(
      Check,
      "$ ombrix check my.ini\n"
      "/home/me/my.ini: good, 211 bytes, 2 applications, 4 keys\n"
      "$ ombrix check broken.ini\n"
      "/home/me/broken.ini: damaged at offset 8 (header): the header gives a file length of 211 "
      "bytes but the file holds only 150 (ombrix recover exports what it still holds)\n");
  return Subcommand{Check, [File] { return RunCheck(*File); }};
}
