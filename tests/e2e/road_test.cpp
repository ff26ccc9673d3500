// Whole roads through the real daemon: a profile opened, listed, changed, read back, deleted from
// and closed by real clients, and found again after the daemon was killed and started anew; a
// relative name opened by a client.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/daemon_process.h"

namespace {

class Client {
 public:
  explicit Client(const std::string& Profile) {
    EXPECT_EQ(C_.Connect(), 0);
    EXPECT_EQ(OmbrixOpenProfile(C_.Get(), Profile.c_str(), &Handle), 0);
  }
  // The name list of the profile's applications (App null) or of App's keys.
  std::string List(const char* App) { return QueryText(C_.Get(), Handle, App, nullptr); }
  std::string Get(const char* App, const char* Key) {
    return QueryText(C_.Get(), Handle, App, Key);
  }
  // Sets (Value given), deletes a key (Value null) or deletes an application (Key null).
  int32_t Write(const char* App, const char* Key, const char* Value) {
    int32_t Result = -2;
    int32_t Size = Value != nullptr ? static_cast<int32_t>(std::string(Value).size()) : 0;
    EXPECT_EQ(OmbrixWriteProfile(C_.Get(), Handle, App, Key, Value, Size, &Result), 0);
    return Result;
  }
  int32_t Close() {
    int32_t Result = -2;
    EXPECT_EQ(OmbrixCloseProfile(C_.Get(), Handle, &Result), 0);
    return Result;
  }
  int32_t Handle = -1;

 private:
  Connection C_;
};

using namespace std::string_literals;

TEST(Road, AProfileIsChangedThroughTheDaemonAndSurvivesItsRestart) {
  TempDir Dir;
  const std::string Profile = Dir.File("ROAD.INI");
  {
    Daemon D;
    Client A(Profile);
    ASSERT_GE(A.Handle, 0);
    EXPECT_TRUE(FileExists(Profile)) << "a missing profile is created at its open";
    EXPECT_EQ(A.List(nullptr), "");
    EXPECT_EQ(A.Write("Colors", "Fore", "black"), 0);
    EXPECT_EQ(A.Write("Colors", "Back", "white"), 0);
    EXPECT_EQ(A.Write("Sizes", "Width", "80"), 0);
    EXPECT_EQ(A.List(nullptr), "Colors\0Sizes\0"s);
    EXPECT_EQ(A.List("Colors"), "Fore\0Back\0"s);
    EXPECT_EQ(A.Get("Colors", "Back"), "white");

    Client B(Profile);
    EXPECT_EQ(B.Handle, A.Handle) << "every client of one file shares its handle";
    EXPECT_EQ(B.Get("Sizes", "Width"), "80") << "and sees the same profile";
    EXPECT_EQ(B.Close(), 0);

    EXPECT_EQ(A.Write("Colors", "Fore", nullptr), 0) << "a key deleted";
    EXPECT_EQ(A.Get("Colors", "Fore"), "<1>");
    EXPECT_EQ(A.Write("Sizes", nullptr, nullptr), 0) << "an application deleted";
    EXPECT_EQ(A.List(nullptr), "Colors\0"s);
    EXPECT_EQ(A.Write("Colors", "Back", "grey"), 0);
    // Every change is on disk before its reply, so a killed daemon loses nothing.
    D.Kill();
  }
  Daemon Again;
  Client A(Profile);
  ASSERT_GE(A.Handle, 0);
  EXPECT_EQ(A.List(nullptr), "Colors\0"s);
  EXPECT_EQ(A.List("Colors"), "Back\0"s);
  EXPECT_EQ(A.Get("Colors", "Back"), "grey");
  EXPECT_EQ(A.Close(), 0);
  EXPECT_EQ(A.Close(), -1) << "the last close gave the handle back";
}

TEST(Road, ProfilesStayOpenAcrossConnectionsAndOthersAreServedMeanwhile) {
  TempDir Dir;
  const std::string First = Dir.File("FIRST.INI");
  const std::string Second = Dir.File("SECOND.INI");
  Daemon D;
  int32_t Kept = -1;
  {
    Client A(First);
    Kept = A.Handle;
    EXPECT_EQ(A.Write("App", "Key", "kept"), 0);
  }  // the connection goes without closing its handle
  Client Other(Second);
  EXPECT_NE(Other.Handle, Kept);
  EXPECT_EQ(Other.Write("App", "Key", "other"), 0);
  Client Again(First);
  EXPECT_EQ(Again.Handle, Kept) << "a handle outlives the connection that opened it";
  EXPECT_EQ(Again.Get("App", "Key"), "kept");
  EXPECT_EQ(Other.Get("App", "Key"), "other");
}

}  // namespace

namespace {

// A relative name means the client's working directory, never the daemon's: the library sends
// the absolute name.
TEST(Road, ARelativeNameIsTheClientsFileNotTheDaemons) {
  Daemon D;
  TempDir Here;
  const std::string Before = std::filesystem::current_path().string();
  std::filesystem::current_path(Here.Path());
  {
    Client Relative("rel.ini");
    EXPECT_GE(Relative.Handle, 0);
    EXPECT_EQ(Relative.Write("A", "k", "v"), 0);
    Client Absolute(Here.File("rel.ini"));
    EXPECT_EQ(Absolute.Handle, Relative.Handle) << "one profile, by either name";
    EXPECT_EQ(Absolute.Close(), 0);
    EXPECT_EQ(Relative.Close(), 0);
  }
  std::filesystem::current_path(Before);
  EXPECT_TRUE(FileExists(Here.File("rel.ini")));
  EXPECT_FALSE(FileExists(D.WorkDir() + "/rel.ini")) << "nothing in the daemon's directory";
}

}  // namespace
