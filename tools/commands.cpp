// The ombrix subcommands: the online ones on a connection to the daemon, check, import and
// export --offline on the file itself.
#include "tools/commands.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <vector>

#include "host/platform/os2.h"
#include "host/protocol.h"
#include "tools/byte_text.h"
#include "tools/code_page.h"
#include "tools/daemon_client.h"
#include "tools/failure.h"
#include "tools/profile_files.h"
#include "tools/profile_reading.h"
#include "tools/profile_text.h"

// Carries out the ombrix subcommands, either through a connection to the daemon or directly on the
// profile file. Commands on single names check them, open an Online and close its session before
// they print; dump and export load a whole ProfileModel through ReadWholeProfile, and import
// replaces the profile with a decoded one. Errors travel as Failure exceptions that carry the exit
// code, and WriteOut throws one when standard output takes fewer bytes than it was given. Input is
// checked before a connection is opened wherever that is possible, so a usage error changes
// nothing.
void WriteOut(std::string_view Bytes) {
  if (std::fwrite(Bytes.data(), 1, Bytes.size(), stdout) != Bytes.size()) {
    throw Failure(ExitIoError, "cannot write to standard output");
  }
}

namespace {

// Reads In until its end, or until more than Limit bytes are kept (blanks are not kept when
// SkipBlanks), so that a source without end such as /dev/zero is read only that far. *Whole tells
// whether the end came first.
std::string ReadStream(std::istream& In, const std::string& What, size_t Limit, bool SkipBlanks,
                       bool* Whole) {
  std::string Bytes;
  std::vector<char> Block(64 * 1024);
  *Whole = true;
  while (In) {
    In.read(Block.data(), static_cast<std::streamsize>(Block.size()));
    // The last block is usually short and sets the stream's fail bit, but the gcount() bytes it
    // brought still count.
    for (std::streamsize i = 0; i < In.gcount(); ++i) {
      char c = Block[static_cast<size_t>(i)];
      if (SkipBlanks && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
      // Tested before the byte is kept, so exactly Limit bytes are still whole. With a Limit of 4,
      // "abcd" and a newline is whole when blanks are skipped and too long when they are not.
      if (Bytes.size() == Limit) {
        *Whole = false;
        return Bytes;
      }
      Bytes.push_back(c);
    }
  }
  // The loop ends on end of input as well as on an error; only bad() tells a failed read from a
  // normal end.
  if (In.bad()) throw Failure(ExitIoError, "cannot read " + What);
  return Bytes;
}

// Reads Path ("-": standard input) as ReadStream does.
std::string ReadSource(const std::string& Path, size_t Limit, bool SkipBlanks, bool* Whole) {
  // A file that is itself named "-" has to be given as ./-.
  if (Path == "-") return ReadStream(std::cin, "standard input", Limit, SkipBlanks, Whole);
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    // The overload with an error code keeps exists() from throwing. A file that is there but
    // cannot be opened is an I/O error, a missing one is not found.
    std::error_code Error;
    throw Failure(std::filesystem::exists(Path, Error) ? ExitIoError : ExitNotFound,
                  "cannot read " + Path);
  }
  return ReadStream(In, Path, Limit, SkipBlanks, Whole);
}

}  // namespace

std::string ReadInput(const std::string& Path) {
  bool Whole = true;
  // The largest size a string can have serves as no limit, so Whole needs no look afterwards.
  return ReadSource(Path, std::string().max_size(), false, &Whole);
}

