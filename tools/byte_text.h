// Printable forms of the byte strings a profile holds (names and values have no code page): the
// quoted form, the hex form and the JSON form, and the parsers of the first two. Used by every
// command that prints names or values and by the export text form.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Bytes 0x20 to 0x7E stand for themselves, except '"' and '\' which become \" and \\; every other
// byte becomes \xHH (two lower-case hex digits). Never fails and never loses a byte.
std::string EscapeBytes(std::string_view Bytes);
// EscapeBytes between double quotes.
std::string QuoteBytes(std::string_view Bytes);
// Two lower-case hex digits per byte, nothing between them.
std::string HexBytes(std::string_view Bytes);

// A value as the export and dump forms write it: the quoted form when at most a quarter of its
// bytes need an escape, not counting one final zero byte (a string as OS/2 programs store it),
// else "hex:" and the hex form. An empty value is "".
std::string FormatValue(std::string_view Bytes);

// How names and values appear in readable output (dump, diff, watch, batch's answers).
struct ByteForms {
  std::function<std::string(std::string_view)> Name;
  std::function<std::string(std::string_view)> Value;
};
// QuoteBytes for names and FormatValue for values.
ByteForms QuotedForms();

// Reads a quoted form that starts at Text[*Pos] (the opening quote). On success stores the bytes in
// Out, moves *Pos past the closing quote and returns true; otherwise returns false with Error set
// to a sentence and *Pos at the offending character.
bool ParseQuoted(std::string_view Text, size_t* Pos, std::string* Out, std::string* Error);
// Reads an even number of hex digits (either case). Returns false, with Error set, on anything
// else.
bool ParseHex(std::string_view Text, std::string* Out, std::string* Error);
// Reads a value in either form FormatValue writes, starting at Text[*Pos].
bool ParseValue(std::string_view Text, size_t* Pos, std::string* Out, std::string* Error);

// A JSON string when every byte is below 0x80 (control bytes as \uXXXX escapes, so each code
// point is one byte); otherwise an object {"hex": "..."} with the hex form.
std::string JsonBytes(std::string_view Bytes);

// The pieces of Text that each end at Separator (the last one may end at the end of Text instead):
// "a\nb\n" and "a\nb" both give "a", "b"; an empty Text gives none.
std::vector<std::string_view> SplitTerminated(std::string_view Text, char Separator);

// Whether Name matches Pattern as a shell glob does a file name (fnmatch(3) without flags): * any
// bytes, ? one byte, [...] one of a set, \ quotes the next character. A name may hold any byte
// but a zero byte (requests cannot carry one); one that does matches nothing.
bool MatchesGlob(const std::string& Pattern, const std::string& Name);
