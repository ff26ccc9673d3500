// ombrix diff: the key-level differences between two profiles, each read as dump reads it
// (through the daemon when one serves, else from the file).
#include <algorithm>
#include <memory>

#include "tools/byte_text.h"
#include "tools/code_page.h"
#include "tools/command_registry.h"
#include "tools/failure.h"
#include "tools/profile_diff.h"

namespace {

// Loads both profiles whole, compares them and turns each change into text or an item of a JSON
// object. AddDiffCommand ties the options to one shared DiffArgs, which parsing fills before the
// returned callback hands it to RunDiff. RunDiff leaves loading and the check of APP to Compare,
// then writes the finished output in one piece and takes the exit code from whether any change was
// found.
struct DiffArgs {
  std::string From, To, App;
  bool HasApp = false, Json = false, Offline = false;
};

bool HoldsApp(const ProfileModel& Profile, const std::string& App) {
  return std::any_of(Profile.begin(), Profile.end(),
                     [&](const ProfileApp& A) { return A.Name == App; });
}

// Each item starts on a new line, with a comma before all but the first. With no changes the array
// closes at once, as []}.
std::string DiffJson(const DiffArgs& A, const std::vector<ProfileChange>& Changes) {
  std::string Out = "{\"from\": " + JsonBytes(AbsoluteFileName(A.From)) +
                    ", \"to\": " + JsonBytes(AbsoluteFileName(A.To)) + ", \"changes\": [";
  for (size_t i = 0; i < Changes.size(); i++) {
    Out += std::string(i ? "," : "") + "\n  " + ChangeJson(Changes[i]);
  }
  return Out + (Changes.empty() ? "]}\n" : "\n]}\n");
}

// A is a copy because App is replaced by what Typed makes of it; RunDiff keeps the name as it was
// given.
std::vector<ProfileChange> Compare(const CommonOptions& Common, DiffArgs A) {
  if (A.HasApp) A.App = Typed(Common, A.App);
  ProfileModel From = ReadWholeProfile(Common, A.From, A.Offline);
  ProfileModel To = ReadWholeProfile(Common, A.To, A.Offline);
  // An application that only one profile holds goes on to the comparison; only a name that neither
  // holds is an error.
  if (A.HasApp && !HoldsApp(From, A.App) && !HoldsApp(To, A.App)) {
    throw Failure(ExitNotFound, "no application '" + EscapeBytes(A.App) + "' in " +
                                    AbsoluteFileName(A.From) + " or " + AbsoluteFileName(A.To));
  }
  return DiffProfiles(From, To, A.HasApp ? &A.App : nullptr);
}

ExitCode RunDiff(const CommonOptions& Common, const DiffArgs& A) {
  std::vector<ProfileChange> Changes;
  try {
    Changes = Compare(Common, A);
  } catch (const Failure& Error) {
    // Exit code 1 means "they differ", so a missing file or application is trouble, as in diff.
    if (Error.Code == ExitNotFound) throw Failure(ExitUsage, Error.what());
    // Codes such as ExitNoDaemon cannot be taken for an answer of diff, so they pass unchanged.
    throw;
  }
  std::string Out;
  if (A.Json) {
    Out = DiffJson(A, Changes);
  } else {
    ByteForms Forms = FormsOf(Common.Page.get());
    for (const ProfileChange& Change : Changes) Out += FormatChange(Change, Forms);
  }
  WriteOut(Out);
  return Changes.empty() ? ExitSuccess : ExitDiffers;
}

}  // namespace

Subcommand AddDiffCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<DiffArgs>();
  CLI::App* Diff = Tool.add_subcommand(
      "diff",
      "the differences between two profiles, key by key: exit 0 when equal, 1 when they differ");
  Diff->add_option("FROM", A->From, "the first profile file")->required();
  Diff->add_option("TO", A->To, "the second profile file")->required();
  // HasApp, rather than a test for an empty App, records that APP was given.
  Diff->add_option("APP", A->App, "compare only this application")->each([A](const std::string&) {
    A->HasApp = true;
  });
  Diff->add_flag("--json", A->Json, "one JSON object (see man ombrix for the encoding)");
  Diff->add_flag("--offline", A->Offline, "read the files themselves, not the daemon's copies");
  AddExamples(Diff,
              "$ cp my.ini old.ini\n"
              "$ ombrix set my.ini Window Width 800\n"
              "$ ombrix diff old.ini my.ini\n"
              "~ \"Window\" \"Width\" = \"640\" -> \"800\"\n"
              "$ ombrix diff old.ini my.ini Fonts\n");
  // The callback shares ownership of A, which the options write into after this function returns.
  // Common is held by reference and must outlive the callback.
  return Subcommand{Diff, [&Common, A] { return RunDiff(Common, *A); }};
}
