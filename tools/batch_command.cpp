// ombrix batch: many requests on one profile over one connection. Reads one command per line
// (get, size, set, delete, delete-app, list) and answers each with one line, in order:
//   ok [ANSWER]           the command succeeded; get answers the value, size the number of
//                         bytes, list the names, each in the quoted form of the export text
//   error CODE MESSAGE    it failed; CODE is the exit code the single command would give
// Blank lines and lines that begin with # get no answer; quit ends the batch as the end of the
// input does. On a terminal it prompts, with line editing and the session's history.
//
// begin starts a change set: the set, delete and delete-app lines after it are kept (each answers
// ok) and go to the daemon together at commit, which applies them all or none and saves once
// ("ok N changes"); abort drops them. Reads are refused inside it, since they could not see the
// changes kept, and a batch that ends inside it drops them with an error.
#include <editline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include "host/platform/os2.h"
#include "tools/byte_text.h"
#include "tools/code_page.h"
#include "tools/daemon_client.h"
#include "tools/failure.h"
#include "tools/profile_commands.h"

namespace {

struct BatchArgs {
  std::string File;
};

// A word of a command line: a run of non-blank bytes, taken as it stands, or a quoted string of
// the export text form.
struct Word {
  std::string Bytes;
  bool Quoted;
};

// Carriage returns count as blanks, so that a script with CRLF line ends reads.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Where the bare word that starts at Pos ends.
size_t BareEnd(std::string_view Line, size_t Pos) {
  while (Pos < Line.size() && !IsBlank(Line[Pos])) Pos++;
  return Pos;
}

// With a code page, a word is text in the terminal's encoding (code_page.h), quoted or not.
Word PageWord(const CodePage& Page, std::string_view Line, size_t* Pos) {
  if (Line[*Pos] != '"') {
    size_t Start = *Pos;
    *Pos = BareEnd(Line, Start);
    return Word{Page.Take(Line.substr(Start, *Pos - Start)), false};
  }
  size_t End = *Pos + 1;
  while (End < Line.size() && Line[End] != '"') End += Line[End] == '\\' ? 2 : 1;
  if (End >= Line.size()) {
    throw Failure(ExitUsage,
                  "column " + std::to_string(Line.size() + 1) + ": the closing quote is missing");
  }
  Word Quoted{Page.Take(Line.substr(*Pos + 1, End - *Pos - 1)), true};
  *Pos = End + 1;
  return Quoted;
}

std::vector<Word> SplitWords(std::string_view Line, const CodePage* Page) {
  std::vector<Word> Words;
  size_t Pos = 0;
  for (;;) {
    while (Pos < Line.size() && IsBlank(Line[Pos])) Pos++;
    if (Pos == Line.size()) return Words;
    if (Page != nullptr) {
      Words.push_back(PageWord(*Page, Line, &Pos));
      continue;
    }
    if (Line[Pos] == '"') {
      std::string Bytes, Error;
      if (!ParseQuoted(Line, &Pos, &Bytes, &Error)) {
        throw Failure(ExitUsage, "column " + std::to_string(Pos + 1) + ": " + Error);
      }
      Words.push_back(Word{std::move(Bytes), true});
      continue;
    }
    size_t Start = Pos;
    Pos = BareEnd(Line, Start);
    Words.push_back(Word{std::string(Line.substr(Start, Pos - Start)), false});
  }
}

// A value word: quoted, hex:DIGITS, or bare bytes.
std::string ValueOf(const Word& W) {
  if (W.Quoted || W.Bytes.rfind("hex:", 0) != 0) return W.Bytes;
  std::string Bytes, Error;
  if (!ParseHex(std::string_view(W.Bytes).substr(4), &Bytes, &Error)) {
    throw Failure(ExitUsage, "the value " + W.Bytes + ": " + Error);
  }
  return Bytes;
}

std::string NameList(const std::vector<std::string>& Names, const ByteForms& Forms) {
  std::string Out;
  for (const std::string& Name : Names) Out += " " + Forms.Name(Name);
  return Out;
}

// The profile, opened at the first command that needs it: one that only reads does not create
// the file (as the single commands do not), a set does.
class BatchProfile {
 public:
  BatchProfile(const CommonOptions& Common, const std::string& File)
      : Forms(FormsOf(Common.Page.get())),
        Path_(AbsoluteFileName(File)),
        Connection_(Common.WaitMs) {}
  const ByteForms Forms;  // of the answers
  ProfileSession& Open(bool MayCreate) {
    if (!Session_) {
      Session_.emplace(Connection_, MayCreate ? Path_ : RequireProfile(Path_));
    }
    return *Session_;
  }
  void Close() {
    if (Session_) Session_->Close();
  }
  // The changes kept since begin, when a change set is open.
  std::optional<std::vector<ombrix::Change>> Pending;

