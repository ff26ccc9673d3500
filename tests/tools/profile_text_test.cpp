// The export text form and the byte forms it is made of: every profile survives a round trip, and
// every malformed text is refused with its line.
#include "tools/profile_text.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "tools/byte_text.h"
#include "tools/failure.h"

namespace {

// Table-driven tests pin down the text forms of profiles and of single values. Profiles go through
// EncodeProfileText and DecodeProfileText and must come back equal, while malformed text must end
// in a Failure whose code and message are checked. DecodeChangeText, which takes deletions beside
// the app and key lines, is checked for the edits it yields, their order and their line numbers.
// The byte forms underneath (quoted, hex and JSON) and the glob matching have tables of their own.
std::string EveryByte() {
  std::string Bytes;
  // The counter is an int because a char cannot hold 256, so the end condition would never be met.
  for (int b = 0; b < 256; b++) Bytes.push_back(static_cast<char>(b));
  return Bytes;
}

struct ProfileCase {
  const char* Why;
  ProfileModel Profile;
};

TEST(ProfileText, RoundTripKeepsEverything) {
  using namespace std::string_literals;
  // The s suffix keeps zero bytes: "a\0b"s has three bytes, while the plain literal would become a
  // string that stops after the a.
  const ProfileCase Cases[] = {
      {"an empty profile", {}},
      {"an application without keys between two with keys",
       {{"A", {{"k", "v"}}}, {"Empty", {}}, {"B", {{"k", "w"}}}}},
      {"duplicate applications and keys keep their order",
       {{"Dup", {{"k", "1"}, {"k", "2"}}}, {"Dup", {{"k", "3"}}}}},
      {"names with zero bytes inside, as the loader keeps them",
       {{"a\0b"s, {{"x\0"s, "\0\0"s}}}, {""s, {{""s, ""s}}}}},
      {"every byte value in a name and a value", {{EveryByte(), {{EveryByte(), EveryByte()}}}}},
      {"quotes, backslashes and hex-looking text",
       {{"\"\\", {{"hex:00", "\\x41\""}, {"k", "hex:zz"}}}}},
      {"the largest value", {{"A", {{"k", std::string(MaxValueLength, '\xff')}}}}},
      {"a string value with its zero byte", {{"PM", {{"Path", "C:\\OS2\0"s}}}}},
  };
  for (const ProfileCase& Case : Cases) {
    SCOPED_TRACE(Case.Why);
    std::string Text = EncodeProfileText(Case.Profile);
    for (char c : Text) {
      // Where char is signed, a byte above 0x7F is negative and fails the lower bound; where it is
      // unsigned, it fails the upper one. ASSERT stops at the first bad byte instead of reporting
      // thousands in the largest value.
      ASSERT_TRUE(c == '\n' || (c >= 0x20 && c <= 0x7E)) << "the text is printable ASCII";
    }
    ProfileModel Back = DecodeProfileText(Text);
    // Applications and keys are compared by position, so merging the two "Dup" applications would
    // fail here with 1 against 2, and swapping them would fail on their keys. The size checks also
    // keep the indexes below in range.
    ASSERT_EQ(Back.size(), Case.Profile.size());
    for (size_t a = 0; a < Back.size(); a++) {
      EXPECT_EQ(Back[a].Name, Case.Profile[a].Name);
      ASSERT_EQ(Back[a].Keys.size(), Case.Profile[a].Keys.size());
      for (size_t k = 0; k < Back[a].Keys.size(); k++) {
        EXPECT_EQ(Back[a].Keys[k].Name, Case.Profile[a].Keys[k].Name);
        EXPECT_EQ(Back[a].Keys[k].Value, Case.Profile[a].Keys[k].Value);
      }
    }
  }
}

TEST(ProfileText, TheDocumentedExampleReads) {
  using namespace std::string_literals;
  // The text mixes what a hand-edited file may contain: comments before the header and after the
  // end line, an empty line, one CRLF line end, indents of spaces and of a tab, and several blanks
  // before a value.
  ProfileModel Profile = DecodeProfileText(
      "# a comment\n"
      "ombrix-profile 1\n"
      "\n"
      "app \"PM_Colors\"\r\n"
      "  key \"Background\" \"255 255 255\\x00\"\n"
      "\tkey \"Flags\"   hex:0100FF00\n"
      "app \"Empty\"\n"
      "end\n"
      "# trailing comment\n");
  ASSERT_EQ(Profile.size(), 2u);
  EXPECT_EQ(Profile[0].Name, "PM_Colors");
  ASSERT_EQ(Profile[0].Keys.size(), 2u);
  EXPECT_EQ(Profile[0].Keys[0].Value, "255 255 255\0"s);
  // The eight digits of 0100FF00 give four bytes, and the s suffix makes the expected string hold
  // its two zero bytes as well.
  EXPECT_EQ(Profile[0].Keys[1].Value, "\x01\x00\xff\x00"s);
  EXPECT_TRUE(Profile[1].Keys.empty());
}

// Text is a plain C string, so a case cannot contain a raw zero byte: the text would end there.
struct BadText {
  const char* Why;
  const char* Text;
  const char* Expected;  // a part of the message
};

TEST(ProfileText, MalformedTextIsRefusedWithItsLine) {
  const BadText Cases[] = {
      {"empty input", "", "empty"},
      {"no header", "app \"A\"\nend\n", "line 1"},
      {"another version", "ombrix-profile 2\nend\n", "ombrix-profile 1"},
      {"cut short before end", "ombrix-profile 1\napp \"A\"\n", "cut short"},
      {"a key before any app", "ombrix-profile 1\nkey \"k\" \"v\"\nend\n", "line 2"},
      {"an unclosed quote", "ombrix-profile 1\napp \"A\nend\n", "closing quote"},
      {"a bad escape", "ombrix-profile 1\napp \"\\q\"\nend\n", "backslash"},
      {"a short hex escape", "ombrix-profile 1\napp \"\\x4\"\nend\n", "backslash"},
      {"a raw byte above 0x7e", "ombrix-profile 1\napp \"\xc3\xa9\"\nend\n", "\\xHH"},
      {"odd hex digits", "ombrix-profile 1\napp \"A\"\nkey \"k\" hex:abc\nend\n", "pairs"},
      {"a key without value", "ombrix-profile 1\napp \"A\"\nkey \"k\"\nend\n", "line 3"},
      {"text after a value", "ombrix-profile 1\napp \"A\"\nkey \"k\" \"v\" x\nend\n",
       "end of the line"},
      {"an unknown line", "ombrix-profile 1\nvalue \"A\"\nend\n", "begins with"},
      {"something after end", "ombrix-profile 1\nend\napp \"A\"\n", "follow"},
      {"delete lines belong to load text", "ombrix-profile 1\napp \"A\"\ndelete-key \"k\"\nend\n",
       "import text line 3"},
  };
  for (const BadText& Case : Cases) {
    SCOPED_TRACE(Case.Why);
    try {
      DecodeProfileText(Case.Text);
      // Reached only if the decoder returned without throwing. ADD_FAILURE does not end the test,
      // so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const Failure& Error) {
      EXPECT_EQ(Error.Code, ExitUsage);
      EXPECT_NE(std::string(Error.what()).find(Case.Expected), std::string::npos) << Error.what();
    }
  }
}

TEST(ProfileText, LimitsOfTheFormatAreKept) {
  std::string LongName(MaxNameChars + 1, 'n');
  EXPECT_THROW(DecodeProfileText("ombrix-profile 1\napp \"" + LongName + "\"\nend\n"), Failure);
  std::string Fits(MaxNameChars, 'n');
  EXPECT_EQ(DecodeProfileText("ombrix-profile 1\napp \"" + Fits + "\"\nend\n")[0].Name, Fits);
  // Two digits make one byte, so this value is one byte over the limit but still has whole pairs,
  // and an odd digit count cannot be the cause of the refusal. The longest value that fits is
  // covered by the round trip test.
  std::string TooLong = "hex:" + std::string((MaxValueLength + 1) * 2, '0');
  EXPECT_THROW(DecodeProfileText("ombrix-profile 1\napp \"A\"\nkey \"k\" " + TooLong + "\nend\n"),
               Failure);
}

struct FormCase {
  const char* Why;
  std::string Bytes;
  const char* Value;  // FormatValue
  const char* Json;   // JsonBytes
};

TEST(ByteText, FormsOfValuesAndNames) {
  using namespace std::string_literals;
  const FormCase Cases[] = {
      {"plain text", "abc", "\"abc\"", "\"abc\""},
      {"empty", "", "\"\"", "\"\""},
      {"text with its zero byte stays text", "C:\\OS2\0"s, "\"C:\\\\OS2\\x00\"",
       "\"C:\\\\OS2\\u0000\""},
      {"a short string with its zero byte, as --zero stores it, stays text", "1\0"s, "\"1\\x00\"",
       "\"1\\u0000\""},
      {"a zero byte alone is a string too", "\0"s, "\"\\x00\"", "\"\\u0000\""},
      {"two zero bytes at the end are not", "ab\0\0"s, "hex:61620000", "\"ab\\u0000\\u0000\""},
      {"a binary number is hex", "\x01\x00\x00\x00"s, "hex:01000000",
       "\"\\u0001\\u0000\\u0000\\u0000\""},
      {"bytes above 0x7f make a JSON hex field", "caf\xc3\xa9", "hex:636166c3a9",
       "{\"hex\": \"636166c3a9\"}"},
  };
  for (const FormCase& Case : Cases) {
    SCOPED_TRACE(Case.Why);
    EXPECT_EQ(FormatValue(Case.Bytes), Case.Value);
    EXPECT_EQ(JsonBytes(Case.Bytes), Case.Json);
    std::string Back, Error;
    size_t Pos = 0;
    std::string Formatted = FormatValue(Case.Bytes);
    ASSERT_TRUE(ParseValue(Formatted, &Pos, &Back, &Error)) << Error;
    EXPECT_EQ(Back, Case.Bytes);
    // ParseValue must also move Pos past the whole form, for hex:61620000 from 0 to 12; a caller
    // that reads on from Pos depends on it.
    EXPECT_EQ(Pos, Formatted.size());
  }
}

struct GlobCase {
  const char* Why;
  std::string Pattern;
  std::string Name;
  bool Matches;
};

TEST(ByteText, GlobMatchesAsTheShellDoes) {
  using namespace std::string_literals;
  // The C++ literal "a\\*" is the three-byte pattern a\*, which matches a name made of an a and a
  // real star. Name is a std::string so that the last case can carry its zero byte.
  const GlobCase Cases[] = {
      {"a star matches any run", "db.*", "db.26075429", true},
      {"case counts", "DB.*", "db.1", false},
      {"a question mark is one byte", "SORT?", "SORT2", true},
      {"and not two", "SORT?", "SORT22", false},
      {"a set", "VIEW[46]", "VIEW4", true},
      {"a range outside the set", "VIEW[4-6]", "VIEW7", false},
      {"a backslash quotes a star", "a\\*", "a*", true},
      {"the quoted star is no wildcard", "a\\*", "ab", false},
      {"a slash is an ordinary byte", "*", "C:/OS2/x", true},
      {"bytes of no code page", "Code_einf?gen", "Code_einf\x81gen", true},
      {"the whole name must match", "Width", "WidthX", false},
      {"a name with a zero byte matches nothing", "*", "a\0b"s, false},
  };
  for (const GlobCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    EXPECT_EQ(MatchesGlob(C.Pattern, C.Name), C.Matches);
  }
}

TEST(ChangeText, SetsAndDeletesInTheirOrder) {
  using namespace std::string_literals;
  // The eight lines give four edits: the header, the end line and the two app lines yield none, so
  // "Empty" leaves no trace here.
  std::vector<ProfileEdit> Edits = DecodeChangeText(
      "ombrix-profile 1\n"
      "app \"A\"\n"
      "  key \"k\" \"v\\x00\"\n"
      "  delete-key \"old\"\n"
      "delete-app \"Gone\"\n"
      "  key \"l\" hex:ff\n"
      "app \"Empty\"\n"
      "end\n");
  using K = ProfileEdit::Kind;
  // The loop below runs over Edits but also indexes Expected, so a fifth edit would read past the
  // array.
  ASSERT_EQ(Edits.size(), 4u);
  // The last field is the line of the text that the edit came from, counted from 1. A deletion
  // leaves the fields it does not use empty: Value for a key, Key and Value for an application.
  const std::tuple<K, const char*, std::string, std::string, size_t> Expected[] = {
      {K::Set, "A", "k", "v\0"s, 3},
      {K::DeleteKey, "A", "old", "", 4},
      {K::DeleteApp, "Gone", "", "", 5},
      {K::Set, "A", "l", "\xff"s, 6},  // the app line in force stays across a delete-app
  };
  for (size_t i = 0; i < Edits.size(); i++) {
    SCOPED_TRACE(i);
    auto [What, App, Key, Value, Line] = Expected[i];
    EXPECT_EQ(Edits[i].What, What);
    // App is a const char* here, but the other side is a std::string, so the characters are
    // compared and not the pointers.
    EXPECT_EQ(Edits[i].App, App);
    EXPECT_EQ(Edits[i].Key, Key);
    EXPECT_EQ(Edits[i].Value, Value);
    EXPECT_EQ(Edits[i].Line, Line);
  }
}

TEST(ChangeText, MalformedTextIsRefusedWithItsLine) {
  // The messages say "load text" where DecodeProfileText says "import text", so these cases also
  // check that the user is told which kind of input was refused.
  const BadText Cases[] = {
      {"a delete-key before any app", "ombrix-profile 1\ndelete-key \"k\"\nend\n",
       "load text line 2: a delete-key line must follow an app line"},
      {"a delete-key without a name", "ombrix-profile 1\napp \"A\"\ndelete-key\nend\n",
       "load text line 3"},
      {"a delete-app with a value", "ombrix-profile 1\ndelete-app \"A\" \"v\"\nend\n",
       "end of the line"},
      {"cut short", "ombrix-profile 1\napp \"A\"\n  key \"k\" \"v\"\n",
       "load text ends before its \"end\" line"},
      {"an unknown line names every kind", "ombrix-profile 1\nremove \"A\"\nend\n",
       "\"delete-key\", \"delete-app\" or \"end\""},
  };
  for (const BadText& Case : Cases) {
    SCOPED_TRACE(Case.Why);
    try {
      DecodeChangeText(Case.Text);
      ADD_FAILURE() << "accepted";
    } catch (const Failure& Error) {
      // A Failure with another code would give the command a different exit status, so the code is
      // checked apart from the message.
      EXPECT_EQ(Error.Code, ExitUsage);
      EXPECT_NE(std::string(Error.what()).find(Case.Expected), std::string::npos) << Error.what();
    }
  }
}

}  // namespace
