// The client library against the test server (a process of its own that answers with the daemon's
// request handler, plus two scripted misbehaviours): every call of the C interface and the C++
// layer over it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/ombrix_client.h"
#include "client/ombrix_client.hpp"
#include "host/platform/fault.h"
#include "host/protocol.h"
#include "tests/client/test_server_process.h"
#include "tests/platform/child_process.h"
#include "tests/support/test_support.h"

namespace {

// Fills buffers before a call. No expected text contains this byte, so finding it means that
// nothing was written there.
constexpr uint8_t Untouched = 0xEE;

std::string Repeated(const std::string& Piece, int Times) {
  std::string Out;
  for (int i = 0; i < Times; i++) Out += Piece;
  return Out;
}

// One namespace root for the whole test process: the arena stays mapped from the first root a
// process uses, so every server of this process must share it.
void UseSharedRoot() { static TestRoot Root; }

// Gives each test a server process, a connection and the open profile TEST.INI. A fatal failure in
// SetUp skips the test body but still runs TearDown, so the members start at values TearDown can
// handle.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    UseSharedRoot();
    Server = std::make_unique<TestServerProcess>(OMBRIX_TEST_SERVER);
    ASSERT_TRUE(Server->Ready());
    // Relative names are this process's: in the server's directory, they reach fresh files there.
    Before = std::filesystem::current_path();
    std::filesystem::current_path(Server->Directory());
    ASSERT_EQ(OmbrixConnect(20000, &Connection), 0);
    ASSERT_EQ(OmbrixOpenProfile(Connection, "TEST.INI", &Handle), 0);
    ASSERT_GE(Handle, 0);
  }
  // Disconnects while the server still runs and leaves its directory before the server object
  // goes. Before is empty when SetUp stopped ahead of reading it.
  void TearDown() override {
    OmbrixDisconnect(Connection);
    if (!Before.empty()) std::filesystem::current_path(Before);
    Server.reset();
  }
  // Two outcomes are kept apart: the call's status, which must be 0 because the exchange worked,
  // and the daemon's own result, which is returned. 99 is no daemon result, so it would show that
  // Result was left unset.
  int32_t Write(const char* App, const char* Key, const char* Value, int32_t Size) {
    int32_t Result = 99;
    EXPECT_EQ(OmbrixWriteProfile(Connection, Handle, App, Key, Value, Size, &Result), 0);
    return Result;
  }

  std::unique_ptr<TestServerProcess> Server;
  std::filesystem::path Before;
  OmbrixConnection* Connection = nullptr;
  int32_t Handle = -1;
};

TEST(ClientConnect, WithNoDaemonFailsAtOnce) {
  UseSharedRoot();
  OmbrixConnection* Connection = reinterpret_cast<OmbrixConnection*>(1);
  int64_t Start = MonotonicMs();
  EXPECT_EQ(OmbrixConnect(20000, &Connection), OMBRIX_ERROR_NO_DAEMON);
  EXPECT_LT(MonotonicMs() - Start, 10000) << "nobody holds the pipe: nothing to wait for";
  EXPECT_EQ(Connection, nullptr);
  EXPECT_EQ(OmbrixConnect(0, nullptr), OMBRIX_ERROR_INVALID_PARAMETER);
  OmbrixDisconnect(nullptr);
}

