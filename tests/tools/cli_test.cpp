// The ombrix tool end to end against a real daemon: every subcommand with its output, its errors
// and its exit codes, the export of what requests cannot show, and export then import of the real
// OS/2 files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/ombrix_client.h"
#include "ombrix_version.h"
#include "tests/files/image_util.h"
#include "tests/support/test_support.h"
#include "tests/tools/cli_harness.h"
#include "tools/profile_text.h"

namespace {

// Runs the built programs as child processes and compares their exit codes, standard output and
// standard error with literal expectations. The tests of CliTest get a daemon under a root of its
// own and an empty working directory; the CliStatus tests make a daemon object that is not started
// at first. The large table is one script: its rows share the daemon and the files, so a row
// relies on what the rows before it left. Some tests also act as a client inside this process, and
// set OS2EMU_ROOT before they connect so that they reach the same daemon.
std::string Replace(std::string Text, const std::string& From, const std::string& To) {
  for (size_t At = 0; (At = Text.find(From, At)) != std::string::npos; At += To.size()) {
    Text.replace(At, From.size(), To);
  }
  return Text;
}

// One run of the tool and what must come of it. The rows are filled in by position, so a field can
// only be added at the end without touching them, and a row that needs Root also has to write out
// OutHas, ErrHas and Input. Out and OutHas may both be null, and standard output is then not
// looked at; ErrHas has no such setting, since null there demands an empty standard error.
struct Step {
  const char* Why;
  std::vector<std::string> Args;  // {DIR}: the working directory
  int Exit;
  const char* Out = nullptr;     // the exact output, when not null
  const char* OutHas = nullptr;  // a part of the output
  const char* ErrHas = nullptr;  // a part of the one error line; null: nothing on stderr
  const char* Input = "";
  // Another namespace root for the client: {NOROOT} one that no daemon serves, {OPENROOT} one
  // open to others, {LONGROOT} one too long for the pipe's socket path. Null: the daemon's.
  const char* Root = nullptr;
};

// The contents of p.ini from the row that deletes Width until the row that deletes Other, in the
// order the keys were set. A doubled backslash here is one backslash in the output: the newline
// that ended the value read from standard input is printed as the four characters \x0a. The rows
// for dump of p.ini and for the offline dump of stdin.ini both expect it.
const char* const DumpText =
    "\"Win\"\n"
    "  \"Bin\" = hex:00ff41\n"
    "  \"Title\" = \"from stdin\\x0a\"\n"
    "  \"File\" = \"from file\"\n"
    "  \"Str\" = \"text\\x00\"\n"
    "\"Other\"\n"
    "  \"k\" = \"\"\n";

const char* const DumpJson =
    "{\"file\": \"{DIR}/p.ini\", \"applications\": [\n"
    "  {\"name\": \"Win\", \"keys\": [\n"
    "    {\"name\": \"Bin\", \"value\": {\"hex\": \"00ff41\"}},\n"
    "    {\"name\": \"Title\", \"value\": \"from stdin\\u000a\"},\n"
    "    {\"name\": \"File\", \"value\": \"from file\"},\n"
    "    {\"name\": \"Str\", \"value\": \"text\\u0000\"}\n"
    "  ]},\n"
    "  {\"name\": \"Other\", \"keys\": [\n"
    "    {\"name\": \"k\", \"value\": \"\"}\n"
    "  ]}\n"
    "]}\n";

// Serves both ways: as the expected output of export, and as the input of the row that imports
// stdin.ini. It must hold no placeholder, since the input of a row is passed on as it stands.
const char* const ExportText =
    "ombrix-profile 1\n"
    "app \"Win\"\n"
    "  key \"Bin\" hex:00ff41\n"
    "  key \"Title\" \"from stdin\\x0a\"\n"
    "  key \"File\" \"from file\"\n"
    "  key \"Str\" \"text\\x00\"\n"
    "app \"Other\"\n"
    "  key \"k\" \"\"\n"
    "end\n";

// clang-format off
const std::vector<Step>& Steps() {
  // The order of the rows is part of the test. The first set makes p.ini, Width is deleted before
  // the dumps, and p.txt is exported before Other is deleted. So copy.ini, imported from p.txt,
  // still holds Other with its key k, which is the one difference the diff rows then find. A row
  // put in between may change p.ini only if the later listings and dumps are adapted, or else it
  // needs a file of its own, as the opt.ini rows have.
  static const std::vector<Step> Table = {
      {"status names the root it serves", {"status"}, 0, nullptr,
       "serves \\PIPE\\OMBX\\PRF under /"},
      {"status with no wait at all", {"--wait", "0", "status"}, 0, nullptr,
       "serves \\PIPE\\OMBX\\PRF under /"},
      {"status without a daemon says so", {"status"}, 3, nullptr, nullptr,
       "no daemon serves \\PIPE\\OMBX\\PRF under {NOROOT} \xE2\x80\x94 start ombrixd", "",
       "{NOROOT}"},
      {"status without a daemon says so and names the root", {"--wait", "100", "status"}, 3,
       nullptr, nullptr,
       "no daemon serves \\PIPE\\OMBX\\PRF under {NOROOT} \xE2\x80\x94 start ombrixd", "",
       "{NOROOT}"},
      {"any request without a daemon fails the same way",
       {"--wait", "100", "set", "p.ini", "A", "k", "v"},
       3, nullptr, nullptr, "no daemon serves", "", "{NOROOT}"},
      {"a root that others may enter is refused", {"--wait", "100", "status"}, 3, nullptr, nullptr,
       "the namespace root {OPENROOT} is open to group or others", "", "{OPENROOT}"},
      {"a root too long for the socket path", {"--wait", "100", "status"}, 3, nullptr, nullptr,
       "the namespace root {LONGROOT} is too long", "", "{LONGROOT}"},
      {"reading a missing file creates nothing", {"list", "p.ini"}, 1, nullptr, nullptr,
       "no profile file {DIR}/p.ini"},
      {"set creates the file, the application and the key",
       {"set", "p.ini", "Win", "Width", "640"}, 0, ""},
      {"get prints the raw bytes", {"get", "p.ini", "Win", "Width"}, 0, "640"},
      {"an absolute name reaches the same profile",
       {"get", "{DIR}/p.ini", "Win", "Width", "--text"},
       0, "640\n"},
      {"set --hex takes hex digits", {"set", "p.ini", "Win", "Bin", "--hex", "00 ff 41"}, 0, ""},
      {"get --hex", {"get", "p.ini", "Win", "Bin", "--hex"}, 0, "00ff41\n"},
      {"get --text escapes", {"get", "p.ini", "Win", "Bin", "--text"}, 0, "\\x00\\xffA\n"},
      {"size", {"size", "p.ini", "Win", "Bin"}, 0, "3\n"},
      {"set - reads standard input", {"set", "p.ini", "Win", "Title", "-"}, 0, "", nullptr, nullptr,
       "from stdin\n"},
      {"the value from standard input", {"get", "p.ini", "Win", "Title"}, 0, "from stdin\n"},
      {"set --file", {"set", "p.ini", "Win", "File", "--file", "value.bin"}, 0, ""},
      {"set --zero appends a zero byte", {"set", "p.ini", "Win", "Str", "text", "--zero"}, 0, ""},
      {"the zero byte is stored", {"get", "p.ini", "Win", "Str", "--hex"}, 0, "7465787400\n"},
      {"an empty value", {"set", "p.ini", "Other", "k", ""}, 0, ""},
      {"an empty value has size 0", {"size", "p.ini", "Other", "k"}, 0, "0\n"},
      {"list applications in order", {"list", "p.ini"}, 0, "Win\nOther\n"},
      {"list keys in order", {"list", "p.ini", "Win"}, 0, "Width\nBin\nTitle\nFile\nStr\n"},
      {"list --json", {"list", "p.ini", "--json"}, 0, "[\"Win\", \"Other\"]\n"},
      {"list --match keeps the names a glob matches", {"list", "p.ini", "Win", "--match", "[TF]*"},
       0, "Title\nFile\n"},
      {"list --match of applications, as JSON", {"list", "--match", "O*", "--json", "p.ini"}, 0,
       "[\"Other\"]\n"},
      {"list --match that matches nothing", {"list", "p.ini", "--match", "x*"}, 0, ""},
      {"list a missing application", {"list", "p.ini", "Nope"}, 1, nullptr, nullptr,
       "no application 'Nope' in {DIR}/p.ini"},
      {"get from a missing application", {"get", "p.ini", "Nope", "k"}, 1, nullptr, nullptr,
       "no application 'Nope' in {DIR}/p.ini"},
      {"get a missing key", {"get", "p.ini", "Win", "Nope"}, 1, nullptr, nullptr,
       "no key 'Nope' in application 'Win' of {DIR}/p.ini"},
      {"delete a missing key", {"delete", "p.ini", "Win", "Nope"}, 1, nullptr, nullptr,
       "no key 'Nope'"},
      {"delete a missing application", {"delete", "p.ini", "Nope", "--app"}, 1, nullptr, nullptr,
       "no application 'Nope'"},
      {"deleting a whole application needs --app", {"delete", "p.ini", "Win"}, 2, nullptr,
       nullptr, "delete needs the KEY to delete, or --app to delete the application 'Win'"},
      {"--app takes no KEY", {"delete", "p.ini", "Win", "Width", "--app"}, 2, nullptr, nullptr,
       "give no KEY with it"},
      {"the application is still there", {"get", "p.ini", "Win", "Width"}, 0, "640"},
      {"delete a key", {"delete", "p.ini", "Win", "Width"}, 0, ""},
      {"the deleted key is gone", {"get", "p.ini", "Win", "Width"}, 1, nullptr, nullptr,
       "no key 'Width'"},
      {"dump", {"dump", "p.ini"}, 0, DumpText},
      {"dump --json", {"dump", "p.ini", "--json"}, 0, DumpJson},
      {"every change was on disk before its reply", {"export", "--offline", "p.ini"}, 0,
       ExportText},
      {"without a daemon, export reads the file itself", {"--wait", "100", "export", "p.ini"}, 0,
       ExportText, nullptr, nullptr, "", "{NOROOT}"},
      {"export through the daemon", {"export", "p.ini", "-o", "p.txt"}, 0, ""},
      {"export -o refuses an existing file", {"export", "p.ini", "-o", "p.txt"}, 2, nullptr,
       nullptr, "p.txt exists; export -o p.txt --force replaces it"},
      {"export -o --force replaces it", {"export", "p.ini", "-o", "p.txt", "--force"}, 0, ""},
      {"export -o never replaces the profile it reads",
       {"export", "p.ini", "-o", "./p.ini", "--force"}, 2, nullptr, nullptr,
       "export -o ./p.ini would replace the profile {DIR}/p.ini it reads; name another file"},
      {"nor reaches it by another name", {"export", "p.ini", "-o", "{DIR}/p.ini"}, 2, nullptr,
       nullptr, "would replace the profile"},
      {"the profile is still a profile", {"check", "p.ini"}, 0, nullptr, "{DIR}/p.ini: good, "},
      {"import writes a new file", {"import", "copy.ini", "p.txt"}, 0, ""},
      {"the imported file is good", {"check", "copy.ini"}, 0, nullptr,
       "good, 239 bytes, 2 applications, 5 keys"},
      {"import refuses to replace a file", {"import", "copy.ini", "p.txt"}, 2, nullptr, nullptr,
       "{DIR}/copy.ini exists; import --force replaces it"},
      {"import --force replaces it", {"import", "copy.ini", "p.txt", "--force"}, 0, ""},
      {"import reads standard input", {"import", "stdin.ini"}, 0, "", nullptr, nullptr, ExportText},
      {"the import is what was exported", {"dump", "--offline", "stdin.ini"}, 0, DumpText},
      {"import refuses malformed text", {"import", "new.ini", "-"}, 2, nullptr, nullptr,
       "import text line 2: a line begins with", "ombrix-profile 1\nnonsense\nend\n"},
      {"delete an application", {"delete", "p.ini", "Other", "--app"}, 0, ""},
      {"the deleted application is gone", {"list", "p.ini"}, 0, "Win\n"},
      {"diff of a profile and itself", {"diff", "p.ini", "p.ini"}, 0, ""},
      {"diff shows each change and exits 1", {"diff", "copy.ini", "p.ini"}, 1,
       "- \"Other\" \"k\" = \"\"\n"},
      {"diff the other way round", {"diff", "p.ini", "copy.ini", "--offline"}, 1,
       "+ \"Other\" \"k\" = \"\"\n"},
      {"diff of one application", {"diff", "copy.ini", "p.ini", "Win"}, 0, ""},
      {"diff --json",
       {"diff", "--json", "copy.ini", "p.ini"}, 1,
       "{\"from\": \"{DIR}/copy.ini\", \"to\": \"{DIR}/p.ini\", \"changes\": [\n"
       "  {\"change\": \"removed\", \"application\": \"Other\", \"key\": \"k\", "
       "\"value\": \"\"}\n]}\n"},
      {"diff of an application neither holds", {"diff", "copy.ini", "p.ini", "Nope"}, 2, nullptr,
       nullptr, "no application 'Nope' in {DIR}/copy.ini or {DIR}/p.ini"},
      {"diff of a missing file is trouble, not a difference", {"diff", "p.ini", "missing.ini"}, 2,
       nullptr, nullptr, "no profile file {DIR}/missing.ini"},
      {"diff without a daemon reads the files", {"--wait", "100", "diff", "copy.ini", "p.ini"}, 1,
       "- \"Other\" \"k\" = \"\"\n", nullptr, nullptr, "", "{NOROOT}"},
      {"load applies sets and deletes and leaves every other key alone", {"load", "p.ini"}, 0, "",
       nullptr, nullptr,
       "ombrix-profile 1\napp \"Win\"\n  key \"New\" \"n\"\n  key \"Title\" \"from stdin\\x0a\"\n"
       "  delete-key \"Bin\"\n  delete-key \"Nope\"\ndelete-app \"Nope\"\nend\n"},
      {"what load left", {"dump", "p.ini"}, 0,
       "\"Win\"\n  \"Title\" = \"from stdin\\x0a\"\n  \"File\" = \"from file\"\n"
       "  \"Str\" = \"text\\x00\"\n  \"New\" = \"n\"\n"},
      {"load --dry-run prints each change it would make and makes none",
       {"load", "--dry-run", "p.ini"}, 0,
       "line 3: set \"Win\" \"New\" \"m\"  (was \"n\")\n"
       "line 5: set \"Win\" \"Other\" \"o\"  (new key)\n"
       "line 6: delete-key \"Win\" \"Str\"\n"
       "line 9: set \"Fresh\" \"f\" \"1\"  (new application)\n"
       "4 changes of 6 would be made to {DIR}/p.ini; nothing was changed\n",
       nullptr, nullptr,
       "ombrix-profile 1\napp \"Win\"\n  key \"New\" \"m\"\n  key \"File\" \"from file\"\n"
       "  key \"Other\" \"o\"\n  delete-key \"Str\"\n  delete-key \"Nope\"\n"
       "app \"Fresh\"\n  key \"f\" \"1\"\nend\n"},
      {"a dry run of a profile with no file yet makes none", {"load", "--dry-run", "none.ini"}, 0,
       "line 2: set \"A\" \"k\" \"v\"  (new application)\n"
       "1 change of 1 would be made to {DIR}/none.ini; nothing was changed\n",
       nullptr, nullptr, "\"A\"\n  \"k\" = \"v\"\n"},
      {"load reads dump's form", {"load", "p.ini"}, 0, "", nullptr, nullptr,
       "\"Win\"\n  \"New\" = \"from dump\"\n\"Dumped\"  (no keys)\n\"Dumped\"\n  \"d\" = hex:00ff\n"},
      {"what the dump form set", {"dump", "p.ini"}, 0,
       "\"Win\"\n  \"Title\" = \"from stdin\\x0a\"\n  \"File\" = \"from file\"\n"
       "  \"Str\" = \"text\\x00\"\n  \"New\" = \"from dump\"\n\"Dumped\"\n  \"d\" = hex:00ff\n"},
      {"dump's form is checked line by line", {"load", "p.ini"}, 2, nullptr, nullptr,
       "load text line 2: column 12: a key line is the key's name, \"=\" and the value",
       "\"Win\"\n  \"New\" \"x\"\n"},
      {"a key line must follow an application line", {"load", "p.ini"}, 2, nullptr, nullptr,
       "load text line 1: an indented key line must follow an application line",
       "  \"New\" = \"x\"\n\"Win\"\n"},
      {"the dump form back out", {"delete", "p.ini", "Dumped", "--app"}, 0, ""},
      {"load refuses malformed text before it changes anything", {"load", "p.ini", "-"}, 2,
       nullptr, nullptr, "load text line 3: column 20: unexpected text at the end of the line",
       "ombrix-profile 1\napp \"Win\"\n  delete-key \"New\" x\nend\n"},
      {"a name with a zero byte cannot be loaded", {"load", "p.ini"}, 2, nullptr, nullptr,
       "load text line 3: the name \"a\\x00b\" holds a zero byte",
       "ombrix-profile 1\napp \"Win\"\n  delete-key \"a\\x00b\"\nend\n"},
      {"the refused loads changed nothing", {"list", "p.ini", "Win"}, 0,
       "Title\nFile\nStr\nNew\n"},
      {"load a missing text file", {"load", "p.ini", "nothing.txt"}, 1, nullptr, nullptr,
       "cannot read nothing.txt"},
      {"load needs the daemon", {"--wait", "100", "load", "p.ini"}, 3, nullptr, nullptr,
       "no daemon serves", "ombrix-profile 1\nend\n", "{NOROOT}"},
      {"names may begin with a dash after --", {"set", "p.ini", "--", "-A", "-k", "-5"}, 0, ""},
      {"and read back", {"get", "p.ini", "--", "-A", "-k"}, 0, "-5"},
      {"get --offline reads the file", {"get", "--offline", "p.ini", "--", "-A", "-k"}, 0, "-5"},
      {"so do size and list", {"size", "p.ini", "--offline", "--", "-A", "-k"}, 0, "2\n"},
      {"list --offline", {"list", "--offline", "p.ini", "--", "-A"}, 0, "-k\n"},
      {"get --offline of a missing key", {"get", "--offline", "p.ini", "--", "-A", "nope"}, 1,
       nullptr, nullptr, "no key 'nope' in application '-A' of {DIR}/p.ini"},
      {"list --offline of a missing application", {"list", "--offline", "p.ini", "Nope"}, 1,
       nullptr, nullptr, "no application 'Nope' in {DIR}/p.ini"},
      {"get without a daemon reads the file", {"get", "{DIR}/p.ini", "--", "-A", "-k"}, 0, "-5",
       nullptr, nullptr, "", "{NOROOT}"},
      {"and so does list", {"list", "{DIR}/p.ini", "--", "-A"}, 0, "-k\n", nullptr, nullptr, "",
       "{NOROOT}"},
      {"check a good file", {"check", "p.ini"}, 0, nullptr, "{DIR}/p.ini: good, "},
      {"a file with another beginning is not a profile, and no recovery is offered",
       {"check", "damaged.ini"}, 4,
       "{DIR}/damaged.ini: not a profile file (it does not begin with the FFFFFFFF of a "
       "profile's header)\n"},
      {"nor is a Markdown file", {"check", "notes.md"}, 4,
       "{DIR}/notes.md: not a profile file (it does not begin with the FFFFFFFF of a profile's "
       "header)\n"},
      {"a damaged profile is called damaged, and recovery offered", {"check", "short.ini"}, 4,
       "{DIR}/short.ini: damaged at offset 8 (header): the header gives a file length of 200 "
       "bytes but the file holds only 20 (ombrix recover exports what it still holds)\n"},
      {"check a missing file", {"check", "missing.ini"}, 1, nullptr, nullptr, "no profile file"},
      {"recover a missing file", {"recover", "missing.ini"}, 1, nullptr, nullptr,
       "no profile file {DIR}/missing.ini"},
      {"recover reads past a wrong signature, and fails when that finds nothing",
       {"recover", "damaged.ini"}, 4,
       "# recovered from {DIR}/damaged.ini: 0 applications, 0 keys, 2 notes\n"
       "# note: the signature is not FFFFFFFF: read on as a profile all the same\n"
       "# note: the first application offset is 0, not 20: the walk starts at 20, where the "
       "format puts it\n"
       "ombrix-profile 1\nend\n",
       nullptr, "nothing recovered from {DIR}/damaged.ini: no application record could be "
       "reached and checked (ombrix check {DIR}/damaged.ini tells why)"},
      {"the daemon refuses a damaged file", {"get", "short.ini", "A", "k"}, 4, nullptr, nullptr,
       "damaged at offset 8 (header)"},
      {"and a file that is not a profile", {"get", "damaged.ini", "A", "k"}, 4, nullptr, nullptr,
       "{DIR}/damaged.ini: not a profile file"},
      {"export of a damaged file", {"export", "--offline", "short.ini"}, 4, nullptr, nullptr,
       "damaged at offset 8"},
      {"the daemon cannot open a directory", {"get", "dir.ini", "A", "k"}, 5, nullptr, nullptr,
       "is not a regular file"},
      {"a file in a missing directory", {"set", "nodir/p.ini", "A", "k", "v"}, 1, nullptr, nullptr,
       "no directory {DIR}/nodir for {DIR}/nodir/p.ini"},
      {"a file name over 255 bytes is refused, not cut",
       {"set", "{DIR}/" + std::string(250, 'n') + ".ini", "A", "k", "v"}, 2, nullptr, nullptr,
       "bytes long; the daemon takes at most 255"},
      {"a value over 65535 bytes is refused", {"set", "p.ini", "A", "k", "--file", "big.bin"}, 2,
       nullptr, nullptr, "big.bin holds more than a profile value can: at most 65535 bytes"},
      {"a value of 65535 bytes and --zero is one too many", {"set", "p.ini", "A", "k", "--file",
       "max.bin", "--zero"}, 2, nullptr, nullptr,
       "65536 bytes long; a profile value holds at most 65535"},
      {"VALUE and --file together", {"set", "p.ini", "A", "k", "v", "--file", "value.bin"}, 2,
       nullptr, nullptr, "excludes"},
      {"set without a value", {"set", "p.ini", "A", "k"}, 2, nullptr, nullptr,
       "set takes the value"},
      {"bad hex", {"set", "p.ini", "A", "k", "--hex", "zz"}, 2, nullptr, nullptr,
       "not a hex digit"},
      {"a missing file for --file", {"set", "p.ini", "A", "k", "--file", "nothing.bin"}, 1, nullptr,
       nullptr, "cannot read"},
      {"no command", {}, 2, nullptr, nullptr,
       "a command is required (ombrix help lists the commands)"},
      {"a mistyped command", {"lst", "p.ini"}, 2, nullptr, nullptr,
       "unknown command 'lst' (did you mean 'list'?)"},
      {"a command nothing is near", {"frobnicate"}, 2, nullptr, nullptr,
       "unknown command 'frobnicate' (ombrix help lists the commands)"},
      {"the tool's options after the command", {"set", "opt.ini", "A", "k", "v", "--wait", "0"},
       0, ""},
      {"and before it", {"--wait", "1000", "get", "opt.ini", "A", "k"}, 0, "v"},
      {"a short string set with --zero", {"set", "opt.ini", "A", "z", "1", "--zero"}, 0, ""},
      {"shows as text in dump", {"dump", "opt.ini"}, 0, nullptr, "  \"z\" = \"1\\x00\"\n"},
      {"and in export", {"export", "opt.ini"}, 0, nullptr, "  key \"z\" \"1\\x00\"\n"},
      {"help describes the tool", {"help"}, 0, nullptr, "Exit codes:\n  0  success"},
      {"help COMMAND describes the command", {"help", "get"}, 0, nullptr, "--hex"},
      {"help of a mistyped command", {"help", "gte"}, 2, nullptr, nullptr,
       "unknown command 'gte' (did you mean 'get'?)"},
      {"get without a key", {"get", "p.ini", "A"}, 2, nullptr, nullptr,
       "get needs KEY (type ombrix get [OPTIONS] FILE APP KEY; ombrix help get tells more)"},
      {"surplus arguments, in the order given", {"get", "p.ini", "A", "k", "c", "d"}, 2, nullptr,
       nullptr, "get takes no more arguments: 'c' 'd' (type ombrix get [OPTIONS] FILE APP KEY;"},
      {"a mistyped option of the tool", {"--wiat", "100", "status"}, 2, nullptr, nullptr,
       "unknown option '--wiat' (did you mean '--wait'?)"},
      {"a mistyped option of a command", {"list", "p.ini", "--jsno"}, 2, nullptr, nullptr,
       "unknown option '--jsno' for list (did you mean '--json'?)"},
      {"an option of other commands", {"get", "p.ini", "A", "k", "--json"}, 2, nullptr, nullptr,
       "unknown option '--json' for get (list, dump, diff, watch, status and monitor take it; ombrix "
       "help get lists the options)"},
      {"a value that begins with a dash", {"set", "p.ini", "A", "k", "-x"}, 2, nullptr, nullptr,
       "unknown option '-x' for set (ombrix help set lists the options; -- before a name or value "
       "that begins with a dash)"},
      {"a mistyped command before an option is the first thing told", {"lst", "p.ini", "--json"},
       2, nullptr, nullptr, "unknown command 'lst' (did you mean 'list'?)"},
      {"an option without its value", {"status", "--wait"}, 2, nullptr, nullptr,
       "option '--wait' needs a value: --wait MS"},
      {"a command's option without its value", {"list", "p.ini", "--match"}, 2, nullptr, nullptr,
       "option '--match' needs a value: --match PATTERN"},
      {"an unknown option", {"list", "p.ini", "--bogus"}, 2, nullptr, nullptr, "--bogus"},
      {"--text and --hex together", {"get", "p.ini", "A", "k", "--text", "--hex"}, 2, nullptr,
       nullptr, "excludes"},
      {"--help lists the exit codes", {"--help"}, 0, nullptr, "Exit codes:\n  0  success"},
      {"--help of a command", {"get", "--help"}, 0, nullptr, "--hex"},
      {"--help of check", {"check", "--help"}, 0, nullptr, "read-only"},
      {"--help of diff", {"diff", "--help"}, 0, nullptr, "1 when they differ"},
      {"--help of recover", {"recover", "--help"}, 0, nullptr, "damaged FILE"},
      {"--help of load", {"load", "--help"}, 0, nullptr, "delete-key and delete-app"},
      {"--help of batch", {"batch", "--help"}, 0, nullptr, "one answer line each"},
      {"--help of watch", {"watch", "--help"}, 0, nullptr, "until interrupted"},
      {"help of monitor", {"help", "monitor"}, 0, nullptr, "it holds no pipe instance"},
      {"help of status", {"help", "status"}, 0, nullptr, "--json"},
      {"a mistyped option of monitor", {"monitor", "--valeus"}, 2, nullptr, nullptr,
       "unknown option '--valeus' for monitor (did you mean '--values'?)"},
      {"status of a file nobody holds", {"status", "nobody.ini"}, 0, nullptr,
       "nobody.ini: not open in the daemon; no program holds it\n"},
      {"status of two files", {"status", "a.ini", "b.ini"}, 2, nullptr, nullptr,
       "status takes no more arguments: 'b.ini'"},
      {"monitor without a daemon says so", {"--wait", "100", "monitor"}, 3, nullptr, nullptr,
       "no daemon serves \\PIPE\\OMBX\\PRF under {NOROOT}", "", "{NOROOT}"},
      {"--help names the code page option", {"--help"}, 0, nullptr, "--codepage CP"},
      {"--version", {"--version"}, 0, "ombrix " OMBRIX_VERSION "\n"},
  };
  return Table;
}
// clang-format on

class CliTest : public testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so no test sees the profiles or the open
  // handles of another. A fatal failure here keeps the body of the test from running, which would
  // otherwise report a missing daemon at each step.
  void SetUp() override {
    ASSERT_TRUE(Daemon.Serving()) << "ombrixd did not start";
  }
  // Its own working directory is its root, not Work, so a relative name that reached it unchanged
  // would make a file in the wrong place.
  DaemonUnderTest Daemon;
  // The working directory of the clients and the place of the test files. Members go in reverse
  // order, so it is removed while the daemon may still be running.
  TempDir Work;
};