namespace {

// For messages: the escapes keep control bytes in a name from reaching the terminal as they are.
std::string Quoted(const std::string& Name) { return "'" + EscapeBytes(Name) + "'"; }

// Callers run this before they connect, so an overlong name is a usage error whether or not a
// daemon runs.
void CheckName(const std::string& Name, const char* What) {
  if (Name.size() > static_cast<size_t>(MaxNameChars)) {
    throw Failure(ExitUsage,
                  std::string("the ") + What + " name is " + std::to_string(Name.size()) +
                      " bytes long; a profile name holds at most " + std::to_string(MaxNameChars));
  }
}

bool Exists(const std::string& Path) {
  std::error_code Error;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as an
  // existing name.
  return std::filesystem::exists(std::filesystem::symlink_status(Path, Error));
}

// Whether the names A and B reach one file: the same absolute name, or one existing file (a link,
// another spelling of the path).
bool SameFile(const std::string& A, const std::string& B) {
  namespace fs = std::filesystem;
  std::error_code Error;
  // Compares the names as text, which also works for files that do not exist yet: /a/./b and /a/b
  // become equal.
  fs::path AbsoluteA = fs::absolute(A, Error).lexically_normal();
  fs::path AbsoluteB = fs::absolute(B, Error).lexically_normal();
  if (!Error && AbsoluteA == AbsoluteB) return true;
  std::error_code Missing;
  // Asks the file system, which finds hard and symbolic links to one file. An error, such as for
  // missing files, counts as two different files.
  return fs::equivalent(A, B, Missing) && !Missing;
}

}  // namespace

std::string RequireProfile(std::string Path) {
  if (Exists(Path)) return Path;
  // A profile that is gone but has a backup passes, because the daemon moves the backup into place
  // when it opens the name. If SharedBackupAdvice has something to say about the path, the command
  // stops with that advice instead.
  if (!Exists(BackupNameOf(Path))) throw Failure(ExitNotFound, "no profile file " + Path);
  std::string Advice = SharedBackupAdvice(Path);
  if (!Advice.empty()) throw Failure(ExitNotFound, "no profile file " + Path + "; " + Advice);
  return Path;
}

namespace {

// The profile File names, opened through the daemon.
struct Online {
  // RequireProfile runs before the connection is made, so a missing file is reported even when no
  // daemon runs. MayCreate skips that test for a command that may start a new profile.
  Online(const CommonOptions& Common, const std::string& File, bool MayCreate)
      : Path(MayCreate ? AbsoluteFileName(File) : RequireProfile(AbsoluteFileName(File))),
        Connection(Common.WaitMs),
        Session(Connection, Path) {}
  // Members are built in the order declared here, and Session needs the two before it, so the
  // order must stay. Destruction runs backwards and ends the session before its connection.
  std::string Path;
  DaemonConnection Connection;
  ProfileSession Session;
};

// The reading commands' rule: a connection to the daemon, so that what it holds is what is read,
// unless Offline or no daemon takes the connection within the wait; *Connection is then left
// empty and the command reads the file itself, which holds every change the daemon has answered.
void ConnectUnlessOffline(const CommonOptions& Common, bool Offline,
                          std::optional<DaemonConnection>* Connection) {
  if (Offline) return;
  try {
    Connection->emplace(Common.WaitMs);
  } catch (const Failure& NoDaemon) {
    if (NoDaemon.Code != ExitNoDaemon) throw;
  }
}

// The first application named App in a profile read from its file, or null.
const ProfileApp* FindApp(const ProfileModel& Profile, const std::string& App) {
  for (const ProfileApp& Each : Profile) {
    if (Each.Name == App) return &Each;
  }
  return nullptr;
}

}  // namespace

bool HasApp(ProfileSession& Session, const std::string& App) {
  if (Session.List(&App)) return true;
  // No key listing does not prove that the application is missing: it may be there without keys,
  // so its name is looked up among all applications.
  std::optional<std::vector<std::string>> Apps = Session.List(nullptr);
  return Apps && std::find(Apps->begin(), Apps->end(), App) != Apps->end();
}

// Asks the daemon again to tell which of the two names is missing, so it must be called before the
// session is closed.
[[noreturn]] void NotFound(ProfileSession& Session, const NameArgs& Names) {
  if (!HasApp(Session, Names.App)) {
    throw Failure(ExitNotFound, "no application " + Quoted(Names.App) + " in " + Session.Path());
  }
  throw Failure(ExitNotFound, "no key " + Quoted(Names.Key) + " in application " +
                                  Quoted(Names.App) + " of " + Session.Path());
}

