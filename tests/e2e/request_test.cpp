// The request protocol against the real daemon: requests of wrong lengths and codes, the handling
// of client blocks that cannot be mapped or are shorter than the request says, and clients that
// leave early. Every case ends by checking that the daemon still serves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/daemon_process.h"

namespace {

constexpr int32_t NoReplyWaitMs = 300;
constexpr int32_t QuerySizeMode = 0;
constexpr int32_t QueryDataMode = 1;
constexpr uint32_t UnmappedAddress = 0x10;  // below any shared memory

class RequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Profile = Dir.File("EDGE.INI");
    ASSERT_EQ(C.Connect(), 0);
    ASSERT_EQ(OmbrixOpenProfile(C.Get(), Profile.c_str(), &Handle), 0);
    ASSERT_GE(Handle, 0);
    SetValue("App", "Key", "value");
  }

  void SetValue(const char* App, const char* Key, const std::string& Value) {
    int32_t Result = -2;
    ASSERT_EQ(OmbrixWriteProfile(C.Get(), Handle, App, Key, Value.data(),
                                 static_cast<int32_t>(Value.size()), &Result),
              0);
    ASSERT_EQ(Result, 0);
  }

  std::string ValueOf(const char* App, const char* Key) {
    return QueryText(C.Get(), Handle, App, Key);
  }

  // The same connection still answers a valid request.
  void ExpectConnectionServes() {
    EXPECT_EQ(ValueOf("App", "Key"), "value") << "the connection stays and serves";
  }

  std::vector<uint8_t> Exchange(const std::vector<uint8_t>& Request) {
    std::vector<uint8_t> Answer;
    EXPECT_EQ(C.Transact(Request, &Answer), 0);
    return Answer;
  }

  Daemon D;
  TempDir Dir;
  Connection C;
  std::string Profile;
  int32_t Handle = -1;
};

std::vector<uint8_t> Concat(std::vector<uint8_t> A, const std::vector<uint8_t>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}

std::vector<uint8_t> Resized(std::vector<uint8_t> Bytes, size_t Length) {
  Bytes.resize(Length, 0);
  return Bytes;
}

TEST_F(RequestTest, RequestsOfNoValidLengthGetNoReplyAndKeepTheConnection) {
  std::vector<uint8_t> EmptyName = OpenBytes(Profile);
  EmptyName[4] = 0;
  struct Case {
    const char* Why;
    std::vector<uint8_t> Bytes;
  };
  const Case Cases[] = {
      {"an open of 260 bytes whose name length is 0", EmptyName},
      {"a close of 7 bytes", Resized(CloseBytes(Handle), 7)},
      {"a close of 9 bytes", Resized(CloseBytes(Handle), 9)},
      {"two closes arriving in one read of 16 bytes",
       Concat(CloseBytes(Handle), CloseBytes(Handle))},
      {"a query one byte short", Resized(QueryBytes(Handle, 0, 0, 0, 0, 0), 27)},
      {"a write one byte long", Resized(WriteBytes(Handle, 0, 0, 0, 0), 25)},
      {"a read of 1 byte", {0}},
      {"a read of 2 bytes", {2, 0}},
      {"a read of 3 bytes", {3, 0, 0}},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    std::vector<uint8_t> Answer;
    EXPECT_EQ(C.Transact(K.Bytes, &Answer, NoReplyWaitMs), 640) << "no reply";
    ExpectConnectionServes();
  }
  ExpectServes(Profile, "after requests of no valid length");
}

TEST_F(RequestTest, CodesBeyondTheFourRequestsEndTheConnection) {
  struct Case {
    const char* Why;
    uint32_t Code;
    size_t Length;
  };
  const Case Cases[] = {
      {"code 4", 4, 8},
      {"code 0xFFFFFFFF", 0xFFFFFFFF, 8},
      {"code 4 at a query's length", 4, 28},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    Connection Other;
    ASSERT_EQ(Other.Connect(), 0);
    std::vector<uint8_t> Bytes(K.Length, 0);
    memcpy(Bytes.data(), &K.Code, 4);
    std::vector<uint8_t> Answer;
    EXPECT_EQ(Other.Transact(Bytes, &Answer), 109) << "ended without a reply";
    ExpectServes(Profile, K.Why);
  }
}

