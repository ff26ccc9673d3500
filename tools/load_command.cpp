// ombrix load: applies a text of changes (the export form, plus delete-key and delete-app lines) to
// a profile through the daemon, one request per change, leaving every other key alone.
#include <memory>

#include "tools/byte_text.h"
#include "tools/daemon_client.h"
#include "tools/failure.h"
#include "tools/profile_commands.h"

namespace {

struct LoadArgs {
  std::string File;
  std::string Input = "-";
};

// Requests end a name at its first zero byte, so such a name would reach another key.
void CheckReachable(const ProfileEdit& Edit) {
  for (const std::string* Name : {&Edit.App, &Edit.Key}) {
    if (Name->find('\0') != std::string::npos) {
      throw Failure(ExitUsage, "load text line " + std::to_string(Edit.Line) + ": the name " +
                                   QuoteBytes(*Name) +
                                   " holds a zero byte, which a request cannot carry");
    }
  }
}

// Applies one change. A key that already holds the value is left alone: every write is a save of
// the whole file, and this one would change nothing.
void Apply(ProfileSession& Session, const ProfileEdit& Edit) {
  switch (Edit.What) {
    case ProfileEdit::Kind::Set:
      if (Session.Read(Edit.App, Edit.Key) == Edit.Value) return;
      if (Session.Write(Edit.App, &Edit.Key, &Edit.Value) != 0) {
        throw Failure(ExitIoError, "the daemon did not set the value");
      }
      return;
    case ProfileEdit::Kind::DeleteKey:  // a key that is not there is as good as deleted
      Session.Write(Edit.App, &Edit.Key, nullptr);
      return;
    case ProfileEdit::Kind::DeleteApp:
      Session.Write(Edit.App, nullptr, nullptr);
      return;
  }
}

int RunLoad(const CommonOptions& Common, const LoadArgs& A) {
  std::string Path = AbsoluteFileName(A.File);
  std::vector<ProfileEdit> Edits = DecodeChangeText(ReadInput(A.Input));
  for (const ProfileEdit& Edit : Edits) CheckReachable(Edit);
  DaemonConnection Connection(Common.WaitMs);
  ProfileSession Session(Connection, Path);
  size_t Done = 0;
  try {
    for (; Done < Edits.size(); Done++) Apply(Session, Edits[Done]);
  } catch (const Failure& Error) {
    // What went before was saved, change by change; say where the text stopped.
    throw Failure(Error.Code, std::string(Error.what()) + " at load text line " +
                                  std::to_string(Edits[Done].Line) + " (the " +
                                  std::to_string(Done) + " changes before it were applied)");
  }
  Session.Close();
  return ExitSuccess;
}

}  // namespace

Subcommand AddLoadCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<LoadArgs>();
  CLI::App* Load = Tool.add_subcommand(
      "load",
      "apply a text of changes (the export form, delete-key and delete-app lines) through the "
      "daemon");
  Load->add_option("FILE", A->File, "the profile file; created when it does not exist")->required();
  Load->add_option("TEXT", A->Input, "the text of changes; - or none reads standard input");
  return Subcommand{Load, [&Common, A] { return RunLoad(Common, *A); }};
}
