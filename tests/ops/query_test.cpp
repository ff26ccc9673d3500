// Queries: every form in every mode against buffers of many sizes, what a missing name or a bad
// handle gives, buffers that are absent or negative, names too long to match, and the pending save.
#include "ops/query.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "ops/write.h"
#include "tests/support/profile_fixture.h"

namespace {

using namespace std::string_view_literals;

constexpr uint8_t Untouched = 0xEE;
constexpr int32_t Guard = 8;  // bytes beyond BufferSize that no query may write

enum class Target { Main, Empty, Dups, MinusOne, PastTheTable, ClosedSlot };

struct QueryCase {
  const char* Why;
  Target Profile;
  int32_t Mode;
  const char* AppName;
  const char* KeyName;
  int32_t BufferSize;
  bool NullBuffer;
  int32_t Result;
  int32_t Size;
  // The bytes expected at the start of the buffer; every other byte must be left untouched.
  // 0xEE stands for an untouched byte inside it.
  std::string_view Written;
};

constexpr int32_t Data = QueryData;
constexpr int32_t Measure = QuerySize;
constexpr int32_t Other = 2;

const QueryCase Cases[] = {
    // The list of applications A and XY: "A\0XY\0", then the closing zero byte.
    {"apps, 16 bytes: the whole list and its closing byte", Target::Main, Data, nullptr, nullptr,
     16, false, 0, 5, "A\0XY\0\0"sv},
    {"apps measured: closing byte counted and stored", Target::Main, Measure, nullptr, nullptr, 16,
     false, 0, 6, "\xEE\xEE\xEE\xEE\xEE\0"sv},
    {"apps, other mode: closing byte stored, not counted", Target::Main, Other, nullptr, nullptr,
     16, false, 0, 5, "\xEE\xEE\xEE\xEE\xEE\0"sv},
    {"apps, 5 bytes: the last name ends the buffer, no closing byte", Target::Main, Data, nullptr,
     nullptr, 5, false, 0, 5, "A\0XY\0"sv},
    {"apps, 3 bytes: XY cut after X", Target::Main, Data, nullptr, nullptr, 3, false, 0, 3,
     "A\0X"sv},
    {"apps, 2 bytes: XY not counted at all", Target::Main, Data, nullptr, nullptr, 2, false, 0, 2,
     "A\0"sv},
    {"apps, 0 bytes: cut before the first byte, still found", Target::Main, Data, nullptr, nullptr,
     0, false, 0, 0, ""sv},
    {"apps measured into 0 bytes", Target::Main, Measure, nullptr, nullptr, 0, false, 0, 6, ""sv},
    {"a key name without an application name lists applications", Target::Main, Data, nullptr,
     "ten", 16, false, 0, 5, "A\0XY\0\0"sv},
    {"apps of an empty profile", Target::Empty, Data, nullptr, nullptr, 16, false, 0, 0, "\0"sv},
    {"apps of an empty profile measured", Target::Empty, Measure, nullptr, nullptr, 16, false, 0, 0,
     "\0"sv},
    {"apps of an empty profile, other mode", Target::Empty, Other, nullptr, nullptr, 16, false, 0,
     0, "\0"sv},
    // The keys of A: "ten\0e\0".
    {"keys of A", Target::Main, Data, "A", nullptr, 16, false, 0, 6, "ten\0e\0\0"sv},
    {"keys of A measured", Target::Main, Measure, "A", nullptr, 16, false, 0, 7,
     "\xEE\xEE\xEE\xEE\xEE\xEE\0"sv},
    {"keys of A, other mode", Target::Main, Other, "A", nullptr, 16, false, 0, 6,
     "\xEE\xEE\xEE\xEE\xEE\xEE\0"sv},
    {"keys of A, 4 bytes: the first name cut", Target::Main, Data, "A", nullptr, 4, false, 0, 4,
     "ten\0"sv},
    {"keys of A, 0 bytes", Target::Main, Data, "A", nullptr, 0, false, 0, 0, ""sv},
    {"keys of a missing application: not found, empty list closed", Target::Main, Data, "Q",
     nullptr, 16, false, 1, 0, "\0"sv},
    {"keys of a missing application measured", Target::Main, Measure, "Q", nullptr, 16, false, 1, 0,
     "\0"sv},
    {"keys of a missing application into 0 bytes", Target::Main, Data, "Q", nullptr, 0, false, 1, 0,
     ""sv},
    {"names are case-sensitive", Target::Main, Data, "a", nullptr, 16, false, 1, 0, "\0"sv},
    {"a prefix of a name is not the name", Target::Main, Data, "X", nullptr, 16, false, 1, 0,
     "\0"sv},
    // The value of A/ten: ten bytes, nothing written after them.
    {"a 10-byte value into 4 bytes", Target::Main, Data, "A", "ten", 4, false, 0, 4, "0123"sv},
    {"a 10-byte value into 10 bytes", Target::Main, Data, "A", "ten", 10, false, 0, 10,
     "0123456789"sv},
    {"a 10-byte value into 16 bytes: no byte after it", Target::Main, Data, "A", "ten", 16, false,
     0, 10, "0123456789"sv},
    {"a value measured copies nothing", Target::Main, Measure, "A", "ten", 4, false, 0, 10, ""sv},
    {"a value, other mode, copies nothing", Target::Main, Other, "A", "ten", 16, false, 0, 10,
     ""sv},
    {"an empty value is found", Target::Main, Data, "A", "e", 16, false, 0, 0, ""sv},
    {"an empty value measured", Target::Main, Measure, "A", "e", 16, false, 0, 0, ""sv},
    {"a value of the second application", Target::Main, Data, "XY", "k", 16, false, 0, 1, "v"sv},
    {"a missing key", Target::Main, Data, "A", "nope", 16, false, 1, 0, ""sv},
    {"a key of another application is not searched", Target::Main, Data, "A", "k", 16, false, 1, 0,
     ""sv},
    {"a value of a missing application", Target::Main, Data, "Q", "ten", 16, false, 1, 0, ""sv},
    // Two applications named D, as a file can hold them: only the first is ever looked at.
    {"duplicates: the first application's keys", Target::Dups, Data, "D", nullptr, 16, false, 0, 2,
     "a\0\0"sv},
    {"duplicates: the first application's value", Target::Dups, Data, "D", "a", 16, false, 0, 1,
     "1"sv},
    {"duplicates: the second application is not searched", Target::Dups, Data, "D", "b", 16, false,
     1, 0, ""sv},
    {"duplicates: both are listed", Target::Dups, Data, nullptr, nullptr, 16, false, 0, 6,
     "D\0D\0N\0\0"sv},
    // An application without keys, as a file can hold it: its empty list counts as not found.
    {"keys of an application without keys", Target::Dups, Data, "N", nullptr, 16, false, 1, 0,
     "\0"sv},
    {"keys of an application without keys measured", Target::Dups, Measure, "N", nullptr, 16, false,
     1, 0, "\0"sv},
    // Handles that name no profile.
    {"handle -1", Target::MinusOne, Data, nullptr, nullptr, 16, false, -1, 0, ""sv},
    {"handle 1024", Target::PastTheTable, Measure, "A", "ten", 16, false, -1, 0, ""sv},
    {"a closed slot", Target::ClosedSlot, Data, "A", nullptr, 16, false, -1, 0, ""sv},
    // No buffer, or a negative size: answered as for 0 bytes, nothing written.
    {"no buffer: apps as for 0 bytes", Target::Main, Data, nullptr, nullptr, 16, true, 0, 0, ""sv},
    {"no buffer: apps measured", Target::Main, Measure, nullptr, nullptr, 16, true, 0, 6, ""sv},
    {"no buffer: a value as for 0 bytes", Target::Main, Data, "A", "ten", 16, true, 0, 0, ""sv},
    {"no buffer: a value measured", Target::Main, Measure, "A", "ten", 16, true, 0, 10, ""sv},
    {"no buffer: keys of a missing application", Target::Main, Data, "Q", nullptr, 16, true, 1, 0,
     ""sv},
    {"negative size: apps", Target::Main, Data, nullptr, nullptr, -5, false, 0, 0, ""sv},
    {"negative size: apps measured", Target::Main, Measure, nullptr, nullptr, -5, false, 0, 6,
     ""sv},
    {"negative size: a value", Target::Main, Data, "A", "ten", -1, false, 0, 0, ""sv},
    {"negative size: keys of a missing application", Target::Main, Other, "Q", nullptr, -1, false,
     1, 0, ""sv},
};

class QueryTest : public ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    WriteTreeFile(File("MAIN.INI"),
                  {{"A", {{"ten", "0123456789"}, {"e", ""}}}, {"XY", {{"k", "v"}}}});
    Main = OpenName(File("MAIN.INI"));
    Empty = OpenName(File("EMPTY.INI"));
    WriteTreeFile(File("DUPS.INI"),
                  {{"D", {{"a", "1"}}}, {"D", {{"b", "2"}, {"a", "3"}}}, {"N", {}}});
    Dups = OpenName(File("DUPS.INI"));
    ProfileHandle Gone = OpenName(File("GONE.INI"));
    ASSERT_EQ(CloseHandle(Gone), 0);
    Closed = Gone;
    ASSERT_GE(Main, 0);
    ASSERT_GE(Empty, 0);
    ASSERT_GE(Dups, 0);
  }
  ProfileHandle HandleFor(Target T) const {
    switch (T) {
      case Target::Main:
        return Main;
      case Target::Empty:
        return Empty;
      case Target::Dups:
        return Dups;
      case Target::MinusOne:
        return -1;
      case Target::PastTheTable:
        return 1024;
      case Target::ClosedSlot:
        return Closed;
    }
    return -1;
  }
  ProfileHandle Main = -1, Empty = -1, Dups = -1, Closed = -1;
};

