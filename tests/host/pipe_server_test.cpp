// ServePipe driven through a scripted pipe: the life of the instance (create, connect, the local
// check, reads, replies, disconnect), the decoding by code and exact length, and the walk over the
// client blocks of a query or a write, with the checks made before an operation may touch them.
#include "host/pipe_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/protocol.h"
#include "ops/write.h"
#include "store/profile_table.h"
#include "tests/host/scripted_pipe.h"
#include "tests/support/table_support.h"
#include "tests/support/test_support.h"

namespace {

using Log = std::vector<std::string>;

// Copies the record's raw memory, so each request goes out with the same field order, padding and
// byte order that the server reads back.
template <typename T>
std::vector<uint8_t> BytesOf(const T& Record) {
  const uint8_t* P = reinterpret_cast<const uint8_t*>(&Record);
  return std::vector<uint8_t>(P, P + sizeof Record);
}

// No test opens slots 5 to 7, so a close of one is answered with -1 alone, which makes it a cheap
// probe that the connection still works.
std::vector<uint8_t> Close(int32_t Handle) { return BytesOf(CloseRequest{RequestClose, Handle}); }

// Cuts or pads with zero bytes. From 4 bytes up the request code survives, so a close resized to 7
// or 9 is wrong in its length only.
std::vector<uint8_t> Resized(std::vector<uint8_t> Bytes, size_t Length) {
  Bytes.resize(Length, 0);
  return Bytes;
}

// Everything but the code stays zero, the name length included. The record is 260 bytes long, a
// full read of the server.
std::vector<uint8_t> EmptyNameOpen() {
  OpenRequest R = {};
  R.Code = RequestOpen;
  return BytesOf(R);
}

// Each vector becomes one successful read. The other fields keep their defaults: a local client
// that can be identified and takes every reply.
ScriptedClient Reading(std::vector<std::vector<uint8_t>> Reads) {
  ScriptedClient C;
  for (auto& R : Reads) C.Reads.push_back({NO_ERROR, std::move(R)});
  return C;
}

Log Concat(std::initializer_list<Log> Parts) {
  Log All;
  for (const Log& P : Parts) All.insert(All.end(), P.begin(), P.end());
  return All;
}

// What each accepted connection logs first. The query for the client's process adds no line, so a
// refusal after it looks the same as a refusal of a remote client.
const Log Served = {"connect", "info"};
const Log ClosedNotOpen = {"read 260: 8", "lock", "write 4: -1"};  // a close of a free slot
// Once its reads are used up a scripted client delivers 0 bytes, which the server takes as the end
// of that client.
const Log ClientGone = {"read 260: 0", "disconnect"};

// The operations behind the requests work on the profile table, so it has to be set up first. If
// that fails here, the test body does not run.
class PipeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitProfileTable(), 0); }
};

