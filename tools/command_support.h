// What more than one ombrix command uses: the tool's own options, the arguments several commands
// take and their registration, the reading rule (the daemon's copy, or the file itself when no
// daemon serves), the checks on names and files, and the output. Each command's own work lives in
// its file (command_registry.h lists them).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/byte_text.h"
#include "tools/profile_reading.h"
#include "tools/profile_text.h"

class CodePage;
// The tool's own options, taken before or after the command; read by a command when it runs.
struct CommonOptions {
  int32_t WaitMs = 5000;   // how long to wait for the daemon to take the connection
  bool WaitGiven = false;  // --wait was given: status then also waits for a daemon to start
  // --codepage: names and values shown and typed as text in this code page; null: as bytes.
  std::shared_ptr<const CodePage> Page;
};

// Text typed on the command line as the profile's bytes: with --codepage, the code page's bytes
// for the terminal's text; otherwise the bytes as given.
std::string Typed(const CommonOptions& Common, const std::string& Text);

struct NameArgs {
  std::string File;
  std::string App;
  std::string Key;
  bool HasApp = false;
  bool HasKey = false;
};

// Names.App and Names.Key as the profile's bytes, as Typed takes them.
void TakeTypedNames(const CommonOptions& Common, NameArgs* Names);

// Registers FILE on Command, then APP and KEY as the command takes them: required, optional or
// not at all.
enum class Takes { None, Optional, Required };
void AddFileArgument(CLI::App* Command, std::string* File);
void AddNameArguments(CLI::App* Command, NameArgs* Names, Takes App, Takes Key);
// The --offline flag of the reading commands.
void AddOfflineFlag(CLI::App* Command, bool* Offline);
// Sets Command's examples, shown indented at the end of its help: lines "$ ombrix ..." as typed,
// each followed by what it prints; each line ends with a newline.
void AddExamples(CLI::App* Command, const std::string& Examples);

// The reading commands (list, get, size, and dump, export and diff through ReadWholeProfile) read
// through the daemon, or from the file itself when Offline or when no daemon takes the connection
// within the wait: *Connection is then left empty, and the file holds every change the daemon has
// answered. Throws the Failure of any other trouble in connecting.
void ConnectUnlessOffline(const CommonOptions& Common, bool Offline,
                          std::optional<DaemonConnection>* Connection);
// The whole profile FILE, by the reading rule above; refuses a FILE that does not exist.
ProfileModel ReadWholeProfile(const CommonOptions& Common, const std::string& File, bool Offline);
// The value of Names.Key in Names.App of Names.File, by the reading rule above. Throws
// Failure(ExitNotFound) naming what is missing.
std::string ReadValue(const CommonOptions& Common, const NameArgs& Names, bool Offline);

// The profile File names, opened through the daemon; MayCreate: a missing file is created,
// otherwise refused as RequireProfile refuses it.
struct OnlineProfile {
  OnlineProfile(const CommonOptions& Common, const std::string& File, bool MayCreate);
  std::string Path;
  DaemonConnection Connection;
  ProfileSession Session;
};

// The first application named App in a profile read from its file, or null.
const ProfileApp* FindApp(const ProfileModel& Profile, const std::string& App);
// Whether the profile has an application App. Its key listing says so, except for an application
// without keys (only a file can hold one), whose listing fails as a missing one's: the list of
// applications decides then.
bool HasApp(ProfileSession& Session, const std::string& App);
// Throws Failure(ExitNotFound) naming what is missing: Names.App, or else Names.Key in it.
[[noreturn]] void NotFound(ProfileSession& Session, const NameArgs& Names);
// Throw Failure(ExitNotFound) for the application App, or the key Names.Key of Names.App, missing
// from the profile Path.
[[noreturn]] void NoApplication(const std::string& App, const std::string& Path);
[[noreturn]] void NoKey(const NameArgs& Names, const std::string& Path);
// Throws Failure(ExitUsage) when Name is longer than a profile name can be; What is
// "application" or "key".
void CheckName(const std::string& Name, const char* What);
// 'Name' with its bytes escaped, for messages.
std::string Quoted(const std::string& Name);

// FILE as the daemon is sent it: absolute (a relative name is taken in the current directory) and
// at most 255 bytes. Throws Failure(ExitUsage) for an empty or too long name; never cuts one.
std::string AbsoluteFileName(const std::string& File);
// Path, when a profile file of that name exists. Reading commands refuse a name with no file
// rather than have the daemon create an empty one; a backup left by an interrupted save counts,
// since the daemon moves it back when it opens the name, unless the other name that shares it may
// own it (then the daemon leaves it). Throws Failure(ExitNotFound) otherwise.
std::string RequireProfile(std::string Path);
// Whether anything has the name Path, a dangling link included.
bool Exists(const std::string& Path);

// Reads Path ("-": standard input) until its end, or until more than Limit bytes are kept (blanks
// are not kept when SkipBlanks), so that a source without end such as /dev/zero is read only that
// far. *Whole tells whether the end came first. Throws Failure(ExitNotFound) for a missing file and
// Failure(ExitIoError) when it cannot be read.
std::string ReadSource(const std::string& Path, size_t Limit, bool SkipBlanks, bool* Whole);
// The bytes of the file Path, or of standard input for "-". Throws as ReadSource does.
std::string ReadInput(const std::string& Path);

// Writes Bytes to standard output; throws Failure(ExitIoError) when it cannot.
void WriteOut(std::string_view Bytes);
// Count and Thing, plural unless one: "1 key", "3 keys".
std::string Counted(uint64_t Count, const char* Thing);
// The readable dump of Profile: each application, then its keys indented, in the forms given.
std::string DumpText(const ProfileModel& Profile, const ByteForms& Forms);
