// ombrix recover: the export text of whatever a damaged profile file still holds, with a comment
// line for each part the walk had to skip. Reads the file alone; no daemon is needed. A damaged
// file of which nothing could be recovered fails with ExitDamaged, after the notes.
#include <cstdio>
#include <memory>

#include "tools/command_registry.h"
#include "tools/failure.h"
#include "tools/profile_files.h"
#include "tools/profile_recovery.h"

namespace {

ExitCode RunRecover(const std::string& File) {
  std::string Path = AbsoluteFileName(File);
  Recovery Found = RecoverProfileImage(ReadWholeFile(Path));
  size_t Keys = 0;
  for (const ProfileApp& App : Found.Profile) Keys += App.Keys.size();
  // The notes go first, as comments, which import passes over.
  std::string Text = "# recovered from " + Path + ": " +
                     Counted(Found.Profile.size(), "application") + ", " + Counted(Keys, "key") +
                     ", " + Counted(Found.Notes.size(), "note") + "\n";
  for (const std::string& Note : Found.Notes) Text += "# note: " + Note + "\n";
  WriteOut(Text + EncodeProfileText(Found.Profile));
  if (!Found.Notes.empty() && Found.Profile.empty()) {
    throw Failure(ExitDamaged, "nothing recovered from " + Path +
                                   ": no application record could be "
                                   "reached and checked (ombrix check " +
                                   Path + " tells why)");
  }
  if (!Found.Notes.empty()) {
    std::fflush(stdout);
    std::fprintf(
        stderr, "ombrix: %s is damaged: %s recovered, %s on what was skipped (the # lines)\n",
        Path.c_str(), Counted(Keys, "key").c_str(), Counted(Found.Notes.size(), "note").c_str());
  }
  return ExitSuccess;
}

}  // namespace

Subcommand AddRecoverCommand(CLI::App& Tool, const CommonOptions&) {
  auto File = std::make_shared<std::string>();
  CLI::App* Recover = Tool.add_subcommand(
      "recover",
      "export whatever a damaged FILE still holds, with a # line for each part it skips");
  Recover->add_option("FILE", *File, "the profile file; it is only read")->required();
  AddExamples(Recover,
              "$ ombrix recover broken.ini > rescued.txt\n"
              "ombrix: /home/me/broken.ini is damaged: 2 keys recovered, 3 notes on what was "
              "skipped (the # lines)\n"
              "$ ombrix import fixed.ini rescued.txt\n"
              "$ ombrix check fixed.ini\n"
              "/home/me/fixed.ini: good, ... bytes, 1 application, 2 keys\n");
  return Subcommand{Recover, [File] { return RunRecover(*File); }};
}
