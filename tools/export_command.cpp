// ombrix export: the whole profile in the lossless export text form, on standard output or in a
// file, which is never the profile itself.
#include <cstdio>
#include <filesystem>
#include <memory>

#include "tools/command_registry.h"
#include "tools/profile_files.h"

namespace {

struct ExportArgs {
  std::string File, Output;
  bool Force = false, Offline = false;
};

// Whether the names A and B reach one file: the same absolute name, or one existing file (a link,
// another spelling of the path).
bool SameFile(const std::string& A, const std::string& B) {
  namespace fs = std::filesystem;
  std::error_code Error;
  fs::path AbsoluteA = fs::absolute(A, Error).lexically_normal();
  fs::path AbsoluteB = fs::absolute(B, Error).lexically_normal();
  if (!Error && AbsoluteA == AbsoluteB) return true;
  std::error_code Missing;
  return fs::equivalent(A, B, Missing) && !Missing;
}

// Output empty or "-": standard output. Otherwise a file, which must not exist unless Force, and
// which may never be the profile itself.
ExitCode RunExport(const CommonOptions& Common, const ExportArgs& A) {
  const std::string& Output = A.Output;
  if (Output.empty() || Output == "-") {
    WriteOut(EncodeProfileText(ReadWholeProfile(Common, A.File, A.Offline)));
    return ExitSuccess;
  }
  // Refused before anything is read: the text would replace the binary profile it came from.
  std::string Path = AbsoluteFileName(A.File);
  for (const std::string& Own : {Path, BackupNameOf(Path)}) {
    if (SameFile(Output, Own)) {
      throw Failure(ExitUsage, "export -o " + Output + " would replace the profile " + Own +
                                   " it reads; name another file");
    }
  }
  const std::string Taken = Output + " exists; export -o " + Output + " --force replaces it";
  if (!A.Force && Exists(Output)) throw Failure(ExitUsage, Taken);
  std::string Text = EncodeProfileText(ReadWholeProfile(Common, A.File, A.Offline));
  // Without --force the file is created only if it is still not there ("x": O_EXCL).
  std::FILE* Out = std::fopen(Output.c_str(), A.Force ? "wb" : "wbx");
  if (Out == nullptr) {
    if (!A.Force && Exists(Output)) throw Failure(ExitUsage, Taken);
    throw Failure(ExitIoError, "cannot write " + Output);
  }
  bool Written = std::fwrite(Text.data(), 1, Text.size(), Out) == Text.size();
  if (std::fclose(Out) != 0 || !Written) throw Failure(ExitIoError, "cannot write " + Output);
  return ExitSuccess;
}

}  // namespace

Subcommand AddExportCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<ExportArgs>();
  CLI::App* Export =
      Tool.add_subcommand("export", "write the whole profile in the lossless export text form");
  AddFileArgument(Export, &A->File);
  CLI::Option* Output =
      Export->add_option("-o,--output", A->Output, "write to PATH instead of standard output")
          ->option_text("PATH");
  Export->add_flag("--force", A->Force, "replace PATH when it exists (never the profile itself)")
      ->needs(Output);
  AddOfflineFlag(Export, &A->Offline);
  AddExamples(Export,
              "$ ombrix export my.ini\n"
              "ombrix-profile 1\n"
              "app \"Window\"\n"
              "  key \"Width\" \"640\"\n"
              "  key \"Height\" \"480\"\n"
              "  key \"Title\" \"My window\\x00\"\n"
              "app \"Fonts\"\n"
              "  key \"Size\" \"12\"\n"
              "end\n"
              "$ ombrix export my.ini -o my.txt\n"
              "$ ombrix export my.ini -o my.txt\n"
              "ombrix: my.txt exists; export -o my.txt --force replaces it\n");
  return Subcommand{Export, [&Common, A] { return RunExport(Common, *A); }};
}