 private:
  std::string Path_;
  DaemonConnection Connection_;
  std::optional<ProfileSession> Session_;
};

std::string Counted(size_t Count) {
  return std::to_string(Count) + (Count == 1 ? " change" : " changes");
}

// begin, commit or abort.
std::string ChangeSetCommand(BatchProfile& Profile, const std::string& Command) {
  if (Command == "begin") {
    if (Profile.Pending) {
      throw Failure(ExitUsage, "begin inside begin: commit or abort the " +
                                   Counted(Profile.Pending->size()) + " kept first");
    }
    Profile.Pending.emplace();
    return "";
  }
  if (!Profile.Pending) throw Failure(ExitUsage, Command + " without begin");
  std::vector<ombrix::Change> Changes = std::move(*Profile.Pending);
  Profile.Pending.reset();
  if (Command == "abort") return " " + Counted(Changes.size()) + " dropped";
  ombrix::ChangeAnswer Answer = Profile.Open(true).Apply(Changes);
  if (Answer.Result == OMBRIX_RESULT_NOT_SAVED) {
    throw Failure(ExitIoError, "the daemon holds the " + Counted(Changes.size()) +
                                   " but could not save them; it tries again on the next "
                                   "request or close");
  }
  if (Answer.Result != OMBRIX_RESULT_DONE) {
    std::string Which = Answer.At >= 0 ? " (change " + std::to_string(Answer.At + 1) + " of " +
                                             std::to_string(Changes.size()) + ")"
                                       : "";
    throw Failure(ExitIoError, RefusalReason(Answer.Result) + Which + "; nothing was changed");
  }
  return " " + Counted(Changes.size());
}

// A change line inside begin: kept for the commit.
std::string KeepChange(BatchProfile& Profile, const std::vector<Word>& Words,
                       const NameArgs& Names) {
  const std::string& Command = Words[0].Bytes;
  auto Need = [&](size_t Count, const char* Usage) {
    if (Words.size() != Count + 1) throw Failure(ExitUsage, "usage: " + std::string(Usage));
  };
  for (const std::string* Name : {&Names.App, &Names.Key}) {
    if (Name->find('\0') != std::string::npos) {
      throw Failure(ExitUsage, "the name " + QuoteBytes(*Name) +
                                   " holds a zero byte, which a request cannot carry");
    }
  }
  if (Command == "set") {
    Need(3, "set APP KEY VALUE");
    Profile.Pending->push_back(ombrix::Change::Set(Names.App, Names.Key, ValueOf(Words[3])));
  } else if (Command == "delete") {
    Need(2, "delete APP KEY");
    Profile.Pending->push_back(ombrix::Change::DeleteKey(Names.App, Names.Key));
  } else if (Command == "delete-app") {
    Need(1, "delete-app APP");
    Profile.Pending->push_back(ombrix::Change::DeleteApp(Names.App));
  } else {
    throw Failure(ExitUsage, "'" + EscapeBytes(Command) +
                                 "' inside begin: only set, delete and delete-app are kept for "
                                 "the commit; commit or abort first");
  }
  return "";
}

// The answer to one command, after "ok"; throws Failure for an error.
std::string Answer(BatchProfile& Profile, const std::vector<Word>& Words) {
  const std::string& Command = Words[0].Bytes;
  auto Need = [&](size_t Least, size_t Most, const char* Usage) {
    if (Words.size() < Least + 1 || Words.size() > Most + 1) {
      throw Failure(ExitUsage, "usage: " + std::string(Usage));
    }
  };
  NameArgs Names;
  if (Words.size() > 1) Names.App = Words[1].Bytes;
  if (Words.size() > 2) Names.Key = Words[2].Bytes;
  if (Command == "begin" || Command == "commit" || Command == "abort") {
    Need(0, 0, Command.c_str());
    return ChangeSetCommand(Profile, Command);
  }
  if (Profile.Pending) return KeepChange(Profile, Words, Names);
  if (Command == "get" || Command == "size") {
    Need(2, 2, Command == "get" ? "get APP KEY" : "size APP KEY");
    ProfileSession& Session = Profile.Open(false);
    std::optional<std::string> Value = Session.Read(Names.App, Names.Key);
    if (!Value) NotFound(Session, Names);
    return " " + (Command == "get" ? Profile.Forms.Value(*Value) : std::to_string(Value->size()));
  }
  if (Command == "set") {
    Need(3, 3, "set APP KEY VALUE");
    std::string Value = ValueOf(Words[3]);
    if (Profile.Open(true).Write(Names.App, &Names.Key, &Value) != 0) {
      throw Failure(ExitIoError, "the daemon did not set the value");
    }
    return "";
  }
  if (Command == "delete" || Command == "delete-app") {
    bool App = Command == "delete-app";
    Need(App ? 1 : 2, App ? 1 : 2, App ? "delete-app APP" : "delete APP KEY");
    ProfileSession& Session = Profile.Open(false);
    if (App && !HasApp(Session, Names.App)) NotFound(Session, Names);
    if (Session.Write(Names.App, App ? nullptr : &Names.Key, nullptr) != 0) {
      NotFound(Session, Names);
    }
    return "";
  }
  if (Command == "list") {
    Need(0, 1, "list [APP]");
    ProfileSession& Session = Profile.Open(false);
    const std::string* App = Words.size() > 1 ? &Names.App : nullptr;
    std::optional<std::vector<std::string>> Listed = Session.List(App);
    if (!Listed && App != nullptr && !HasApp(Session, Names.App)) NotFound(Session, Names);
    return NameList(Listed.value_or(std::vector<std::string>()), Profile.Forms);
  }
  throw Failure(ExitUsage, "unknown command '" + EscapeBytes(Command) +
                               "' (get, size, set, delete, delete-app, list, begin, commit, "
                               "abort)");
}

// The lines to run: standard input, read with the line editor on a terminal.
class LineSource {
 public:
  LineSource() : Interactive_(HostIsTerminal(HF_STDIN)) {}
  bool Next(std::string* Line) {
    if (!Interactive_) return static_cast<bool>(std::getline(std::cin, *Line));
    std::fflush(stdout);
    char* Read = readline("ombrix> ");
    if (Read == nullptr) return false;
    *Line = Read;
    std::free(Read);
    if (!Line->empty()) add_history(Line->c_str());
    return true;
  }

