// ombrix import: writes a profile from export text. When a daemon serves (and not --offline), the
// import goes through it, so that no copy it holds in memory is saved over the import later; text
// that requests cannot express is then refused. Otherwise the file is written with the daemon's
// safe replacement. An existing file needs --force.
#include <memory>
#include <set>
#include <vector>

#include "host/platform/os2.h"
#include "host/protocol.h"
#include "tools/command_registry.h"
#include "tools/daemon_client.h"
#include "tools/profile_files.h"

namespace {

struct ImportArgs {
  std::string File, Input = "-";
  bool Force = false, Offline = false;
};

// What a profile holds that requests cannot make (they reach only the first of equal names and a
// name only up to its first zero byte, and an application exists only with keys), or "".
std::string WhatOnlyAFileHolds(const ProfileModel& Profile) {
  std::set<std::string> Apps;
  for (const ProfileApp& App : Profile) {
    if (App.Keys.empty()) return "the application " + Quoted(App.Name) + " without keys";
    if (!Apps.insert(App.Name).second) return "the application " + Quoted(App.Name) + " twice";
    if (App.Name.find('\0') != std::string::npos) {
      return "the application name " + Quoted(App.Name) + " with a zero byte inside";
    }
    std::set<std::string> Keys;
    for (const ProfileKey& Key : App.Keys) {
      if (!Keys.insert(Key.Name).second) {
        return "the key " + Quoted(Key.Name) + " twice in " + Quoted(App.Name);
      }
      if (Key.Name.find('\0') != std::string::npos) {
        return "the key name " + Quoted(Key.Name) + " with a zero byte inside";
      }
    }
  }
  return "";
}

// Replaces what the daemon holds for Path with Profile in one change set: every application is
// deleted, then every key set in order, all or none, and saved once. Two imports of one profile at
// once therefore never mix: the one applied last is what the profile holds.
void ImportThroughDaemon(const CommonOptions& Common, const std::string& Path,
                         const ProfileModel& Profile) {
  std::string OnlyAFile = WhatOnlyAFileHolds(Profile);
  if (!OnlyAFile.empty()) {
    throw Failure(ExitUsage, "the import text holds " + OnlyAFile +
                                 ", which requests to the daemon serving " + ProfilePipeName +
                                 " cannot make: stop the daemon and import again, or use import "
                                 "--offline if no program has " +
                                 Path + " open");
  }
  std::vector<ombrix::Change> Changes;
  Changes.push_back(ombrix::Change::DeleteAll());
  for (const ProfileApp& App : Profile) {
    for (const ProfileKey& Key : App.Keys) {
      Changes.push_back(ombrix::Change::Set(App.Name, Key.Name, Key.Value));
    }
  }
  DaemonConnection Connection(Common.WaitMs);
  ProfileSession Session(Connection, Path);
  ombrix::ChangeAnswer Answer = Session.Apply(Changes);
  if (Answer.Result == OMBRIX_RESULT_NOT_SAVED) {
    throw Failure(ExitIoError, "the daemon holds the import of " + Path +
                                   " but could not save it; it tries again on the next request "
                                   "or close");
  }
  if (Answer.Result != OMBRIX_RESULT_DONE) {
    throw Failure(ExitIoError, "the daemon refused the import of " + Path + ": " +
                                   RefusalReason(Answer.Result) + "; nothing was changed");
  }
  Session.Close();
}

ExitCode RunImport(const CommonOptions& Common, const ImportArgs& A) {
  std::string Path = AbsoluteFileName(A.File);
  ProfileModel Profile = DecodeProfileText(ReadInput(A.Input));
  if (!A.Force && Exists(Path)) {
    throw Failure(ExitUsage, Path + " exists; import --force replaces it");
  }
  if (!A.Force && Exists(BackupNameOf(Path))) {
    throw Failure(ExitUsage, "the backup " + BackupNameOf(Path) + " holds the old copy of " + Path +
                                 "; import --force replaces it");
  }
  // Nobody writes a file that a daemon holds: it goes through the daemon, or, offline, is refused
  // while the daemon holds it.
  bool Served = false;
  if (HostQueryPipeServer(ProfilePipeName, &Served) == 0 && Served) {
    if (!A.Offline) {
      ImportThroughDaemon(Common, Path, Profile);
      return ExitSuccess;
    }
    DaemonConnection Connection(Common.WaitMs);
    int32_t Holders = HeldByDaemon(Connection, Path);
    if (Holders > 0) {
      throw Failure(ExitUsage, std::string("the daemon serving ") + ProfilePipeName + " holds " +
                                   Path + " open for " +
                                   Counted(static_cast<uint64_t>(Holders), "program") +
                                   ": import without --offline to change it through the "
                                   "daemon, or close those programs and import again");
    }
  }
  WriteProfileOffline(Path, Profile);
  return ExitSuccess;
}

}  // namespace

Subcommand AddImportCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<ImportArgs>();
  CLI::App* Import = Tool.add_subcommand(
      "import",
      "write FILE from export text: through the daemon when one serves, else with its safe "
      "replacement");
  AddFileArgument(Import, &A->File);
  Import->add_option("TEXT", A->Input, "the export text; - or none reads standard input");
  Import->add_flag("--force", A->Force, "replace FILE when it exists");
  Import->add_flag("--offline", A->Offline,
                   "write the file itself even when a daemon serves (no program may have it "
                   "open)");
  AddExamples(Import,
              "$ ombrix export my.ini -o my.txt\n"
              "$ ombrix import copy.ini my.txt\n"
              "$ ombrix import copy.ini my.txt\n"
              "ombrix: /home/me/copy.ini exists; import --force replaces it\n"
              "$ ombrix import copy.ini my.txt --force\n");
  return Subcommand{Import, [&Common, A] { return RunImport(Common, *A); }};
}
