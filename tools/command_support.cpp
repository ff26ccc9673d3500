// What more than one ombrix command uses: arguments, the reading rule, name and file checks, input
// and output.
#include "tools/command_support.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "host/protocol.h"
#include "tools/code_page.h"
#include "tools/daemon_client.h"
#include "tools/failure.h"
#include "tools/profile_files.h"

std::string Typed(const CommonOptions& Common, const std::string& Text) {
  return Common.Page ? Common.Page->Take(Text) : Text;
}

void TakeTypedNames(const CommonOptions& Common, NameArgs* Names) {
  Names->App = Typed(Common, Names->App);
  Names->Key = Typed(Common, Names->Key);
}

void AddFileArgument(CLI::App* Command, std::string* File) {
  Command
      ->add_option("FILE", *File, "the profile file; a relative name means the current directory")
      ->required();
}

void AddNameArguments(CLI::App* Command, NameArgs* Names, Takes App, Takes Key) {
  AddFileArgument(Command, &Names->File);
  if (App != Takes::None) {
    CLI::Option* Option = Command->add_option("APP", Names->App, "the application name")
                              ->each([Names](const std::string&) { Names->HasApp = true; });
    if (App == Takes::Required) Option->required();
  }
  if (Key != Takes::None) {
    CLI::Option* Option =
        Command->add_option("KEY", Names->Key, "the key name")->each([Names](const std::string&) {
          Names->HasKey = true;
        });
    if (Key == Takes::Required) Option->required();
  }
}

void AddOfflineFlag(CLI::App* Command, bool* Offline, bool WholeProfile) {
  Command->add_flag("--offline", *Offline,
                    WholeProfile
                        ? "read the file itself, not the daemon's copy (without it too when "
                          "the daemon holds no open of the file and nothing unsaved: the "
                          "file is then the whole profile)"
                        : "read the file itself, not the daemon's copy");
}

void AddExamples(CLI::App* Command, const std::string& Examples) {
  // "..." in what an example prints stands for text that differs from run to run.
  bool Varies = Examples.find("...") != std::string::npos;
  std::string Indented;
  for (size_t Start = 0; Start < Examples.size();) {
    size_t End = Examples.find('\n', Start);
    if (End == std::string::npos) End = Examples.size() - 1;
    Indented += "  " + Examples.substr(Start, End + 1 - Start);
    Start = End + 1;
  }
  Command->footer(std::string(Varies ? "Examples (... stands for what varies):\n" : "Examples:\n") +
                  Indented + "\nThe exit codes: ombrix help exit-status; the details: man ombrix.");
}

void WriteOut(std::string_view Bytes) {
  if (std::fwrite(Bytes.data(), 1, Bytes.size(), stdout) != Bytes.size()) {
    throw Failure(ExitIoError, "cannot write to standard output");
  }
}

std::string Counted(uint64_t Count, const char* Thing) {
  return std::to_string(Count) + " " + Thing + (Count == 1 ? "" : "s");
}

namespace {

// Reads In as ReadSource does; What names it in an error.
std::string ReadStream(std::istream& In, const std::string& What, size_t Limit, bool SkipBlanks,
                       bool* Whole) {
  std::string Bytes;
  std::vector<char> Block(64 * 1024);
  *Whole = true;
  while (In) {
    In.read(Block.data(), static_cast<std::streamsize>(Block.size()));
    for (std::streamsize i = 0; i < In.gcount(); ++i) {
      char c = Block[static_cast<size_t>(i)];
      if (SkipBlanks && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
      if (Bytes.size() == Limit) {
        *Whole = false;
        return Bytes;
      }
      Bytes.push_back(c);
    }
  }
  if (In.bad()) throw Failure(ExitIoError, "cannot read " + What);
  return Bytes;
}

}  // namespace

std::string ReadSource(const std::string& Path, size_t Limit, bool SkipBlanks, bool* Whole) {
  if (Path == "-") return ReadStream(std::cin, "standard input", Limit, SkipBlanks, Whole);
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    std::error_code Error;
    throw Failure(std::filesystem::exists(Path, Error) ? ExitIoError : ExitNotFound,
                  "cannot read " + Path);
  }
  return ReadStream(In, Path, Limit, SkipBlanks, Whole);
}

std::string ReadInput(const std::string& Path) {
  bool Whole = true;
  return ReadSource(Path, std::string().max_size(), false, &Whole);
}

std::string Quoted(const std::string& Name) { return "'" + EscapeBytes(Name) + "'"; }

void CheckName(const std::string& Name, const char* What) {
  if (Name.size() > static_cast<size_t>(MaxNameChars)) {
    throw Failure(ExitUsage,
                  std::string("the ") + What + " name is " + std::to_string(Name.size()) +
                      " bytes long; a profile name holds at most " + std::to_string(MaxNameChars));
  }
}

bool Exists(const std::string& Path) {
  std::error_code Error;
  return std::filesystem::exists(std::filesystem::symlink_status(Path, Error));
}

