// The export text form of a whole profile: encoder and decoder.
#include "tools/profile_text.h"

#include "tools/byte_text.h"
#include "tools/failure.h"

namespace {

// Turns a whole profile into line-based text and reads such text back, either as a profile or as a
// list of edits. Both decoders go through ReadTextLines, which checks line order and uses one
// LineReader per line to take words, names and values from left to right. It hands back its lines
// only after the "end" line has been accepted, so a text that is cut short or malformed throws
// before a decoder builds anything.
constexpr std::string_view TextHeader = "ombrix-profile 1";

// A carriage return counts as a blank, so that a text edited with CRLF line ends still reads.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void SkipBlanks(std::string_view Line, size_t* Pos) {
  while (*Pos < Line.size() && IsBlank(Line[*Pos])) ++*Pos;
}

// A cursor over one line: each call skips blanks and goes on where the last one stopped, so calls
// must follow the order of the fields. Line_ is only a view, so the text must outlive the reader.
class LineReader {
 public:
  // What names the text in messages: "import" or "load".
  LineReader(const char* What, std::string_view Line, size_t Number)
      : What_(What), Line_(Line), Number_(Number) {}

  // A fault of the line as a whole, and one at the current column.
  [[noreturn]] void FailLine(const std::string& What) const {
    throw Failure(ExitUsage,
                  std::string(What_) + " text line " + std::to_string(Number_) + ": " + What);
  }
  [[noreturn]] void Fail(const std::string& What) const {
    // Pos_ counts bytes from 0 and the message counts from 1: in "end # done" the stray # is at
    // Pos_ 4 and is reported as column 5.
    FailLine("column " + std::to_string(Pos_ + 1) + ": " + What);
  }
  // Gives an empty view when only blanks are left, which callers test before they look at the
  // first character.
  std::string_view Word() {
    SkipBlanks(Line_, &Pos_);
    size_t Start = Pos_;
    while (Pos_ < Line_.size() && !IsBlank(Line_[Pos_])) Pos_++;
    return Line_.substr(Start, Pos_ - Start);
  }
  std::string Name() {
    SkipBlanks(Line_, &Pos_);
    std::string Out, Error;
    if (!ParseQuoted(Line_, &Pos_, &Out, &Error)) Fail(Error);
    // The limit is checked on the parsed bytes in Out, not on the length of their quoted form in
    // the line.
    if (Out.size() > static_cast<size_t>(MaxNameChars)) {
      Fail("a name holds at most " + std::to_string(MaxNameChars) + " bytes");
    }
    return Out;
  }
  std::string Value() {
    SkipBlanks(Line_, &Pos_);
    std::string Out, Error;
    if (!ParseValue(Line_, &Pos_, &Out, &Error)) Fail(Error);
    if (Out.size() > static_cast<size_t>(MaxValueLength)) {
      Fail("a value holds at most " + std::to_string(MaxValueLength) + " bytes");
    }
    return Out;
  }
  void End() {
    SkipBlanks(Line_, &Pos_);
    if (Pos_ < Line_.size()) Fail("unexpected text at the end of the line");
  }

 private:
  const char* What_;
  std::string_view Line_;
  size_t Number_;
  size_t Pos_ = 0;
};

enum class LineKind { App, Key, DeleteKey, DeleteApp };
struct TextLine {
  LineKind Kind;
  std::string Name;
  std::string Value;  // of a key line
  size_t Number;
};

// The app, key and (with Edits) delete lines of a text in the export form, between its first line
// and its "end" line. Throws Failure(ExitUsage) naming the line and the fault.
std::vector<TextLine> ReadTextLines(std::string_view Text, bool Edits) {
  const char* What = Edits ? "load" : "import";
  std::vector<std::string_view> Lines = SplitTerminated(Text, '\n');
  std::vector<TextLine> Out;
  bool SawHeader = false, SawApp = false;
  for (size_t i = 0; i < Lines.size(); i++) {
    LineReader Reader(What, Lines[i], i + 1);
    std::string_view Word = Reader.Word();
    // Skipped even before the header. A # counts only as the first word of a line; after other
    // fields, End refuses it.
    if (Word.empty() || Word[0] == '#') continue;
    if (!SawHeader) {
      // The two words are compared apart, so any run of blanks may separate them. These literals
      // repeat TextHeader and must change together with it.
      if (Word != "ombrix-profile" || Reader.Word() != "1") {
        Reader.FailLine("the text must begin with the line \"ombrix-profile 1\"");
      }
      Reader.End();
      SawHeader = true;
    } else if (Word == "app" || (Edits && Word == "delete-app")) {
      Out.push_back(
          TextLine{Word == "app" ? LineKind::App : LineKind::DeleteApp, Reader.Name(), "", i + 1});
      Reader.End();
      SawApp = SawApp || Word == "app";
    } else if (Word == "key" || (Edits && Word == "delete-key")) {
      // Only an app line sets SawApp, not delete-app. Both decoders rely on this to have an
      // application for every key line.
      if (!SawApp) Reader.FailLine("a " + std::string(Word) + " line must follow an app line");
      bool Key = Word == "key";
      std::string Name = Reader.Name();
      // A value is read only for a key line; one written after delete-key stays on the line and
      // makes End fail.
      Out.push_back(TextLine{Key ? LineKind::Key : LineKind::DeleteKey, std::move(Name),
                             Key ? Reader.Value() : "", i + 1});
      Reader.End();
    } else if (Word == "end") {
      Reader.End();
      for (size_t j = i + 1; j < Lines.size(); j++) {
        LineReader After(What, Lines[j], j + 1);
        std::string_view Rest = After.Word();
        if (!Rest.empty() && Rest[0] != '#') After.FailLine("nothing may follow the \"end\" line");
      }
      return Out;
    } else {
      Reader.FailLine(Edits ? "a line begins with \"app\", \"key\", \"delete-key\", "
                              "\"delete-app\" or \"end\""
                            : "a line begins with \"app\", \"key\" or \"end\"");
    }
  }
  // Reached only when the lines run out without an "end" line.
  throw Failure(
      ExitUsage,
      std::string(What) + (SawHeader ? " text ends before its \"end\" line (cut short?)"
                                     : " text is empty: it must begin with \"ombrix-profile 1\""));
}

