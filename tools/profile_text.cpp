// The export text form of a whole profile: encoder and decoder.
#include "tools/profile_text.h"

#include "tools/byte_text.h"
#include "tools/failure.h"

namespace {

constexpr std::string_view TextHeader = "ombrix-profile 1";

// A carriage return counts as a blank, so that a text edited with CRLF line ends still reads.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

void SkipBlanks(std::string_view Line, size_t* Pos) {
  while (*Pos < Line.size() && IsBlank(Line[*Pos])) ++*Pos;
}

class LineReader {
 public:
  LineReader(std::string_view Line, size_t Number) : Line_(Line), Number_(Number) {}

  // A fault of the line as a whole, and one at the current column.
  [[noreturn]] void FailLine(const std::string& What) const {
    throw Failure(ExitUsage, "import text line " + std::to_string(Number_) + ": " + What);
  }
  [[noreturn]] void Fail(const std::string& What) const {
    FailLine("column " + std::to_string(Pos_ + 1) + ": " + What);
  }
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
  std::string_view Line_;
  size_t Number_;
  size_t Pos_ = 0;
};

}  // namespace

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
  std::vector<std::string_view> Lines = SplitTerminated(Text, '\n');
  ProfileModel Profile;
  bool SawHeader = false;
  for (size_t i = 0; i < Lines.size(); i++) {
    LineReader Reader(Lines[i], i + 1);
    std::string_view Word = Reader.Word();
    if (Word.empty() || Word[0] == '#') continue;
    if (!SawHeader) {
      if (Word != "ombrix-profile" || Reader.Word() != "1") {
        Reader.FailLine("the text must begin with the line \"ombrix-profile 1\"");
      }
      Reader.End();
      SawHeader = true;
    } else if (Word == "app") {
      Profile.push_back(ProfileApp{Reader.Name(), {}});
      Reader.End();
    } else if (Word == "key") {
      if (Profile.empty()) Reader.FailLine("a key line must follow an app line");
      std::string Name = Reader.Name();
      Profile.back().Keys.push_back(ProfileKey{std::move(Name), Reader.Value()});
      Reader.End();
    } else if (Word == "end") {
      Reader.End();
      for (size_t j = i + 1; j < Lines.size(); j++) {
        LineReader After(Lines[j], j + 1);
        std::string_view Rest = After.Word();
        if (!Rest.empty() && Rest[0] != '#') After.FailLine("nothing may follow the \"end\" line");
      }
      return Profile;
    } else {
      Reader.FailLine("a line begins with \"app\", \"key\" or \"end\"");
    }
  }
  throw Failure(ExitUsage, SawHeader
                               ? "import text ends before its \"end\" line (cut short?)"
                               : "import text is empty: it must begin with \"ombrix-profile 1\"");
}