std::string AbsoluteFileName(const std::string& File) {
  if (File.empty()) throw Failure(ExitUsage, "the file name is empty");
  std::string Path = File;
  if (File[0] != '/') {
    std::error_code Error;
    std::filesystem::path Here = std::filesystem::current_path(Error);
    if (Error) throw Failure(ExitIoError, "cannot tell the current directory: " + Error.message());
    Path = (Here / File).string();
  }
  if (Path.size() > FileNameFieldLength) {
    throw Failure(ExitUsage, "the file name " + Path + " is " + std::to_string(Path.size()) +
                                 " bytes long; the daemon takes at most 255");
  }
  return Path;
}

std::string RequireProfile(std::string Path) {
  // A save renames the file to its backup name, puts the new file in its place and then removes
  // the backup. Looking at the names in turn, a check can fall between those steps and see
  // neither name, or a backup (and a temporary file) that only looks left behind: the file's own
  // name is looked at again after each look at the others, and a save in progress ends within
  // those looks.
  for (int Look = 0; Look < 100; ++Look) {
    if (Exists(Path)) return Path;
    if (!Exists(BackupNameOf(Path))) continue;
    std::string Advice = SharedBackupAdvice(Path);
    if (Exists(Path)) return Path;
    if (Advice.empty()) return Path;  // the daemon moves the backup back when it opens the name
    if (Look == 99) throw Failure(ExitNotFound, "no profile file " + Path + "; " + Advice);
  }
  throw Failure(ExitNotFound, "no profile file " + Path);
}

OnlineProfile::OnlineProfile(const CommonOptions& Common, const std::string& File, bool MayCreate)
    : Path(MayCreate ? AbsoluteFileName(File) : RequireProfile(AbsoluteFileName(File))),
      Connection(Common.WaitMs),
      Session(Connection, Path) {}

void ConnectUnlessOffline(const CommonOptions& Common, bool Offline,
                          std::optional<DaemonConnection>* Connection) {
  if (Offline) return;
  try {
    Connection->emplace(Common.WaitMs);
  } catch (const Failure& NoDaemon) {
    if (NoDaemon.Code != ExitNoDaemon) throw;
  }
}

const ProfileApp* FindApp(const ProfileModel& Profile, const std::string& App) {
  for (const ProfileApp& Each : Profile) {
    if (Each.Name == App) return &Each;
  }
  return nullptr;
}

bool HasApp(ProfileSession& Session, const std::string& App) {
  if (Session.List(&App)) return true;
  std::optional<std::vector<std::string>> Apps = Session.List(nullptr);
  return Apps && std::find(Apps->begin(), Apps->end(), App) != Apps->end();
}

void NoApplication(const std::string& App, const std::string& Path) {
  throw Failure(ExitNotFound, "no application " + Quoted(App) + " in " + Path);
}

void NoKey(const NameArgs& Names, const std::string& Path) {
  throw Failure(ExitNotFound, "no key " + Quoted(Names.Key) + " in application " +
                                  Quoted(Names.App) + " of " + Path);
}

void NotFound(ProfileSession& Session, const NameArgs& Names) {
  if (!HasApp(Session, Names.App)) NoApplication(Names.App, Session.Path());
  NoKey(Names, Session.Path());
}

ProfileModel ReadWholeProfile(const CommonOptions& Common, const std::string& File, bool Offline) {
  std::string Path = RequireProfile(AbsoluteFileName(File));
  std::optional<DaemonConnection> Connection;
  ConnectUnlessOffline(Common, Offline, &Connection);
  // A profile nobody holds is its file: read there, the daemon need not load it for this one read
  // and free it after. Saves replace the file whole, so the read sees one state of it.
  if (!Connection || FileIsWholeProfile(*Connection, Path)) return ReadProfileOffline(Path);
  ProfileSession Session(*Connection, Path);
  ProfileModel Model = ReadProfileThroughDaemon(Session);
  Session.Close();
  return Model;
}

namespace {

// The value of the first key named Names.Key in the first application named Names.App of the
// profile in the file Path.
std::string ReadValueOffline(const std::string& Path, const NameArgs& Names) {
  ProfileModel Profile = ReadProfileOffline(Path);
  const ProfileApp* App = FindApp(Profile, Names.App);
  if (App == nullptr) NoApplication(Names.App, Path);
  for (const ProfileKey& Key : App->Keys) {
    if (Key.Name == Names.Key) return Key.Value;
  }
  NoKey(Names, Path);
}

}  // namespace

std::string ReadValue(const CommonOptions& Common, const NameArgs& Names, bool Offline) {
  CheckName(Names.App, "application");
  CheckName(Names.Key, "key");
  std::string Path = RequireProfile(AbsoluteFileName(Names.File));
  std::optional<DaemonConnection> Connection;
  ConnectUnlessOffline(Common, Offline, &Connection);
  if (!Connection) return ReadValueOffline(Path, Names);
  ProfileSession Session(*Connection, Path);
  std::optional<std::string> Value = Session.Read(Names.App, Names.Key);
  if (!Value) NotFound(Session, Names);
  Session.Close();
  return *Value;
}

std::string DumpText(const ProfileModel& Profile, const ByteForms& Forms) {
  std::string Out;
  for (const ProfileApp& App : Profile) {
    Out += Forms.Name(App.Name) + (App.Keys.empty() ? "  (no keys)\n" : "\n");
    for (const ProfileKey& Key : App.Keys) {
      Out += "  " + Forms.Name(Key.Name) + " = " + Forms.Value(Key.Value) + "\n";
    }
  }
  return Out;
}