TEST_F(CliTest, EveryCommandItsOutputAndExitCode) {
  TempDir NoRoot;
  TempDir OpenRoot;
  ASSERT_EQ(chmod(OpenRoot.Path().c_str(), 0755), 0);
  // This path is not created, only named. The 100 characters and the 14 of /pipe/OMBX/PRF already
  // make 114, more than the 108 bytes that Linux has for a socket path.
  const std::string LongRoot = NoRoot.File(std::string(100, 'r'));
  WriteFileBytes(Work.File("value.bin"), {'f', 'r', 'o', 'm', ' ', 'f', 'i', 'l', 'e'});
  // 65536 bytes are one more than a value can hold. The 65535 of max.bin would just fit, so the
  // row that uses it fails only through the zero byte that --zero adds.
  WriteFileBytes(Work.File("big.bin"), std::vector<uint8_t>(65536, 'x'));
  WriteFileBytes(Work.File("max.bin"), std::vector<uint8_t>(65535, 'x'));
  // All bytes but one stay 0. The length at offset 8 agrees with the 20 bytes of the file, which
  // leaves two things wrong, the signature and the first application offset at byte 4; these are
  // the two notes that the recover row expects.
  std::vector<uint8_t> Damaged(20, 0);
  Damaged[8] = 20;  // a header of the right length with a signature of 0
  WriteFileBytes(Work.File("damaged.ini"), Damaged);
  std::vector<uint8_t> Short(20, 0);
  // The signature and the offset 20 at byte 4 are right here, so the check goes on to the length
  // at offset 8, where 200 stands against the 20 bytes present.
  for (int i = 0; i < 4; i++) Short[i] = 0xFF;
  Short[4] = 20;
  Short[8] = 200;  // a profile's header that promises more than the file holds
  WriteFileBytes(Work.File("short.ini"), Short);
  const std::string Notes = "# Notes\n\nA text file handed to the tool by mistake.\n";
  WriteFileBytes(Work.File("notes.md"), std::vector<uint8_t>(Notes.begin(), Notes.end()));
  ASSERT_EQ(mkdir(Work.File("dir.ini").c_str(), 0700), 0);

  // The EXPECT checks below do not stop the loop, so one wrong row can make later rows fail that
  // depend on its file; the first row reported is the place to start. SCOPED_TRACE names the row
  // in the messages.
  for (const Step& S : Steps()) {
    SCOPED_TRACE(S.Why);
    std::vector<std::string> Args;
    for (const std::string& A : S.Args) Args.push_back(Replace(A, "{DIR}", Work.Path()));
    // Used for the root and for the expected texts, so a row can name in its message the same root
    // it was run with.
    auto Expand = [&](const char* Text) {
      std::string Out = Replace(Replace(Text, "{DIR}", Work.Path()), "{NOROOT}", NoRoot.Path());
      return Replace(Replace(Out, "{OPENROOT}", OpenRoot.Path()), "{LONGROOT}", LongRoot);
    };
    RunOptions Options = Daemon.Client(Work.Path(), S.Input);
    if (S.Root != nullptr) Options.Root = Expand(S.Root);
    RunResult R = RunOmbrix(Args, Options);
    EXPECT_EQ(R.ExitCode, S.Exit) << R.Err;
    if (S.Out != nullptr) {
      EXPECT_EQ(R.Out, Expand(S.Out));
    }
    if (S.OutHas != nullptr) {
      EXPECT_NE(R.Out.find(Expand(S.OutHas)), std::string::npos) << R.Out;
    }
    if (S.ErrHas == nullptr) {
      EXPECT_EQ(R.Err, "");
    } else {
      EXPECT_NE(R.Err.find(Expand(S.ErrHas)), std::string::npos) << R.Err;
      // The first newline must be the last character: for abc and a newline it is found at 3, and
      // the size is 4. A second line would put the first newline earlier, and a message without a
      // newline would give npos.
      EXPECT_EQ(R.Err.find('\n'), R.Err.size() - 1) << "one line: " << R.Err;
    }
  }
  // Relative names were sent as absolute ones: nothing landed in the daemon's own directory.
  EXPECT_TRUE(FileExists(Work.File("p.ini")));
  EXPECT_FALSE(FileExists(Daemon.Root() + "/p.ini"));
  EXPECT_FALSE(FileExists(Work.File("missing.ini"))) << "check created the file";
  EXPECT_FALSE(FileExists(Work.File("new.ini"))) << "a refused import left a file";
}