namespace {

// The value of the first key named Names.Key in the first application named Names.App of the
// profile in the file Path.
std::string ReadValueOffline(const std::string& Path, const NameArgs& Names) {
  ProfileModel Profile = ReadProfileOffline(Path);
  const ProfileApp* App = FindApp(Profile, Names.App);
  if (App == nullptr) {
    throw Failure(ExitNotFound, "no application " + Quoted(Names.App) + " in " + Path);
  }
  for (const ProfileKey& Key : App->Keys) {
    if (Key.Name == Names.Key) return Key.Value;
  }
  throw Failure(ExitNotFound, "no key " + Quoted(Names.Key) + " in application " +
                                  Quoted(Names.App) + " of " + Path);
}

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

// The applications, or the keys of Names.App, of the profile in Path as ListCommand lists them.
std::vector<std::string> ListOffline(const std::string& Path, const NameArgs& Names) {
  ProfileModel Profile = ReadProfileOffline(Path);
  std::vector<std::string> Listed;
  if (!Names.HasApp) {
    for (const ProfileApp& App : Profile) Listed.push_back(App.Name);
    return Listed;
  }
  const ProfileApp* App = FindApp(Profile, Names.App);
  if (App == nullptr) {
    throw Failure(ExitNotFound, "no application " + Quoted(Names.App) + " in " + Path);
  }
  for (const ProfileKey& Key : App->Keys) Listed.push_back(Key.Name);
  return Listed;
}

std::vector<std::string> ListThroughDaemon(DaemonConnection& Connection, const std::string& Path,
                                           const NameArgs& Names) {
  ProfileSession Session(Connection, Path);
  std::optional<std::vector<std::string>> Listed =
      Session.List(Names.HasApp ? &Names.App : nullptr);
  if (!Listed) {
    if (!HasApp(Session, Names.App)) {
      throw Failure(ExitNotFound, "no application " + Quoted(Names.App) + " in " + Path);
    }
    Listed.emplace();
  }
  Session.Close();
  return *Listed;
}

std::string SourceBytes(const ValueSource& Source) {
  // True when both sources are given or neither is: exactly one of VALUE and --file must be there.
  if (Source.HasValue == !Source.FromFile.empty()) {
    throw Failure(ExitUsage, "set takes the value as VALUE, as - (standard input) or with --file");
  }
  std::string Bytes = Source.Value;
  // Entered for --file and for a VALUE of "-"; any other VALUE is taken as it stands.
  if (!Source.HasValue || Source.Value == "-") {
    // Read no further than a value can go: raw bytes, or two hex digits a byte, blanks aside.
    const std::string Path = Source.HasValue ? "-" : Source.FromFile;
    // Hex input needs two digits for each byte. ReadSource drops blanks before it counts, so
    // digits set out in lines and groups do not use up the limit.
    size_t Limit = static_cast<size_t>(MaxValueLength) * (Source.Hex ? 2 : 1);
    bool Whole = true;
    Bytes = ReadSource(Path, Limit, Source.Hex, &Whole);
    if (!Whole) {
      throw Failure(ExitUsage, (Path == "-" ? std::string("standard input") : Path) +
                                   " holds more than a profile value can: at most " +
                                   std::to_string(MaxValueLength) + " bytes");
    }
  }
  if (Source.Hex) {
    std::string Digits, Error;
    // A VALUE from the command line has not been through ReadSource, so blanks are removed here
    // too: "4f 53" becomes "4f53", the two bytes "OS".
    for (char c : Bytes) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') Digits.push_back(c);
    }
    if (!ParseHex(Digits, &Bytes, &Error)) throw Failure(ExitUsage, "--hex value: " + Error);
  }
  // Added after the hex digits are decoded, so it is a byte and not a digit, and before the length
  // check, so it counts: a value of exactly MaxValueLength bytes has no room for it.
  if (Source.Zero) Bytes.push_back('\0');
  // Catches what the reading limit does not see: a long VALUE from the command line and the added
  // zero byte.
  if (Bytes.size() > static_cast<size_t>(MaxValueLength)) {
    throw Failure(ExitUsage, "the value is " + std::to_string(Bytes.size()) +
                                 " bytes long; a profile value holds at most " +
                                 std::to_string(MaxValueLength));
  }
  return Bytes;
}

