// The ombrix subcommands, each given its parsed arguments. A command writes its output to standard
// output and reports failure by throwing Failure (failure.h); ombrix.cpp parses the command line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/byte_text.h"
#include "tools/profile_reading.h"
#include "tools/profile_text.h"

class CodePage;
struct CommonOptions {
  int32_t WaitMs = 5000;  // how long to wait for the daemon to take the connection
  bool WaitGiven = false;  // --wait was given: status then also waits for a daemon to start
  // --codepage: names and values shown and typed as text in this code page; null: as bytes.
  std::shared_ptr<const CodePage> Page;
};

struct NameArgs {
  std::string File;
  std::string App;
  std::string Key;
  bool HasApp = false;
  bool HasKey = false;
};

enum class ValueForm { Raw, Text, Hex };

// A listing: one name per line, one JSON array, or each name ended by a zero byte (for names that
// hold newlines).
enum class ListForm { Lines, Json, Null };

// The reading commands (list, get, size, and dump, export and diff through ReadWholeProfile) read
// through the daemon, or from the file itself when Offline or when no daemon takes the connection
// (the file is then all there is). Each refuses a FILE that does not exist.
//
// Match, when given, keeps only the names it matches as a shell glob (byte_text.h MatchesGlob).
void ListCommand(const CommonOptions& Common, const NameArgs& Names, ListForm Form,
                 const std::optional<std::string>& Match, bool Offline);
// Raw bytes, followed by a newline only when standard output is a terminal and the value does not
// end with one, so that the prompt starts on a line of its own.
void GetCommand(const CommonOptions& Common, const NameArgs& Names, ValueForm Form, bool Offline);
void SizeCommand(const CommonOptions& Common, const NameArgs& Names, bool Offline);

struct ValueSource {
  std::string Value;  // the VALUE argument; "-" reads standard input
  bool HasValue = false;
  std::string FromFile;  // --file
  bool Hex = false;      // the bytes given are hex digits
  bool Zero = false;     // append a zero byte
};
void SetCommand(const CommonOptions& Common, const NameArgs& Names, const ValueSource& Source);
// Deletes KEY; without KEY, WholeApp must be set to delete APP with all of its keys.
void DeleteCommand(const CommonOptions& Common, const NameArgs& Names, bool WholeApp);

// The whole profile FILE, by the reading commands' rule above.
ProfileModel ReadWholeProfile(const CommonOptions& Common, const std::string& File, bool Offline);

void DumpCommand(const CommonOptions& Common, const std::string& File, bool Json, bool Offline);
// The readable dump of Profile: each application, then its keys indented, in the forms given.
std::string DumpText(const ProfileModel& Profile, const ByteForms& Forms);
// Output empty or "-": standard output. Otherwise a file, which must not exist unless Force, and
// which may never be the profile itself.
void ExportCommand(const CommonOptions& Common, const std::string& File, const std::string& Output,
                   bool Force, bool Offline);
// When a daemon serves (and not Offline), the import goes through it, so that no copy it holds in
// memory is saved over the import later; text that requests cannot express is then refused.
// Otherwise FILE is written with the daemon's safe replacement. An existing FILE needs Force.
void ImportCommand(const CommonOptions& Common, const std::string& File, const std::string& Input,
                   bool Force, bool Offline);
// Returns the exit code: ExitSuccess for a good file, ExitDamaged for a damaged one.
int CheckCommand(const std::string& File);

// The bytes of the file Path, or of standard input for "-". Throws Failure(ExitNotFound) for a
// missing file and Failure(ExitIoError) when it cannot be read.
std::string ReadInput(const std::string& Path);
// Path, when a profile file of that name exists. Reading commands refuse a name with no file
// rather than have the daemon create an empty one; a backup left by an interrupted save counts,
// since the daemon moves it back when it opens the name, unless the other name that shares it may
// own it (then the daemon leaves it). Throws Failure(ExitNotFound) otherwise.
std::string RequireProfile(std::string Path);

class ProfileSession;
// Whether the profile has an application App. Its key listing says so, except for an application
// without keys (only a file can hold one), whose listing fails as a missing one's: the list of
// applications decides then.
bool HasApp(ProfileSession& Session, const std::string& App);
// Throws Failure(ExitNotFound) naming what is missing: Names.App, or else Names.Key in it.
[[noreturn]] void NotFound(ProfileSession& Session, const NameArgs& Names);

// Writes Bytes to standard output; throws Failure(ExitIoError) when it cannot.
void WriteOut(std::string_view Bytes);

// FILE as the daemon is sent it: absolute (a relative name is taken in the current directory) and
// at most 255 bytes. Throws Failure(ExitUsage) for an empty or too long name; never cuts one.
std::string AbsoluteFileName(const std::string& File);
