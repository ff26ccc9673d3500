// ombrix batch: many requests on one profile over one connection. Reads one command per line
// (BatchWords: get, size, set, delete, delete-app, list, dump, help) and answers each, in order:
//   ok [ANSWER]           the command succeeded; get answers the value, size the number of
//                         bytes, list the names, each in the quoted form of the export text;
//                         dump and help answer "ok N" and then N lines
//   error CODE MESSAGE    it failed; CODE is the exit code the single command would give
// Blank lines and lines that begin with # get no answer; quit ends the batch as the end of the
// input does. On a terminal it prompts, with line editing, the session's history, and Tab
// completion of the commands and of the open profile's application and key names.
//
// begin starts a change set: the set, delete and delete-app lines after it are kept (each answers
// ok) and go to the daemon together at commit, which applies them all or none and saves once
// ("ok N changes"); abort drops them. Reads are refused inside it, since they could not see the
// changes kept, and a batch that ends inside it drops them with an error.
#include <editline/readline.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "host/platform/os2.h"
#include "tools/byte_text.h"
#include "tools/code_page.h"
#include "tools/command_registry.h"
#include "tools/daemon_client.h"
#include "tools/failure.h"
#include "tools/profile_reading.h"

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
  ProfileModel ReadWhole() { return ReadProfileThroughDaemon(Open(false)); }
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

