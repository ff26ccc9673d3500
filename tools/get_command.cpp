// ombrix get: the value of one key, as raw bytes (a newline follows on a terminal, so that the
// prompt starts on a line of its own), as escaped text, or as hex digits.
#include <memory>

#include "host/platform/os2.h"
#include "tools/byte_text.h"
#include "tools/code_page.h"
#include "tools/command_registry.h"

namespace {

enum class ValueForm { Raw, Text, Hex };

struct GetArgs {
  NameArgs Names;
  ValueForm Form = ValueForm::Raw;
  bool Offline = false;
};

ExitCode RunGet(const CommonOptions& Common, GetArgs A) {
  TakeTypedNames(Common, &A.Names);
  std::string Value = ReadValue(Common, A.Names, A.Offline);
  if (A.Form == ValueForm::Hex) {
    Value = HexBytes(Value) + "\n";
  } else if (Common.Page) {  // text in the terminal's encoding, raw or not
    Value = Common.Page->Show(Value) + (A.Form == ValueForm::Text ? "\n" : "");
  } else if (A.Form == ValueForm::Text) {
    Value = EscapeBytes(Value) + "\n";
  }
  if (A.Form == ValueForm::Raw && HostIsTerminal(HF_STDOUT) && !Value.ends_with('\n')) {
    Value.push_back('\n');
  }
  WriteOut(Value);
  return ExitSuccess;
}

}  // namespace

Subcommand AddGetCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<GetArgs>();
  CLI::App* Get = Tool.add_subcommand(
      "get", "print the value of KEY: raw bytes unless asked (a newline follows on a terminal)");
  AddNameArguments(Get, &A->Names, Takes::Required, Takes::Required);
  CLI::Option* Text = Get->add_flag_callback(
      "--text", [A] { A->Form = ValueForm::Text; },
      "printable ASCII with \\\\, \\\" and \\xHH escapes");
  Get->add_flag_callback(
         "--hex", [A] { A->Form = ValueForm::Hex; }, "two hex digits per byte")
      ->excludes(Text);
  AddOfflineFlag(Get, &A->Offline);
  AddExamples(Get,
              "$ ombrix get my.ini Window Width\n"
              "640\n"
              "$ ombrix get my.ini Window Title --text\n"
              "My window\\x00\n"
              "$ ombrix get my.ini Window Depth\n"
              "ombrix: no key 'Depth' in application 'Window' of /home/me/my.ini\n");
  return Subcommand{Get, [&Common, A] { return RunGet(Common, *A); }};
}