TEST_F(PipeServerTest, TheInstanceLivesThroughClientsAsScripted) {
  // Setup fills a fresh script and Expected is the whole log of the run, so an extra call fails a
  // case just as a missing one does.
  struct Case {
    const char* Why;
    std::function<void(PipeScript&)> Setup;
    Log Expected;
  };
  const Case Cases[] = {
      {"a remote client is disconnected before anything is read",
       [](PipeScript& P) {
         P.Clients = {ScriptedClient{NO_ERROR, 1, {}, NO_ERROR}};
       },
       Concat({{"create"}, Served, {"disconnect"}, EndOfScript()})},
      {"a client whose identity cannot be queried counts as remote",
       [](PipeScript& P) {
         // The identity is left at 0, which would mean local. Only the failing result can
         // therefore lead to the disconnect.
         P.Clients = {ScriptedClient{ERROR_BROKEN_PIPE, 0, {}, NO_ERROR}};
       },
       Concat({{"create"}, Served, {"disconnect"}, EndOfScript()})},
      {"a local client whose process cannot be named is disconnected before anything is read",
       [](PipeScript& P) {
         // The close is queued as bait: a server that went on after the failed query would log a
         // read.
         ScriptedClient Unnamed = Reading({Close(5)});
         Unnamed.ClientResult = ERROR_ACCESS_DENIED;
         P.Clients = {Unnamed};
       },
       Concat({{"create"}, Served, {"disconnect"}, EndOfScript()})},
      {"a failing connect is tried again at once, without a pause",
       [](PipeScript& P) { P.ConnectFailures = 2; },
       Concat({{"create", "connect", "connect"}, EndOfScript()})},
      {"a failing create is tried again after 2000 ms", [](PipeScript& P) { P.CreateFailures = 2; },
       Concat({{"create", "sleep 2000", "create", "sleep 2000", "create"}, EndOfScript()})},
      {"a client that closes its end is disconnected",
       [](PipeScript& P) { P.Clients = {Reading({})}; },
       Concat({{"create"}, Served, ClientGone, EndOfScript()})},
      {"a failed read ends the connection",
       [](PipeScript& P) {
         P.Clients = {ScriptedClient{NO_ERROR, 0, {{ERROR_BROKEN_PIPE, {}}}, NO_ERROR}};
       },
       Concat({{"create"}, Served, {"read 260: error", "disconnect"}, EndOfScript()})},
      {"requests are answered one after another, then the next client is served",
       [](PipeScript& P) {
         // Both clients are served over one instance, hence the single "create" at the start of
         // the log.
         P.Clients = {Reading({Close(5), Close(6)}), Reading({Close(7)})};
       },
       Concat({{"create"},
               Served,
               ClosedNotOpen,
               ClosedNotOpen,
               ClientGone,
               Served,
               ClosedNotOpen,
               ClientGone,
               EndOfScript()})},
      {"reads of 1 to 3 bytes are dropped and the connection kept",
       [](PipeScript& P) {
         // Fewer than 4 bytes cannot hold a request code. The close that follows is answered,
         // which proves that the connection was kept.
         P.Clients = {Reading({{1}, {1, 0}, {1, 0, 0}, Close(5)})};
       },
       Concat({{"create"},
               Served,
               {"read 260: 1", "read 260: 2", "read 260: 3"},
               ClosedNotOpen,
               ClientGone,
               EndOfScript()})},
      {"requests of a wrong length and an open with name length 0 are dropped",
       [](PipeScript& P) {
         // The exact length of a close is 8, so 7 and 9 miss it by one on either side. Only the
         // last close gets a reply.
         P.Clients = {Reading({Resized(Close(5), 7), Resized(Close(5), 9), EmptyNameOpen(),
                               Resized(Close(5), 16), Resized(Close(5), 28), Close(5)})};
       },
       Concat({{"create"},
               Served,
               {"read 260: 7", "read 260: 9", "read 260: 260", "read 260: 16", "read 260: 28"},
               ClosedNotOpen,
               ClientGone,
               EndOfScript()})},
      {"300 bytes are read as 260 and then as 40 more",
       [](PipeScript& P) {
         // The first 260 bytes form an open with an empty name and are dropped. The other 40 start
         // with the code of a close but have the wrong length, so they are dropped too, and the
         // next read starts cleanly at the real close.
         std::vector<uint8_t> Bytes = EmptyNameOpen();
         std::vector<uint8_t> Tail = Resized(Close(5), 40);
         Bytes.insert(Bytes.end(), Tail.begin(), Tail.end());
         P.Clients = {Reading({Bytes, Close(5)})};
       },
       Concat({{"create"},
               Served,
               {"read 260: 260", "read 260: 40"},
               ClosedNotOpen,
               ClientGone,
               EndOfScript()})},
      {"codes 4 and 0xFFFFFFFF end the connection without a reply",
       [](PipeScript& P) {
         // The byte 4 padded with zeros reads as code 4 in little-endian order. Each client still
         // has a close queued, and the missing second read shows that the connection ended at the
         // unknown code.
         P.Clients = {Reading({Resized({4}, 8), Close(5)}),
                      Reading({Resized({0xFF, 0xFF, 0xFF, 0xFF}, 8), Close(5)})};
       },
       Concat({{"create"},
               Served,
               {"read 260: 8", "disconnect"},
               Served,
               {"read 260: 8", "disconnect"},
               EndOfScript()})},
      {"a reply that cannot be written ends the connection",
       [](PipeScript& P) {
         // The failed reply still appears in the log, because the write is logged before its
         // result is chosen. Close(6) is never read, and the next client is served as usual.
         ScriptedClient C = Reading({Close(5), Close(6)});
         C.WriteResult = ERROR_BROKEN_PIPE;
         P.Clients = {C, Reading({Close(7)})};
       },
       Concat({{"create"},
               Served,
               ClosedNotOpen,
               {"disconnect"},
               Served,
               ClosedNotOpen,
               ClientGone,
               EndOfScript()})},
  };
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    PipeScript Script;
    K.Setup(Script);
    EXPECT_EQ(Script.Run(), K.Expected);
  }
}