TEST_F(QueryTest, FormsModesAndBuffers) {
  for (const QueryCase& C : Cases) {
    SCOPED_TRACE(C.Why);
    std::vector<uint8_t> Buffer(static_cast<size_t>(std::max(C.BufferSize, 0) + Guard), Untouched);
    std::vector<uint8_t> Expected = Buffer;
    for (size_t i = 0; i < C.Written.size(); ++i) Expected[i] = static_cast<uint8_t>(C.Written[i]);
    int32_t Size = -7;
    int32_t Result = QueryProfile(HandleFor(C.Profile), C.Mode, C.AppName, C.KeyName,
                                  C.NullBuffer ? nullptr : Buffer.data(), C.BufferSize, &Size);
    EXPECT_EQ(Result, C.Result);
    EXPECT_EQ(Size, C.Size);
    EXPECT_EQ(Buffer, Expected);
  }
  // No query is a change: nothing was saved.
  EXPECT_EQ(EntryOf(Main)->Dirty, 0);
}

// A name that no record could hold matches nothing, and is measured only as far as that limit: the
// name below runs into an unreadable page without a zero byte.
TEST_F(QueryTest, ANameTooLongForARecordMatchesNothing) {
  const std::string Longest(MaxNameChars, 'a');
  const uint8_t V[] = {'v'};
  ASSERT_EQ(WriteProfile(Main, Longest.c_str(), "k", V, 1), 0);
  int32_t Size = 0;
  EXPECT_EQ(QueryProfile(Main, QuerySize, Longest.c_str(), "k", nullptr, 0, &Size), 0);
  EXPECT_EQ(Size, 1);

  const size_t Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t Span = (MaxNameChars + 1 + Page - 1) / Page * Page;
  auto* Block = static_cast<char*>(
      mmap(nullptr, Span + Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(Block, MAP_FAILED);
  ASSERT_EQ(mprotect(Block + Span, Page, PROT_NONE), 0);
  char* Unended = Block + Span - (MaxNameChars + 1);  // 65535 bytes, then the guard page
  memset(Unended, 'a', MaxNameChars + 1);
  uint8_t Buffer[4] = {Untouched, Untouched, Untouched, Untouched};
  EXPECT_EQ(QueryProfile(Main, QueryData, Unended, "k", Buffer, 4, &Size), 1);
  EXPECT_EQ(QueryProfile(Main, QueryData, "A", Unended, Buffer, 4, &Size), 1);
  EXPECT_EQ(QueryProfile(Main, QueryData, Unended, nullptr, Buffer, 4, &Size), 1);
  EXPECT_EQ(Size, 0);
  EXPECT_EQ(Buffer[0], 0);  // the empty list of a missing application is still closed
  EXPECT_EQ(WriteProfile(Main, Unended, "k", V, 1), 1);
  EXPECT_EQ(WriteProfile(Main, "A", Unended, V, 1), 1);
  munmap(Block, Span + Page);
}

// A change whose save failed is in memory at once and reaches the disk with the next query.
TEST_F(QueryTest, AQueryCompletesAPendingSave) {
  FaultFailNth(Service::Move, 1, ERROR_ACCESS_DENIED, false);
  const uint8_t New[] = {'n', 'e', 'w'};
  EXPECT_EQ(WriteProfile(Main, "XY", "k", New, 3), 0);
  EXPECT_TRUE(FaultFired());
  EXPECT_EQ(EntryOf(Main)->Dirty, 1);
  EXPECT_EQ(ReadTreeFile(File("MAIN.INI"))[1].Keys[0].Value, "v");

  uint8_t Buffer[8] = {};
  int32_t Size = 0;
  EXPECT_EQ(QueryProfile(Main, QueryData, "XY", "k", Buffer, 8, &Size), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Buffer), static_cast<size_t>(Size)), "new");
  EXPECT_EQ(EntryOf(Main)->Dirty, 0);
  EXPECT_EQ(ReadTreeFile(File("MAIN.INI"))[1].Keys[0].Value, "new");

  uint64_t Saved = InodeOf(File("MAIN.INI"));
  EXPECT_EQ(QueryProfile(Main, QuerySize, nullptr, nullptr, nullptr, 0, &Size), 0);
  EXPECT_EQ(InodeOf(File("MAIN.INI")), Saved) << "a clean profile was saved by a query";
}

}  // namespace