// A value from a source without end is read only one byte past what a value can hold, then
// refused; the profile is not touched.
TEST_F(CliTest, AValueFromAnEndlessSourceIsReadOnlyToTheLimit) {
  // Err is compared in full, so the prefix and the newline belong to it; InputFrom is empty where
  // the endless source is named in the arguments.
  struct EndlessCase {
    const char* Why;
    std::vector<std::string> Args;
    std::string InputFrom;
    const char* Err;
  };
  const EndlessCase Cases[] = {
      {"--file /dev/zero",
       {"set", "p.ini", "A", "k", "--file", "/dev/zero"},
       "",
       "ombrix: /dev/zero holds more than a profile value can: at most 65535 bytes\n"},
      {"standard input from /dev/zero",
       {"set", "p.ini", "A", "k", "-"},
       "/dev/zero",
       "ombrix: standard input holds more than a profile value can: at most 65535 bytes\n"},
      {"--hex from /dev/zero",
       {"set", "p.ini", "A", "k", "--hex", "-"},
       "/dev/zero",
       "ombrix: standard input holds more than a profile value can: at most 65535 bytes\n"},
  };
  for (const EndlessCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    RunOptions Options = Daemon.Client(Work.Path());
    Options.InputFrom = C.InputFrom;
    RunResult R = RunOmbrix(C.Args, Options);
    EXPECT_EQ(R.ExitCode, 2);
    EXPECT_EQ(R.Err, C.Err);
    EXPECT_FALSE(FileExists(Work.File("p.ini"))) << "the profile was opened";
  }
}