// A query or a write on a profile holding App/Key = "value", with its client blocks.
class BlockWalkTest : public PipeServerTest {
 protected:
  void SetUp() override {
    PipeServerTest::SetUp();
    // The open takes a length byte followed by the path without a zero byte, so the path must fit
    // in 255 bytes.
    std::string Name = Dir.File("WALK.INI");
    std::vector<uint8_t> Prefixed = {static_cast<uint8_t>(Name.size())};
    Prefixed.insert(Prefixed.end(), Name.begin(), Name.end());
    // Opened for the same process that the script names as every client's.
    Handle = OpenProfile(Prefixed.data(), ThisProcess());
    ASSERT_GE(Handle, 0);
    ASSERT_EQ(WriteProfile(Handle, "App", "Key", reinterpret_cast<const uint8_t*>("value"), 5), 0);
  }
  // Runs before the members are destroyed, so the profile is closed while Dir still exists.
  void TearDown() override { CloseSlot(Handle); }

  TempDir Dir;
  int32_t Handle = -1;
};

// The client blocks of one request: the names "App" and "Key" in blocks of their own, a buffer
// and a value of 16 bytes, and "Cut", a page of 'A' with no zero byte. A block reaches to the end
// of its last page, 4096 bytes here.
struct WalkBlocks {
  uint32_t App, Key, Buffer, Value, Cut;
  // Only addresses are kept here; the script owns the blocks and frees them, so it must outlive
  // this object.
  explicit WalkBlocks(PipeScript& P)
      : App(P.Block("App", 4)),
        Key(P.Block("Key", 4)),
        Buffer(P.Block("Buffer", 16)),
        Value(P.Block("Value", 16)),
        Cut(P.Block("Cut", 4096)) {
    // Four bytes, so that the closing zero byte is copied along with the name.
    memcpy(P.Bytes(App), "App", 4);
    memcpy(P.Bytes(Key), "Key", 4);
    memset(P.Bytes(Cut), 'A', 4096);
  }
};

// Sends 1 in the field after the handle. The case that lists the applications needs 0 there and
// builds its record itself.
std::vector<uint8_t> Query(int32_t H, uint32_t A, uint32_t K, uint32_t B, int32_t Size) {
  return BytesOf(QueryRequest{RequestQuery, H, 1, A, K, B, Size});
}
// Size goes out as given, so a case can claim more bytes than the block holds.
std::vector<uint8_t> Write(int32_t H, uint32_t A, uint32_t K, uint32_t V, int32_t Size) {
  return BytesOf(WriteRequest{RequestWrite, H, A, K, V, Size});
}

