// The quoted, hex and JSON forms of profile byte strings.
#include "tools/byte_text.h"

#include <fnmatch.h>

namespace {

// Writes arbitrary bytes as printable text and reads two of the written forms back. NeedsEscape
// and AppendHexByte serve the writers and HexValue the parsers, so both directions share one digit
// alphabet. FormatValue picks the quoted or the hex form, and ParseValue tells them apart by the
// "hex:" prefix, since a quoted form opens with a quote. The parsers return a bool, explain a
// failure in Error, and may by then have put part of the bytes in Out.
constexpr char HexDigits[] = "0123456789abcdef";

bool NeedsEscape(unsigned char Byte) {
  return Byte < 0x20 || Byte > 0x7E || Byte == '"' || Byte == '\\';
}

// Gives 0 to 15, or -1 for no hex digit; callers test for a negative before they combine two
// digits.
int HexValue(char Digit) {
  if (Digit >= '0' && Digit <= '9') return Digit - '0';
  if (Digit >= 'a' && Digit <= 'f') return Digit - 'a' + 10;
  if (Digit >= 'A' && Digit <= 'F') return Digit - 'A' + 10;
  return -1;
}

// Byte is unsigned so that both indexes stay within 0 to 15: 0xE9 gives 14 and 9, written "e9".
void AppendHexByte(std::string* Out, unsigned char Byte) {
  Out->push_back(HexDigits[Byte >> 4]);
  Out->push_back(HexDigits[Byte & 0x0F]);
}

}  // namespace

std::string EscapeBytes(std::string_view Bytes) {
  std::string Out;
  Out.reserve(Bytes.size());
  for (char c : Bytes) {
    unsigned char Byte = static_cast<unsigned char>(c);
    // Tested before NeedsEscape, which also holds for these two and would turn a quote into \x22.
    if (Byte == '"' || Byte == '\\') {
      Out.push_back('\\');
      Out.push_back(c);
    } else if (NeedsEscape(Byte)) {
      Out += "\\x";
      AppendHexByte(&Out, Byte);
    } else {
      Out.push_back(c);
    }
  }
  return Out;
}

std::string QuoteBytes(std::string_view Bytes) { return "\"" + EscapeBytes(Bytes) + "\""; }

std::string HexBytes(std::string_view Bytes) {
  std::string Out;
  Out.reserve(Bytes.size() * 2);
  for (char c : Bytes) AppendHexByte(&Out, static_cast<unsigned char>(c));
  return Out;
}

std::string FormatValue(std::string_view Bytes) {
  // A string as OS/2 programs store it ends with one zero byte; that byte counts as text.
  std::string_view Text = Bytes.ends_with('\0') ? Bytes.substr(0, Bytes.size() - 1) : Bytes;
  size_t Escapes = 0;
  for (char c : Text) {
    unsigned char Byte = static_cast<unsigned char>(c);
    if (NeedsEscape(Byte) && Byte != '"' && Byte != '\\') Escapes++;
  }
  // With 8 bytes of Text, 2 escapes give 8 <= 8 and the quoted form, 3 give 12 and the hex form.
  // Bytes is written, not Text, so the final zero is kept.
  if (Escapes * 4 <= Text.size()) return QuoteBytes(Bytes);
  return "hex:" + HexBytes(Bytes);
}

ByteForms QuotedForms() {
  return ByteForms{[](std::string_view Bytes) { return QuoteBytes(Bytes); },
                   [](std::string_view Bytes) { return FormatValue(Bytes); }};
}