 private:
  bool Interactive_;
};

int RunBatch(const CommonOptions& Common, const BatchArgs& A) {
  BatchProfile Profile(Common, A.File);
  LineSource Lines;
  int Status = ExitSuccess;
  std::string Line;
  while (Lines.Next(&Line)) {
    std::string Reply;
    try {
      std::vector<Word> Words = SplitWords(Line, Common.Page.get());
      if (Words.empty() || (!Words[0].Quoted && Words[0].Bytes[0] == '#')) continue;
      if (Words.size() == 1 && !Words[0].Quoted && Words[0].Bytes == "quit") break;
      Reply = "ok" + Answer(Profile, Words) + "\n";
    } catch (const Failure& Error) {
      WriteOut("error " + std::to_string(Error.Code) + " " + Error.what() + "\n");
      std::fflush(stdout);
      if (Status == ExitSuccess) Status = Error.Code;
      if (Error.Code == ExitNoDaemon) return Status;  // the connection is gone
      continue;
    }
    WriteOut(Reply);
    // Each answer goes out at once, so that a program may write a command and wait for its answer.
    if (std::fflush(stdout) != 0) throw Failure(ExitIoError, "cannot write to standard output");
  }
  if (std::cin.bad()) throw Failure(ExitIoError, "cannot read standard input");
  if (Profile.Pending) {
    WriteOut("error " + std::to_string(ExitUsage) +
             " the input ended inside begin: " + Counted(Profile.Pending->size()) + " dropped\n");
    if (Status == ExitSuccess) Status = ExitUsage;
  }
  Profile.Close();
  return Status;
}

}  // namespace

Subcommand AddBatchCommand(CLI::App& Tool, const CommonOptions& Common) {
  auto A = std::make_shared<BatchArgs>();
  CLI::App* Batch = Tool.add_subcommand(
      "batch",
      "run get, size, set, delete, delete-app and list lines from standard input on FILE "
      "over one connection, one answer line each; begin ... commit applies changes all or none");
  Batch->add_option("FILE", A->File, "the profile file; a set creates it")->required();
  return Subcommand{Batch, [&Common, A] { return RunBatch(Common, *A); }};
}