// begin, commit or abort.
std::string ChangeSetCommand(BatchProfile& Profile, const std::string& Command) {
  if (Command == "begin") {
    if (Profile.Pending) {
      throw Failure(ExitUsage, "begin inside begin: commit or abort the " +
                                   Counted(Profile.Pending->size(), "change") + " kept first");
    }
    Profile.Pending.emplace();
    return "";
  }
  if (!Profile.Pending) throw Failure(ExitUsage, Command + " without begin");
  std::vector<ombrix::Change> Changes = std::move(*Profile.Pending);
  Profile.Pending.reset();
  if (Command == "abort") return " " + Counted(Changes.size(), "change") + " dropped";
  ombrix::ChangeAnswer Answer = Profile.Open(true).Apply(Changes);
  if (Answer.Result == OMBRIX_RESULT_NOT_SAVED) {
    throw Failure(ExitIoError, "the daemon holds the " + Counted(Changes.size(), "change") +
                                   " but could not save them; it tries again on the next "
                                   "request or close");
  }
  if (Answer.Result != OMBRIX_RESULT_DONE) {
    std::string Which = Answer.At >= 0 ? " (change " + std::to_string(Answer.At + 1) + " of " +
                                             std::to_string(Changes.size()) + ")"
                                       : "";
    throw Failure(ExitIoError, RefusalReason(Answer.Result) + Which + "; nothing was changed");
  }
  return " " + Counted(Changes.size(), "change");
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

// What a batch command's argument words name, for completion at the prompt.
enum class Names { None, App, AppKey };

// One word of the batch language: how it is typed, what it does, and how it runs. A new word is
// one more entry in BatchWords; help, the error for an unknown word and Tab completion take them
// from there.
struct BatchWord {
  const char* Name;
  const char* Usage;  // the arguments after the word
  const char* Help;
  size_t Least, Most;  // how many arguments it takes
  Names Completes;
  // The answer after "ok" (with its leading blank), or "" for none; throws Failure for an error.
  std::function<std::string(BatchProfile&, const std::vector<Word>&, const NameArgs&)> Run;
};

std::string ReadAnswer(BatchProfile& Profile, const NameArgs& Names, bool SizeOnly) {
  ProfileSession& Session = Profile.Open(false);
  std::optional<std::string> Value = Session.Read(Names.App, Names.Key);
  if (!Value) NotFound(Session, Names);
  return " " + (SizeOnly ? std::to_string(Value->size()) : Profile.Forms.Value(*Value));
}

std::string DeleteAnswer(BatchProfile& Profile, const NameArgs& Names, bool App) {
  ProfileSession& Session = Profile.Open(false);
  if (App && !HasApp(Session, Names.App)) NotFound(Session, Names);
  if (Session.Write(Names.App, App ? nullptr : &Names.Key, nullptr) != 0) NotFound(Session, Names);
  Session.RequireSaved();
  return "";
}

// An answer of several lines: "ok N", then the N lines.
std::string Lines(const std::string& Text) {
  return " " + std::to_string(std::count(Text.begin(), Text.end(), '\n')) + "\n" +
         (Text.ends_with('\n') ? Text.substr(0, Text.size() - 1) : Text);
}

std::string HelpAnswer(const std::vector<Word>& Words);

const std::vector<BatchWord>& BatchWords() {
  static const std::vector<BatchWord> Table = {
      {"get", "APP KEY", "the value of KEY, in the quoted form or as hex:DIGITS", 2, 2,
       Names::AppKey,
       [](BatchProfile& P, const std::vector<Word>&, const NameArgs& N) {
         return ReadAnswer(P, N, false);
       }},
      {"size", "APP KEY", "the size of KEY's value in bytes", 2, 2, Names::AppKey,
       [](BatchProfile& P, const std::vector<Word>&, const NameArgs& N) {
         return ReadAnswer(P, N, true);
       }},
      {"set", "APP KEY VALUE",
       "set KEY to VALUE: a bare word, a quoted string or hex:DIGITS (creates the file)", 3, 3,
       Names::AppKey,
       [](BatchProfile& P, const std::vector<Word>& W, const NameArgs& N) {
         std::string Value = ValueOf(W[3]);
         ProfileSession& Session = P.Open(true);
         if (Session.Write(N.App, &N.Key, &Value) != 0) {
           throw Failure(ExitIoError, "the daemon did not set the value");
         }
         Session.RequireSaved();
         return std::string();
       }},
      {"delete", "APP KEY", "delete KEY", 2, 2, Names::AppKey,
       [](BatchProfile& P, const std::vector<Word>&, const NameArgs& N) {
         return DeleteAnswer(P, N, false);
       }},
      {"delete-app", "APP", "delete APP with all of its keys", 1, 1, Names::App,
       [](BatchProfile& P, const std::vector<Word>&, const NameArgs& N) {
         return DeleteAnswer(P, N, true);
       }},
      {"list", "[APP]", "the applications, or the keys of APP, on the answer's line", 0, 1,
       Names::App,
       [](BatchProfile& P, const std::vector<Word>& W, const NameArgs& N) {
         ProfileSession& Session = P.Open(false);
         const std::string* App = W.size() > 1 ? &N.App : nullptr;
         std::optional<std::vector<std::string>> Listed = Session.List(App);
         if (!Listed && App != nullptr && !HasApp(Session, N.App)) NotFound(Session, N);
         return NameList(Listed.value_or(std::vector<std::string>()), P.Forms);
       }},
      {"dump", "", "the whole profile as ombrix dump prints it: ok N, then N lines", 0, 0,
       Names::None,
       [](BatchProfile& P, const std::vector<Word>&, const NameArgs&) {
         return Lines(DumpText(P.ReadWhole(), P.Forms));
       }},
      {"help", "[WORD]", "the commands, or how WORD is typed: ok N, then N lines", 0, 1,
       Names::None,
       [](BatchProfile&, const std::vector<Word>& W, const NameArgs&) { return HelpAnswer(W); }},
      {"begin", "", "start a change set: set, delete and delete-app lines are kept until commit", 0,
       0, Names::None,
       [](BatchProfile& P, const std::vector<Word>&, const NameArgs&) {
         return ChangeSetCommand(P, "begin");
       }},
      {"commit", "", "send the kept changes as one change set, all or none and saved once", 0, 0,
       Names::None,
       [](BatchProfile& P, const std::vector<Word>&, const NameArgs&) {
         return ChangeSetCommand(P, "commit");
       }},
      {"abort", "", "drop the changes kept since begin", 0, 0, Names::None,
       [](BatchProfile& P, const std::vector<Word>&, const NameArgs&) {
         return ChangeSetCommand(P, "abort");
       }},
  };
  return Table;
}

// begin, commit and abort run inside a change set; every other word is kept or refused there.
bool IsChangeSetWord(const BatchWord& W) {
  const std::string Name = W.Name;
  return Name == "begin" || Name == "commit" || Name == "abort";
}

const BatchWord* FindWord(const std::string& Name) {
  for (const BatchWord& Each : BatchWords()) {
    if (Name == Each.Name) return &Each;
  }
  return nullptr;
}

std::string UsageOf(const BatchWord& W) {
  return std::string(W.Name) + (W.Usage[0] != '\0' ? " " : "") + W.Usage;
}

std::string WordList() {
  std::string Out;
  for (const BatchWord& Each : BatchWords())
    Out += std::string(Out.empty() ? "" : ", ") + Each.Name;
  return Out + ", quit";
}

std::string HelpAnswer(const std::vector<Word>& Words) {
  std::string Text;
  if (Words.size() > 1) {
    const BatchWord* W = FindWord(Words[1].Bytes);
    if (W == nullptr) {
      throw Failure(ExitUsage,
                    "no command '" + EscapeBytes(Words[1].Bytes) + "' (" + WordList() + ")");
    }
    return Lines(UsageOf(*W) + ": " + W->Help + "\n");
  }
  for (const BatchWord& W : BatchWords()) {
    std::string Usage = UsageOf(W);
    Text += Usage + std::string(Usage.size() < 20 ? 20 - Usage.size() : 1, ' ') + W.Help + "\n";
  }
  Text += "quit                the end of the batch, as the end of the input is\n";
  return Lines(Text);
}
// The answer to one command, after "ok"; throws Failure for an error.
std::string Answer(BatchProfile& Profile, const std::vector<Word>& Words) {
  const BatchWord* W = FindWord(Words[0].Bytes);
  if (W == nullptr) {
    throw Failure(ExitUsage,
                  "unknown command '" + EscapeBytes(Words[0].Bytes) + "' (" + WordList() + ")");
  }
  if (Words.size() < W->Least + 1 || Words.size() > W->Most + 1) {
    throw Failure(ExitUsage, "usage: " + UsageOf(*W));
  }
  NameArgs Names;
  if (Words.size() > 1) Names.App = Words[1].Bytes;
  if (Words.size() > 2) Names.Key = Words[2].Bytes;
  if (Profile.Pending && !IsChangeSetWord(*W)) {
    return KeepChange(Profile, Words, Names);
  }
  return W->Run(Profile, Words, Names);
}

// Tab completion at the prompt: the command words, then the application and key names of the open
// profile, as they are typed (bare, or quoted when a bare word cannot hold the name).
class Completion {
 public:
  static void Install(BatchProfile* Profile, const CodePage* Page) {
    Profile_ = Profile;
    Page_ = Page;
    rl_attempted_completion_function = Complete;
  }

 private:
  static inline BatchProfile* Profile_ = nullptr;
  static inline const CodePage* Page_ = nullptr;
  static inline std::vector<std::string> Candidates_;

  // How Name is typed as a word of a command line.
  static std::string Typed(const std::string& Name) {
    std::string Shown = Page_ != nullptr ? Page_->Show(Name) : Name;
    bool Bare = !Shown.empty() && Shown[0] != '"' && Shown[0] != '#';
    for (char c : Shown) {
      unsigned char Byte = static_cast<unsigned char>(c);
      if (IsBlank(c) || c == '"' || c == '\\' || Byte < 0x20 || (Page_ == nullptr && Byte > 0x7E))
        Bare = false;
    }
    if (Bare) return Shown;
    return Page_ != nullptr ? Page_->Quote(Name) : QuoteBytes(Name);
  }

  // The names the argument at Index (1: APP, 2: KEY) of the line's command can be.
  static std::vector<std::string> NamesFor(const std::vector<Word>& Before, size_t Index) {
    const BatchWord* W = FindWord(Before[0].Bytes);
    if (W == nullptr || Index > W->Most || W->Completes == Names::None) return {};
    if (Index == 2 && W->Completes != Names::AppKey) return {};
    if (Index > 2) return {};
    try {
      ProfileSession& Session = Profile_->Open(false);
      const std::string* App = Index == 2 ? &Before[1].Bytes : nullptr;
      return Session.List(App).value_or(std::vector<std::string>());
    } catch (const Failure&) {
      return {};  // no file yet, or the daemon is gone: nothing to offer
    }
  }

  static char* Next(const char* Text, int State) {
    static size_t At;
    if (State == 0) At = 0;
    size_t Length = std::strlen(Text);
    while (At < Candidates_.size()) {
      const std::string& Candidate = Candidates_[At++];
      // A quoted name is offered for its first letters too, typed without the quote.
      bool Quoted = !Candidate.empty() && Candidate[0] == '"' && Text[0] != '"';
      if (Candidate.compare(Quoted ? 1 : 0, Length, Text) == 0) return strdup(Candidate.c_str());
    }
    return nullptr;
  }

  static char** Complete(const char* Text, int Start, int) {
    rl_attempted_completion_over = 1;  // never file names
    Candidates_.clear();
    std::vector<Word> Before;
    try {
      Before = SplitWords(std::string_view(rl_line_buffer, static_cast<size_t>(Start)), Page_);
    } catch (const Failure&) {
      return nullptr;
    }
    if (Before.empty()) {
      for (const BatchWord& W : BatchWords()) Candidates_.push_back(W.Name);
      Candidates_.push_back("quit");
    } else {
      for (const std::string& Name : NamesFor(Before, Before.size())) {
        Candidates_.push_back(Typed(Name));
      }
    }
    return rl_completion_matches(Text, Next);
  }
};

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

ExitCode RunBatch(const CommonOptions& Common, const BatchArgs& A) {
  BatchProfile Profile(Common, A.File);
  Completion::Install(&Profile, Common.Page.get());
  LineSource Lines;
  ExitCode Status = ExitSuccess;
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
    WriteOut("error " + std::to_string(ExitUsage) + " the input ended inside begin: " +
             Counted(Profile.Pending->size(), "change") + " dropped\n");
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
      "run get, size, set, delete, delete-app, list and dump lines from standard input on FILE "
      "over one connection, one answer line each (help lists them); begin ... commit applies "
      "changes all or none");
  Batch->add_option("FILE", A->File, "the profile file; a set creates it")->required();
  AddExamples(Batch,
              "$ printf 'get Window Width\\nset Window Width 800\\nsize Window Width\\n"
              "list Window\\n' | ombrix batch my.ini\n"
              "ok \"640\"\n"
              "ok\n"
              "ok 3\n"
              "ok \"Width\" \"Height\" \"Title\"\n"
              "$ printf 'begin\\nset Window Width 1024\\ndelete Window Height\\ncommit\\n' | "
              "ombrix batch my.ini\n"
              "ok\n"
              "ok\n"
              "ok\n"
              "ok 2 changes\n");
  return Subcommand{Batch, [&Common, A] { return RunBatch(Common, *A); }};
}