// What a profile holds that requests cannot make (they reach only the first of equal names and a
// name only up to its first zero byte, and an application exists only with keys), or "".
std::string WhatOnlyAFileHolds(const ProfileModel& Profile) {
  std::set<std::string> Apps;
  for (const ProfileApp& App : Profile) {
    if (App.Keys.empty()) return "the application " + Quoted(App.Name) + " without keys";
    // insert() reports false for a name already in the set, which makes this the second
    // application of that name.
    if (!Apps.insert(App.Name).second) return "the application " + Quoted(App.Name) + " twice";
    if (App.Name.find('\0') != std::string::npos) {
      return "the application name " + Quoted(App.Name) + " with a zero byte inside";
    }
    // A new set for each application, since two applications may use the same key name.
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

}  // namespace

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

// An element is a string or, for a name with a byte of 0x80 or above, the {"hex": ...} object of
// JsonBytes, so readers must accept both.
std::string JsonNameArray(const std::vector<std::string>& Names) {
  std::string Out = "[";
  for (size_t i = 0; i < Names.size(); i++) Out += (i ? ", " : "") + JsonBytes(Names[i]);
  return Out + "]";
}

std::string DumpJson(const std::string& Path, const ProfileModel& Profile) {
  std::string Out = "{\"file\": " + JsonBytes(Path) + ", \"applications\": [";
  for (size_t a = 0; a < Profile.size(); a++) {
    // The comma goes in front of each entry but the first, because JSON allows none after the
    // last.
    Out += std::string(a ? "," : "") + "\n  {\"name\": " + JsonBytes(Profile[a].Name) +
           ", \"keys\": [";
    const std::vector<ProfileKey>& Keys = Profile[a].Keys;
    for (size_t k = 0; k < Keys.size(); k++) {
      Out += std::string(k ? "," : "") + "\n    {\"name\": " + JsonBytes(Keys[k].Name) +
             ", \"value\": " + JsonBytes(Keys[k].Value) + "}";
    }
    // An application without keys closes on its own line, as "keys": []}.
    Out += Keys.empty() ? "]}" : "\n  ]}";
  }
  return Out + (Profile.empty() ? "]}\n" : "\n]}\n");
}

// Gives "0 keys", "1 key", "2 keys"; Thing must be a noun whose plural just adds an s.
std::string Counted(uint64_t Count, const char* Thing) {
  return std::to_string(Count) + " " + Thing + (Count == 1 ? "" : "s");
}

}  // namespace

std::string DumpText(const ProfileModel& Profile, const ByteForms& Forms) {
  std::string Out;
  for (const ProfileApp& App : Profile) {
    // Application names start at the margin and their keys are indented by two spaces, in the
    // order the model holds them.
    Out += Forms.Name(App.Name) + (App.Keys.empty() ? "  (no keys)\n" : "\n");
    for (const ProfileKey& Key : App.Keys) {
      Out += "  " + Forms.Name(Key.Name) + " = " + Forms.Value(Key.Value) + "\n";
    }
  }
  return Out;
}

std::string AbsoluteFileName(const std::string& File) {
  if (File.empty()) throw Failure(ExitUsage, "the file name is empty");
  std::string Path = File;
  // Only the current directory is put in front; "." and ".." stay as typed, so one file can still
  // have several spellings, which SameFile allows for.
  if (File[0] != '/') {
    std::error_code Error;
    std::filesystem::path Here = std::filesystem::current_path(Error);
    if (Error) throw Failure(ExitIoError, "cannot tell the current directory: " + Error.message());
    Path = (Here / File).string();
  }
  // Measured on the finished path, so a short relative name can be too long in a deep directory.
  if (Path.size() > FileNameFieldLength) {
    throw Failure(ExitUsage, "the file name " + Path + " is " + std::to_string(Path.size()) +
                                 " bytes long; the daemon takes at most 255");
  }
  return Path;
}

