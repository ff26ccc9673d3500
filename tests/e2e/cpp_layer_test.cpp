// The client library's C++ layer against the real daemon, where another client changes the same
// profile while it lists.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/ombrix_client.hpp"
#include "tests/e2e/daemon_process.h"

namespace {

// Key names of one width, so that a name cut at any byte is told from a whole one.
std::string KeyName(int Index) {
  char Name[16];
  std::snprintf(Name, sizeof Name, "Key-%05d", Index);
  return Name;
}

TEST(CppLayer, ListingsStayWholeAndInOrderWhileAnotherClientAddsKeys) {
  Daemon D;
  TempDir Dir;
  const std::string Profile = Dir.File("GROW.INI");
  constexpr int KeyCount = 2000;

  ombrix::Connection Reader(5000);
  int32_t Handle = Reader.OpenProfile(Profile);
  ASSERT_GE(Handle, 0);
  ASSERT_EQ(Reader.WriteValue(Handle, "Grow", KeyName(0), "0"), 0);
  EXPECT_EQ(Reader.ListNames(Handle, "Missing"), std::nullopt) << "no such application";

  std::atomic<bool> WriterDone{false};
  std::thread Writer([&] {
    ombrix::Connection C(5000);
    int32_t H = C.OpenProfile(Profile);
    for (int i = 1; i < KeyCount && H >= 0; i++) C.WriteValue(H, "Grow", KeyName(i), "v");
    if (H >= 0) C.CloseProfile(H);
    WriterDone = true;
  });

  size_t Lists = 0;
  size_t Longest = 0;
  while (!WriterDone || Lists == 0) {
    std::optional<std::vector<std::string>> Names = Reader.ListNames(Handle, "Grow");
    ASSERT_TRUE(Names.has_value());
    // Whole and in order: exactly the first N names the writer added, whatever N is.
    ASSERT_GE(Names->size(), Longest) << "names are only added";
    for (size_t i = 0; i < Names->size(); i++) {
      ASSERT_EQ((*Names)[i], KeyName(static_cast<int>(i))) << "listing " << Lists;
    }
    Longest = Names->size();
    Lists++;
  }
  Writer.join();
  EXPECT_EQ(Reader.ListKeys(Handle, "Grow").size(), static_cast<size_t>(KeyCount));
  EXPECT_EQ(Reader.ListApps(Handle), (std::vector<std::string>{"Grow"}));
  EXPECT_EQ(Reader.CloseProfile(Handle), 0);
}

// A value that another client keeps rewriting, short and long in turn, is always read whole: one
// of the two values it had, never one cut to the length it had a moment before.
TEST(CppLayer, AValueIsReadWholeWhileAnotherClientRewritesIt) {
  Daemon D;
  TempDir Dir;
  const std::string Profile = Dir.File("RACE.INI");
  const std::string Short = "s";
  const std::string Long(4000, 'L');
  constexpr int Rewrites = 1000;

  ombrix::Connection Reader(5000);
  int32_t Handle = Reader.OpenProfile(Profile);
  ASSERT_GE(Handle, 0);
  ASSERT_EQ(Reader.WriteValue(Handle, "Race", "Value", Short), 0);
  std::atomic<bool> WriterDone{false};
  std::thread Writer([&] {
    ombrix::Connection C(5000);
    int32_t H = C.OpenProfile(Profile);
    for (int i = 0; i < Rewrites && H >= 0; i++)
      C.WriteValue(H, "Race", "Value", i % 2 ? Short : Long);
    if (H >= 0) C.CloseProfile(H);
    WriterDone = true;
  });
  // A failure ends the reads but not the test at once: the writer must be joined first.
  size_t Reads = 0;
  bool Whole = true;
  while (Whole && (!WriterDone || Reads == 0)) {
    std::optional<std::vector<uint8_t>> Value = Reader.ReadValue(Handle, "Race", "Value");
    std::string Text = Value ? std::string(Value->begin(), Value->end()) : "(none)";
    Whole = Text == Short || Text == Long;
    EXPECT_TRUE(Whole) << "read " << Reads << ": " << Text.size() << " bytes";
    Reads++;
  }
  Writer.join();
  EXPECT_EQ(Reader.ReadValue(Handle, "Race", "Missing"), std::nullopt);
  EXPECT_EQ(Reader.CloseProfile(Handle), 0);
}

}  // namespace
