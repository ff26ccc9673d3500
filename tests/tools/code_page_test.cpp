// Names and values in a code page: every byte shows as text that reads back into it, typed text
// becomes the code page's bytes, and what a code page lacks is refused.
#include "tools/code_page.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tools/failure.h"

namespace {

class CodePageTest : public testing::Test {
 protected:
  // The terminal's encoding comes from the locale: UTF-8 here, whatever the test runs under.
  void SetUp() override { ASSERT_EQ(setenv("LC_ALL", "C.UTF-8", 1), 0); }
};

TEST_F(CodePageTest, EveryByteShowsAsTextThatReadsBack) {
  for (const char* Name : {"cp437", "cp850", "cp852", "cp866"}) {
    SCOPED_TRACE(Name);
    CodePage Page(Name);
    std::string Every;
    for (int b = 1; b < 256; b++) Every.push_back(static_cast<char>(b));
    std::string Shown = Page.Show(Every);
    EXPECT_EQ(Page.Take(Shown), Every);
    EXPECT_EQ(Page.Take(Page.Show(std::string(1, '\0'))), std::string(1, '\0'));
  }
}

struct ShowCase {
  const char* Why;
  std::string Bytes;
  const char* Shown;
};

TEST_F(CodePageTest, ShowsTheTerminalsCharacters) {
  using namespace std::string_literals;
  CodePage Page("cp850");
  const ShowCase Cases[] = {
      {"the German name of the real file", "Code_einf\x81gen",
       "Code_einf\xC3\xBC"
       "gen"},
      {"umlauts and sharp s", "\x84\x94\x81\xE1\x8E\x99\x9A",
       "\xC3\xA4\xC3\xB6\xC3\xBC\xC3\x9F\xC3\x84\xC3\x96\xC3\x9C"},
      {"a backslash is doubled", "C:\\OS2", "C:\\\\OS2"},
      {"control bytes stay escapes", "text\0\n"s, "text\\x00\\x0a"},
      {"a quote is itself", "say \"hi\"", "say \"hi\""},
  };
  for (const ShowCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    EXPECT_EQ(Page.Show(C.Bytes), C.Shown);
    EXPECT_EQ(Page.Take(C.Shown), C.Bytes);
  }
  EXPECT_EQ(Page.Quote("say \"\x81\""), "\"say \\\"\xC3\xBC\\\"\"");
}

TEST_F(CodePageTest, TypedTextAndEscapesBecomeTheBytes) {
  CodePage Page("cp850");
  EXPECT_EQ(Page.Take("Code_einf\\x81gen"), "Code_einf\x81gen") << "the form dump prints";
  EXPECT_EQ(Page.Take("Gr\xC3\xB6\xC3\x9F"
                      "e"),
            "Gr\x94\xE1"
            "e");
  EXPECT_EQ(Page.Take("a\\\"b"), "a\"b");
  for (const char* Bad : {"\xE2\x82\xAC", "C:\\OS2", "\\x4", "end\\"}) {
    SCOPED_TRACE(Bad);
    EXPECT_THROW(Page.Take(Bad), Failure);
  }
  EXPECT_THROW(CodePage("no-such-code-page"), Failure);
}

// A value is text or hex:DIGITS by what the code page makes of it, not by its raw bytes: three
// bytes of which one is no ASCII character are mostly text in cp850.
TEST_F(CodePageTest, AValueIsJudgedTextAfterTheConversion) {
  using namespace std::string_literals;
  CodePage Page("cp850");
  ByteForms Forms = FormsOf(&Page);
  const ShowCase Cases[] = {
      {"Ma\xe1 is a word in cp850", "Ma\xE1", "\"Ma\xC3\x9F\""},
      {"so is a word with umlauts and its final zero byte",
       "Gr\x94\xE1"
       "e\0"s,
       "\"Gr\xC3\xB6\xC3\x9F"
       "e\\x00\""},
      {"control bytes are still no text", "\x01\x02\x03\x04", "hex:01020304"},
      {"one control byte in four is", "abc\x01", "\"abc\\x01\""},
  };
  for (const ShowCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    EXPECT_EQ(Forms.Value(C.Bytes), C.Shown);
  }
  EXPECT_EQ(QuotedForms().Value("Ma\xE1"), "hex:4d61e1") << "without a code page, bytes decide";
}

}  // namespace
