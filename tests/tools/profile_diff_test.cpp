// Key-level differences between two profiles: pairing by name and occurrence, the order they come
// in, and the readable and JSON lines.
#include "tools/profile_diff.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds pairs of small profiles, written out as nested lists, to DiffProfiles and compares the
// changes as printed text. Readable joins the lines of FormatChange, so one expected string fixes
// the content, number and order of the changes; an empty string means no difference. The JSON test
// does the same through ChangeJson and adds the line ends itself.
std::string Readable(const std::vector<ProfileChange>& Changes) {
  std::string Out;
  for (const ProfileChange& Change : Changes) Out += FormatChange(Change, QuotedForms());
  return Out;
}

// OnlyApp stands last with a null default, so cases that compare whole profiles can leave it out.
struct DiffCase {
  const char* Why;
  ProfileModel Before;
  ProfileModel After;
  const char* Expected;
  const char* OnlyApp = nullptr;
};

TEST(ProfileDiff, ChangesInProfileOrder) {
  using namespace std::string_literals;
  // A removed entry comes before the surviving entry that followed it: "gone" stood before "same",
  // so it leads its list. With no survivor after it, it comes behind the additions, as "Empty"
  // does after "Other". The s suffix keeps zero bytes inside the literals, which a plain C string
  // would end at.
  const DiffCase Cases[] = {
      {"equal profiles", {{"A", {{"k", "v"}}}}, {{"A", {{"k", "v"}}}}, ""},
      {"order alone is no difference",
       {{"A", {{"k", "1"}, {"l", "2"}}}, {"B", {}}},
       {{"B", {}}, {"A", {{"l", "2"}, {"k", "1"}}}},
       ""},
      {"added, removed and changed keys, in the order they stand",
       {{"A", {{"gone", "1"}, {"same", "2"}, {"new", "3"}}}},
       {{"A", {{"same", "2"}, {"added", "x"}, {"new", "4"}}}},
       "- \"A\" \"gone\" = \"1\"\n"
       "+ \"A\" \"added\" = \"x\"\n"
       "~ \"A\" \"new\" = \"3\" -> \"4\"\n"},
      {"a removed application lists each of its keys where it stood",
       {{"A", {{"a", "1"}}}, {"Gone", {{"x", "1"}, {"y", "2"}}}, {"C", {{"c", "1"}}}},
       {{"A", {{"a", "1"}}}, {"C", {{"c", "2"}}}},
       "- \"Gone\" \"x\" = \"1\"\n"
       "- \"Gone\" \"y\" = \"2\"\n"
       "~ \"C\" \"c\" = \"1\" -> \"2\"\n"},
      {"applications without keys appear as themselves",
       {{"Empty", {}}},
       {{"Other", {}}},
       "+ \"Other\" (no keys)\n"
       "- \"Empty\" (no keys)\n"},
      {"an application that lost its last key still exists",
       {{"A", {{"k", "v"}}}},
       {{"A", {}}},
       "- \"A\" \"k\" = \"v\"\n"},
      {"duplicates pair in order: the second with the second",
       {{"D", {{"k", "1"}, {"k", "2"}}}, {"D", {{"k", "3"}}}},
       {{"D", {{"k", "1"}, {"k", "9"}}}},
       "~ \"D\" \"k\" = \"2\" -> \"9\"\n"
       "- \"D\" \"k\" = \"3\"\n"},
      {"bytes of no code page, and a value that turns to hex",
       {{"A\x81"s, {{"k\0x"s, "text\0"s}}}},
       {{"A\x81"s, {{"k\0x"s, "\x01\x02\x03\x04"s}}}},
       "~ \"A\\x81\" \"k\\x00x\" = \"text\\x00\" -> hex:01020304\n"},
      {"one application only",
       {{"A", {{"k", "1"}}}, {"B", {{"k", "1"}}}},
       {{"A", {{"k", "2"}}}, {"B", {{"k", "2"}}}},
       "~ \"B\" \"k\" = \"1\" -> \"2\"\n",
       "B"},
  };
  for (const DiffCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    std::string Only = C.OnlyApp == nullptr ? "" : C.OnlyApp;
    // A null pointer asks for all applications. An empty string is not the same request, so the
    // pointer and not the content of Only makes the choice.
    EXPECT_EQ(Readable(DiffProfiles(C.Before, C.After, C.OnlyApp ? &Only : nullptr)), C.Expected);
  }
}

TEST(ProfileDiff, JsonNamesEachChange) {
  using namespace std::string_literals;
  ProfileModel Before = {{"A", {{"k", "1"}, {"gone", "\xff"s}}}, {"E", {}}};
  ProfileModel After = {{"A", {{"k", "2"}, {"new", "n\0"s}}}};
  std::string Out;
  for (const ProfileChange& Change : DiffProfiles(Before, After)) Out += ChangeJson(Change) + "\n";
  EXPECT_EQ(Out,
            "{\"change\": \"changed\", \"application\": \"A\", \"key\": \"k\", \"old\": \"1\", "
            "\"new\": \"2\"}\n"
            "{\"change\": \"added\", \"application\": \"A\", \"key\": \"new\", \"value\": "
            "\"n\\u0000\"}\n"
            "{\"change\": \"removed\", \"application\": \"A\", \"key\": \"gone\", \"value\": "
            "{\"hex\": \"ff\"}}\n"
            "{\"change\": \"removed\", \"application\": \"E\"}\n");
}

}  // namespace