TEST_F(RequestTest, AWriteOf300BytesIsReadAsOneWholeOpenAndThenAFurtherRequest) {
  // The 40 bytes beyond the open carry code 4: read as a request of their own, they end the
  // connection, after the open's reply.
  // The library gives an idle instance back, so the test talks to the socket itself to be sure
  // that the open's reply and the end of the connection come on one and the same connection.
  std::vector<uint8_t> Tail(40, 0);
  Tail[0] = 4;
  SilentPipeClient Raw(TestRoot());
  ASSERT_TRUE(Raw.Holds());
  ASSERT_TRUE(Raw.Send(Concat(OpenBytes(Profile), Tail)));
  std::vector<uint8_t> Answer;
  ASSERT_EQ(Raw.Receive(&Answer, 5000), 4);
  EXPECT_EQ(ReplyResult(Answer), Handle) << "the first 260 bytes were one open";
  EXPECT_EQ(Raw.Receive(&Answer, 5000), 0) << "the tail ended the connection";
  ExpectServes(Profile, "after a write of 300 bytes");
}

TEST_F(RequestTest, BlocksAreMappedOnlyAsFarAsTheFirstFailure) {
  SharedBlock App(64), Key(64), Buffer(64), Value(64);
  App.Store("App");
  Key.Store("Key");
  memcpy(Value.Bytes(), "written", 7);
  memset(Buffer.Bytes(), 0xAA, 64);
  const std::vector<uint8_t> Untouched(64, 0xAA);

  // A query with no addresses lists the applications of the profile: "App", 0, and the closing 0.
  std::vector<uint8_t> Answer = Exchange(QueryBytes(Handle, QuerySizeMode, 0, 0, 0, 0));
  ASSERT_EQ(Answer.size(), 8u);
  EXPECT_EQ(ReplyResult(Answer), 0);
  EXPECT_EQ(ReplySize(Answer), 5);

  Answer = Exchange(
      QueryBytes(Handle, QueryDataMode, UnmappedAddress, Key.Address(), Buffer.Address(), 64));
  ASSERT_EQ(Answer.size(), 8u) << "an unmappable AppName still gets a query reply";
  EXPECT_EQ(ReplyResult(Answer), -1);
  EXPECT_EQ(ReplySize(Answer), 0);
  EXPECT_EQ(std::vector<uint8_t>(Buffer.Bytes(), Buffer.Bytes() + 64), Untouched);

  Answer = Exchange(WriteBytes(Handle, App.Address(), UnmappedAddress, Value.Address(), 7));
  ASSERT_EQ(Answer.size(), 4u);
  EXPECT_EQ(ReplyResult(Answer), -1);
  EXPECT_EQ(ValueOf("App", "Key"), "value") << "nothing was written";

  Answer =
      Exchange(QueryBytes(1000, QueryDataMode, App.Address(), Key.Address(), Buffer.Address(), 64));
  ASSERT_EQ(Answer.size(), 8u) << "a handle that names no open profile";
  EXPECT_EQ(ReplyResult(Answer), -1);
  EXPECT_EQ(ReplySize(Answer), 0);
  EXPECT_EQ(std::vector<uint8_t>(Buffer.Bytes(), Buffer.Bytes() + 64), Untouched);

  // The blocks were given back: their owner can free them, and the same requests on fresh blocks
  // are served.
  App.Free();
  Key.Free();
  ExpectConnectionServes();
  ExpectServes(Profile, "after unmappable blocks");
}

// A query of App/Key into Buffer whose reply is expected as Result, Size.
struct GuardCase {
  const char* Why;
  uint32_t AppName;
  uint32_t KeyName;
  uint32_t Buffer;
  int32_t BufferSize;
  int32_t Result;
  int32_t Size;
};