// Whether Text is in dump's form: its first line that is not blank or a comment begins with a
// quoted name rather than with a word.
bool IsDumpForm(std::string_view Text) {
  for (std::string_view Line : SplitTerminated(Text, '\n')) {
    size_t Pos = 0;
    SkipBlanks(Line, &Pos);
    if (Pos == Line.size() || Line[Pos] == '#') continue;
    return Line[Pos] == '"';
  }
  return false;
}

// The app and key lines of a text in dump's form: an application's quoted name at the start of a
// line (followed by "(no keys)" for one without keys), then each of its keys on an indented line,
// the quoted name, "=" and the value. Throws Failure(ExitUsage) naming the line and the fault.
std::vector<TextLine> ReadDumpLines(std::string_view Text) {
  std::vector<std::string_view> Lines = SplitTerminated(Text, '\n');
  std::vector<TextLine> Out;
  bool SawApp = false;
  for (size_t i = 0; i < Lines.size(); i++) {
    std::string_view Line = Lines[i];
    LineReader Reader("load", Line, i + 1);
    size_t First = 0;
    SkipBlanks(Line, &First);
    if (First == Line.size() || Line[First] == '#') continue;
    if (First == 0) {
      Out.push_back(TextLine{LineKind::App, Reader.Name(), "", i + 1});
      SawApp = true;
      std::string_view Rest = Reader.Word();
      if (Rest == "(no") {
        if (Reader.Word() != "keys)") Reader.Fail("an application line may end in \"(no keys)\"");
      } else if (!Rest.empty()) {
        Reader.Fail("an application line may end in \"(no keys)\"");
      }
      Reader.End();
      continue;
    }
    if (!SawApp) Reader.FailLine("an indented key line must follow an application line");
    std::string Name = Reader.Name();
    if (Reader.Word() != "=") Reader.Fail("a key line is the key's name, \"=\" and the value");
    Out.push_back(TextLine{LineKind::Key, std::move(Name), Reader.Value(), i + 1});
    Reader.End();
  }
  return Out;
}

}  // namespace

// An empty profile still gives two lines, the header and "end", which decode to an empty profile
// again.
std::string EncodeProfileText(const ProfileModel& Profile) {
  std::string Out = std::string(TextHeader) + "\n";
  for (const ProfileApp& App : Profile) {
    Out += "app " + QuoteBytes(App.Name) + "\n";
    for (const ProfileKey& Key : App.Keys) {
      Out += "  key " + QuoteBytes(Key.Name) + " " + FormatValue(Key.Value) + "\n";
    }
  }
  return Out + "end\n";
}

ProfileModel DecodeProfileText(std::string_view Text) {
  ProfileModel Profile;
  for (TextLine& Line : ReadTextLines(Text, false)) {
    if (Line.Kind == LineKind::App) {
      Profile.push_back(ProfileApp{std::move(Line.Name), {}});
    } else {
      // With Edits false only app and key lines arrive, so this is a key of the latest app line.
      // Repeated app lines stay separate entries, in text order.
      Profile.back().Keys.push_back(ProfileKey{std::move(Line.Name), std::move(Line.Value)});
    }
  }
  return Profile;
}

std::vector<ProfileEdit> DecodeChangeText(std::string_view Text) {
  std::vector<ProfileEdit> Edits;
  std::string App;
  for (TextLine& Line : IsDumpForm(Text) ? ReadDumpLines(Text) : ReadTextLines(Text, true)) {
    switch (Line.Kind) {
      case LineKind::App:
        App = std::move(Line.Name);
        break;
      case LineKind::Key:
        Edits.push_back(ProfileEdit{ProfileEdit::Kind::Set, App, std::move(Line.Name),
                                    std::move(Line.Value), Line.Number});
        break;
      case LineKind::DeleteKey:
        Edits.push_back(
            ProfileEdit{ProfileEdit::Kind::DeleteKey, App, std::move(Line.Name), "", Line.Number});
        break;
      case LineKind::DeleteApp:
        Edits.push_back(
            ProfileEdit{ProfileEdit::Kind::DeleteApp, std::move(Line.Name), "", "", Line.Number});
        break;
    }
  }
  return Edits;
}