// Duplicate names and names with zero bytes inside cannot be reached by requests; the export
// through the daemon still gives them exactly, from the file that agrees with the daemon's answers.
TEST_F(CliTest, ExportThroughTheDaemonKeepsWhatRequestsCannotShow) {
  // Dup occurs twice as an application and k twice inside the first of them, a\x00b and x\x00 hold
  // zero bytes, and NoKeys has no key at all. The export must give the text back unchanged, so it
  // is written just as export writes it, in the same order and with the same escapes.
  const std::string Text =
      "ombrix-profile 1\n"
      "app \"Dup\"\n"
      "  key \"k\" \"1\"\n"
      "  key \"k\" \"2\"\n"
      "app \"Dup\"\n"
      "  key \"k\" \"3\"\n"
      "app \"a\\x00b\"\n"
      "  key \"x\\x00\" \"\"\n"
      "app \"NoKeys\"\n"
      "end\n";
  RunOptions Options = Daemon.Client(Work.Path(), Text);
  // A request names the key it sets, so the second k would replace the first instead of standing
  // beside it. The import must be refused as a whole, before odd.ini comes into being.
  RunResult Refused = RunOmbrix({"import", "odd.ini"}, Options);
  EXPECT_EQ(Refused.ExitCode, 2);
  EXPECT_NE(Refused.Err.find("the import text holds the key 'k' twice in 'Dup', which requests to "
                             "the daemon serving \\PIPE\\OMBX\\PRF cannot make: stop the daemon "
                             "and import again, or use import --offline if no program has " +
                             Work.File("odd.ini") + " open"),
            std::string::npos)
      << Refused.Err;
  EXPECT_FALSE(FileExists(Work.File("odd.ini")));
  // Offline the tool writes the file itself, which can hold what requests cannot make. No program
  // has odd.ini open at this point, so this import is allowed.
  ASSERT_EQ(RunOmbrix({"import", "--offline", "odd.ini"}, Options).ExitCode, 0);
  RunResult Online = RunOmbrix({"export", "odd.ini"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Online.ExitCode, 0) << Online.Err;
  EXPECT_EQ(Online.Out, Text);
  // Duplicate names and zero bytes are reported as remarks on a good file: the exit code stays 0,
  // not the 4 of a damaged one.
  RunResult Check = RunOmbrix({"check", "odd.ini"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Check.ExitCode, 0);
  EXPECT_NE(Check.Out.find("application \"Dup\" appears more than once"), std::string::npos)
      << Check.Out;
  EXPECT_NE(Check.Out.find("holds a zero byte: requests see it as \"a\""), std::string::npos);

  // While a client holds the profile, an offline import is refused, since the daemon holds the
  // file; a copy put over the file is read again, and the export shows it.
  ASSERT_EQ(setenv("OS2EMU_ROOT", Daemon.Root().c_str(), 1), 0);
  OmbrixConnection* Holder = nullptr;
  ASSERT_EQ(OmbrixConnect(-1, &Holder), 0);
  int32_t Handle = -1;
  ASSERT_EQ(OmbrixOpenProfile(Holder, Work.File("odd.ini").c_str(), &Handle), 0);
  ASSERT_GE(Handle, 0);
  // Only the first key of the first Dup has the value 1 in quotes, so this changes a single value;
  // the 1 of the heading has no quotes.
  const std::string Changed = Replace(Text, "\"1\"", "\"9\"");
  RunResult Import =
      RunOmbrix({"import", "--force", "--offline", "odd.ini"}, Daemon.Client(Work.Path(), Changed));
  EXPECT_EQ(Import.ExitCode, 2);
  EXPECT_NE(Import.Err.find("holds " + Work.File("odd.ini") +
                            " open for 1 program: import without --offline"),
            std::string::npos)
      << Import.Err;
  // A file that nobody holds can be imported offline, so copy.ini gives a complete image of the
  // changed text without touching odd.ini.
  ASSERT_EQ(
      RunOmbrix({"import", "--offline", "copy.ini"}, Daemon.Client(Work.Path(), Changed)).ExitCode,
      0);
  // The file changes behind the daemon, which has the profile open for Holder. An export from the
  // old copy would show the value 1 and not 9.
  WriteFileBytes(Work.File("odd.ini"), ReadFileBytes(Work.File("copy.ini")));
  RunResult Restored = RunOmbrix({"export", "odd.ini"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Restored.ExitCode, 0) << Restored.Err;
  EXPECT_EQ(Restored.Out, Changed);
  int32_t Result = -1;
  EXPECT_EQ(OmbrixCloseProfile(Holder, Handle, &Result), 0);
  OmbrixDisconnect(Holder);
}

// Two imports of one profile at once, by two programs, through the daemon: each lands whole, so the
// profile afterwards holds one text or the other, never a mix of both.
TEST_F(CliTest, TwoImportsAtOnceNeverMix) {
  // Makes 40 applications of 50 keys each, 2000 keys, which gives the two imports room to overlap.
  // The names of the applications and the values carry the prefix: application 3 has key 7 with
  // the value first21 in one text and second21 in the other. A mixture therefore differs from both
  // texts.
  auto TextOf = [](const std::string& Prefix) {
    ProfileModel Profile;
    for (int a = 0; a < 40; a++) {
      ProfileApp& App = Profile.emplace_back(ProfileApp{Prefix + " app " + std::to_string(a), {}});
      for (int k = 0; k < 50; k++) {
        App.Keys.push_back(ProfileKey{"key " + std::to_string(k), Prefix + std::to_string(a * k)});
      }
    }
    return EncodeProfileText(Profile);
  };
  const std::string First = TextOf("first"), Second = TextOf("second");
  WriteFileBytes(Work.File("first.txt"), std::vector<uint8_t>(First.begin(), First.end()));
  WriteFileBytes(Work.File("second.txt"), std::vector<uint8_t>(Second.begin(), Second.end()));
  ASSERT_EQ(RunOmbrix({"set", "both.ini", "Old", "k", "v"}, Daemon.Client(Work.Path())).ExitCode,
            0);
  for (int Round = 0; Round < 5; Round++) {
    SCOPED_TRACE("round " + std::to_string(Round));
    // The constructor returns once the program has started, so A and B run side by side; waiting
    // for A first costs nothing, since B goes on meanwhile.
    BackgroundOmbrix A({"import", "--force", "both.ini", "first.txt"}, Daemon.Client(Work.Path()));
    BackgroundOmbrix B({"import", "--force", "both.ini", "second.txt"}, Daemon.Client(Work.Path()));
    RunResult RA = A.Wait(), RB = B.Wait();
    EXPECT_EQ(RA.ExitCode, 0) << RA.Err;
    EXPECT_EQ(RB.ExitCode, 0) << RB.Err;
    RunResult Export = RunOmbrix({"export", "both.ini"}, Daemon.Client(Work.Path()));
    ASSERT_EQ(Export.ExitCode, 0) << Export.Err;
    // Which import comes last is left open, so either text is right. Comparing whole texts also
    // catches a lost key or a changed order.
    EXPECT_TRUE(Export.Out == First || Export.Out == Second) << "the two imports mixed";
  }
}

// While another program holds a profile open, the daemon's copy is the profile: an import goes
// through the daemon, so the daemon's next save keeps the import instead of writing the old
// contents back over it.
TEST_F(CliTest, ImportWhileAProgramHoldsTheProfileIsNotUndoneByTheDaemon) {
  ASSERT_EQ(RunOmbrix({"set", "held.ini", "Old", "k", "old"}, Daemon.Client(Work.Path())).ExitCode,
            0);
  ASSERT_EQ(setenv("OS2EMU_ROOT", Daemon.Root().c_str(), 1), 0);
  OmbrixConnection* Holder = nullptr;
  ASSERT_EQ(OmbrixConnect(-1, &Holder), 0);
  int32_t Handle = -1;
  // The open handle keeps the profile in the daemon while the programs below come and go, so their
  // requests meet the daemon's copy and not a file read afresh.
  ASSERT_EQ(OmbrixOpenProfile(Holder, Work.File("held.ini").c_str(), &Handle), 0);
  ASSERT_GE(Handle, 0);

  // The key b stands before a to show that the order of the text is kept and not sorted.
  const std::string Text =
      "ombrix-profile 1\napp \"New\"\n  key \"b\" \"2\"\n  key \"a\" \"1\"\nend\n";
  RunResult Import = RunOmbrix({"import", "held.ini", "--force"}, Daemon.Client(Work.Path(), Text));
  EXPECT_EQ(Import.ExitCode, 0) << Import.Err;
  // Another change through the daemon saves what it holds.
  ASSERT_EQ(RunOmbrix({"set", "held.ini", "New", "c", "3"}, Daemon.Client(Work.Path())).ExitCode,
            0);
  // The application Old is gone, because an import replaces the whole profile, and c stands last,
  // because a new key goes behind the existing ones.
  const std::string Expected =
      "ombrix-profile 1\napp \"New\"\n  key \"b\" \"2\"\n  key \"a\" \"1\"\n  key \"c\" "
      "\"3\"\nend\n";
  EXPECT_EQ(RunOmbrix({"export", "--offline", "held.ini"}, Daemon.Client(Work.Path())).Out,
            Expected);
  EXPECT_EQ(RunOmbrix({"export", "held.ini"}, Daemon.Client(Work.Path())).Out, Expected);
  int32_t Result = -1;
  EXPECT_EQ(OmbrixCloseProfile(Holder, Handle, &Result), 0);
  OmbrixDisconnect(Holder);
}

// Names with newlines inside come out whole with list -0; get ends its raw output with a newline
// on a terminal only.
TEST_F(CliTest, ListWithZeroBytesAndGetOnATerminal) {
  ASSERT_EQ(
      RunOmbrix({"set", "n.ini", "A", "two\nlines", "640"}, Daemon.Client(Work.Path())).ExitCode,
      0);
  ASSERT_EQ(RunOmbrix({"set", "n.ini", "A", "one", "x\n"}, Daemon.Client(Work.Path())).ExitCode, 0);
  RunResult Listed = RunOmbrix({"list", "n.ini", "A", "-0"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Listed.ExitCode, 0) << Listed.Err;
  // The length has to be given, as a string made from the literal alone would end at the first
  // zero byte: 9 characters and a zero, then 3 and a zero, make 14.
  EXPECT_EQ(Listed.Out, std::string("two\nlines\0one\0", 14));
  EXPECT_EQ(RunOmbrix({"list", "n.ini", "A", "-0", "--json"}, Daemon.Client(Work.Path())).ExitCode,
            2);

  // script(1) gives the tool a terminal, which shows a line end as CR LF.
  struct TerminalCase {
    const char* Why;
    const char* Key;
    const char* Out;
  };
  // The stored 640 has no newline, so get adds one; x with its newline gets none. Both newlines
  // then pass through the terminal and come out as CR LF.
  const TerminalCase Cases[] = {
      {"a newline follows the value", "two\nlines", "640\r\n"},
      {"a value that ends a line gets no second one", "one", "x\r\n"},
  };
  for (const TerminalCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    // The single quotes carry the newline inside the key through the shell, and exec lets the tool
    // take the shell's place.
    std::string Command = "exec '" + OmbrixToolPath() + "' get n.ini A '" + C.Key + "'";
    // The option -e makes script end with the exit code of the command, and /dev/null takes the
    // typescript; what the terminal showed arrives on standard output.
    RunResult OnTerminal =
        RunProgram({"/usr/bin/script", "-qec", Command, "/dev/null"}, Daemon.Client(Work.Path()));
    EXPECT_EQ(OnTerminal.ExitCode, 0) << OnTerminal.Err;
    EXPECT_EQ(OnTerminal.Out, C.Out);
  }
}

// A save the daemon cannot make is reported when the tool closes the profile, every time a change
// did not reach the disk; the change stays in the daemon's memory and reaches the file with the
// next request once the way is clear.
TEST_F(CliTest, AChangeThatCannotBeSavedIsReportedEachTimeAndNotLost) {
  // Declared before the cases, whose functions refer to it, and in the test body, so it is
  // unmounted before Work removes the directory it sits on.
  std::unique_ptr<FullDisk> Full;
  struct StuckCase {
    const char* Why;
    std::string File;             // under Work
    std::function<bool()> Block;  // false: the case cannot be set up here
    std::function<void()> Clear;
    std::string Cause;  // the system's reason, as the message names it; empty when it gave none
  };
  // X.INI's last acknowledged contents, in the backup its save left.
  const std::vector<uint8_t> Acknowledged = ImageOf({{"Other", {{"k", "acknowledged"}}}});
  // Block sets up an obstacle, Clear takes it away again, and the loop runs the same checks in
  // between. The first two obstacles make a system call fail and so have a Cause; in the third the
  // daemon holds back from a backup that may be the last copy of another profile, and the message
  // has no system reason.
  const StuckCase Cases[] = {
      {"its temporary name is taken by a directory", "stuck.ini",
       [&] { return mkdir(Work.File("stuck.ini.~$~").c_str(), 0700) == 0; },
       [&] { rmdir(Work.File("stuck.ini.~$~").c_str()); }, ": Is a directory"},
      {"the disk is full", "full/stuck.ini",
       [&] {
         Full = std::make_unique<FullDisk>(Work.File("full"));
         return Full->Mounted();
       },
       [&] { Full->Free(); }, ": No space left on device"},
      {"the backup it shares with X.INI holds X.INI's last copy (X.INI's save was cut off)", "X",
       [&] {
         // X and X.INI have the same names for their backup and their temporary file. There is no
         // X.INI, so X.~O~ may be all that is left of it, and a save of X must not write over it.
         WriteFileBytes(Work.File("X"), {});
         WriteFileBytes(Work.File("X.~O~"), Acknowledged);
         WriteFileBytes(Work.File("X.~$~"), {4, 5});
         return true;
       },
       [&] {
         // What check advises: X.INI gets its copy back, and the leftover goes.
         EXPECT_EQ(rename(Work.File("X.~O~").c_str(), Work.File("X.INI").c_str()), 0);
         EXPECT_EQ(unlink(Work.File("X.~$~").c_str()), 0);
       },
       ""},
  };
  for (const StuckCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    // Only this case is passed over. GTEST_SKIP would leave the whole test and with it the cases
    // that can run.
    if (!C.Block()) {
      std::printf("skipped \"%s\": cannot be set up here (needs root)\n", C.Why);
      continue;
    }
    const std::string Path = Work.File(C.File);
    const std::string Stuck = "ombrix: the daemon could not save " + Path + C.Cause +
                              "; it keeps the change in memory and tries again on the next "
                              "request or close\n";
    // Two rounds, so that a second failed save is reported like the first, and the memory is seen
    // to take the newer value while the file still lags.
    for (const char* Value : {"v", "w"}) {
      RunResult Set = RunOmbrix({"set", C.File, "A", "k", Value}, Daemon.Client(Work.Path()));
      // The daemon has taken the change, yet the tool ends with 5, because the file does not hold
      // it.
      EXPECT_EQ(Set.ExitCode, 5) << "set " << Value;
      EXPECT_EQ(Set.Err, Stuck);
      RunResult Read = RunOmbrix({"get", C.File, "A", "k"}, Daemon.Client(Work.Path()));
      EXPECT_EQ(Read.ExitCode, 0) << "a reading command reads past the failed save: " << Read.Err;
      EXPECT_EQ(Read.Out, Value);
      EXPECT_EQ(Read.Err, "ombrix: the daemon could not save " + Path + C.Cause +
                              "; what was read is what the daemon holds, and it tries the save "
                              "again on the next request or close\n")
          << "the value is shown, and that the file lags behind it";
      EXPECT_EQ(RunOmbrix({"export", "--offline", C.File}, Daemon.Client(Work.Path())).Out,
                "ombrix-profile 1\nend\n")
          << "the file keeps its old contents";
      EXPECT_EQ(RunOmbrix({"export", C.File}, Daemon.Client(Work.Path())).Out,
                "ombrix-profile 1\napp \"A\"\n  key \"k\" \"" + std::string(Value) + "\"\nend\n")
          << "nobody holds it, but the daemon keeps a change its file lacks";
    }
    C.Clear();
    // This read is itself the next request: the daemon tries the save again on it, and the offline
    // export below finds w in the file.
    RunResult Get = RunOmbrix({"get", C.File, "A", "k"}, Daemon.Client(Work.Path()));
    EXPECT_EQ(Get.ExitCode, 0) << Get.Err;
    EXPECT_EQ(Get.Out, "w");
    EXPECT_EQ(RunOmbrix({"export", "--offline", C.File}, Daemon.Client(Work.Path())).Out,
              "ombrix-profile 1\napp \"A\"\n  key \"k\" \"w\"\nend\n");
  }
  // X.INI exists only after the Clear of the third case has renamed the backup. Equal bytes show
  // that none of the saves of X before that wrote into the backup.
  if (FileExists(Work.File("X.INI"))) {
    EXPECT_EQ(ReadFileBytes(Work.File("X.INI")), Acknowledged) << "the other profile's copy";
  }
}

// A signal that ends the tool (Ctrl-C, kill, a closed terminal) closes what it opened before it
// goes: right after a batch ends that way, the daemon no longer holds the profile, and the tool
// still ends by the signal.
TEST_F(CliTest, AnEndingSignalClosesWhatTheToolOpened) {
  ASSERT_EQ(setenv("OS2EMU_ROOT", Daemon.Root().c_str(), 1), 0);
  for (int Signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(Signal));
    const std::string Path = Work.File("held.ini");
    const std::string Fifo = Work.File("commands");
    // The batch must stay alive after its first command, so it reads from a named pipe instead of
    // a file that would end.
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0600), 0);
    // Read and write, so that opening it waits for nobody and the batch never sees its end.
    int Commands = open(Fifo.c_str(), O_RDWR);
    ASSERT_GE(Commands, 0);
    RunOptions Options = Daemon.Client(Work.Path());
    Options.InputFrom = Fifo;
    BackgroundOmbrix Batch({"batch", "held.ini"}, Options);
    const std::string Line = "set A k v\n";
    ASSERT_EQ(write(Commands, Line.data(), Line.size()), static_cast<ssize_t>(Line.size()));
    // The answer proves that the batch has opened the profile; a signal sent earlier could arrive
    // before there was anything to close.
    ASSERT_TRUE(Batch.WaitForOutput("ok\n", 10000));
    OmbrixConnection* Me = nullptr;
    ASSERT_EQ(OmbrixConnect(-1, &Me), 0);
    int32_t Holders = -2, State = 0;
    EXPECT_EQ(OmbrixLookupProfile(Me, Path.c_str(), &Holders, &State), 0);
    EXPECT_EQ(Holders, 1) << "the batch holds the profile";
    kill(Batch.Pid(), Signal);
    // Wait and not Stop, which would send SIGTERM on top and could hide what the tested signal
    // did. The expected codes are 130 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
    RunResult Ended = Batch.Wait();
    EXPECT_EQ(Ended.ExitCode, 128 + Signal);
    // A profile still held opens whatever its file holds; a free one is read from the file.
    WriteFileBytes(Path, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'I', 'N', 'I'});
    // The text just written is no profile, so a daemon that has let go must read it and refuse,
    // which gives the handle -1. Had it kept the profile, the open would succeed from memory. The
    // start value of -2 keeps a refusal apart from a call that set nothing.
    int32_t Handle = -2;
    EXPECT_EQ(OmbrixOpenProfile(Me, Path.c_str(), &Handle), 0);
    EXPECT_EQ(Handle, -1) << "the daemon still held the profile";
    OmbrixDisconnect(Me);
    close(Commands);
    // The next signal starts afresh: mkfifo fails on a name that exists, and the profile's file
    // now holds text that is no profile.
    unlink(Fifo.c_str());
    unlink(Path.c_str());
  }
}