TEST_F(RequestTest, QueriesWhoseBlocksAreShorterThanClaimedAreRefused) {
  const std::string LongApp(70000, 'L');
  SetValue("App", "Key", "value");
  // A block reaches to the end of its last page: the blocks here are one page each.
  SharedBlock App(16), Key(16), Buffer(4096), Unterminated(4096), Long(70001), Inside(64);
  App.Store("App");
  Key.Store("Key");
  memset(Unterminated.Bytes(), 'A', 4096);
  Long.Store(LongApp);
  Inside.Store("xxxxxxxxKey");
  const GuardCase Cases[] = {
      {"a well-formed query", App.Address(), Key.Address(), Buffer.Address(), 16, 0, 5},
      {"an AppName whose zero lies beyond its block", Unterminated.Address(), Key.Address(),
       Buffer.Address(), 16, -1, 0},
      {"a KeyName whose zero lies beyond its block", App.Address(), Unterminated.Address(),
       Buffer.Address(), 16, -1, 0},
      {"a BufferSize one larger than the buffer's block", App.Address(), Key.Address(),
       Buffer.Address(), 4097, -1, 0},
      {"a buffer that starts inside its block and runs past its end", App.Address(), Key.Address(),
       Buffer.Address() + 8, 4089, -1, 0},
      {"a buffer that ends where its block ends", App.Address(), Key.Address(),
       Buffer.Address() + 8, 4088, 0, 5},
      {"a name longer than any stored name matches nothing", Long.Address(), Key.Address(),
       Buffer.Address(), 16, 1, 0},
      {"a name at an address inside its block", App.Address(), Inside.Address() + 8,
       Buffer.Address(), 16, 0, 5},
  };
  for (const GuardCase& K : Cases) {
    SCOPED_TRACE(K.Why);
    memset(Buffer.Bytes(), 0xAA, 16);
    std::vector<uint8_t> Answer =
        Exchange(QueryBytes(Handle, QueryDataMode, K.AppName, K.KeyName, K.Buffer, K.BufferSize));
    ASSERT_EQ(Answer.size(), 8u);
    EXPECT_EQ(ReplyResult(Answer), K.Result);
    EXPECT_EQ(ReplySize(Answer), K.Size);
    if (K.Result != 0) {
      EXPECT_EQ(Buffer.Bytes()[0], 0xAA) << "nothing written";
    }
  }
  // Listing the keys of an application too long to exist: nothing found, an empty list stored.
  std::vector<uint8_t> Answer =
      Exchange(QueryBytes(Handle, QueryDataMode, Long.Address(), 0, Buffer.Address(), 16));
  EXPECT_EQ(ReplyResult(Answer), 1);
  EXPECT_EQ(ReplySize(Answer), 0);
  EXPECT_EQ(Buffer.Bytes()[0], 0);
  ExpectServes(Profile, "after queries with short blocks");
}

TEST_F(RequestTest, WritesWhoseBlocksAreShorterThanClaimedChangeNothing) {
  // A block reaches to the end of its last page: the blocks here are one page each.
  SharedBlock App(16), Key(16), Value(4096), Unterminated(4096);
  App.Store("App");
  Key.Store("Key");
  for (int i = 0; i < 4096; ++i) Value.Bytes()[i] = static_cast<uint8_t>('a' + i % 26);
  const std::string WholeBlock(reinterpret_cast<const char*>(Value.Bytes()), 4096);
  memset(Unterminated.Bytes(), 'A', 4096);
  struct Case {
    const char* Why;
    uint32_t AppName;
    uint32_t KeyName;
    uint32_t Value;
    int32_t ValueSize;
    int32_t Result;
    std::string Stored;  // App/Key afterwards
  };
  const Case Cases[] = {
      {"an AppName whose zero lies beyond its block", Unterminated.Address(), Key.Address(),
       Value.Address(), 4, -1, "value"},
      {"a KeyName whose zero lies beyond its block", App.Address(), Unterminated.Address(),
       Value.Address(), 4, -1, "value"},
      {"a ValueSize one larger than the value's block", App.Address(), Key.Address(),
       Value.Address(), 4097, -1, "value"},
      {"a value running past the end of its block", App.Address(), Key.Address(),
       Value.Address() + 100, 3997, -1, "value"},
      {"a ValueSize beyond any value is refused unread", App.Address(), Key.Address(),
       Value.Address(), 70000, 1, "value"},
      {"a value that fills its block", App.Address(), Key.Address(), Value.Address(), 4096, 0,
       WholeBlock},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    std::vector<uint8_t> Answer =
        Exchange(WriteBytes(Handle, K.AppName, K.KeyName, K.Value, K.ValueSize));
    ASSERT_EQ(Answer.size(), 4u);
    EXPECT_EQ(ReplyResult(Answer), K.Result);
    EXPECT_EQ(ValueOf("App", "Key"), K.Stored);
  }
  ExpectServes(Profile, "after writes with short blocks");
}

