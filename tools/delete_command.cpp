// ombrix delete: deletes one key, or with --app a whole application, through the daemon. Deleting
// what is not there is an error (ExitNotFound), though the daemon takes it as done.
#include <memory>

#include "tools/command_registry.h"
#include "tools/daemon_client.h"

namespace {

struct DeleteArgs {
  NameArgs Names;
  bool WholeApp = false;
};

ExitCode RunDelete(const CommonOptions& Common, DeleteArgs A) {
  TakeTypedNames(Common, &A.Names);
  const NameArgs& Names = A.Names;
  if (Names.HasKey && A.WholeApp) {
    throw Failure(ExitUsage, "delete --app deletes a whole application: give no KEY with it");
  }
  if (!Names.HasKey && !A.WholeApp) {
    throw Failure(ExitUsage, "delete needs the KEY to delete, or --app to delete the application " +
                                 Quoted(Names.App) + " with all of its keys");
  }
  CheckName(Names.App, "application");
  if (Names.HasKey) CheckName(Names.Key, "key");
  OnlineProfile Profile(Common, Names.File, false);
  // Deleting a missing application is no error for the daemon; the tool says so.
  if (!Names.HasKey && !HasApp(Profile.Session, Names.App)) NotFound(Profile.Session, Names);
  if (Profile.Session.Write(Names.App, Names.HasKey ? &Names.Key : nullptr, nullptr) != 0) {
    NotFound(Profile.Session, Names);
  }
  Profile.Session.Close();
  return ExitSuccess;
}

}  // namespace

Subcommand AddDeleteCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<DeleteArgs>();
  CLI::App* Delete = Tool.add_subcommand("delete", "delete KEY, or with --app the application APP");
  AddNameArguments(Delete, &A->Names, Takes::Required, Takes::Optional);
  Delete->add_flag("--app", A->WholeApp, "delete APP with all of its keys (no KEY is given)");
  AddExamples(Delete,
              "$ ombrix delete my.ini Window Height\n"
              "$ ombrix delete my.ini Fonts --app\n"
              "$ ombrix list my.ini\n"
              "Window\n"
              "$ ombrix delete my.ini Fonts --app\n"
              "ombrix: no application 'Fonts' in /home/me/my.ini\n");
  return Subcommand{Delete, [&Common, A] { return RunDelete(Common, *A); }};
}
