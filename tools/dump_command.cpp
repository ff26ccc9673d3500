// ombrix dump: every application, key and value of a profile, readable or as one JSON object.
#include <memory>

#include "tools/byte_text.h"
#include "tools/code_page.h"
#include "tools/command_registry.h"

namespace {

// Reads one profile whole into a ProfileModel, then prints it in a single write, as text or as
// JSON. Parsing fills a shared DumpArgs, and the callback from AddDumpCommand passes it to
// RunDump. DumpJson keeps the model's order of applications and keys, repeated names included.
struct DumpArgs {
  std::string File;
  bool Json = false, Offline = false;
};

std::string DumpJson(const std::string& Path, const ProfileModel& Profile) {
  std::string Out = "{\"file\": " + JsonBytes(Path) + ", \"applications\": [";
  for (size_t a = 0; a < Profile.size(); a++) {
    Out += std::string(a ? "," : "") + "\n  {\"name\": " + JsonBytes(Profile[a].Name) +
           ", \"keys\": [";
    const std::vector<ProfileKey>& Keys = Profile[a].Keys;
    for (size_t k = 0; k < Keys.size(); k++) {
      Out += std::string(k ? "," : "") + "\n    {\"name\": " + JsonBytes(Keys[k].Name) +
             ", \"value\": " + JsonBytes(Keys[k].Value) + "}";
    }
    // An application without keys closes on the same line, as "keys": []}; otherwise the bracket
    // gets a line of its own.
    Out += Keys.empty() ? "]}" : "\n  ]}";
  }
  return Out + (Profile.empty() ? "]}\n" : "\n]}\n");
}

ExitCode RunDump(const CommonOptions& Common, const DumpArgs& A) {
  ProfileModel Profile = ReadWholeProfile(Common, A.File, A.Offline);
  // Only the text form is given the code page; DumpJson works on the names and values as the model
  // holds them, and also names the file.
  WriteOut(A.Json ? DumpJson(AbsoluteFileName(A.File), Profile)
                  : DumpText(Profile, FormsOf(Common.Page.get())));
  return ExitSuccess;
}

}  // namespace

Subcommand AddDumpCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<DumpArgs>();
  CLI::App* Dump = Tool.add_subcommand("dump", "print every application, key and value");
  AddFileArgument(Dump, &A->File);
  Dump->add_flag("--json", A->Json, "one JSON object (see man ombrix for the encoding)");
  AddOfflineFlag(Dump, &A->Offline);
  AddExamples(Dump,
              "$ ombrix dump my.ini\n"
              "\"Window\"\n"
              "  \"Width\" = \"640\"\n"
              "  \"Height\" = \"480\"\n"
              "  \"Title\" = \"My window\\x00\"\n"
              "\"Fonts\"\n"
              "  \"Size\" = \"12\"\n"
              "$ ombrix dump my.ini --json\n"
              "{\"file\": \"/home/me/my.ini\", \"applications\": [\n"
              "...\n");
  // A is captured by value to keep the options' targets alive until the command runs.
  return Subcommand{Dump, [&Common, A] { return RunDump(Common, *A); }};
}