void ListCommand(const CommonOptions& Common, const NameArgs& Names, ListForm Form,
                 const std::optional<std::string>& Match, bool Offline) {
  if (Names.HasApp) CheckName(Names.App, "application");
  std::string Path = RequireProfile(AbsoluteFileName(Names.File));
  std::optional<DaemonConnection> Connection;
  ConnectUnlessOffline(Common, Offline, &Connection);
  std::optional<std::vector<std::string>> Listed =
      Connection ? ListThroughDaemon(*Connection, Path, Names) : ListOffline(Path, Names);
  if (Common.Page) {
    for (std::string& Name : *Listed) Name = Common.Page->Show(Name);
  }
  if (Match) {
    std::erase_if(*Listed, [&](const std::string& Name) { return !MatchesGlob(*Match, Name); });
  }
  if (Form == ListForm::Json) {
    WriteOut(JsonNameArray(*Listed) + "\n");
    return;
  }
  char End = Form == ListForm::Null ? '\0' : '\n';
  for (const std::string& Name : *Listed) WriteOut(Name + End);
}

void GetCommand(const CommonOptions& Common, const NameArgs& Names, ValueForm Form, bool Offline) {
  std::string Value = ReadValue(Common, Names, Offline);
  if (Form == ValueForm::Hex) {
    Value = HexBytes(Value) + "\n";
  } else if (Common.Page) {  // text in the terminal's encoding, raw or not
    Value = Common.Page->Show(Value) + (Form == ValueForm::Text ? "\n" : "");
  } else if (Form == ValueForm::Text) {
    Value = EscapeBytes(Value) + "\n";
  }
  if (Form == ValueForm::Raw && HostIsTerminal(HF_STDOUT) && !Value.ends_with('\n')) {
    Value.push_back('\n');
  }
  WriteOut(Value);
}

void SizeCommand(const CommonOptions& Common, const NameArgs& Names, bool Offline) {
  WriteOut(std::to_string(ReadValue(Common, Names, Offline).size()) + "\n");
}

void SetCommand(const CommonOptions& Common, const NameArgs& Names, const ValueSource& Source) {
  CheckName(Names.App, "application");
  CheckName(Names.Key, "key");
  // The value is read and checked in full before the daemon is contacted, so slow standard input
  // holds no connection and a bad value changes nothing.
  std::string Value = SourceBytes(Source);
  Online Profile(Common, Names.File, true);
  if (Profile.Session.Write(Names.App, &Names.Key, &Value) != 0) {
    throw Failure(ExitIoError, "the daemon did not set the value in " + Profile.Path);
  }
  Profile.Session.Close();
}

void DeleteCommand(const CommonOptions& Common, const NameArgs& Names, bool WholeApp) {
  // This test and the next leave exactly one of KEY and --app, so leaving out KEY by mistake
  // cannot delete a whole application.
  if (Names.HasKey && WholeApp) {
    throw Failure(ExitUsage, "delete --app deletes a whole application: give no KEY with it");
  }
  if (!Names.HasKey && !WholeApp) {
    throw Failure(ExitUsage, "delete needs the KEY to delete, or --app to delete the application " +
                                 Quoted(Names.App) + " with all of its keys");
  }
  CheckName(Names.App, "application");
  if (Names.HasKey) CheckName(Names.Key, "key");
  Online Profile(Common, Names.File, false);
  // Deleting a missing application is no error for the daemon; the tool says so.
  if (!Names.HasKey && !HasApp(Profile.Session, Names.App)) NotFound(Profile.Session, Names);
  // A null key asks for the whole application to be deleted, a key with a null value for that key
  // alone.
  if (Profile.Session.Write(Names.App, Names.HasKey ? &Names.Key : nullptr, nullptr) != 0) {
    NotFound(Profile.Session, Names);
  }
  Profile.Session.Close();
}

