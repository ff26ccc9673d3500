// ombrix size: the size of one key's value in bytes.
#include <memory>

#include "tools/command_registry.h"

namespace {

// The parser fills a shared SizeArgs, and the callback handed back gives RunSize a copy of it,
// which reads the key's whole value and prints its length.
struct SizeArgs {
  NameArgs Names;
  bool Offline = false;
};

ExitCode RunSize(const CommonOptions& Common, SizeArgs A) {
  // The names are changed in place, in this call's own copy, and must be ready before ReadValue
  // uses them.
  TakeTypedNames(Common, &A.Names);
  WriteOut(std::to_string(ReadValue(Common, A.Names, A.Offline).size()) + "\n");
  return ExitSuccess;
}

}  // namespace

Subcommand AddSizeCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<SizeArgs>();
  CLI::App* Size = Tool.add_subcommand("size", "print the size of KEY's value in bytes");
  AddNameArguments(Size, &A->Names, Takes::Required, Takes::Required);
  AddOfflineFlag(Size, &A->Offline);
  AddExamples(Size,
              "$ ombrix size my.ini Window Width\n"
              "3\n"
              "$ ombrix size my.ini Window Title\n"
              "10\n");
  return Subcommand{Size, [&Common, A] { return RunSize(Common, *A); }};
}