// A refused open says which cause it was: here every one of the daemon's slots is taken, which
// no look at the file could tell.
TEST_F(CliTest, ARefusedOpenNamesItsCause) {
  ASSERT_EQ(setenv("OS2EMU_ROOT", Daemon.Root().c_str(), 1), 0);
  OmbrixConnection* Filler = nullptr;
  ASSERT_EQ(OmbrixConnect(-1, &Filler), 0);
  ASSERT_EQ(mkdir(Work.File("many").c_str(), 0700), 0);
  int32_t Opened = 0;
  for (; Opened < 1024; ++Opened) {
    int32_t Handle = -1;
    std::string Name = Work.File("many/" + std::to_string(Opened) + ".ini");
    ASSERT_EQ(OmbrixOpenProfile(Filler, Name.c_str(), &Handle), 0);
    // A refusal comes back as a negative handle with a result of 0, so the result alone does not
    // show it. Stopping here lets the comparison below name the count at which the daemon ran out.
    if (Handle < 0) break;
  }
  ASSERT_EQ(Opened, 1024);
  // Filler still has its 1024 handles open, so this request comes for one profile more. The file
  // does not exist and nothing is wrong with its path, so the reason can only come from the
  // daemon.
  RunResult Set = RunOmbrix({"set", "one-more.ini", "A", "k", "v"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Set.ExitCode, 5);
  EXPECT_EQ(Set.Err, "ombrix: the daemon cannot open " + Work.File("one-more.ini") +
                         ": 1024 profiles are open in the daemon\n");
  OmbrixDisconnect(Filler);
}

// A profile the user may read but not change opens: reading commands read it, and set says "read
// only", exits with the I/O code and changes nothing. The mode cases need a user other than root
// (root may write any file); the read-only file system needs root (it mounts one).
TEST_F(CliTest, AReadOnlyProfileIsReadAndNeverChanged) {
  const TreeSpec Shipped = {{"A", {{"k", "shipped"}}}};
  // Decides which cases can run: the two with modes need a user other than root, the one with the
  // mount needs root. One run of the test therefore does not cover all three.
  bool Root = geteuid() == 0;
  struct Case {
    const char* Why;
    std::string File;  // under Work
    bool NeedsRoot;
    std::function<bool()> Make;  // false: the case cannot be set up
    std::string Cause;
  };
  const Case Cases[] = {
      {"a file of mode 0444", "shipped.ini", false,
       [&] {
         WriteFileBytes(Work.File("shipped.ini"), ImageOf(Shipped));
         return chmod(Work.File("shipped.ini").c_str(), 0444) == 0;
       },
       "Permission denied"},
      {"a file in a folder of mode 0555", "locked/my.ini", false,
       [&] {
         // Only the folder gets locked, after the file has been put in it. The refusal then comes
         // from the folder, since a save has to make its temporary file there.
         if (mkdir(Work.File("locked").c_str(), 0700) != 0) return false;
         WriteFileBytes(Work.File("locked/my.ini"), ImageOf(Shipped));
         return chmod(Work.File("locked").c_str(), 0555) == 0;
       },
       "Permission denied"},
      {"a file on a read-only file system", "ro/my.ini", true,
       [&] {
         // The file system is mounted writable first, because the file has to be put on it; the
         // remount below then makes it read only.
         if (mkdir(Work.File("ro").c_str(), 0700) != 0 ||
             mount("ombrix-test", Work.File("ro").c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
           return false;
         }
         WriteFileBytes(Work.File("ro/my.ini"), ImageOf(Shipped));
         return mount("ombrix-test", Work.File("ro").c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                      "size=64k,mode=0700") == 0;
       },
       "Read-only file system"},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    // The user is tested first, so a case meant for the other kind of user sets nothing up.
    if (K.NeedsRoot != Root || !K.Make()) {
      std::printf("skipped \"%s\": cannot be set up here (%s)\n", K.Why,
                  K.NeedsRoot ? "needs root" : "needs a user other than root");
      continue;
    }
    const std::string Path = Work.File(K.File);
    // Read before the first command and compared at the end as bytes, so even a rewrite with equal
    // meaning but another layout would show.
    const std::vector<uint8_t> Before = ReadFileBytes(Path);
    RunResult Get = RunOmbrix({"get", K.File, "A", "k"}, Daemon.Client(Work.Path()));
    EXPECT_EQ(Get.ExitCode, 0) << Get.Err;
    EXPECT_EQ(Get.Out, "shipped");
    RunResult Set = RunOmbrix({"set", K.File, "A", "k", "mine"}, Daemon.Client(Work.Path()));
    EXPECT_EQ(Set.ExitCode, 5);
    EXPECT_EQ(Set.Err, "ombrix: " + Path + " is read only (" + K.Cause +
                           "): the daemon serves it for reading and changes nothing\n");
    // A whole import is refused for the same reason, and says so.
    RunResult Text = RunOmbrix({"export", K.File}, Daemon.Client(Work.Path()));
    ASSERT_EQ(Text.ExitCode, 0) << Text.Err;
    // Written straight under Work, because the folder of the profile may itself be locked. The
    // text holds what the profile already holds, and the import is refused all the same.
    WriteFileBytes(Work.File("ro-import.txt"),
                   std::vector<uint8_t>(Text.Out.begin(), Text.Out.end()));
    RunResult Import = RunOmbrix({"import", K.File, Work.File("ro-import.txt"), "--force"},
                                 Daemon.Client(Work.Path()));
    EXPECT_EQ(Import.ExitCode, 5);
    EXPECT_EQ(Import.Err, Set.Err);
    RunResult After = RunOmbrix({"get", K.File, "A", "k"}, Daemon.Client(Work.Path()));
    EXPECT_EQ(After.Out, "shipped") << "the daemon's copy changed";
    EXPECT_EQ(ReadFileBytes(Path), Before) << "the file changed";
  }
  // The mount has to go before Work is removed. MNT_DETACH takes it out of the tree even if the
  // daemon still uses it, and the result is ignored, since the mount may not have been made.
  if (Root) umount2(Work.File("ro").c_str(), MNT_DETACH);
}

// The backup X.INI's cut-off save left beside X: check on either name says whose copy it may be
// and what to do, and neither check nor a reading command changes a file.
TEST_F(CliTest, CheckTellsOfABackupThatTheOtherNameMayNeed) {
  // X is there and X.INI is not, while the backup and the temporary file fit both names. All three
  // files are empty, so the expected note rests on the names that exist and not on contents.
  WriteFileBytes(Work.File("X"), {});
  WriteFileBytes(Work.File("X.~O~"), {});
  WriteFileBytes(Work.File("X.~$~"), {});
  // An empty file passes as a good profile, so the exit code is 0 and the doubt about the backup
  // comes as a note on standard output.
  RunResult Plain = RunOmbrix({"check", "X"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Plain.ExitCode, 0) << Plain.Err;
  EXPECT_NE(Plain.Out.find(Work.File("X") + ": note: the backup " + Work.File("X.~O~") +
                           " and the temporary file " + Work.File("X.~$~") +
                           " are what a save of " + Work.File("X.INI") + " leaves"),
            std::string::npos)
      << Plain.Out;
  RunResult Ini = RunOmbrix({"check", "X.INI"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Ini.ExitCode, 1);
  EXPECT_NE(
      Ini.Err.find("no profile file " + Work.File("X.INI") + "; its backup " + Work.File("X.~O~") +
                   " may hold its last complete copy or that of " + Work.File("X")),
      std::string::npos)
      << Ini.Err;
  // Nor does a reading command have the daemon make an empty X.INI beside the backup.
  RunResult Get = RunOmbrix({"get", "X.INI", "A", "k"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Get.ExitCode, 1);
  EXPECT_EQ(Get.Err, Ini.Err);
  // The names come sorted, with $ before O. An X.INI in this list would mean that one of the
  // commands had created it.
  EXPECT_EQ(ListDirectory(Work.Path()), (std::vector<std::string>{"X", "X.~$~", "X.~O~"}));
}

// A profile whose file was removed while a program holds it open: the next change puts the file
// back, with every change the daemon holds.
TEST_F(CliTest, ARemovedFileIsWrittenAgainByTheNextChange) {
  ASSERT_EQ(setenv("OS2EMU_ROOT", Daemon.Root().c_str(), 1), 0);
  OmbrixConnection* Holder = nullptr;
  ASSERT_EQ(OmbrixConnect(-1, &Holder), 0);
  int32_t Handle = -1;
  ASSERT_EQ(OmbrixOpenProfile(Holder, Work.File("gone.ini").c_str(), &Handle), 0);
  ASSERT_GE(Handle, 0);
  int32_t Result = -1;
  ASSERT_EQ(OmbrixWriteProfile(Holder, Handle, "A", "first", "1", 1, &Result), 0);
  // The removal must succeed, which shows that the file was there. From here on the key first
  // exists only in what the daemon holds.
  ASSERT_EQ(unlink(Work.File("gone.ini").c_str()), 0);
  RunResult Set = RunOmbrix({"set", "gone.ini", "A", "second", "2"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Set.ExitCode, 0) << Set.Err;
  // Both keys must be there: a file holding only second would mean that the daemon had started
  // again from an empty profile.
  EXPECT_EQ(RunOmbrix({"export", "--offline", "gone.ini"}, Daemon.Client(Work.Path())).Out,
            "ombrix-profile 1\napp \"A\"\n  key \"first\" \"1\"\n  key \"second\" \"2\"\nend\n");
  EXPECT_EQ(OmbrixCloseProfile(Holder, Handle, &Result), 0);
  EXPECT_EQ(Result, 0);
  OmbrixDisconnect(Holder);
}

// With all three instances taken (by clients that hold the socket without talking), a client is
// told that the daemon is busy, not that none runs; once one is free it gets through.
TEST_F(CliTest, ABusyDaemonIsToldFromAMissingOne) {
  std::unique_ptr<SilentPipeClient> Held[3];
  for (auto& C : Held) {
    C = std::make_unique<SilentPipeClient>(Daemon.Root());
    // A client that got no instance would leave one free, and the busy message below would not
    // come.
    ASSERT_TRUE(C->Holds());
  }
  RunResult Busy = RunOmbrix({"--wait", "200", "status"}, Daemon.Client(Work.Path()));
  // The exit code is 3, as when no daemon runs, so only the message tells the two apart.
  EXPECT_EQ(Busy.ExitCode, 3);
  EXPECT_NE(Busy.Err.find(", but it is busy: none of its instances took the connection within "
                          "200 ms (try a longer --wait)"),
            std::string::npos)
      << Busy.Err;
  // Letting this client go gives one instance back while the other two stay taken, and one is
  // enough for the next status.
  Held[0].reset();
  EXPECT_EQ(RunOmbrix({"status"}, Daemon.Client(Work.Path())).ExitCode, 0);
}

// Output that cannot be written fails the same way for help and the version as for a command's
// own output: one line on standard error and exit code 5 (the daemon's help: 1).
TEST_F(CliTest, HelpAndVersionOnAFullDeviceFailLikeEveryOtherOutput) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  ASSERT_EQ(RunOmbrix({"set", "p.ini", "A", "k", "v"}, Daemon.Client(Work.Path())).ExitCode, 0);
  struct Case {
    std::vector<std::string> Argv;  // the program first
    int ExitCode;
    const char* Said;
  };
  const std::string Tool = OmbrixToolPath();
  // Said points into this string, so it has to outlive the cases.
  const std::string Cannot = "ombrix: cannot write to standard output\n";
  // The codes differ by program: 5 for ombrix and 1 for ombrixd, each with its own name before the
  // same message.
  const Case Cases[] = {
      {{Tool, "get", "p.ini", "A", "k"}, 5, Cannot.c_str()},  // a command's output, for comparison
      {{Tool, "--help"}, 5, Cannot.c_str()},
      {{Tool, "--version"}, 5, Cannot.c_str()},
      {{Tool, "help", "set"}, 5, Cannot.c_str()},
      {{Tool, "set", "--help"}, 5, Cannot.c_str()},
      {{OMBRIXD_PATH, "--help"}, 1, "ombrixd: cannot write to standard output\n"},
      {{OMBRIXD_PATH, "--version"}, 1, "ombrixd: cannot write to standard output\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Argv[0] + " " + C.Argv[1]);
    RunOptions Options = Daemon.Client(Work.Path());
    // Opening /dev/full works and writing to it fails for lack of space, so the programs start
    // normally and meet the error only when their output goes out.
    Options.OutputTo = "/dev/full";
    RunResult R = RunProgram(C.Argv, Options);
    EXPECT_EQ(R.ExitCode, C.ExitCode);
    EXPECT_EQ(R.Err, C.Said);
  }
}

// Without a daemon, every command fails at once, whatever its wait; only status given a wait
// waits that long for one to start (bounds wide enough to tell a wait from none on a busy
// machine).
TEST(CliStatus, OnlyAStatusGivenAWaitWaitsForAMissingDaemon) {
  struct Case {
    const char* Why;
    std::vector<std::string> Args;
    int AtLeastMs;  // 0: at once
  };
  // A wait of 800 ms is checked against 700, which leaves room for clocks and rounding. The row
  // with 60000 would run for a minute if the wait were obeyed there, far beyond the 2500 ms
  // allowed.
  const Case Cases[] = {
      {"status without --wait", {"status"}, 0},
      {"status with one attempt", {"--wait", "0", "status"}, 0},
      {"status given a wait", {"--wait", "800", "status"}, 700},
      {"status given a wait after the command", {"status", "--wait", "800"}, 700},
      {"any other command, whatever its wait",
       {"--wait", "60000", "set", "p.ini", "A", "k", "v"},
       0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    // Made anew for each case and not started: it lends its root and no daemon runs there.
    DaemonUnderTest Absent(DaemonStart::Later);
    TempDir Work;
    auto Start = std::chrono::steady_clock::now();
    RunResult Result = RunOmbrix(C.Args, Absent.Client(Work.Path()));
    auto TookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - Start)
                      .count();
    EXPECT_EQ(Result.ExitCode, 3);
    EXPECT_NE(Result.Err.find("no daemon serves \\PIPE\\OMBX\\PRF under " + Absent.Root() +
                              " \xE2\x80\x94 start ombrixd"),
              std::string::npos)
        << Result.Err;
    if (C.AtLeastMs == 0) {
      EXPECT_LT(TookMs, 2500) << "told at once";
    } else {
      EXPECT_GE(TookMs, C.AtLeastMs) << "it waited";
    }
    EXPECT_FALSE(FileExists(Work.File("p.ini"))) << "nothing was created";
  }
}

// ombrixd & ombrix status --wait MS: the status started first sees the daemon once it serves.
TEST(CliStatus, AStatusThatWaitsSeesADaemonStartedAfterIt) {
  DaemonUnderTest Late(DaemonStart::Later);
  // The wait of 60 seconds has to outlast what follows: 300 ms, then about 20 seconds at most
  // until Start gives up, then up to 20 more.
  BackgroundOmbrix Status({"status", "--wait", "60000"}, Late.Client());
  // No value means that it still runs; WaitExit leaves it alone in that case, so the same process
  // is watched further on.
  EXPECT_FALSE(Status.WaitExit(300).has_value()) << "it waits for a daemon";
  Late.Start();
  ASSERT_TRUE(Late.Serving());
  std::optional<RunResult> Result = Status.WaitExit(20000);
  ASSERT_TRUE(Result.has_value()) << "it saw the daemon";
  EXPECT_EQ(Result->ExitCode, 0) << Result->Err;
  // Searching backwards from position 0 can match only at the start, so this tests how the output
  // begins.
  EXPECT_EQ(Result->Out.rfind("a daemon serves \\PIPE\\OMBX\\PRF under " + Late.Root() + "\n", 0),
            0u)
      << Result->Out;
  EXPECT_NE(Result->Out.find("\n0 profiles open\n"), std::string::npos) << Result->Out;
}

// Each profile goes from the daemon's export through the text into a new file, and must come out
// with the same bytes. That holds only if the order of applications and keys and the layout of the
// file survive, not just the values. The offline export of the fixture itself must give the same
// text, so both ways of reading agree.
TEST_F(CliTest, ExportThenImportReproducesTheRealFiles) {
  std::string Fixtures = FixturesDir();
  END_TEST_WITHOUT_FIXTURES(Fixtures);
  int Files = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(Fixtures)) {
    std::string Name = Entry.path().filename();
    if (Name.ends_with(".md")) continue;
    SCOPED_TRACE(Name);
    Files++;
    std::vector<uint8_t> Original = ReadFileBytes(Entry.path());
    WriteFileBytes(Work.File(Name), Original);  // the fixtures are read-only
    RunResult Online = RunOmbrix({"export", Name}, Daemon.Client(Work.Path()));
    ASSERT_EQ(Online.ExitCode, 0) << Online.Err;
    RunResult Offline =
        RunOmbrix({"export", "--offline", Entry.path()}, Daemon.Client(Work.Path()));
    EXPECT_EQ(Offline.Out, Online.Out) << "the daemon and the file agree";
    RunResult Import =
        RunOmbrix({"import", "copy-" + Name}, Daemon.Client(Work.Path(), Online.Out));
    ASSERT_EQ(Import.ExitCode, 0) << Import.Err;
    EXPECT_EQ(ReadFileBytes(Work.File("copy-" + Name)), Original) << "byte for byte";
  }
  // An empty folder would pass the loop without a single check.
  EXPECT_GT(Files, 0);
}

// Two real files of one program, compared through the daemon and offline alike; the other way
// round every addition is a removal.
TEST_F(CliTest, DiffOfTwoRealFiles) {
  std::string Fixtures = FixturesDir();
  END_TEST_WITHOUT_FIXTURES(Fixtures);
  for (const char* Name : {"KR2.INI", "reno_KR2.INI"}) {
    std::string From = Fixtures + "/OS2World__APP-PRODUCTIVITY-KeyRing2__keyring2_" + Name;
    WriteFileBytes(Work.File(Name), ReadFileBytes(From));
  }
  // The first name is the side that changes start from: the line expected below has the value of
  // KR2.INI on the left of the arrow and that of reno_KR2.INI on the right.
  RunResult Online = RunOmbrix({"diff", "KR2.INI", "reno_KR2.INI"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Online.ExitCode, 1) << Online.Err;
  RunResult Offline =
      RunOmbrix({"diff", "--offline", "KR2.INI", "reno_KR2.INI"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Offline.Out, Online.Out);
  // A changed value is one line with a tilde. Four backslashes in this literal are two in the
  // output, which stand for one in the stored value.
  EXPECT_NE(Online.Out.find("~ \"KR2\" \"LANGUAGE\" = \"G:\\\\keyring2\\\\english.msg\" -> "
                            "\"ENGLISH.MSG\"\n"),
            std::string::npos)
      << Online.Out;
  RunResult Back = RunOmbrix({"diff", "reno_KR2.INI", "KR2.INI"}, Daemon.Client(Work.Path()));
  std::string Swapped = Back.Out;
  // This swaps the signs everywhere, inside names and values too, so the text as a whole is not
  // compared with Online. The number of lines does not depend on it, and the line chosen below has
  // no other + or -.
  for (char& c : Swapped) c = c == '+' ? '-' : c == '-' ? '+' : c;
  EXPECT_EQ(std::count(Swapped.begin(), Swapped.end(), '\n'),
            std::count(Online.Out.begin(), Online.Out.end(), '\n'));
  for (std::string_view Line : {"- \"KR2\" \"EXPTOP\" = \"1200\"\n"}) {
    EXPECT_NE(Online.Out.find(Line), std::string::npos);
    // Back reports the key as added, with a plus; after the swap it reads like the removal in
    // Online.
    EXPECT_NE(Swapped.find(Line), std::string::npos);
  }
  RunResult Export = RunOmbrix({"export", "KR2.INI"}, Daemon.Client(Work.Path()));
  // A round trip through the text gives a second file whose diff must be empty, with exit code 0
  // and not the 1 of a difference.
  ASSERT_EQ(RunOmbrix({"import", "copy.ini"}, Daemon.Client(Work.Path(), Export.Out)).ExitCode, 0);
  RunResult Same = RunOmbrix({"diff", "KR2.INI", "copy.ini"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Same.ExitCode, 0) << Same.Err;
  EXPECT_EQ(Same.Out, "");
}

// Damaged copies of a real file: recover exports everything else, the text imports, and the diff
// against the original only removes (a recovery never invents a key or changes a value).
TEST_F(CliTest, RecoverOfDamagedCopiesOfARealFile) {
  std::string Fixtures = FixturesDir();
  END_TEST_WITHOUT_FIXTURES(Fixtures);
  std::vector<uint8_t> Original =
      ReadFileBytes(Fixtures + "/OS2World__APP-INTERNET-PwICQ__config_PWICQ.INI");
  WriteFileBytes(Work.File("PWICQ.INI"), Original);

  RunResult Good = RunOmbrix({"recover", "PWICQ.INI"}, Daemon.Client(Work.Path()));
  EXPECT_EQ(Good.ExitCode, 0);
  EXPECT_EQ(Good.Err, "");
  RunResult Export = RunOmbrix({"export", "--offline", "PWICQ.INI"}, Daemon.Client(Work.Path()));
  std::string Header =
      "# recovered from " + Work.File("PWICQ.INI") + ": 10 applications, 555 keys, 0 notes\n";
  EXPECT_EQ(Good.Out, Header + Export.Out) << "a good file recovers whole";

  // The first key's record lies behind the first application's record and name.
  size_t FirstKey = 40 + (Original[32] | Original[33] << 8);
  // FirstKey skips the 20 bytes before the first application record, the 20 of that record, and
  // its name, whose length stands at offset 32, low byte first. A length of 6 would give 40 + 6 =
  // 46.
  std::vector<uint8_t> BadValue = Original;
  // Flipping a bit always changes the byte, so this copy cannot match the untouched one, whatever
  // length the value has.
  BadValue[FirstKey + 18] ^= 0x40;  // the value's second length copy
  struct DamageCase {
    const char* Why;
    std::vector<uint8_t> File;
    int LostKeys;  // -1: some
  };
  // A key whose two length copies disagree is dropped alone, and the walk goes on behind it, so
  // just 1 key may be missing. For the cut file the number depends on where the middle falls, so
  // -1 only asks for at least one.
  const DamageCase Cases[] = {
      {"one value's length copies differ", BadValue, 1},
      {"cut short in the middle",
       std::vector<uint8_t>(Original.begin(), Original.begin() + Original.size() / 2), -1},
  };
  for (const DamageCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    WriteFileBytes(Work.File("bad.ini"), C.File);
    RunResult Check = RunOmbrix({"check", "bad.ini"}, Daemon.Client(Work.Path()));
    EXPECT_EQ(Check.ExitCode, 4);
    EXPECT_NE(Check.Out.find("(ombrix recover exports what it still holds)"), std::string::npos);
    RunResult R = RunOmbrix({"recover", "bad.ini"}, Daemon.Client(Work.Path()));
    // check gives 4 for this file and recover gives 0: it is damaged either way, but recover has
    // found something to export.
    EXPECT_EQ(R.ExitCode, 0) << R.Err;
    EXPECT_NE(R.Err.find("bad.ini is damaged: "), std::string::npos) << R.Err;
    EXPECT_EQ(R.Out.rfind("# recovered from " + Work.File("bad.ini"), 0), 0u) << R.Out;
    EXPECT_NE(R.Out.find("\n# note: "), std::string::npos) << R.Out;
    // import refuses a name that exists, and the first case leaves recovered.ini behind; remove
    // does nothing when the file is not there.
    std::filesystem::remove(Work.File("recovered.ini"));
    RunResult Import = RunOmbrix({"import", "recovered.ini"}, Daemon.Client(Work.Path(), R.Out));
    ASSERT_EQ(Import.ExitCode, 0) << Import.Err;
    RunResult Diff =
        RunOmbrix({"diff", "--offline", "PWICQ.INI", "recovered.ini"}, Daemon.Client(Work.Path()));
    EXPECT_EQ(Diff.ExitCode, 1);
    int Lines = 0;
    // Walks from line start to line start: with two lines of 10 bytes each, At is 0, then 10, then
    // 20, where the loop ends with Lines at 2. A plus or a tilde at a start would mean that
    // recovery added or changed something.
    for (size_t At = 0; At < Diff.Out.size(); At = Diff.Out.find('\n', At) + 1, Lines++) {
      EXPECT_EQ(Diff.Out.compare(At, 2, "- "), 0) << Diff.Out.substr(At, 80);
    }
    if (C.LostKeys >= 0) {
      EXPECT_EQ(Lines, C.LostKeys) << Diff.Out;
    }
    EXPECT_GT(Lines, 0);
  }
}

}  // namespace