void DumpCommand(const CommonOptions& Common, const std::string& File, bool Json, bool Offline) {
  ProfileModel Profile = ReadWholeProfile(Common, File, Offline);
  // JSON is built from the stored bytes and takes no account of the code page; only the text form
  // goes through FormsOf.
  WriteOut(Json ? DumpJson(AbsoluteFileName(File), Profile)
                : DumpText(Profile, FormsOf(Common.Page.get())));
}

void ExportCommand(const CommonOptions& Common, const std::string& File, const std::string& Output,
                   bool Force, bool Offline) {
  if (Output.empty() || Output == "-") {
    WriteOut(EncodeProfileText(ReadWholeProfile(Common, File, Offline)));
    return;
  }
  // Refused before anything is read: the text would replace the binary profile it came from.
  std::string Path = AbsoluteFileName(File);
  // Covers the backup as well as the profile, and --force does not lift this refusal.
  for (const std::string& Own : {Path, BackupNameOf(Path)}) {
    if (SameFile(Output, Own)) {
      throw Failure(ExitUsage, "export -o " + Output + " would replace the profile " + Own +
                                   " it reads; name another file");
    }
  }
  // An early answer that spares reading the whole profile; opening the file below tests it again.
  if (!Force && Exists(Output)) {
    throw Failure(ExitUsage, Output + " exists; export -o " + Output + " --force replaces it");
  }
  // The text is complete before Output is opened, so a failed read leaves an existing file as it
  // was.
  std::string Text = EncodeProfileText(ReadWholeProfile(Common, File, Offline));
  // Without --force the file is created only if it is still not there ("x": O_EXCL).
  std::FILE* Out = std::fopen(Output.c_str(), Force ? "wb" : "wbx");
  if (Out == nullptr) {
    // Without --force the open also fails when the file has appeared since the first test; looking
    // again picks the message that fits.
    if (!Force && Exists(Output)) {
      throw Failure(ExitUsage, Output + " exists; export -o " + Output + " --force replaces it");
    }
    throw Failure(ExitIoError, "cannot write " + Output);
  }
  bool Written = std::fwrite(Text.data(), 1, Text.size(), Out) == Text.size();
  // fclose comes first in the condition so that the file is closed even after a short write. It
  // also writes out what is still buffered, so its result counts as much as that of fwrite.
  if (std::fclose(Out) != 0 || !Written) throw Failure(ExitIoError, "cannot write " + Output);
}

void ImportCommand(const CommonOptions& Common, const std::string& File, const std::string& Input,
                   bool Force, bool Offline) {
  std::string Path = AbsoluteFileName(File);
  ProfileModel Profile = DecodeProfileText(ReadInput(Input));
  if (!Force && Exists(Path))
    throw Failure(ExitUsage, Path + " exists; import --force replaces it");
  if (!Force && Exists(BackupNameOf(Path))) {
    throw Failure(ExitUsage, "the backup " + BackupNameOf(Path) + " holds the old copy of " + Path +
                                 "; import --force replaces it");
  }
  // Nobody writes a file that a daemon holds: it goes through the daemon, or, offline, is refused
  // while the daemon holds it.
  bool Served = false;
  if (HostQueryPipeServer(ProfilePipeName, &Served) == 0 && Served) {
    if (!Offline) {
      ImportThroughDaemon(Common, Path, Profile);
      return;
    }
    DaemonConnection Connection(Common.WaitMs);
    int32_t Holders = HeldByDaemon(Connection, Path);
    if (Holders > 0) {
      throw Failure(ExitUsage, std::string("the daemon serving ") + ProfilePipeName + " holds " +
                                   Path + " open for " + std::to_string(Holders) +
                                   (Holders == 1 ? " program" : " programs") +
                                   ": import without --offline to change it through the "
                                   "daemon, or close those programs and import again");
    }
  }
  WriteProfileOffline(Path, Profile);
}

int CheckCommand(const std::string& File) {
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