bool ParseQuoted(std::string_view Text, size_t* Pos, std::string* Out, std::string* Error) {
  size_t i = *Pos;
  if (i >= Text.size() || Text[i] != '"') {
    *Error = "a quoted string (\"...\") was expected";
    return false;
  }
  Out->clear();
  for (i++; i < Text.size(); i++) {
    unsigned char Byte = static_cast<unsigned char>(Text[i]);
    if (Byte == '"') {
      *Pos = i + 1;
      return true;
    }
    if (Byte < 0x20 || Byte > 0x7E) {
      *Pos = i;
      *Error = "a byte outside printable ASCII must be written as \\xHH";
      return false;
    }
    if (Byte != '\\') {
      Out->push_back(static_cast<char>(Byte));
      continue;
    }
    if (i + 1 < Text.size() && (Text[i + 1] == '"' || Text[i + 1] == '\\')) {
      Out->push_back(Text[++i]);
      continue;
    }
    // Low is looked up only after High proved valid, so Low < 0 covers a missing x, a bad digit
    // and a Text that ends too early. \x41 gives 4 * 16 + 1 = 65, an 'A'.
    int High = i + 3 < Text.size() && Text[i + 1] == 'x' ? HexValue(Text[i + 2]) : -1;
    int Low = High >= 0 ? HexValue(Text[i + 3]) : -1;
    if (Low < 0) {
      *Pos = i;
      *Error = "a backslash must begin \\\\, \\\" or \\xHH";
      return false;
    }
    Out->push_back(static_cast<char>(High * 16 + Low));
    // With the loop's own i++ this passes the four characters of \xHH.
    i += 3;
  }
  *Pos = i;
  *Error = "the closing quote is missing";
  return false;
}

bool ParseHex(std::string_view Text, std::string* Out, std::string* Error) {
  if (Text.size() % 2 != 0) {
    *Error = "hex digits come in pairs, one pair per byte";
    return false;
  }
  Out->clear();
  Out->reserve(Text.size() / 2);
  for (size_t i = 0; i < Text.size(); i += 2) {
    int High = HexValue(Text[i]);
    int Low = HexValue(Text[i + 1]);
    if (High < 0 || Low < 0) {
      *Error = "'" + std::string(Text.substr(High < 0 ? i : i + 1, 1)) + "' is not a hex digit";
      return false;
    }
    Out->push_back(static_cast<char>(High * 16 + Low));
  }
  return true;
}

bool ParseValue(std::string_view Text, size_t* Pos, std::string* Out, std::string* Error) {
  if (Text.substr(*Pos, 4) != "hex:") return ParseQuoted(Text, Pos, Out, Error);
  size_t Start = *Pos + 4;
  // The digits end at the first other character, where *Pos is left for the caller. "hex:" alone
  // is an empty value, and an odd count is the one error ParseHex can find here.
  size_t End = Start;
  while (End < Text.size() && HexValue(Text[End]) >= 0) End++;
  if (!ParseHex(Text.substr(Start, End - Start), Out, Error)) {
    *Pos = Start;
    return false;
  }
  *Pos = End;
  return true;
}

std::string JsonBytes(std::string_view Bytes) {
  for (char c : Bytes) {
    // One high byte sends the whole string to hex, so a reader never meets a mixture of text and
    // raw bytes.
    if (static_cast<unsigned char>(c) >= 0x80) return "{\"hex\": \"" + HexBytes(Bytes) + "\"}";
  }
  std::string Out = "\"";
  for (char c : Bytes) {
    unsigned char Byte = static_cast<unsigned char>(c);
    if (Byte == '"' || Byte == '\\') {
      Out.push_back('\\');
      Out.push_back(c);
    } else if (Byte < 0x20 || Byte == 0x7F) {
      Out += "\\u00";
      AppendHexByte(&Out, Byte);
    } else {
      Out.push_back(c);
    }
  }
  return Out + "\"";
}

std::vector<std::string_view> SplitTerminated(std::string_view Text, char Separator) {
  std::vector<std::string_view> Pieces;
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find(Separator, Start);
    // Start then becomes Text.size() + 1, which ends the loop.
    if (End == std::string_view::npos) End = Text.size();
    Pieces.push_back(Text.substr(Start, End - Start));
    Start = End + 1;
  }
  return Pieces;
}

bool MatchesGlob(const std::string& Pattern, const std::string& Name) {
  // c_str() ends at the first zero byte, so "ab\0c" would otherwise match the pattern "ab".
  if (Name.find('\0') != std::string::npos || Pattern.find('\0') != std::string::npos) return false;
  return fnmatch(Pattern.c_str(), Name.c_str(), 0) == 0;
}
