// ombrix set: sets one key through the daemon, creating the key, the application and the file as
// needed. The value is given on the command line, on standard input or in a file, as bytes or as
// hex digits, with a zero byte appended on request.
#include <memory>

#include "host/protocol.h"
#include "tools/byte_text.h"
#include "tools/command_registry.h"
#include "tools/daemon_client.h"

namespace {

struct ValueSource {
  std::string Value;  // the VALUE argument; "-" reads standard input
  bool HasValue = false;
  std::string FromFile;  // --file
  bool Hex = false;      // the bytes given are hex digits
  bool Zero = false;     // append a zero byte
};

struct SetArgs {
  NameArgs Names;
  ValueSource Source;
};

std::string SourceBytes(const ValueSource& Source) {
  if (Source.HasValue == !Source.FromFile.empty()) {
    throw Failure(ExitUsage, "set takes the value as VALUE, as - (standard input) or with --file");
  }
  std::string Bytes = Source.Value;
  if (!Source.HasValue || Source.Value == "-") {
    // Read no further than a value can go: raw bytes, or two hex digits a byte, blanks aside.
    const std::string Path = Source.HasValue ? "-" : Source.FromFile;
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
    for (char c : Bytes) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') Digits.push_back(c);
    }
    if (!ParseHex(Digits, &Bytes, &Error)) throw Failure(ExitUsage, "--hex value: " + Error);
  }
  if (Source.Zero) Bytes.push_back('\0');
  if (Bytes.size() > static_cast<size_t>(MaxValueLength)) {
    throw Failure(ExitUsage, "the value is " + std::to_string(Bytes.size()) +
                                 " bytes long; a profile value holds at most " +
                                 std::to_string(MaxValueLength));
  }
  return Bytes;
}

ExitCode RunSet(const CommonOptions& Common, SetArgs A) {
  TakeTypedNames(Common, &A.Names);
  // A value typed on the command line is text as the names are; one read or given in hex is bytes.
  if (A.Source.HasValue && A.Source.Value != "-" && !A.Source.Hex) {
    A.Source.Value = Typed(Common, A.Source.Value);
  }
  CheckName(A.Names.App, "application");
  CheckName(A.Names.Key, "key");
  std::string Value = SourceBytes(A.Source);
  OnlineProfile Profile(Common, A.Names.File, true);
  if (Profile.Session.Write(A.Names.App, &A.Names.Key, &Value) != 0) {
    throw Failure(ExitIoError, "the daemon did not set the value in " + Profile.Path);
  }
  Profile.Session.Close();
  return ExitSuccess;
}

}  // namespace

Subcommand AddSetCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<SetArgs>();
  CLI::App* Set = Tool.add_subcommand("set", "set KEY to VALUE, creating the key and application");
  AddNameArguments(Set, &A->Names, Takes::Required, Takes::Required);
  ValueSource* Source = &A->Source;
  CLI::Option* Value =
      Set->add_option("VALUE", Source->Value, "the value's bytes as given; - reads standard input")
          ->each([Source](const std::string&) { Source->HasValue = true; });
  Set->add_option("--file", Source->FromFile, "take the value from the file PATH")
      ->excludes(Value)
      ->option_text("PATH");
  Set->add_flag("--hex", Source->Hex, "the value is given as hex digits (blanks ignored)");
  Set->add_flag("--zero", Source->Zero, "append a zero byte, as OS/2 programs store strings");
  AddExamples(Set,
              "$ ombrix set my.ini Window Width 800\n"
              "$ ombrix set my.ini Window Title 'Big window' --zero\n"
              "$ ombrix set my.ini Window Flags --hex '01 02'\n"
              "$ ombrix get my.ini Window Flags --hex\n"
              "0102\n");
  return Subcommand{Set, [&Common, A] { return RunSet(Common, *A); }};
}
