// Conversions between a code page and the terminal's encoding.
#include "tools/code_page.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>

#include "tools/byte_text.h"
#include "tools/failure.h"

namespace {

// iconv_open reports failure with this value rather than null, so the constructor compares both
// descriptors with it.
const iconv_t NoConversion = reinterpret_cast<iconv_t>(-1);

std::string TerminalEncoding() {
  // A program starts in the "C" locale, so without this call nl_langinfo would name that locale's
  // encoding, whatever the environment asks for.
  std::setlocale(LC_CTYPE, "");
  return nl_langinfo(CODESET);
}

// Converts as much of In as converts, appending to Out; stops at the first byte that does not
// (or at an incomplete sequence at the end) and returns how many bytes of In were taken.
size_t Convert(iconv_t Conversion, std::string_view In, std::string* Out) {
  iconv(Conversion, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  // iconv moves From and Left past what it has converted, so each further call resumes where the
  // last one stopped.
  char* From = const_cast<char*>(In.data());
  size_t Left = In.size();
  char Buffer[1024];
  while (Left > 0) {
    char* To = Buffer;
    size_t Room = sizeof Buffer;
    size_t Done = iconv(Conversion, &From, &Left, &To, &Room);
    // Appended before the result is looked at, since a call that fails may already have converted
    // characters ahead of the stop.
    Out->append(Buffer, static_cast<size_t>(To - Buffer));
    if (Done != static_cast<size_t>(-1)) continue;
    // E2BIG only means that Buffer is full, and the next pass starts with it empty. Any other
    // error leaves Left counting from the byte that did not convert.
    if (errno != E2BIG) break;
  }
  return In.size() - Left;
}

void AppendEscape(std::string* Out, unsigned char Byte) {
  *Out += "\\x" + HexBytes(std::string_view(reinterpret_cast<const char*>(&Byte), 1));
}

bool IsControl(unsigned char Byte) { return Byte < 0x20 || Byte == 0x7F; }

}  // namespace

CodePage::CodePage(const std::string& Name) : Name_(Name), Terminal_(TerminalEncoding()) {
  const std::string& Terminal = Terminal_;
  ToTerminal_ = iconv_open(Terminal.c_str(), Name.c_str());
  FromTerminal_ = iconv_open(Name.c_str(), Terminal.c_str());
  if (ToTerminal_ == NoConversion || FromTerminal_ == NoConversion) {
    // The destructor does not run when a constructor throws, so a descriptor that did open is
    // closed here.
    if (ToTerminal_ != NoConversion) iconv_close(ToTerminal_);
    if (FromTerminal_ != NoConversion) iconv_close(FromTerminal_);
    throw Failure(ExitUsage, "iconv cannot convert between the code page '" + Name +
                                 "' and the terminal's " + Terminal + " (iconv -l lists them)");
  }
}

CodePage::~CodePage() {
  iconv_close(ToTerminal_);
  iconv_close(FromTerminal_);
}

std::string CodePage::Show(std::string_view Bytes, size_t* Escaped) const {
  std::string Out;
  size_t At = 0, Escapes = 0;
  while (At < Bytes.size()) {
    unsigned char Byte = static_cast<unsigned char>(Bytes[At]);
    if (IsControl(Byte)) {
      AppendEscape(&Out, Byte);
      Escapes++;
      At++;
      continue;
    }
    // The whole run up to the next control byte is converted in one call, which keeps multibyte
    // characters together.
    size_t End = At;
    while (End < Bytes.size() && !IsControl(static_cast<unsigned char>(Bytes[End]))) End++;
    std::string Text;
    size_t Taken = Convert(ToTerminal_, Bytes.substr(At, End - At), &Text);
    // Only converted text has its backslashes doubled; those AppendEscape writes stay single, so
    // the two can be told apart.
    for (char c : Text) Out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    At += Taken;
    // One byte is escaped and the outer loop tries again after it: if the third of five bytes has
    // no character, Taken is 2, the third becomes \xHH and the last two are converted on the next
    // pass.
    if (At < End) {  // no character
      AppendEscape(&Out, static_cast<unsigned char>(Bytes[At++]));
      Escapes++;
    }
  }
  if (Escaped != nullptr) *Escaped = Escapes;
  return Out;
}

std::string CodePage::Quote(std::string_view Bytes) const {
  std::string Out = "\"";
  for (char c : Show(Bytes)) Out += c == '"' ? std::string("\\\"") : std::string(1, c);
  return Out + "\"";
}

std::string CodePage::Take(std::string_view Text) const {
  std::string Out;
  size_t At = 0;
  while (At < Text.size()) {
    size_t Backslash = Text.find('\\', At);
    std::string_view Plain = Text.substr(
        At, Backslash == std::string_view::npos ? std::string_view::npos : Backslash - At);
    if (Convert(FromTerminal_, Plain, &Out) < Plain.size()) {
      throw Failure(ExitUsage, "'" + std::string(Plain) + "' holds a character that " + Name_ +
                                   " does not have, or bytes that are not " + Terminal_ +
                                   " text (the locale's encoding); write a byte as \\xHH");
    }
    if (Backslash == std::string_view::npos) break;
    // \\, \" and \xHH: the quoted form of the export text reads them.
    size_t Length = Text.compare(Backslash, 2, "\\x") == 0 ? 4 : 2;
    // A lone backslash at the end of Text becomes "\" here, where the closing quote reads as
    // escaped, so ParseQuoted fails and the text is refused.
    std::string Quoted = "\"" + std::string(Text.substr(Backslash, Length)) + "\"";
    size_t Pos = 0;
    std::string Bytes, Error;
    if (!ParseQuoted(Quoted, &Pos, &Bytes, &Error) || Pos != Quoted.size()) {
      throw Failure(ExitUsage, "'" + std::string(Text) +
                                   "': a backslash must begin \\\\, \\\" or "
                                   "\\xHH");
    }
    // Appended without conversion: \xHH gives a byte of the code page, not of the terminal's
    // encoding.
    Out += Bytes;
    At = Backslash + Length;
  }
  return Out;
}

ByteForms FormsOf(const CodePage* Page) {
  if (Page == nullptr) return QuotedForms();
  // Both functions keep the pointer, so Page must outlive the returned forms.
  return ByteForms{[Page](std::string_view Bytes) { return Page->Quote(Bytes); },
                   [Page](std::string_view Bytes) {
                     // As FormatValue judges bytes: text unless more than a quarter of them (a
                     // string's final zero byte aside) have no character to show.
                     std::string_view Text =
                         Bytes.ends_with('\0') ? Bytes.substr(0, Bytes.size() - 1) : Bytes;
                     size_t Escapes = 0;
                     Page->Show(Text, &Escapes);
                     // With 8 bytes, 2 escapes (2 * 4 = 8) still give text and 3 give hex. Either
                     // form is made from Bytes, so a final zero byte is kept.
                     if (Escapes * 4 <= Text.size()) return Page->Quote(Bytes);
                     return "hex:" + HexBytes(Bytes);
                   }};
}