TEST_F(BlockWalkTest, BlocksAreMappedInFieldOrderUpToTheFirstFailureAndAllGivenBack) {
  struct Case {
    const char* Why;
    std::function<std::vector<uint8_t>(PipeScript&, const WalkBlocks&, int32_t Handle)> Request;
    Log Expected;  // between the read and the end of the client
  };
  const Case Cases[] = {
      {"a query of a value maps the names for reading and the buffer for writing",
       [](PipeScript&, const WalkBlocks& B, int32_t H) {
         // The reply carries Result 0 and Size 5, the length of "value".
         return Query(H, B.App, B.Key, B.Buffer, 16);
       },
       {"get App 1", "get Key 1", "get Buffer 3", "lock", "free App", "free Key", "free Buffer",
        "write 8: 0 5"}},
      {"three zero addresses map nothing and list the applications",
       [](PipeScript&, const WalkBlocks&, int32_t H) {
         return BytesOf(QueryRequest{RequestQuery, H, 0, 0, 0, 0, 0});
       },
       {"lock", "write 8: 0 5"}},
      {"an AppName that cannot be mapped stops the walk at once",
       [](PipeScript& P, const WalkBlocks& B, int32_t H) {
         // The failed attempt is logged, but it took no grant, so no "free" follows it.
         P.Unmappable(B.App);
         return Query(H, B.App, B.Key, B.Buffer, 16);
       },
       {"get App 1", "write 8: -1 0"}},
      {"a Buffer that cannot be mapped: the names are given back",
       [](PipeScript& P, const WalkBlocks& B, int32_t H) {
         P.Unmappable(B.Buffer);
         return Query(H, B.App, B.Key, B.Buffer, 16);
       },
       {"get App 1", "get Key 1", "get Buffer 3", "free App", "free Key", "write 8: -1 0"}},
      {"a query on a handle that names no open profile still maps and gives back",
       [](PipeScript&, const WalkBlocks& B, int32_t) {
         // The "lock" line shows that the operation itself turns the handle down, after the blocks
         // have been mapped.
         return Query(1000, B.App, B.Key, B.Buffer, 16);
       },
       {"get App 1", "get Key 1", "get Buffer 3", "lock", "free App", "free Key", "free Buffer",
        "write 8: -1 0"}},
      {"a write maps its value for reading and writing",
       [](PipeScript&, const WalkBlocks& B, int32_t H) {
         return Write(H, B.App, B.Key, B.Value, 16);
       },
       {"get App 1", "get Key 1", "get Value 3", "lock", "free App", "free Key", "free Value",
        "write 4: 0"}},
      {"a write whose KeyName cannot be mapped gives back the AppName only",
       [](PipeScript& P, const WalkBlocks& B, int32_t H) {
         // The walk ends at the second name, so the value is never asked for.
         P.Unmappable(B.Key);
         return Write(H, B.App, B.Key, B.Value, 16);
       },
       {"get App 1", "get Key 1", "free App", "write 4: -1"}},
      {"two names in one block take and give back two grants",
       [](PipeScript& P, const WalkBlocks&, int32_t H) {
         // The 8 bytes hold both names with their zero bytes, and Names + 4 is the start of "Key".
         // The zero buffer address adds no third "get".
         uint32_t Names = P.Block("Names", 8);
         memcpy(P.Bytes(Names), "App\0Key", 8);
         return Query(H, Names, Names + 4, 0, 0);
       },
       {"get Names 1", "get Names 1", "lock", "free Names", "free Names", "write 8: 0 0"}},
      {"a name whose zero byte lies beyond its block: the operation does not run",
       [](PipeScript&, const WalkBlocks& B, int32_t H) {
         // All three blocks are mapped before the names are checked. The missing "lock" line shows
         // that the query was not run.
         return Query(H, B.App, B.Cut, B.Buffer, 16);
       },
       {"get App 1", "get Cut 1", "get Buffer 3", "free App", "free Cut", "free Buffer",
        "write 8: -1 0"}},
      {"a BufferSize beyond the buffer's block: the operation does not run",
       [](PipeScript&, const WalkBlocks& B, int32_t H) {
         // 4096 bytes would fit from the start of the page, but from offset 1 they end at 4097,
         // one byte past the block.
         return Query(H, B.App, B.Key, B.Buffer + 1, 4096);
       },
       {"get App 1", "get Key 1", "get Buffer 3", "free App", "free Key", "free Buffer",
        "write 8: -1 0"}},
      {"a ValueSize beyond the value's block: the operation does not run",
       [](PipeScript&, const WalkBlocks& B, int32_t H) {
         // Here the address is the start of the block and the size alone goes one byte too far.
         return Write(H, B.App, B.Key, B.Value, 4097);
       },
       {"get App 1", "get Key 1", "get Value 3", "free App", "free Key", "free Value",
        "write 4: -1"}},
      {"a name longer than any stored name reaches the query as one that matches nothing",
       [](PipeScript& P, const WalkBlocks& B, int32_t H) {
         // The block starts out zeroed, so byte 70000 ends the name, well inside the block's 18
         // pages. The query therefore runs and answers 1, unlike the -1 of a refused request.
         uint32_t Long = P.Block("Long", 70001);
         memset(P.Bytes(Long), 'A', 70000);
         return Query(H, Long, B.Key, B.Buffer, 16);
       },
       {"get Long 1", "get Key 1", "get Buffer 3", "lock", "free Long", "free Key", "free Buffer",
        "write 8: 1 0"}},
  };
  // All cases share one open profile. The query that expects the 5 bytes of "value" must stay
  // ahead of the write that replaces them.
  for (const Case& K : Cases) {
    SCOPED_TRACE(K.Why);
    PipeScript Script;
    WalkBlocks Blocks(Script);
    // Built after the blocks, whose addresses it holds, and before the run, so that a block marked
    // unmappable is already marked when the server asks for it.
    std::vector<uint8_t> Request = K.Request(Script, Blocks, Handle);
    Script.Clients = {Reading({Request})};
    Log Expected = Concat({{"create"},
                           Served,
                           {"read 260: " + std::to_string(Request.size())},
                           K.Expected,
                           ClientGone,
                           EndOfScript()});
    EXPECT_EQ(Script.Run(), Expected);
  }
}

}  // namespace
