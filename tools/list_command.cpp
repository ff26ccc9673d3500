// ombrix list: the applications of a profile, or the keys of one application, in profile order:
// one per line, as one JSON array, or each ended by a zero byte (for names that hold newlines).
#include <memory>
#include <optional>

#include "tools/byte_text.h"
#include "tools/code_page.h"
#include "tools/command_registry.h"
#include "tools/daemon_client.h"
#include "tools/profile_files.h"

namespace {

// Prints names from a profile: its applications, or the keys of one when APP is given. RunList
// gets them from the daemon or from the file, applies the code page and the --match filter, and
// only then picks the output form. ListOffline and ListThroughDaemon return the same kind of
// vector, so the later steps do not depend on the source. Parsing fills a shared ListArgs, of
// which RunList gets its own copy.
enum class ListForm { Lines, Json, Null };

struct ListArgs {
  NameArgs Names;
  bool Json = false, Null = false, Offline = false;
  // Stays unset without --match, so an empty pattern still counts as a pattern.
  std::optional<std::string> Match;  // a shell glob (byte_text.h MatchesGlob)
};

// The applications, or the keys of Names.App, of the profile in Path.
std::vector<std::string> ListOffline(const std::string& Path, const NameArgs& Names) {
  ProfileModel Profile = ReadProfileOffline(Path);
  std::vector<std::string> Listed;
  if (!Names.HasApp) {
    for (const ProfileApp& App : Profile) Listed.push_back(App.Name);
    return Listed;
  }
  const ProfileApp* App = FindApp(Profile, Names.App);
  // NoApplication must not return, since App is dereferenced right after.
  if (App == nullptr) NoApplication(Names.App, Path);
  for (const ProfileKey& Key : App->Keys) Listed.push_back(Key.Name);
  return Listed;
}

std::vector<std::string> ListThroughDaemon(DaemonConnection& Connection, const std::string& Path,
                                           const NameArgs& Names) {
  ProfileSession Session(Connection, Path);
  // A null pointer asks for the applications, a name for the keys of that application.
  std::optional<std::vector<std::string>> Listed =
      Session.List(Names.HasApp ? &Names.App : nullptr);
  if (!Listed) {
    if (!HasApp(Session, Names.App)) NoApplication(Names.App, Path);
    Listed.emplace();
  }
  Session.Close();
  return *Listed;
}

// The names Window and Fonts give ["Window", "Fonts"]; no names give [].
std::string JsonNameArray(const std::vector<std::string>& Names) {
  std::string Out = "[";
  for (size_t i = 0; i < Names.size(); i++) Out += (i ? ", " : "") + JsonBytes(Names[i]);
  return Out + "]";
}

ExitCode RunList(const CommonOptions& Common, ListArgs A) {
  TakeTypedNames(Common, &A.Names);
  if (A.Names.HasApp) CheckName(A.Names.App, "application");
  // The path is checked before any connection is made.
  std::string Path = RequireProfile(AbsoluteFileName(A.Names.File));
  std::optional<DaemonConnection> Connection;
  ConnectUnlessOffline(Common, A.Offline, &Connection);
  // A filled Connection means that the daemon is asked, an empty one that the file is read.
  std::vector<std::string> Listed =
      Connection ? ListThroughDaemon(*Connection, Path, A.Names) : ListOffline(Path, A.Names);
  // Converted before the filter, so --match compares its pattern with the names as they are shown.
  if (Common.Page) {
    for (std::string& Name : Listed) Name = Common.Page->Show(Name);
  }
  if (A.Match) {
    // A pattern that matches nothing is no error: the list is merely empty and the exit code stays
    // 0.
    std::erase_if(Listed, [&](const std::string& Name) { return !MatchesGlob(*A.Match, Name); });
  }
  if (A.Json) {
    WriteOut(JsonNameArray(Listed) + "\n");
    return ExitSuccess;
  }
  // A char, so that Name + End appends even the zero byte; the string literal "\0" would append
  // nothing.
  char End = A.Null ? '\0' : '\n';
  for (const std::string& Name : Listed) WriteOut(Name + End);
  return ExitSuccess;
}

}  // namespace

Subcommand AddListCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<ListArgs>();
  CLI::App* List = Tool.add_subcommand(
      "list", "list the applications, or the keys of APP, one per line in profile order");
  AddNameArguments(List, &A->Names, Takes::Optional, Takes::None);
  CLI::Option* Json =
      List->add_flag("--json", A->Json, "a JSON array of names (see man ombrix for the encoding)");
  // Parsing refuses --null together with --json, so RunList need not settle which one wins.
  List->add_flag("-0,--null", A->Null, "end each name with a zero byte instead of a newline")
      ->excludes(Json);
  List->add_option("--match", A->Match,
                   "only the names that match PATTERN, a shell glob (*, ?, [...]; \\ quotes)")
      ->option_text("PATTERN");
  AddOfflineFlag(List, &A->Offline);
  AddExamples(List,
              "$ ombrix list my.ini\n"
              "Window\n"
              "Fonts\n"
              "$ ombrix list my.ini Window --match 'W*'\n"
              "Width\n"
              "$ ombrix list my.ini --json\n"
              "[\"Window\", \"Fonts\"]\n");
  // The shared A outlives this function, as the options still write into it; Common must outlive
  // the callback.
  return Subcommand{List, [&Common, A] { return RunList(Common, *A); }};
}
