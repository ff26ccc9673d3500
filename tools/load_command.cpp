// ombrix load: applies a text of changes (the export form, plus delete-key and delete-app lines,
// or the form dump prints) to a profile through the daemon, in one change set: every change or
// none, saved once, leaving every other key alone. With --dry-run it prints what would change.
#include <memory>
#include <optional>

#include "tools/byte_text.h"
#include "tools/command_registry.h"
#include "tools/daemon_client.h"
#include "tools/failure.h"
#include "tools/profile_files.h"
#include "tools/profile_reading.h"

namespace {

struct LoadArgs {
  std::string File;
  std::string Input = "-";
  bool DryRun = false;
};

// Requests end a name at its first zero byte, so such a name would reach another key.
void CheckReachable(const ProfileEdit& Edit) {
  for (const std::string* Name : {&Edit.App, &Edit.Key}) {
    if (Name->find('\0') != std::string::npos) {
      throw Failure(ExitUsage, "load text line " + std::to_string(Edit.Line) + ": the name " +
                                   QuoteBytes(*Name) +
                                   " holds a zero byte, which a request cannot carry");
    }
  }
}

ombrix::Change ChangeOf(const ProfileEdit& Edit) {
  switch (Edit.What) {
    case ProfileEdit::Kind::Set:
      return ombrix::Change::Set(Edit.App, Edit.Key, Edit.Value);
    case ProfileEdit::Kind::DeleteKey:
      return ombrix::Change::DeleteKey(Edit.App, Edit.Key);
    case ProfileEdit::Kind::DeleteApp:
      break;
  }
  return ombrix::Change::DeleteApp(Edit.App);
}

// The first item a request for Wanted reaches: the first whose name up to its first zero is it.
template <typename Item>
typename std::vector<Item>::iterator Reached(std::vector<Item>& Items, const std::string& Wanted) {
  for (auto At = Items.begin(); At != Items.end(); ++At) {
    if (At->Name.compare(0, At->Name.find('\0'), Wanted) == 0) return At;
  }
  return Items.end();
}

// Makes Edit in Profile as the daemon would, and returns the line that says what changed, or ""
// when it changes nothing.
std::string Rehearse(ProfileModel& Profile, const ProfileEdit& Edit) {
  auto App = Reached(Profile, Edit.App);
  std::string Where = QuoteBytes(Edit.App);
  switch (Edit.What) {
    case ProfileEdit::Kind::Set: {
      std::string Line =
          "set " + Where + " " + QuoteBytes(Edit.Key) + " " + FormatValue(Edit.Value);
      if (App == Profile.end()) {
        Profile.push_back(ProfileApp{Edit.App, {ProfileKey{Edit.Key, Edit.Value}}});
        return Line + "  (new application)";
      }
      auto Key = Reached(App->Keys, Edit.Key);
      if (Key == App->Keys.end()) {
        App->Keys.push_back(ProfileKey{Edit.Key, Edit.Value});
        return Line + "  (new key)";
      }
      if (Key->Value == Edit.Value) return "";
      std::string Was = FormatValue(Key->Value);
      Key->Value = Edit.Value;
      return Line + "  (was " + Was + ")";
    }
    case ProfileEdit::Kind::DeleteKey: {
      if (App == Profile.end()) return "";
      auto Key = Reached(App->Keys, Edit.Key);
      if (Key == App->Keys.end()) return "";
      App->Keys.erase(Key);
      std::string Line = "delete-key " + Where + " " + QuoteBytes(Edit.Key);
      // The daemon deletes an application with its last key.
      if (!App->Keys.empty()) return Line;
      Profile.erase(App);
      return Line + "  (the application goes with its last key)";
    }
    case ProfileEdit::Kind::DeleteApp: {
      if (App == Profile.end()) return "";
      size_t Keys = App->Keys.size();
      Profile.erase(App);
      return "delete-app " + Where + "  (" + std::to_string(Keys) +
             (Keys == 1 ? " key)" : " keys)");
    }
  }
  return "";
}

// Prints what the edits would change in the profile the daemon holds now, one line a change. A
// profile with no file yet is read as an empty one, and no file is made for it.
void DryRun(const CommonOptions& Common, const std::string& Path,
            const std::vector<ProfileEdit>& Edits) {
  ProfileModel Profile;
  try {
    RequireProfile(Path);
    DaemonConnection Connection(Common.WaitMs);
    ProfileSession Session(Connection, Path);
    Profile = ReadProfileThroughDaemon(Session);
    Session.Close();
  } catch (const Failure& Missing) {
    if (Missing.Code != ExitNotFound) throw;
  }
  std::string Out;
  size_t Changed = 0;
  for (const ProfileEdit& Edit : Edits) {
    std::string Line = Rehearse(Profile, Edit);
    if (Line.empty()) continue;
    Out += "line " + std::to_string(Edit.Line) + ": " + Line + "\n";
    ++Changed;
  }
  Out += std::to_string(Changed) + (Changed == 1 ? " change" : " changes") + " of " +
         std::to_string(Edits.size()) + " would be made to " + Path + "; nothing was changed\n";
  WriteOut(Out);
}

ExitCode RunLoad(const CommonOptions& Common, const LoadArgs& A) {
  std::string Path = AbsoluteFileName(A.File);
  std::vector<ProfileEdit> Edits = DecodeChangeText(ReadInput(A.Input));
  for (const ProfileEdit& Edit : Edits) CheckReachable(Edit);
  if (A.DryRun) {
    DryRun(Common, Path, Edits);
    return ExitSuccess;
  }
  DaemonConnection Connection(Common.WaitMs);
  ProfileSession Session(Connection, Path);
  std::vector<ombrix::Change> Changes;
  Changes.reserve(Edits.size());
  for (const ProfileEdit& Edit : Edits) Changes.push_back(ChangeOf(Edit));
  ombrix::ChangeAnswer Answer = Session.Apply(Changes);
  if (Answer.Result == OMBRIX_RESULT_NOT_SAVED) {
    throw Failure(ExitIoError, "the daemon holds the " + std::to_string(Edits.size()) +
                                   " changes to " + Path +
                                   " but could not save them; it tries again on the next request "
                                   "or close");
  }
  if (Answer.Result != OMBRIX_RESULT_DONE) {
    std::string Where;
    if (Answer.At >= 0 && static_cast<size_t>(Answer.At) < Edits.size()) {
      Where = " at load text line " + std::to_string(Edits[static_cast<size_t>(Answer.At)].Line);
    }
    throw Failure(ExitIoError, "the daemon refused the changes to " + Path + Where + ": " +
                                   RefusalReason(Answer.Result) + "; nothing was changed");
  }
  Session.Close();
  return ExitSuccess;
}

}  // namespace

Subcommand AddLoadCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<LoadArgs>();
  CLI::App* Load = Tool.add_subcommand(
      "load",
      "apply a text of changes (the export form with delete-key and delete-app lines, or dump's "
      "form) through the daemon, all or none");
  Load->add_option("FILE", A->File, "the profile file; created when it does not exist")->required();
  Load->add_option("TEXT", A->Input, "the text of changes; - or none reads standard input");
  Load->add_flag("--dry-run", A->DryRun, "print what would change, and change nothing");
  AddExamples(Load,
              "$ printf 'ombrix-profile 1\\napp \"Window\"\\n  key \"Width\" \"800\"\\n  "
              "delete-key \"Height\"\\nend\\n' > changes.txt\n"
              "$ ombrix load my.ini changes.txt --dry-run\n"
              "line 3: set \"Window\" \"Width\" \"800\"  (was \"640\")\n"
              "line 4: delete-key \"Window\" \"Height\"\n"
              "2 changes of 2 would be made to /home/me/my.ini; nothing was changed\n"
              "$ ombrix load my.ini changes.txt\n");
  return Subcommand{Load, [&Common, A] { return RunLoad(Common, *A); }};
}