TEST_F(Client, OpenSendsTheNameAsGivenAndRefusesWhatItCannotSend) {
  struct Case {
    const char* Why;
    std::string Name;
    int32_t Expected;
  };
  const std::string Here = std::filesystem::current_path().string();
  // Keeps Room at 55 or more, well above the 5 bytes RelativeOf needs.
  ASSERT_LT(Here.size(), 200u) << "a working directory with room for relative names";
  // A relative name of Length bytes under the working directory: "./" pieces and a file name.
  auto RelativeOf = [](size_t Length) {
    // Length must be at least 5, the size of "N.INI", or this unsigned subtraction wraps. Length
    // 10 gives Pad 5: "././", one more slash for the odd byte, then the name, 4 + 1 + 5 = 10
    // bytes. The padding changes the length and not the file reached.
    size_t Pad = Length - 5;
    return Repeated("./", static_cast<int>(Pad / 2)) + (Pad % 2 != 0 ? "/" : "") + "N.INI";
  };
  // The 1 is the slash between directory and name. With a directory of 20 bytes Room is 234, and
  // 20 + 1 + 234 = 255.
  const size_t Room = 255 - Here.size() - 1;  // what a relative name may add
  const Case Cases[] = {
      {"a relative name", "A", 0},
      {"255 bytes once made absolute, the most a request holds", RelativeOf(Room), 0},
      {"the same name given absolute", Here + "/" + RelativeOf(Room), 0},
      {"empty", "", OMBRIX_ERROR_INVALID_PARAMETER},
      {"256 bytes once made absolute: refused, never cut", RelativeOf(Room + 1),
       OMBRIX_ERROR_INVALID_PARAMETER},
      {"256 bytes given absolute: refused, never cut", Here + "/" + RelativeOf(Room + 1),
       OMBRIX_ERROR_INVALID_PARAMETER},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    // -7 marks a handle the call did not write.
    int32_t First = -7;
    int32_t Again = -7;
    EXPECT_EQ(OmbrixOpenProfile(Connection, C.Name.c_str(), &First), C.Expected);
    // Opened a second time so that an accepted name can be checked for giving the same handle, and
    // a refused one for being refused again.
    EXPECT_EQ(OmbrixOpenProfile(Connection, C.Name.c_str(), &Again), C.Expected);
    if (C.Expected == 0) {
      EXPECT_EQ(First, Again) << "the same name reaches the same profile";
      // Another file than the fixture's TEST.INI, so another handle.
      EXPECT_NE(First, Handle);
    } else {
      EXPECT_EQ(First, -7) << "nothing was answered";
    }
  }
  // A relative name is the caller's file: the same profile as its absolute name.
  int32_t Relative = -7, Absolute = -7;
  EXPECT_EQ(OmbrixOpenProfile(Connection, "rel.ini", &Relative), 0);
  EXPECT_EQ(OmbrixOpenProfile(Connection, (Here + "/rel.ini").c_str(), &Absolute), 0);
  EXPECT_EQ(Relative, Absolute);
  int32_t Out = 0;
  EXPECT_EQ(OmbrixOpenProfile(Connection, nullptr, &Out), OMBRIX_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OmbrixOpenProfile(nullptr, "A", &Out), OMBRIX_ERROR_INVALID_PARAMETER);
}

