// ombrix recover: the export text of whatever a damaged profile file still holds, with a comment
// line for each part the walk had to skip. Reads the file alone; no daemon is needed. A damaged
// file of which nothing could be recovered fails with ExitDamaged, after the notes.
#include <cstdio>
#include <memory>

#include "tools/failure.h"
#include "tools/profile_commands.h"
#include "tools/profile_files.h"
#include "tools/profile_recovery.h"

namespace {

std::string Counted(size_t Count, const char* Thing) {
  return std::to_string(Count) + " " + Thing + (Count == 1 ? "" : "s");
}

int RunRecover(const std::string& File) {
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

Subcommand AddRecoverCommand(CLI::App& Tool) {
  auto File = std::make_shared<std::string>();
  CLI::App* Recover = Tool.add_subcommand(
      "recover",
      "export whatever a damaged FILE still holds, with a # line for each part it skips");
  Recover->add_option("FILE", *File, "the profile file; it is only read")->required();
  return Subcommand{Recover, [File] { return RunRecover(*File); }};
}
