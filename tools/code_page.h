// Names and values in a code page (--codepage): the bytes a profile holds shown as text in the
// terminal's encoding, and text typed there turned back into those bytes, through iconv(3).
//
// The shown form is the text itself, except a backslash, written \\, and a byte that is a control
// character or has no character in the terminal's encoding (or none in the code page), written
// \xHH; so it reads back into the very bytes it came from. The typed form is the same: \\ and \xHH
// (also \" for a quote) stand for themselves, and every other character is converted.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/byte_text.h"

class CodePage {
 public:
  // The code page Name as iconv knows it (cp437, cp850, cp852, cp866 ...), against the terminal's
  // encoding as the locale gives it. Throws Failure(ExitUsage) when iconv converts neither way.
  explicit CodePage(const std::string& Name);
  ~CodePage();
  CodePage(const CodePage&) = delete;
  CodePage& operator=(const CodePage&) = delete;

  std::string Show(std::string_view Bytes) const { return Show(Bytes, nullptr); }
  // Show, and counts into *Escaped the bytes it wrote as \xHH.
  std::string Show(std::string_view Bytes, size_t* Escaped) const;
  // Throws Failure(ExitUsage) for a character the code page does not have, or a backslash that
  // begins none of \\, \" and \xHH.
  std::string Take(std::string_view Text) const;
  // Show between double quotes, with a quote inside written \".
  std::string Quote(std::string_view Bytes) const;

 private:
  std::string Name_;
  std::string Terminal_;  // the locale's encoding
  void* ToTerminal_;      // iconv descriptors
  void* FromTerminal_;
};

// The forms of names and values in readable output: quoted in Page, a value that is mostly bytes
// no character stands for as hex: digits; the quoted forms of byte_text.h when Page is null. With a
// page, "mostly" is judged on the converted text, so a value whose bytes are the page's letters
// shows as text wherever it appears.
ByteForms FormsOf(const CodePage* Page);