TEST_F(Client, QueryCopiesBackExactlyWhatTheDaemonProduced) {
  // The tree for all the cases: A with the key k, XY with the key z, whose value is empty. The
  // list of applications is then "A", zero, "XY", zero: 2 + 3 = 5 bytes, with one more zero to
  // close it.
  ASSERT_EQ(Write("A", "k", "0123456789", 10), 0);
  ASSERT_EQ(Write("XY", "z", "", 0), 0);
  struct Case {
    const char* Why;
    int32_t Mode;
    const char* App;
    const char* Key;
    int32_t BufferSize;
    int32_t Result;
    int32_t Size;
    std::string Changed;  // the bytes of Buffer expected to change, from its start; '?' keeps one
  };
  // A string of one zero byte. Written inside a literal, the zero would end the conversion to
  // std::string.
  const std::string Z(1, '\0');
  // Size counts the 5 list bytes in mode 1, while mode 0 reports 6, the closing byte included.
  // That byte is written at index 5 when the buffer has room for it: a buffer of 16 gets it, one
  // of 5 or less does not. A value gets no byte after it, and a missing application gives result 1
  // with a single zero.
  const Case Cases[] = {
      {"the applications", 1, nullptr, nullptr, 16, 0, 5, "A" + Z + "XY" + Z + Z},
      {"in size mode only the closing byte", 0, nullptr, nullptr, 16, 0, 6, "?????" + Z},
      {"in another mode the same", 2, nullptr, nullptr, 16, 0, 5, "?????" + Z},
      {"ending at the buffer's end: no closing byte", 1, nullptr, nullptr, 5, 0, 5,
       "A" + Z + "XY" + Z},
      {"cut inside a name", 1, nullptr, nullptr, 3, 0, 3, "A" + Z + "X"},
      {"cut after a name", 1, nullptr, nullptr, 2, 0, 2, "A" + Z},
      {"no room at all", 1, nullptr, nullptr, 0, 0, 0, ""},
      {"the keys of an application", 1, "A", nullptr, 16, 0, 2, "k" + Z + Z},
      {"the keys of a missing one", 1, "Q", nullptr, 16, 1, 0, Z},
      {"a value cut, no byte after it", 1, "A", "k", 4, 0, 4, "0123"},
      {"a value whole", 1, "A", "k", 10, 0, 10, "0123456789"},
      {"a value's size", 0, "A", "k", 16, 0, 10, ""},
      {"an empty value", 1, "XY", "z", 8, 0, 0, ""},
      {"a missing key", 1, "A", "q", 8, 1, 0, ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    // Larger than the largest BufferSize below, 16, so a write past the stated size lands in bytes
    // that are checked.
    std::vector<uint8_t> Buffer(32, Untouched);
    int32_t Result = 99;
    int32_t Size = 99;
    ASSERT_EQ(OmbrixQueryProfile(Connection, Handle, C.Mode, C.App, C.Key, Buffer.data(),
                                 C.BufferSize, &Result, &Size),
              0);
    EXPECT_EQ(Result, C.Result);
    EXPECT_EQ(Size, C.Size);
    for (size_t i = 0; i < Buffer.size(); i++) {
      // Bytes past the end of Changed, and those marked '?', must still hold the filler.
      uint8_t Expected = i < C.Changed.size() && C.Changed[i] != '?' ? C.Changed[i] : Untouched;
      EXPECT_EQ(Buffer[i], Expected) << "byte " << i;
    }
  }
  int32_t Result = 99;
  int32_t Size = 99;
  // With no buffer at all the size is still computed: the 5 list bytes and the closing one.
  EXPECT_EQ(OmbrixQueryProfile(Connection, Handle, 0, nullptr, nullptr, nullptr, 0, &Result, &Size),
            0);
  EXPECT_EQ(Result, 0);
  EXPECT_EQ(Size, 6) << "a null buffer is an absent field";
  std::vector<uint8_t> Buffer(8, Untouched);
  // The exchange itself succeeds, so the status is 0; the unknown handle shows in Result.
  EXPECT_EQ(
      OmbrixQueryProfile(Connection, 777, 1, nullptr, nullptr, Buffer.data(), 8, &Result, &Size),
      0);
  EXPECT_EQ(Result, -1);
  EXPECT_EQ(Buffer, std::vector<uint8_t>(8, Untouched)) << "a bad handle changes nothing";
  EXPECT_EQ(
      OmbrixQueryProfile(Connection, Handle, 1, nullptr, nullptr, Buffer.data(), 8, nullptr, &Size),
      OMBRIX_ERROR_INVALID_PARAMETER);
}

TEST_F(Client, WriteSetsAndDeletesWithAbsentFields) {
  struct Case {
    const char* Why;
    const char* App;
    const char* Key;
    const char* Value;
    int32_t Size;
    int32_t Result;
  };
  // The rows build on each other, so their order matters. The third deletes the key the first
  // made, which is why the fourth finds nothing and gives 1. The sixth removes the application
  // along with its remaining key, Empty. Deleting a missing application gives 0, unlike deleting a
  // missing key.
  const Case Cases[] = {
      {"a new key", "App", "Key", "v", 1, 0},
      {"an empty value, not a deletion", "App", "Empty", "", 0, 0},
      {"a null value deletes the key", "App", "Key", nullptr, 0, 0},
      {"a key already gone", "App", "Key", nullptr, 0, 1},
      {"a null application", nullptr, "Key", "v", 1, 1},
      {"a null key deletes the application", "App", nullptr, nullptr, 0, 0},
      {"an application already gone", "App", nullptr, nullptr, 0, 0},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    EXPECT_EQ(Write(C.App, C.Key, C.Value, C.Size), C.Result);
    // Compares pointers, not text, to pick out the second row. The check has to run here, while
    // the key still exists: later rows delete its application.
    if (C.Why == Cases[1].Why) {
      int32_t Result = 99;
      int32_t Size = 99;
      char Byte;
      EXPECT_EQ(OmbrixQueryProfile(Connection, Handle, 1, "App", "Empty", &Byte, 1, &Result, &Size),
                0);
      // Result 0 with size 0 is an empty value; a missing key would give size 0 with result 1.
      EXPECT_EQ(Result, 0);
      EXPECT_EQ(Size, 0);
    }
  }
  int32_t Result = 99;
  // A handle that was not opened: the call goes through and the daemon answers -1.
  EXPECT_EQ(OmbrixWriteProfile(Connection, 555, "A", "K", "v", 1, &Result), 0);
  EXPECT_EQ(Result, -1);
  EXPECT_EQ(OmbrixWriteProfile(Connection, Handle, "A", "K", "v", 1, nullptr),
            OMBRIX_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OmbrixCloseProfile(Connection, 555, &Result), 0);
  EXPECT_EQ(Result, -1);
  // Comes last, since the fixture's handle is of no use after it; TearDown needs only the
  // connection.
  EXPECT_EQ(OmbrixCloseProfile(Connection, Handle, &Result), 0);
  EXPECT_EQ(Result, 0);
}

// A change set goes in one request and lands whole; the snapshot of a profile larger than the
// connection's block is asked for again in a block of the size the daemon names, which goes with
// the call (the next free block is the same before and after); changes the library cannot lay out
// are refused before anything is sent.
TEST_F(Client, ChangeSetsAndSnapshotsOfAnySize) {
  std::vector<std::string> Keys, Values;
  for (int i = 0; i < 300; i++) {
    Keys.push_back("key " + std::to_string(i));
    Values.push_back(std::string(1000, static_cast<char>('a' + i % 26)));
  }
  std::vector<OmbrixChange> Changes;
  for (int i = 0; i < 300; i++) {
    Changes.push_back({OMBRIX_CHANGE_SET_KEY, "Big", Keys[i].c_str(), Values[i].data(),
                       static_cast<int32_t>(Values[i].size())});
  }
  Changes.push_back({OMBRIX_CHANGE_DELETE_KEY, "Big", "key 0", nullptr, 0});
  Changes.push_back({OMBRIX_CHANGE_SET_KEY, "Other", "k", "", 0});
  int32_t Result = 99, At = 99;
  ASSERT_EQ(OmbrixApplyChanges(Connection, Handle, Changes.data(),
                               static_cast<uint32_t>(Changes.size()), &Result, &At),
            0);
  EXPECT_EQ(Result, 0);
  EXPECT_EQ(At, 302);
  // A query gives the connection its own block, which it keeps; the probe comes after it.
  char Byte = 0;
  int32_t Measured = 0;
  ASSERT_EQ(OmbrixQueryProfile(Connection, Handle, 1, "Other", "k", &Byte, 1, &Result, &Measured),
            0);
  uint32_t Probe = 0;
  ASSERT_EQ(OmbrixAllocShared(1, &Probe), 0);
  ASSERT_EQ(OmbrixFreeShared(Probe), 0);
  void* Image = nullptr;
  uint32_t Size = 0;
  ASSERT_EQ(OmbrixSnapshotProfile(Connection, Handle, &Image, &Size, &Result), 0);
  EXPECT_EQ(Result, 0);
  ASSERT_GT(Size, 300000u) << "larger than the connection's first block";
  const std::vector<uint8_t> File = ReadFileBytes(Server->Directory() + "/TEST.INI");
  EXPECT_TRUE(std::vector<uint8_t>(static_cast<uint8_t*>(Image),
                                   static_cast<uint8_t*>(Image) + Size) == File)
      << "the snapshot is not the file the change set saved";
  OmbrixFreeSnapshot(Image);
  uint32_t Again = 0;
  ASSERT_EQ(OmbrixAllocShared(1, &Again), 0);
  EXPECT_EQ(Again, Probe) << "the snapshot's block stayed allocated";
  EXPECT_EQ(OmbrixFreeShared(Again), 0);
  EXPECT_EQ(OmbrixSnapshotProfile(Connection, 555, &Image, &Size, &Result), 0);
  EXPECT_EQ(Result, -1);
  EXPECT_EQ(Image, nullptr);

  struct Refused {
    const char* Why;
    OmbrixChange Change;
  };
  const Refused Cases[] = {
      {"an unknown kind", {4, "A", "k", "v", 1}},
      {"a set without a key name", {OMBRIX_CHANGE_SET_KEY, "A", nullptr, "v", 1}},
      {"a set without a value of some size", {OMBRIX_CHANGE_SET_KEY, "A", "k", nullptr, 1}},
      {"a negative size", {OMBRIX_CHANGE_SET_KEY, "A", "k", "v", -1}},
      {"a deletion without a key name", {OMBRIX_CHANGE_DELETE_KEY, "A", nullptr, nullptr, 0}},
      {"a change without an application name",
       {OMBRIX_CHANGE_DELETE_APP, nullptr, nullptr, nullptr, 0}},
  };
  for (const Refused& C : Cases) {
    SCOPED_TRACE(C.Why);
    OmbrixChange Two[] = {{OMBRIX_CHANGE_DELETE_ALL, nullptr, nullptr, nullptr, 0}, C.Change};
    EXPECT_EQ(OmbrixApplyChanges(Connection, Handle, Two, 2, &Result, &At),
              OMBRIX_ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(ReadFileBytes(Server->Directory() + "/TEST.INI"), File)
      << "a refused change set reached the daemon";
  // An empty change set and a deletion of everything.
  EXPECT_EQ(OmbrixApplyChanges(Connection, Handle, nullptr, 0, &Result, &At), 0);
  EXPECT_EQ(Result, 0);
  OmbrixChange All = {OMBRIX_CHANGE_DELETE_ALL, nullptr, nullptr, nullptr, 0};
  EXPECT_EQ(OmbrixApplyChanges(Connection, Handle, &All, 1, &Result, &At), 0);
  EXPECT_EQ(Result, 0);
  EXPECT_EQ(OmbrixSnapshotProfile(Connection, Handle, &Image, &Size, &Result), 0);
  EXPECT_EQ(Result, 0);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(Image, nullptr);
}

TEST_F(Client, TheConnectionsBlockGrowsForLargeFieldsAndIsReused) {
  // The longest name and value a profile holds: the block grows to hold both and the key name.
  std::string Big(OMBRIX_MAX_VALUE_SIZE, 'b');
  // One odd byte away from the ends, so that data shifted or repeated on its way through the block
  // does not compare equal.
  Big[12345] = 'x';
  std::string LongName(OMBRIX_MAX_NAME_LENGTH, 'n');
  ASSERT_EQ(Write(LongName.c_str(), "k", Big.data(), static_cast<int32_t>(Big.size())), 0);
  std::vector<char> Back(Big.size());
  int32_t Result = 99;
  int32_t Size = 99;
  ASSERT_EQ(OmbrixQueryProfile(Connection, Handle, 1, LongName.c_str(), "k", Back.data(),
                               static_cast<int32_t>(Back.size()), &Result, &Size),
            0);
  EXPECT_EQ(Result, 0);
  // Fatal, because the next line reads Size bytes from Back.
  ASSERT_EQ(Size, OMBRIX_MAX_VALUE_SIZE);
  EXPECT_EQ(std::string(Back.data(), Size), Big);
  // With its block large enough, requests allocate nothing: the next free block stays the same.
  uint32_t Probe = 0;
  // Taken and freed at once, just to learn which address the next one-byte allocation gets.
  ASSERT_EQ(OmbrixAllocShared(1, &Probe), 0);
  ASSERT_EQ(OmbrixFreeShared(Probe), 0);
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ(Write("A", "k", "value", 5), 0);
    char Value[8];
    ASSERT_EQ(OmbrixQueryProfile(Connection, Handle, 1, "A", "k", Value, 8, &Result, &Size), 0);
  }
  uint32_t Again = 0;
  ASSERT_EQ(OmbrixAllocShared(1, &Again), 0);
  // A block that the 100 rounds had taken and kept would have moved this address.
  EXPECT_EQ(Again, Probe);
  EXPECT_EQ(OmbrixFreeShared(Again), 0);
}

TEST_F(Client, WithoutSharedMemoryARequestFailsAndTheConnectionStaysUsable) {
  std::vector<uint32_t> Taken;
  for (uint32_t Size : {16u << 20, 64u << 10}) {
    for (uint32_t Address; OmbrixAllocShared(Size, &Address) == 0;) Taken.push_back(Address);
  }
  uint32_t Address = 7;
  EXPECT_EQ(OmbrixAllocShared(1, &Address), OMBRIX_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Address, 0u);
  int32_t Result = 99;
  int32_t Size = 99;
  char Buffer[8];
  EXPECT_EQ(OmbrixQueryProfile(Connection, Handle, 1, "A", "k", Buffer, 8, &Result, &Size),
            OMBRIX_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Result, 99) << "nothing was sent";
  EXPECT_EQ(OmbrixWriteProfile(Connection, Handle, "A", "k", "v", 1, &Result),
            OMBRIX_ERROR_NOT_ENOUGH_MEMORY);
  int32_t At = 99;
  OmbrixChange Set = {OMBRIX_CHANGE_SET_KEY, "A", "k", "v", 1};
  EXPECT_EQ(OmbrixApplyChanges(Connection, Handle, &Set, 1, &Result, &At),
            OMBRIX_ERROR_NOT_ENOUGH_MEMORY);
  void* Image = &At;
  uint32_t ImageSize = 99;
  EXPECT_EQ(OmbrixSnapshotProfile(Connection, Handle, &Image, &ImageSize, &Result),
            OMBRIX_ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(Image, nullptr);
  EXPECT_EQ(Result, 99) << "nothing was sent";
  EXPECT_EQ(OmbrixCloseProfile(Connection, 4321, &Result), 0) << "a request without fields goes";
  EXPECT_EQ(Result, -1);
  for (uint32_t Block : Taken) ASSERT_EQ(OmbrixFreeShared(Block), 0);
  EXPECT_EQ(Write("A", "k", "v", 1), 0);
}

TEST_F(Client, TransactExchangesRawBytes) {
  constexpr int32_t SilenceMs = 300;        // how long a silent server is waited for
  constexpr int32_t ReplyWithinMs = 20000;  // a reply that does come, even on a loaded machine
  // A query built by hand, its names in a block of the caller's own.
  uint32_t Block = 0;
  ASSERT_EQ(OmbrixAllocShared(4096, &Block), 0);
  ASSERT_EQ(Write("A", "k", "xyz", 3), 0);
  char* Names = static_cast<char*>(OmbrixSharedPointer(Block));
  ASSERT_NE(Names, nullptr);
  EXPECT_EQ(OmbrixSharedPointer(0), nullptr);
  // Four bytes: A, zero, k and the literal's own closing zero. The application's name is thus at
  // Block and the key's at Block + 2.
  memcpy(Names, "A\0k", 4);
  // Mode 1 with room for 16 bytes at Block + 100, clear of the names. The daemon writes the value
  // there, and the reply carries just the result and the size.
  QueryRequest Query{RequestQuery, Handle, 1, Block, Block + 2, Block + 100, 16};
  Reply Answer{};
  uint32_t Length = 0;
  ASSERT_EQ(
      OmbrixTransact(Connection, &Query, sizeof(Query), &Answer, sizeof(Answer), &Length, 20000),
      0);
  EXPECT_EQ(Length, QueryReplyLength);
  EXPECT_EQ(Answer.Result, 0);
  EXPECT_EQ(Answer.Size, 3);
  EXPECT_EQ(memcmp(Names + 100, "xyz", 3), 0);
  EXPECT_EQ(OmbrixFreeShared(Block), 0);

  struct Case {
    const char* Why;
    std::vector<uint8_t> Request;
    int32_t Status;
  };
  // Copies the request's bytes into a vector, so that a case can also send a request of the wrong
  // length.
  auto Close = [](int32_t H) {
    CloseRequest R{RequestClose, H};
    const uint8_t* B = reinterpret_cast<const uint8_t*>(&R);
    return std::vector<uint8_t>(B, B + sizeof(R));
  };
  std::vector<uint8_t> Short = Close(Handle);
  Short.pop_back();
  // The order matters: each row uses the connection the one before it left, so the close of 12345
  // shows that it survived a timeout. The hang-up comes last because it ends the exchange for
  // good. Status 0 means that a reply came, whatever result it holds.
  const Case Cases[] = {
      {"a close", Close(Handle), 0},
      {"a request of the wrong length gets no reply", Short, OMBRIX_ERROR_TIMEOUT},
      {"the connection stays and answers the next", Close(12345), 0},
      {"a request the server answers with silence", Close(640), OMBRIX_ERROR_TIMEOUT},
      {"a server that hangs up", Close(109), OMBRIX_ERROR_BROKEN_PIPE},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    Answer = Reply{77, 77};
    int64_t Start = MonotonicMs();
    // Rows that expect silence wait 300 ms, which keeps the test short; the others get 20 seconds
    // so that a slow machine does not turn a reply into a timeout.
    EXPECT_EQ(OmbrixTransact(Connection, C.Request.data(), static_cast<uint32_t>(C.Request.size()),
                             &Answer, sizeof(Answer), &Length,
                             C.Status == OMBRIX_ERROR_TIMEOUT ? SilenceMs : ReplyWithinMs),
              C.Status);
    if (C.Status == OMBRIX_ERROR_TIMEOUT) {
      // A timeout reported early would mean that the library gave up before its time.
      EXPECT_GE(MonotonicMs() - Start, SilenceMs);
    } else if (C.Status == 0) {
      EXPECT_EQ(Length, ShortReplyLength);
    }
  }
  int32_t Result = 0;
  // The first row has already closed this handle, so the status alone is checked and not the
  // daemon's result.
  EXPECT_EQ(OmbrixCloseProfile(Connection, Handle, &Result), 0)
      << "the next call after a hang-up is served on a new instance";
  EXPECT_EQ(OmbrixTransact(Connection, nullptr, 4, &Answer, 8, &Length, 0),
            OMBRIX_ERROR_INVALID_PARAMETER);
}

// A script of the platform layer: every read sees the other side gone.
bool EndOfStreamOnRead(Service S, CallArgs& Args, APIRET* Result) {
  // Only reads are answered here. Requests must still be sent, so that the break falls between a
  // request and its reply. A read that succeeds with 0 bytes is how the end of a stream looks.
  if (S != Service::Read) return false;
  *Args.Actual = 0;
  *Result = NO_ERROR;
  return true;
}

// A request whose exchange the server breaks off reports it (109); the connection's next call is
// served on a new instance.
TEST_F(Client, EveryRequestReportsAServerThatHungUpAndTheNextCallIsServed) {
  int32_t Result = 0;
  int32_t Size = 0;
  char Buffer[8];
  using Call = std::function<int32_t(OmbrixConnection*)>;
  // Each entry takes the connection as a parameter, so one call can be made on a new connection
  // for each row and repeated at every stage.
  const std::pair<const char*, Call> Calls[] = {
      {"open", [&](OmbrixConnection* C) { return OmbrixOpenProfile(C, "X", &Result); }},
      {"close", [&](OmbrixConnection* C) { return OmbrixCloseProfile(C, Handle, &Result); }},
      {"query",
       [&](OmbrixConnection* C) {
         return OmbrixQueryProfile(C, Handle, 1, nullptr, nullptr, Buffer, 8, &Result, &Size);
       }},
      {"write",
       [&](OmbrixConnection* C) {
         return OmbrixWriteProfile(C, Handle, "A", "K", "v", 1, &Result);
       }},
  };
  for (const auto& [Why, Do] : Calls) {
    SCOPED_TRACE(Why);
    OmbrixConnection* Doomed = nullptr;
    // A connection for each row, so that each kind of call is once the first one after a hang-up.
    ASSERT_EQ(OmbrixConnect(20000, &Doomed), 0);
    // The test server hangs up on a close of handle 109.
    EXPECT_EQ(OmbrixCloseProfile(Doomed, 109, &Result), OMBRIX_ERROR_BROKEN_PIPE);
    EXPECT_EQ(Do(Doomed), 0) << "after the hang-up";
    if (OMBRIX_CLIENT_STATIC) {  // the shared library's platform layer takes no script
      FaultSetScript(EndOfStreamOnRead);
      EXPECT_EQ(Do(Doomed), OMBRIX_ERROR_BROKEN_PIPE) << "the reply cut off";
      // Must come before the next call, whose reply would otherwise be cut off too.
      FaultReset();
      EXPECT_EQ(Do(Doomed), 0) << "after the reply was cut off";
    }
    OmbrixDisconnect(Doomed);
  }
}

// More connections than the server has instances: each holds one only while it talks.
TEST_F(Client, SeveralConnectionsAndProcessesShareTheDaemon) {
  OmbrixConnection* Second = nullptr;
  OmbrixConnection* More[3] = {};
  ASSERT_EQ(OmbrixConnect(20000, &Second), 0);
  // Errors are not fatal here, so the loop reaches all three; one that failed stays null, which
  // OmbrixDisconnect accepts.
  for (OmbrixConnection*& C : More) EXPECT_EQ(OmbrixConnect(20000, &C), 0);
  for (OmbrixConnection* C : More) OmbrixDisconnect(C);
  // Another process writes through a connection of its own while this one holds two.
  Child Writer([](Channel& Parent) {
    OmbrixConnection* Mine = nullptr;
    EXPECT_EQ(OmbrixConnect(20000, &Mine), 0);
    int32_t H = -1;
    int32_t Result = 99;
    EXPECT_EQ(OmbrixOpenProfile(Mine, "TEST.INI", &H), 0);
    EXPECT_EQ(OmbrixWriteProfile(Mine, H, "Shared", "From", "child", 5, &Result), 0);
    EXPECT_EQ(Result, 0);
    OmbrixDisconnect(Mine);
    // Sent after the disconnect: when the parent's Next returns, the write has been answered.
    Parent.Send(0);
    return 0;
  });
  EXPECT_EQ(Writer.Next(), 0u);
  EXPECT_EQ(Writer.Wait(), 0);
  char Value[8] = {};
  int32_t Result = 99;
  int32_t Size = 0;
  // Handle was opened on Connection and is used on Second: a handle belongs to the daemon's
  // profile, not to the connection that asked for it.
  ASSERT_EQ(OmbrixQueryProfile(Second, Handle, 1, "Shared", "From", Value, 8, &Result, &Size), 0);
  EXPECT_EQ(Result, 0);
  EXPECT_EQ(std::string(Value, Size), "child");
  OmbrixDisconnect(Second);
}

// One whole session on a connection of its own: the first status other than 0, or 0.
int32_t Session() {
  OmbrixConnection* Mine = nullptr;
  int32_t Status = OmbrixConnect(20000, &Mine);
  // A failed connect leaves Mine null, so there is nothing to free.
  if (Status != 0) return Status;
  int32_t Handle = -1;
  int32_t Result = 0;
  int32_t Size = 0;
  char Buffer[8];
  // An unknown handle, since the exchange alone counts here: the daemon answers it with a result
  // of -1, which is not looked at.
  CloseRequest Close{RequestClose, 4321};
  Reply Answer{};
  uint32_t Length = 0;
  // Each step stores its status, and the first other than 0 ends the chain and stays in Status for
  // the return. The last step sends raw bytes, so that OmbrixTransact is covered too.
  if ((Status = OmbrixOpenProfile(Mine, "FAULT.INI", &Handle)) == 0 &&
      (Status = OmbrixWriteProfile(Mine, Handle, "App", "Key", "value", 5, &Result)) == 0 &&
      (Status = OmbrixQueryProfile(Mine, Handle, 1, "App", "Key", Buffer, 8, &Result, &Size)) ==
          0) {
    Status = OmbrixTransact(Mine, &Close, sizeof(Close), &Answer, sizeof(Answer), &Length, 20000);
  }
  // Runs after a failed step as well, so no path leaves the connection behind.
  OmbrixDisconnect(Mine);
  return Status;
}

// SQLite's way: for each platform call the library makes and N = 1, 2, ... until a session
// makes fewer calls, the Nth call fails. The session reports it (the results of the calls that
// only give back are not looked at), frees its connection, and the next session works.
TEST_F(Client, EveryFailingPlatformCallIsReportedAndTheNextSessionWorks) {
  if (!OMBRIX_CLIENT_STATIC) {
    GTEST_SKIP() << "the shared library's platform layer is its own; the static test covers it";
  }
  // The library must hand this code on unchanged; the check below compares it with the session's
  // status.
  constexpr APIRET Injected = ERROR_GEN_FAILURE;
  const Service Services[] = {Service::OpenPipeClient, Service::Write,          Service::Read,
                              Service::WaitReadable,   Service::AllocSharedMem, Service::FreeMem};
  for (Service S : Services) {
    // Has no upper bound: the loop ends when the fault did not fire. If a session makes three
    // reads, N = 1, 2 and 3 each fail one, and N = 4 finds no fourth call and breaks.
    for (uint32_t N = 1;; N++) {
      SCOPED_TRACE(std::string(ServiceName(S)) + " call " + std::to_string(N));
      FaultReset();
      FaultFailNth(S, N, Injected, false);
      int32_t Status = Session();
      // Asked before FaultReset, so that the answer is about the session just run.
      bool Fired = FaultFired();
      FaultReset();
      if (!Fired) {
        EXPECT_EQ(Status, 0);
        // Stopping at N = 1 would mean that a session does not make this call at all, and the
        // service would go untested unnoticed.
        EXPECT_GT(N, 1u) << "the library makes this call";
        break;
      }
      // A block that cannot be given back does not undo the work done, so the session still
      // reports 0.
      if (S == Service::FreeMem) {
        EXPECT_EQ(Status, 0);
      } else {
        EXPECT_EQ(Status, static_cast<int32_t>(Injected));
      }
      // Run with no fault set, to show that the failed session left nothing behind that blocks the
      // next one.
      EXPECT_EQ(Session(), 0);
    }
  }
}

TEST_F(Client, TheCppLayerWrapsTheCalls) {
  ombrix::Connection C(20000);
  int32_t H = C.OpenProfile("CPP.INI");
  ASSERT_GE(H, 0);
  EXPECT_EQ(C.WriteValue(H, "Colors", "Back", "blue"), 0);
  // The explicit length keeps the zero byte inside the value; a plain literal would end at "a".
  EXPECT_EQ(C.WriteValue(H, "Colors", "Fore", std::string("a\0b", 3)), 0);
  EXPECT_EQ(C.WriteValue(H, "Fonts", "Size", "12"), 0);
  EXPECT_EQ(C.WriteValue(H, "Colors", "", "none"), 0);  // an empty name is a name like others
  EXPECT_EQ(C.WriteValue(H, "Colors", "Last", "1"), 0);
  EXPECT_EQ(C.ListApps(H), (std::vector<std::string>{"Colors", "Fonts"}));
  // Names come in the order they were first written. The empty name is a lone zero inside the
  // list, "Back", zero, "Fore", zero, zero, "Last", zero, so a reader that stopped at the first
  // double zero would lose Last.
  EXPECT_EQ(C.ListKeys(H, "Colors"), (std::vector<std::string>{"Back", "Fore", "", "Last"}));
  // ListKeys gives an empty list for a missing application; ListNames, below, gives no list at
  // all.
  EXPECT_TRUE(C.ListKeys(H, "None").empty());
  EXPECT_EQ(C.ListNames(H, "None"), std::nullopt) << "a missing application is told apart";
  EXPECT_EQ(C.ListNames(H, "Fonts"), (std::vector<std::string>{"Size"}));
  auto Fore = C.ReadValue(H, "Colors", "Fore");
  // Fatal, because the next line dereferences Fore.
  ASSERT_TRUE(Fore.has_value());
  EXPECT_EQ(std::string(Fore->begin(), Fore->end()), std::string("a\0b", 3));
  EXPECT_FALSE(C.ReadValue(H, "Colors", "None").has_value());
  EXPECT_EQ(C.DeleteKey(H, "Colors", "Back"), 0);
  EXPECT_EQ(C.DeleteApp(H, "Fonts"), 0);
  EXPECT_EQ(C.ListApps(H), (std::vector<std::string>{"Colors"}));
  EXPECT_EQ(C.CloseProfile(H), 0);
  // Moved takes over the connection, and the calls below go through it; C is not used again.
  ombrix::Connection Moved = std::move(C);
  // The test server answers a close of handle 640 with silence, so the exchange runs into its 100
  // ms limit and the C++ layer throws the status.
  CloseRequest Silent{RequestClose, 640};
  try {
    Moved.Transact(&Silent, sizeof(Silent), 8, 100);
    // Reached when nothing was thrown; without it a missing error would pass unnoticed.
    ADD_FAILURE() << "no reply should have come";
  } catch (const ombrix::Error& E) {
    EXPECT_EQ(E.Status(), OMBRIX_ERROR_TIMEOUT);
  }
  ombrix::SharedBlock Block(100);
  EXPECT_NE(Block.Address(), 0u);
  // The last of the 100 bytes asked for: the whole block is readable and starts out as zero there.
  EXPECT_EQ(static_cast<uint8_t*>(Block.Data())[99], 0);
}

}  // namespace