TEST_F(RequestTest, NamesUpToTheLongestStorableAreServed) {
  const std::string Longest(65534, 'N');
  const std::string TooLong(65535, 'N');
  SharedBlock LongestBlock(65535), TooLongBlock(65536), Value(4), Buffer(8);
  LongestBlock.Store(Longest);
  TooLongBlock.Store(TooLong);
  memcpy(Value.Bytes(), "long", 4);

  std::vector<uint8_t> Answer = Exchange(
      WriteBytes(Handle, LongestBlock.Address(), LongestBlock.Address(), Value.Address(), 4));
  EXPECT_EQ(ReplyResult(Answer), 0) << "a name of 65534 bytes is stored";
  Answer = Exchange(QueryBytes(Handle, QueryDataMode, LongestBlock.Address(),
                               LongestBlock.Address(), Buffer.Address(), 8));
  EXPECT_EQ(ReplyResult(Answer), 0);
  EXPECT_EQ(ReplySize(Answer), 4);
  EXPECT_EQ(memcmp(Buffer.Bytes(), "long", 4), 0);

  Answer = Exchange(
      WriteBytes(Handle, TooLongBlock.Address(), LongestBlock.Address(), Value.Address(), 4));
  EXPECT_EQ(ReplyResult(Answer), 1) << "a name of 65535 bytes cannot be stored";
  Answer = Exchange(
      QueryBytes(Handle, QuerySizeMode, TooLongBlock.Address(), LongestBlock.Address(), 0, 0));
  EXPECT_EQ(ReplyResult(Answer), 1);
  EXPECT_EQ(ReplySize(Answer), 0);
  ExpectServes(Profile, "after the longest names");
}

TEST_F(RequestTest, AClientThatLeavesBeforeItsReplyLeavesTheDaemonServing) {
  SharedBlock App(16), Key(16), Value(16);
  App.Store("Gone");
  Key.Store("Key");
  memcpy(Value.Bytes(), "left", 4);
  for (int Round = 0; Round < 3; ++Round) {
    Connection Leaver;
    ASSERT_EQ(Leaver.Connect(), 0);
    std::vector<uint8_t> Answer;
    // The write saves the profile before it replies; the client is gone by then.
    Leaver.Transact(WriteBytes(Handle, App.Address(), Key.Address(), Value.Address(), 4), &Answer,
                    0);
  }
  ExpectConnectionServes();
  ExpectServes(Profile, "after clients that left before their replies");
}

TEST_F(RequestTest, AClientRewritingItsNamesDuringRequestsIsServedSafely) {
  SharedBlock App(4096), Buffer(64);  // one page: the block ends where the name may end
  memset(App.Bytes(), 'A', 4096);
  std::atomic<bool> Stop{false};
  // Moves the name's only zero byte in and out of the block while the daemon reads it.
  std::thread Rewriter([&] {
    volatile uint8_t* Bytes = App.Bytes();
    for (uint32_t i = 0; !Stop.load(std::memory_order_relaxed); ++i) {
      Bytes[4095] = (i & 1) ? 0 : 'A';
      Bytes[i % 4095] = (i & 2) ? 0 : 'A';
    }
  });
  for (int i = 0; i < 2000; ++i) {
    std::vector<uint8_t> Answer =
        Exchange(QueryBytes(Handle, QueryDataMode, App.Address(), 0, Buffer.Address(), 64));
    ASSERT_EQ(Answer.size(), 8u);
    int32_t Result = ReplyResult(Answer);
    ASSERT_TRUE(Result == -1 || Result == 1) << Result;
    ASSERT_EQ(ReplySize(Answer), 0);
  }
  Stop = true;
  Rewriter.join();
  ExpectServes(Profile, "after a client rewrote its names during requests");
}

}  // namespace
