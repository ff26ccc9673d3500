// Hostile clients against the real daemon: random bytes, every request code at every wrong length,
// addresses of every kind, names without an end, sizes at and beyond their limits, a thread that
// rewrites and frees the blocks while the daemon reads them, a hundred clients queueing at once
// beside idle ones, clients that vanish in the middle of a request, and snapshot and change set
// requests whose blocks lie about what they hold. The campaign runs in
// rounds; after each, the daemon must still run, serve a well-behaved client, and hold exactly the
// profile contents it held before, and its resident memory must not grow from round to round.
// Beside it: a client that cuts its arena file short under the daemon's copies, one that cuts the
// ring of served requests short while a monitor watches, and a process that holds the arena
// table's lock asleep or stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/ombrix_client.h"
#include "host/platform/os2.h"
#include "host/platform/shared_memory.h"
#include "host/request_ring.h"
#include "tests/e2e/daemon_process.h"
#include "tests/reliability/figures.h"

namespace {

constexpr int32_t NoReplyWaitMs = 15;  // how long a request that gets no reply is waited for
constexpr int32_t ReplyWaitMs = 10000;
constexpr int32_t QueryDataMode = 1;
// A block's bytes reach to the end of its last page (as on OS/2): a block of whole pages ends where
// it was asked to.
constexpr uint32_t SmallBlockBytes = 4096;
constexpr int QueueingClients = 100;
constexpr int IdleClients = 2;

void SleepMs(int Ms) { std::this_thread::sleep_for(std::chrono::milliseconds(Ms)); }

// A thread that cuts a file in a loop until Done, stopped and joined however the test leaves.
class CutterThread {
 public:
  template <typename F>
  explicit CutterThread(F Loop) : Thread_([this, Loop] { Loop(Done_); }) {}
  ~CutterThread() { Stop(); }
  void Stop() {
    Done_.store(true);
    if (Thread_.joinable()) Thread_.join();
  }

 private:
  std::atomic<bool> Done_{false};
  std::thread Thread_;
};

template <typename T>
std::vector<uint8_t> BytesOf(const T& Record) {
  const uint8_t* P = reinterpret_cast<const uint8_t*>(&Record);
  return std::vector<uint8_t>(P, P + sizeof Record);
}

// One figure of a process's memory in KiB, from /proc (VmRSS, RssAnon, ...).
long MemoryKiB(pid_t Pid, const std::string& Field) {
  std::ifstream In("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.rfind(Field + ":", 0) == 0) return std::stol(Line.substr(Field.size() + 1));
  }
  return -1;
}

class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    Profile_ = Dir_.File("TARGET.INI");
    Sentinel_ = Dir_.File("SENTINEL.INI");
    ASSERT_EQ(C_.Connect(ReplyWaitMs), 0);
    ASSERT_EQ(OmbrixOpenProfile(C_.Get(), Profile_.c_str(), &Handle_), 0);
    ASSERT_GE(Handle_, 0);
    // A profile no hostile request names: it must come through the campaign byte for byte.
    int32_t Sentinel = -1, Result = -2;
    ASSERT_EQ(OmbrixOpenProfile(C_.Get(), Sentinel_.c_str(), &Sentinel), 0);
    for (int i = 0; i < 20; ++i) {
      std::string Key = "Key" + std::to_string(i),
                  Value(static_cast<size_t>(i * 37), static_cast<char>('a' + i));
      ASSERT_EQ(OmbrixWriteProfile(C_.Get(), Sentinel, "Kept", Key.c_str(), Value.data(),
                                   static_cast<int32_t>(Value.size()), &Result),
                0);
    }
    ASSERT_EQ(OmbrixCloseProfile(C_.Get(), Sentinel, &Result), 0);
    SentinelBytes_ = ReadFileBytes(Sentinel_);
    ASSERT_FALSE(SentinelBytes_.empty());
    SetValue("App", "Key", "value");
  }

  void SetValue(const char* App, const char* Key, const std::string& Value) {
    int32_t Result = -2;
    ASSERT_EQ(OmbrixWriteProfile(C_.Get(), Handle_, App, Key, Value.data(),
                                 static_cast<int32_t>(Value.size()), &Result),
              0);
    ASSERT_EQ(Result, 0);
  }

  std::string ValueOf(const char* App, const char* Key) {
    std::vector<char> Buffer(70000);
    int32_t Result = -2, Size = 0;
    if (OmbrixQueryProfile(C_.Get(), Handle_, QueryDataMode, App, Key, Buffer.data(),
                           static_cast<int32_t>(Buffer.size()), &Result, &Size) != 0) {
      return "<no answer>";
    }
    return Result == 0 ? std::string(Buffer.data(), static_cast<size_t>(Size)) : "<missing>";
  }

  // Sends one hostile request on Conn and returns the library's status with the reply.
  int32_t Send(Connection& Conn, const std::vector<uint8_t>& Request, std::vector<uint8_t>* Answer,
               int32_t WaitMs = ReplyWaitMs) {
    ++Sent_;
    return Conn.Transact(Request, Answer, WaitMs);
  }

  // One raw request whose reply must come: the reply's Result (and Size, for 8 bytes).
  int32_t Exchange(const std::vector<uint8_t>& Request, int32_t* Size = nullptr) {
    std::vector<uint8_t> Answer;
    EXPECT_EQ(Send(C_, Request, &Answer), 0);
    uint32_t Code = 0;
    if (Request.size() >= 4) memcpy(&Code, Request.data(), 4);
    size_t Want = Code == RequestQuery || Code == RequestSnapshot || Code == RequestChangeSet ||
                          Code == RequestStatus
                      ? QueryReplyLength
                      : ShortReplyLength;
    EXPECT_EQ(Answer.size(), Want);
    if (Size != nullptr) *Size = ReplySize(Answer);
    return ReplyResult(Answer);
  }

  void RandomBytes(std::mt19937_64& Rng, int Count);
  void EveryWrongLength(std::mt19937_64& Rng, bool All);
  void Addresses();
  void Limits();
  void RacingThread();
  void QueueOfClients();
  void VanishingClients();
  void WholeRequests();
  void CheckIntact(const char* After);

  Daemon D_;
  TempDir Dir_;
  Connection C_;
  std::string Profile_, Sentinel_;
  std::vector<uint8_t> SentinelBytes_;
  int32_t Handle_ = -1;
  std::atomic<uint64_t> Sent_{0};
};

// Random bytes of random lengths, one message per write. Open requests that random bytes make are
// kept from naming paths outside the daemon's own directory, and what they open is closed again.
void Hostile::RandomBytes(std::mt19937_64& Rng, int Count) {
  auto Conn = std::make_unique<Connection>();
  ASSERT_EQ(Conn->Connect(ReplyWaitMs), 0);
  for (int i = 0; i < Count; ++i) {
    std::vector<uint8_t> Message(std::uniform_int_distribution<size_t>(1, 300)(Rng));
    for (uint8_t& B : Message) B = static_cast<uint8_t>(Rng());
    int Shape = std::uniform_int_distribution<int>(0, 3)(Rng);
    if (Shape > 0 && Message.size() >= 4) {  // most carry one of the four codes
      uint32_t Code = static_cast<uint32_t>(Shape - 1 + (Rng() & 1));
      memcpy(Message.data(), &Code, 4);
    }
    if (Message.size() >= 5) {
      for (size_t b = 5; b < Message.size(); ++b) {
        if (Message[b] == '/') Message[b] = 'x';
      }
    }
    std::vector<uint8_t> Answer;
    int32_t Status = Send(*Conn, Message, &Answer, NoReplyWaitMs);
    if (Status == 109) {  // a code that is no request ends the connection: take another
      Conn = std::make_unique<Connection>();
      ASSERT_EQ(Conn->Connect(ReplyWaitMs), 0);
    } else if (Status == 0) {
      EXPECT_TRUE(Answer.size() == ShortReplyLength || Answer.size() == QueryReplyLength)
          << "a reply of " << Answer.size() << " bytes";
      uint32_t Code = 0;
      memcpy(&Code, Message.data(), 4);
      if (Code == RequestOpen && ReplyResult(Answer) >= 0) {  // leave the table as it was
        // Bytes beyond the open's 260 were a further request, which may have ended the connection.
        Connection Closer;
        std::vector<uint8_t> Closed;
        ASSERT_EQ(Closer.Connect(ReplyWaitMs), 0);
        EXPECT_EQ(Send(Closer, BytesOf(CloseRequest{RequestClose, ReplyResult(Answer)}), &Closed),
                  0);
        EXPECT_EQ(ReplyResult(Closed), 0);
      }
    } else {
      EXPECT_EQ(Status, 640) << "random message " << i;
    }
  }
}

// Every code at every length but its own gets no reply and leaves the connection serving; a code
// that is no request ends the connection. With All false, a sample of lengths. The codes are
// shared out over two connections that run side by side.
void Hostile::EveryWrongLength(std::mt19937_64& Rng, bool All) {
  struct Known {
    uint32_t Code, Length;
  };
  const Known Codes[] = {
      {RequestOpen, OpenRequestLength},         {RequestClose, CloseRequestLength},
      {RequestQuery, QueryRequestLength},       {RequestWrite, WriteRequestLength},
      {RequestSnapshot, SnapshotRequestLength}, {RequestChangeSet, ChangeSetRequestLength},
      {RequestStatus, StatusRequestLength}};
  SharedBlock App(64), Key(64);
  App.Store("App");
  Key.Store("Key");
  // The probe's reply (0 and the value's 5 bytes) is one no zero-filled request could get.
  const std::vector<uint8_t> Probe =
      BytesOf(QueryRequest{RequestQuery, Handle_, 0, App.Address(), Key.Address(), 0, 0});
  std::vector<std::vector<uint32_t>> Picked(2);
  for (size_t i = 0; i < std::size(Codes); ++i) {
    for (uint32_t Length = 4; Length <= MaxRequestLength; ++Length) {
      if (Length == Codes[i].Length) continue;
      if (!All && std::uniform_int_distribution<int>(0, 19)(Rng) != 0) continue;
      Picked[i % 2].push_back(Codes[i].Code << 16 | Length);
    }
  }
  auto Run = [&](const std::vector<uint32_t>& Requests) {
    auto Conn = std::make_unique<Connection>();
    ASSERT_EQ(Conn->Connect(ReplyWaitMs), 0);
    for (uint32_t Pick : Requests) {
      uint32_t Code = Pick >> 16, Length = Pick & 0xFFFF;
      std::vector<uint8_t> Request(Length, 0), Answer;
      memcpy(Request.data(), &Code, 4);
      // No reply comes: the wait runs out (640), or, when another client waits for an instance
      // meanwhile, the daemon takes back the instance of this silent connection and ends it (109).
      int32_t Silent = Send(*Conn, Request, &Answer, NoReplyWaitMs);
      EXPECT_TRUE(Silent == 640 || Silent == 109)
          << "code " << Code << " at length " << Length << " got " << Silent;
      if (Silent == 109) {
        Conn = std::make_unique<Connection>();
        ASSERT_EQ(Conn->Connect(ReplyWaitMs), 0);
      }
      int32_t Status = Send(*Conn, Probe, &Answer, 2000);
      if (Status == 640) Status = Send(*Conn, Probe, &Answer);  // the two arrived as one read
      // A daemon slower than the wait above may read the request and the start of the probe as
      // one read of 260 bytes; the rest of the probe then starts with a code that is no request.
      if (Status == 109 && Length + Probe.size() > MaxRequestLength) {
        Conn = std::make_unique<Connection>();
        ASSERT_EQ(Conn->Connect(ReplyWaitMs), 0);
        Status = Send(*Conn, Probe, &Answer);
      }
      EXPECT_EQ(Status, 0) << "after code " << Code << " at length " << Length;
      EXPECT_TRUE(ReplyResult(Answer) == 0 && ReplySize(Answer) == 5)
          << "after code " << Code << " at length " << Length << " the probe got another reply";
    }
  };
  std::thread Second(Run, Picked[1]);
  Run(Picked[0]);
  Second.join();
  const uint32_t NoRequest[] = {4, 5, 15, 255, 0x80000000u, 0xFFFFFFFFu};
  for (uint32_t Code : NoRequest) {
    Connection Conn;
    ASSERT_EQ(Conn.Connect(ReplyWaitMs), 0);
    std::vector<uint8_t> Request(8, 0), Answer;
    memcpy(Request.data(), &Code, 4);
    EXPECT_EQ(Send(Conn, Request, &Answer), 109) << "code " << Code << " keeps the connection";
  }
}

// Addresses of every kind in every field of a query and a write.
void Hostile::Addresses() {
  SharedBlock App(64), Key(64), Buffer(65536), Value(64), Freed(64);
  App.Store("App");
  Key.Store("Key");
  Value.Store("value");
  uint32_t FreedAddress = Freed.Address();
  Freed.Free();
  PVOID Private = nullptr;
  ASSERT_EQ(DosAllocSharedMem(&Private, nullptr, 65536, PAG_READ | PAG_WRITE | PAG_COMMIT), 0u);
  strcpy(static_cast<char*>(Private), "App");
  uint32_t NotGettable = HostAddressOf(Private);

  // A block of another process, gettable: served as any other.
  int ToParent[2], ToChild[2];
  ASSERT_EQ(pipe(ToParent), 0);
  ASSERT_EQ(pipe(ToChild), 0);
  pid_t Other = fork();
  ASSERT_GE(Other, 0);
  if (Other == 0) {
    uint32_t Address = 0;
    if (OmbrixAllocShared(65536, &Address) != 0) _exit(2);
    strcpy(static_cast<char*>(OmbrixSharedPointer(Address)) + 1000, "FromOther");
    uint32_t Inside = Address + 1000;
    if (write(ToParent[1], &Inside, 4) != 4) _exit(3);
    char Done;
    if (read(ToChild[0], &Done, 1) != 1) _exit(4);
    _exit(0);
  }
  uint32_t OtherName = 0;
  ASSERT_EQ(read(ToParent[0], &OtherName, 4), 4);

  struct Case {
    const char* Why;
    uint32_t AppName, KeyName, Data;
    int32_t QueryResult, WriteResult;
  };
  struct Unmapped {
    const char* Why;
    uint32_t Address;
  };
  const uint32_t Arena = static_cast<uint32_t>(ArenaBase);
  const Unmapped Refused[] = {
      {"an address below the arena is refused", 1},
      {"an address below the arena is refused", 0x1000},
      {"the byte before the arena is refused", Arena - 1},
      {"the arena's own table is refused", Arena},
      {"the arena's own table is refused", Arena + 64},
      {"the arena's last unit, where no block lies, is refused", Arena + ArenaBytes - 16},
      {"the byte after the arena is refused", Arena + ArenaBytes},
      {"an address near the top is refused", 0xFFFFFFF0u},
      {"the last address is refused", 0xFFFFFFFFu},
  };
  std::vector<Case> Cases = {
      {"all fields absent: the list of applications; a write without a name does nothing", 0, 0, 0,
       0, 1},
      {"a freed block is refused", FreedAddress, Key.Address(), Value.Address(), -1, -1},
      {"a block allocated without the gettable flag is refused", NotGettable, Key.Address(),
       Value.Address(), -1, -1},
      {"a freed block as the data field is refused", App.Address(), Key.Address(), FreedAddress, -1,
       -1},
      {"a name inside another process's gettable block is refused: not the sender's", OtherName, 0,
       0, -1, -1},
      {"an address inside a block, not at its start", App.Address() + 1, Key.Address(),
       Buffer.Address() + 10, 1, 0},
  };
  for (const Unmapped& U : Refused) {
    Cases.push_back({U.Why, U.Address, Key.Address(), Buffer.Address(), -1, -1});
    Cases.push_back({U.Why, App.Address(), Key.Address(), U.Address, -1, -1});
  }
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    int32_t Size = -1;
    uint32_t Data = C.Data == Value.Address() ? Buffer.Address() : C.Data;
    EXPECT_EQ(Exchange(BytesOf(QueryRequest{RequestQuery, Handle_, QueryDataMode, C.AppName,
                                            C.KeyName, Data, 100}),
                       &Size),
              C.QueryResult);
    if (C.QueryResult == -1) {
      EXPECT_EQ(Size, 0);
    }
    uint32_t WriteData = C.Data == 0 || C.AppName == OtherName ? Value.Address() : C.Data;
    uint32_t WriteKey = C.AppName == OtherName ? Key.Address() : C.KeyName;
    EXPECT_EQ(
        Exchange(BytesOf(WriteRequest{RequestWrite, Handle_, C.AppName, WriteKey, WriteData, 5})),
        C.WriteResult);
  }
  EXPECT_EQ(ValueOf("FromOther", "Key"), "<missing>") << "the other process's name was not used";
  char Done = 1;
  EXPECT_EQ(write(ToChild[1], &Done, 1), 1);
  int Status = 0;
  waitpid(Other, &Status, 0);
  EXPECT_EQ(Status, 0);
  for (int Fd : {ToParent[0], ToParent[1], ToChild[0], ToChild[1]}) close(Fd);
  DosFreeMem(Private);
  // Put the profile back as it was.
  int32_t Result = -2;
  ASSERT_EQ(OmbrixWriteProfile(C_.Get(), Handle_, "FromOther", nullptr, nullptr, 0, &Result), 0);
  ASSERT_EQ(OmbrixWriteProfile(C_.Get(), Handle_, "pp", nullptr, nullptr, 0, &Result), 0);
  EXPECT_EQ(ValueOf("App", "Key"), "value");
}

// Names without an end, and buffer and value sizes at, beyond and below their limits, against a
// block of SmallBlockBytes bytes.
void Hostile::Limits() {
  SharedBlock App(64), Key(64), Small(SmallBlockBytes), Unended(SmallBlockBytes),
      Ended(SmallBlockBytes);
  App.Store("App");
  Key.Store("Key");
  memset(Unended.Bytes(), 'N', SmallBlockBytes);
  memset(Ended.Bytes(), 'N', SmallBlockBytes - 1);
  Ended.Bytes()[SmallBlockBytes - 1] = 0;
  memset(Small.Bytes(), 'v', SmallBlockBytes);
  const uint32_t S = Small.Address();
  struct Case {
    const char* Why;
    uint32_t AppName, KeyName;
    uint32_t Data;
    int32_t Size;
    int32_t QueryResult, QuerySize;  // the value of App/Key is "value" (5 bytes)
  };
  const Case Queries[] = {
      {"an application name with no zero byte in its block", Unended.Address(), Key.Address(), S,
       10, -1, 0},
      {"a key name with no zero byte in its block", App.Address(), Unended.Address(), S, 10, -1, 0},
      {"a name whose zero byte is the block's last", Ended.Address(), 0, S, 10, 1, 0},
      {"a buffer exactly as long as the block", App.Address(), Key.Address(), S, SmallBlockBytes, 0,
       5},
      {"a buffer one byte longer than the block", App.Address(), Key.Address(), S,
       SmallBlockBytes + 1, -1, 0},
      {"a buffer ending at the block's end from inside it", App.Address(), Key.Address(), S + 50,
       SmallBlockBytes - 50, 0, 5},
      {"a buffer one byte past the block's end from inside it", App.Address(), Key.Address(),
       S + 50, SmallBlockBytes - 49, -1, 0},
      {"the largest buffer size", App.Address(), Key.Address(), S, INT32_MAX, -1, 0},
      {"a negative buffer size is a buffer of 0 bytes", App.Address(), Key.Address(), S, -1, 0, 0},
      {"the most negative buffer size", App.Address(), Key.Address(), S, INT32_MIN, 0, 0},
  };
  for (const Case& C : Queries) {
    SCOPED_TRACE(C.Why);
    int32_t Size = -1;
    EXPECT_EQ(Exchange(BytesOf(QueryRequest{RequestQuery, Handle_, QueryDataMode, C.AppName,
                                            C.KeyName, C.Data, C.Size}),
                       &Size),
              C.QueryResult);
    EXPECT_EQ(Size, C.QuerySize);
  }
  struct WriteCase {
    const char* Why;
    uint32_t AppName, KeyName, Value;
    int32_t ValueSize;
    int32_t Result;
    const char* Stored;  // what App/Key holds afterwards; null: "value", unchanged
  };
  memset(Small.Bytes(), 'v', SmallBlockBytes);  // the queries above wrote the value into it
  static const std::string Full(SmallBlockBytes, 'v');
  const WriteCase Writes[] = {
      {"a name with no zero byte in its block", Unended.Address(), Key.Address(), S, 5, -1,
       nullptr},
      {"a value exactly as long as the block", App.Address(), Key.Address(), S, SmallBlockBytes, 0,
       Full.c_str()},
      {"a value one byte longer than the block", App.Address(), Key.Address(), S,
       SmallBlockBytes + 1, -1, Full.c_str()},
      {"a value ending at the block's end from inside it", App.Address(), Key.Address(),
       S + SmallBlockBytes - 5, 5, 0, "vvvvv"},
      {"a value one byte past the block's end from inside it", App.Address(), Key.Address(),
       S + SmallBlockBytes - 5, 6, -1, "vvvvv"},
      {"a value size of 65536 stores nothing", App.Address(), Key.Address(), S, 65536, 1, "vvvvv"},
      {"a negative value size stores nothing", App.Address(), Key.Address(), S, -1, 1, "vvvvv"},
      {"the most negative value size stores nothing", App.Address(), Key.Address(), S, INT32_MIN, 1,
       "vvvvv"},
      {"the largest value size stores nothing", App.Address(), Key.Address(), S, INT32_MAX, 1,
       "vvvvv"},
  };
  for (const WriteCase& C : Writes) {
    SCOPED_TRACE(C.Why);
    EXPECT_EQ(Exchange(BytesOf(
                  WriteRequest{RequestWrite, Handle_, C.AppName, C.KeyName, C.Value, C.ValueSize})),
              C.Result);
    std::string Holds = ValueOf("App", "Key"), Want = C.Stored == nullptr ? "value" : C.Stored;
    EXPECT_TRUE(Holds == Want) << "App/Key holds " << Holds.size() << " bytes beginning "
                               << Holds.substr(0, 16) << ", not " << Want.size() << " beginning "
                               << Want.substr(0, 16);
  }
  SetValue("App", "Key", "value");
}

// A second thread rewrites the names and the value and frees and allocates blocks while requests
// that name them run. Every request is answered; what the profile then holds is made only of the
// bytes the client ever wrote there.
void Hostile::RacingThread() {
  constexpr int Blocks = 4;
  std::atomic<uint32_t> Addresses[Blocks];
  for (auto& A : Addresses) {
    uint32_t Address = 0;
    ASSERT_EQ(OmbrixAllocShared(256, &Address), 0);
    memset(OmbrixSharedPointer(Address), 'R', 256);
    A.store(Address);
  }
  std::atomic<bool> Done{false};
  std::thread Rewriter([&] {
    std::mt19937 Rng(7);
    while (!Done.load()) {
      int b = static_cast<int>(Rng() % Blocks);
      uint32_t Address = Addresses[b].load();
      char* P = static_cast<char*>(OmbrixSharedPointer(Address));
      if (Rng() % 8 == 0) {  // free the block under the request and take a new one
        uint32_t Fresh = 0;
        if (OmbrixAllocShared(256, &Fresh) == 0) {
          memset(OmbrixSharedPointer(Fresh), 'R', 256);
          Addresses[b].store(Fresh);
          OmbrixFreeShared(Address);
        }
        continue;
      }
      size_t At = Rng() % 256;
      P[At] = Rng() % 3 == 0 ? 0 : 'R';
    }
  });
  Connection Conn;
  ASSERT_EQ(Conn.Connect(ReplyWaitMs), 0);
  int32_t Race = -1;
  ASSERT_EQ(OmbrixOpenProfile(Conn.Get(), Dir_.File("RACE.INI").c_str(), &Race), 0);
  std::mt19937 Rng(11);
  for (int i = 0; i < 400; ++i) {
    uint32_t A = Addresses[Rng() % Blocks].load(), K = Addresses[Rng() % Blocks].load();
    uint32_t V = Addresses[Rng() % Blocks].load();
    std::vector<uint8_t> Answer;
    std::vector<uint8_t> Request =
        i % 2 == 0
            ? BytesOf(WriteRequest{RequestWrite, Race, A, K, V, static_cast<int32_t>(Rng() % 300)})
            : BytesOf(QueryRequest{RequestQuery, Race, QueryDataMode, A, K, V,
                                   static_cast<int32_t>(Rng() % 300)});
    ASSERT_EQ(Send(Conn, Request, &Answer), 0) << "request " << i;
    int32_t Result = ReplyResult(Answer);
    EXPECT_TRUE(Result >= -1 && Result <= 1) << Result;
  }
  Done.store(true);
  Rewriter.join();
  // Every name and value byte the daemon stored is one the client wrote: 'R' (names end at 0).
  std::vector<char> Buffer(65536);
  int32_t Result = -2, Size = 0;
  ASSERT_EQ(OmbrixQueryProfile(Conn.Get(), Race, QueryDataMode, nullptr, nullptr, Buffer.data(),
                               65536, &Result, &Size),
            0);
  for (int32_t i = 0; i < Size; ++i)
    EXPECT_TRUE(Buffer[i] == 'R' || Buffer[i] == 0) << "byte " << int(Buffer[i]);
  ASSERT_EQ(OmbrixCloseProfile(Conn.Get(), Race, &Result), 0);
  for (auto& A : Addresses) OmbrixFreeShared(A.load());
  // Each round starts the race afresh, so that the rounds do the same work.
  std::filesystem::remove(Dir_.File("RACE.INI"));
}

// A hundred client processes queue at once for the three instances, two of which silent clients
// (holding the socket without talking) keep for a while; every one is served in turn and gets its
// own answers.
void Hostile::QueueOfClients() {
  std::vector<pid_t> Idle, Busy;
  for (int i = 0; i < IdleClients; ++i) {
    pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      SilentPipeClient Holder(TestRoot(), ReplyWaitMs);
      if (!Holder.Holds()) _exit(2);
      SleepMs(1500);  // connected, silent: keeps its instance, then leaves
      _exit(0);
    }
    Idle.push_back(Pid);
  }
  SleepMs(200);
  for (int i = 0; i < QueueingClients; ++i) {
    pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      OmbrixConnection* Conn = nullptr;
      if (OmbrixConnect(120000, &Conn) != 0) _exit(2);
      std::string Name = Dir_.File("QUEUE.INI"), Key = "Client" + std::to_string(i);
      int32_t Handle = -1, Result = -2, Size = 0;
      char Buffer[64];
      if (OmbrixOpenProfile(Conn, Name.c_str(), &Handle) != 0 || Handle < 0) _exit(3);
      if (OmbrixWriteProfile(Conn, Handle, "Queue", Key.c_str(), Key.data(),
                             static_cast<int32_t>(Key.size()), &Result) != 0 ||
          Result != 0) {
        _exit(4);
      }
      if (OmbrixQueryProfile(Conn, Handle, QueryDataMode, "Queue", Key.c_str(), Buffer,
                             sizeof Buffer, &Result, &Size) != 0 ||
          Result != 0 || std::string(Buffer, static_cast<size_t>(Size)) != Key) {
        _exit(5);
      }
      if (OmbrixCloseProfile(Conn, Handle, &Result) != 0 || Result != 0) _exit(6);
      OmbrixDisconnect(Conn);
      _exit(0);
    }
    Busy.push_back(Pid);
  }
  Sent_ += 4 * QueueingClients;
  for (pid_t Pid : Busy) {
    int Status = 0;
    waitpid(Pid, &Status, 0);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)
        << "a queueing client ended with " << Status;
  }
  for (pid_t Pid : Idle) {
    int Status = 0;
    waitpid(Pid, &Status, 0);
    EXPECT_EQ(Status, 0) << "an idle client";
  }
  int32_t Queue = -1, Result = -2;
  ASSERT_EQ(OmbrixOpenProfile(C_.Get(), Dir_.File("QUEUE.INI").c_str(), &Queue), 0);
  for (int i = 0; i < QueueingClients; ++i) {
    std::string Key = "Client" + std::to_string(i);
    char Buffer[64];
    int32_t Size = 0;
    ASSERT_EQ(OmbrixQueryProfile(C_.Get(), Queue, QueryDataMode, "Queue", Key.c_str(), Buffer,
                                 sizeof Buffer, &Result, &Size),
              0);
    EXPECT_EQ(std::string(Buffer, static_cast<size_t>(std::max(Size, 0))), Key);
  }
  ASSERT_EQ(OmbrixWriteProfile(C_.Get(), Queue, "Queue", nullptr, nullptr, 0, &Result), 0);
  ASSERT_EQ(OmbrixCloseProfile(C_.Get(), Queue, &Result), 0);
}

// Client processes that send a request (a write of a large value, whose save takes a while, or
// half a request) and are killed before the reply.
void Hostile::VanishingClients() {
  for (int i = 0; i < 12; ++i) {
    int Ready[2];
    ASSERT_EQ(pipe(Ready), 0);
    pid_t Pid = fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
      OmbrixConnection* Conn = nullptr;
      if (OmbrixConnect(ReplyWaitMs, &Conn) != 0) _exit(2);
      uint32_t Names = 0, Value = 0;
      if (OmbrixAllocShared(64, &Names) != 0 || OmbrixAllocShared(65536, &Value) != 0) _exit(3);
      char* N = static_cast<char*>(OmbrixSharedPointer(Names));
      strcpy(N, "Vanish");
      strcpy(N + 8, "Key");
      memset(OmbrixSharedPointer(Value), 'x', 65536);
      int32_t Handle = -1;
      std::string Name = Dir_.File("VANISH.INI");
      if (OmbrixOpenProfile(Conn, Name.c_str(), &Handle) != 0) _exit(4);
      std::vector<uint8_t> Request =
          BytesOf(WriteRequest{RequestWrite, Handle, Names, Names + 8, Value, 65535});
      if (i % 3 == 2) Request.resize(10);  // half a request
      uint8_t Reply[8];
      uint32_t Length = 0;
      char Go = 1;
      if (write(Ready[1], &Go, 1) != 1) _exit(5);
      OmbrixTransact(Conn, Request.data(), static_cast<uint32_t>(Request.size()), Reply,
                     sizeof Reply, &Length, 60000);
      _exit(0);
    }
    close(Ready[1]);
    char Go = 0;
    EXPECT_EQ(read(Ready[0], &Go, 1), 1);
    close(Ready[0]);
    SleepMs(i % 4);
    kill(Pid, SIGKILL);
    int Status = 0;
    waitpid(Pid, &Status, 0);
    ++Sent_;
  }
}

// Change sets whose blocks lie (a count that does not match, lengths past the end, kinds that are
// none, sizes beyond the block) and snapshots into blocks too small or not the sender's: each is
// answered, -1 or a refusal naming the change, and nothing is applied. Every change set leads with
// a set of App/Key, so that a partial apply would show.
void Hostile::WholeRequests() {
  auto Word = [](std::vector<uint8_t>* Out, uint32_t W) {
    uint8_t B[4];
    memcpy(B, &W, 4);
    Out->insert(Out->end(), B, B + 4);
  };
  auto Change = [&](std::vector<uint8_t>* Out, uint32_t Kind, const std::string& App,
                    const std::string& Key, const std::string& Value) {
    Word(Out, Kind);
    Word(Out, static_cast<uint32_t>(App.size()));
    Word(Out, static_cast<uint32_t>(Key.size()));
    Word(Out, static_cast<uint32_t>(Value.size()));
    for (const std::string* Part : {&App, &Key, &Value})
      Out->insert(Out->end(), Part->begin(), Part->end());
  };
  std::vector<uint8_t> Lead;
  Change(&Lead, ChangeSetKey, "App", "Key", "changed");
  constexpr uint32_t ChangesBytes = 1u << 18;  // room for the longest name and a value too long
  SharedBlock Changes(ChangesBytes), Freed(64);
  const uint32_t FreedAddress = Freed.Address();
  Freed.Free();
  struct Case {
    const char* Why;
    std::vector<uint8_t> Tail;  // after the lead
    int32_t Count;              // the changes the request says the block holds
    int32_t SizeDelta;          // added to the bytes' true size
    uint32_t Address;           // 0: the block's
    int32_t Handle;             // 0: the profile's
    int32_t Result, At;
  };
  std::vector<uint8_t> Unknown, Past, Wrap, Carries, LongName, LongValue;
  Change(&Unknown, 4, "App", "Key", "v");
  Change(&Past, ChangeSetKey, "App", "Key", "v");
  memcpy(Past.data() + 12, "\xff\xff\x00\x00", 4);
  Change(&Wrap, ChangeSetKey, "App", "Key", "v");
  memcpy(Wrap.data() + 4, "\xf0\xff\xff\xff", 4);
  memcpy(Wrap.data() + 8, "\x20\x00\x00\x00", 4);
  Change(&Carries, ChangeDeleteApp, "App", "Key", "");
  Change(&LongName, ChangeSetKey, std::string(65535, 'n'), "k", "v");
  Change(&LongValue, ChangeSetKey, "App", "Key", std::string(65536, 'v'));
  const Case Cases[] = {
      {"a count one more than the changes", {}, 2, 0, 0, 0, -1, 1},
      {"a count one less than the changes", Lead, 1, 0, 0, 0, -1, 1},
      {"the largest count", {}, INT32_MAX, 0, 0, 0, -1, 1},
      {"a negative count", {}, -1, 0, 0, 0, -1, -1},
      {"a kind that is none", Unknown, 2, 0, 0, 0, -1, 1},
      {"a value length past the end", Past, 2, 0, 0, 0, -1, 1},
      {"lengths whose sum wraps 32 bits", Wrap, 2, 0, 0, 0, -1, 1},
      {"an application deletion that carries a key", Carries, 2, 0, 0, 0, -1, 1},
      {"a size one byte short", {}, 1, -1, 0, 0, -1, 0},
      {"a size beyond the block", {}, 1, static_cast<int32_t>(ChangesBytes), 0, 0, -1, -1},
      {"a negative size", {}, 1, INT32_MIN, 0, 0, -1, -1},
      {"a freed block", {}, 1, 0, 1, 0, -1, -1},
      {"an address that is no block", {}, 1, 0, 2, 0, -1, -1},
      {"a bad handle", {}, 1, 0, 0, 1024, -1, -1},
      {"a name longer than a record holds", LongName, 2, 0, 0, 0, 4, 1},
      {"a value longer than a record holds", LongValue, 2, 0, 0, 0, 5, 1},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Why);
    std::vector<uint8_t> Bytes = Lead;
    Bytes.insert(Bytes.end(), C.Tail.begin(), C.Tail.end());
    ASSERT_LE(Bytes.size(), ChangesBytes);
    memcpy(Changes.Bytes(), Bytes.data(), Bytes.size());
    uint32_t Address = C.Address == 0   ? Changes.Address()
                       : C.Address == 1 ? FreedAddress
                                        : 0x7FFF0000u;
    int32_t Size = static_cast<int32_t>(Bytes.size());
    Size = C.SizeDelta == INT32_MIN ? INT32_MIN : Size + C.SizeDelta;
    int32_t At = -7;
    EXPECT_EQ(
        Exchange(BytesOf(ChangeSetRequest{RequestChangeSet, C.Handle == 0 ? Handle_ : C.Handle,
                                          Address, Size, C.Count}),
                 &At),
        C.Result);
    EXPECT_EQ(At, C.At);
    EXPECT_EQ(ValueOf("App", "Key"), "value") << "a change of a refused set was applied";
  }
  // Snapshots: a block too small keeps every byte and is told the size; a size beyond the block,
  // a freed block and a bad handle get -1.
  SharedBlock Image(SmallBlockBytes), Gone(64);
  const uint32_t GoneAddress = Gone.Address();
  Gone.Free();  // after Image, so that Image does not take its place
  memset(Image.Bytes(), 0xAA, SmallBlockBytes);
  int32_t Need = 0;
  EXPECT_EQ(Exchange(BytesOf(SnapshotRequest{RequestSnapshot, Handle_, Image.Address(), 1}), &Need),
            2);
  EXPECT_GT(Need, 20);
  EXPECT_EQ(Image.Bytes()[0], 0xAA) << "a block too small was written";
  int32_t Size = 0;
  EXPECT_EQ(Exchange(BytesOf(SnapshotRequest{RequestSnapshot, Handle_, 0, 0}), &Size), 2);
  EXPECT_EQ(Size, Need);
  EXPECT_EQ(Exchange(BytesOf(
                SnapshotRequest{RequestSnapshot, Handle_, Image.Address(), SmallBlockBytes + 1})),
            -1);
  EXPECT_EQ(Exchange(BytesOf(SnapshotRequest{RequestSnapshot, Handle_, GoneAddress, 64})), -1);
  EXPECT_EQ(Exchange(BytesOf(SnapshotRequest{RequestSnapshot, 1024, Image.Address(), 64})), -1);
  EXPECT_EQ(Exchange(BytesOf(SnapshotRequest{RequestSnapshot, Handle_, Image.Address(),
                                             static_cast<int32_t>(SmallBlockBytes)}),
                     &Size),
            0);
  EXPECT_EQ(Size, Need);
  EXPECT_EQ(Image.Bytes()[Need], 0xAA) << "a snapshot wrote past its image";
  // Status requests: the same rules for their one block, whatever its size claims.
  struct StatusCase {
    const char* Why;
    uint32_t Address;
    int32_t Size;
    int32_t Result;
  };
  const StatusCase StatusCases[] = {
      {"no block", 0, 0, 2},
      {"no block, with a size", 0, 4096, 2},
      {"a block of one byte", Image.Address(), 1, 2},
      {"a negative size", Image.Address(), -1, 2},
      {"the most negative size", Image.Address(), INT32_MIN, 2},
      {"a size one beyond the block", Image.Address(), static_cast<int32_t>(SmallBlockBytes) + 1,
       -1},
      {"a freed block", GoneAddress, 64, -1},
      {"an address no block has", 0x7FFF0000u, 64, -1},
      {"a block that holds it", Image.Address(), static_cast<int32_t>(SmallBlockBytes), 0},
  };
  int32_t StatusNeed = 0;
  for (const StatusCase& K : StatusCases) {
    SCOPED_TRACE(K.Why);
    memset(Image.Bytes(), 0xAA, SmallBlockBytes);
    int32_t Got = -7;
    EXPECT_EQ(Exchange(BytesOf(StatusRequest{RequestStatus, K.Address, K.Size}), &Got), K.Result);
    if (K.Result == 2) {
      EXPECT_GE(Got, static_cast<int32_t>(sizeof(StatusHeader))) << "the bytes it needs";
      EXPECT_EQ(Image.Bytes()[0], 0xAA) << "a block too small was written";
      StatusNeed = Got;
    }
    if (K.Result == 0) {
      EXPECT_EQ(Got, StatusNeed);
      StatusHeader Head;
      memcpy(&Head, Image.Bytes(), sizeof Head);
      EXPECT_EQ(Head.HeaderLength, sizeof Head);
      EXPECT_GE(Head.ProfileCount, 1u) << "the hostile requests' profile is open";
      EXPECT_EQ(Image.Bytes()[Got], 0xAA) << "a status wrote past its end";
    }
  }
}

void Hostile::CheckIntact(const char* After) {
  SCOPED_TRACE(After);
  ASSERT_EQ(D_.WaitExit(0), -1) << "the daemon ended; its errors: " << D_.Stderr();
  ASSERT_EQ(D_.SanitizerReport(), "") << "the daemon's sanitizer found a fault";
  EXPECT_EQ(ValueOf("App", "Key"), "value") << "the hostile requests' profile";
  EXPECT_EQ(ReadFileBytes(Sentinel_), SentinelBytes_) << "a profile no one touched";
  ExpectServes(Dir_.File("CHECK.INI"), After);
}

// A client cuts the arena file short, inside or just below its own block, and grows it back, in a
// loop, while it asks for a long key list into the block, writes a long value from it and takes
// snapshots into it: whatever the daemon was copying when the pages went, the request fails (-1,
// Size 0) or is answered whole, and the daemon goes on serving. Some fifty copies a run meet a
// cut here; an unguarded copy ended the daemon at the first.
TEST_F(Hostile, AClientCuttingItsArenaDuringCopiesFailsOnlyItsOwnRequests) {
  constexpr int KeyCount = 1500;
  for (int i = 0; i < KeyCount; ++i) {
    char Key[64];
    snprintf(Key, sizeof Key, "a-key-long-enough-to-take-time-%05d", i);
    ASSERT_NO_FATAL_FAILURE(SetValue("List", Key, "v"));
  }
  constexpr uint32_t BigBytes = 256u << 10;
  SharedBlock Names(SmallBlockBytes);
  SharedBlock Big(BigBytes);
  Names.Store("List");
  memcpy(Names.Bytes() + 64, "Long", 5);
  ASSERT_LT(Names.Address(), Big.Address()) << "the cut must spare the names' block";
  memset(Big.Bytes(), 'c', BigBytes);
  // What the cut spares: the table and every block before the big one; the library of this
  // process touches none of the big block's pages while the cutter runs.
  const off_t BigAt = static_cast<off_t>(Big.Address() - ArenaBase);
  int Fd = open((TestRoot() + "/arena").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Fd, 0);
  std::atomic<bool> Done{false};
  std::atomic<uint64_t> Cuts{0};
  std::thread Cutter([&] {
    for (uint64_t i = 0; !Done.load(std::memory_order_relaxed); ++i) {
      // Below the block, in its first page, and half way through what a copy writes.
      const off_t CutAt[] = {BigAt, BigAt + 4096, BigAt + 32768};
      if (ftruncate(Fd, CutAt[i % 3]) != 0 || ftruncate(Fd, ArenaBytes) != 0) break;
      Cuts.fetch_add(1, std::memory_order_relaxed);
      // Every other time the file stays whole a while, so that more grants find it whole and
      // their copies meet the next cut (a cut of pages the daemon has written takes milliseconds).
      std::this_thread::sleep_for(std::chrono::microseconds(i % 2 * 100));
    }
  });
  Connection Conn;
  ASSERT_EQ(Conn.Connect(ReplyWaitMs), 0);
  int Failed = 0, Answered = 0;
  for (int i = 0; i < 2000 && !HasFatalFailure(); ++i) {
    std::vector<uint8_t> Request;
    bool Sized = true;
    switch (i % 6) {
      case 0:
      case 1:
      case 2:
        Request = BytesOf(QueryRequest{RequestQuery, Handle_, QueryDataMode, Names.Address(), 0,
                                       Big.Address(), static_cast<int32_t>(BigBytes)});
        break;
      case 3:
        // A value that fills the block's first 60000 bytes (its application has no other key).
        Request = BytesOf(WriteRequest{RequestWrite, Handle_, Names.Address() + 64, Names.Address(),
                                       Big.Address(), 60000});
        Sized = false;
        break;
      case 4:
        Request = BytesOf(SnapshotRequest{RequestSnapshot, Handle_, Big.Address(),
                                          static_cast<int32_t>(BigBytes)});
        break;
      default:
        Request =
            BytesOf(QueryRequest{RequestQuery, Handle_, QueryDataMode, Names.Address() + 64,
                                 Names.Address(), Big.Address(), static_cast<int32_t>(BigBytes)});
        break;
    }
    std::vector<uint8_t> Answer;
    ASSERT_EQ(Send(Conn, Request, &Answer), 0) << "request " << i << " got no answer";
    int32_t Result = ReplyResult(Answer);
    if (Result == -1) {
      ++Failed;
      if (Sized) {
        EXPECT_EQ(ReplySize(Answer), 0) << "request " << i;
      }
    } else {
      ++Answered;
      // A value query finds nothing until a write got through: 1, with nothing copied.
      EXPECT_TRUE(Result == 0 || (Result == 1 && i % 6 == 5)) << "request " << i << ": " << Result;
    }
  }
  Done.store(true);
  Cutter.join();
  close(Fd);
  printf("cut arena: %d requests failed, %d answered, %llu cuts\n", Failed, Answered,
         static_cast<unsigned long long>(Cuts.load()));
  EXPECT_GT(Cuts.load(), 0u);
  EXPECT_GT(Failed, 0) << "no request met a cut block";
  CheckIntact("a client cutting its arena during the copies");
  // A write that got through stored its value whole.
  std::string Long = ValueOf("Long", "List");
  if (Long != "<missing>") {
    EXPECT_EQ(Long.size(), 60000u);
  }
}

// A client cuts the arena file below its table, to nothing, or inside the header's page, and
// grows it back, in a loop, while it sends requests that need blocks: whatever of the table or
// its lock the daemon was reading when the pages went, the request fails (-1, Size 0) or is
// answered whole, the daemon goes on, and a lock that went with its page is not kept. The cutter
// puts back what it cut (the table and blocks as they were before the loop, taken while nothing
// was held), so that the same blocks serve again between cuts and after the loop.
TEST_F(Hostile, AClientCuttingItsArenaBelowTheTableFailsOnlyItsOwnRequests) {
  SharedBlock App(SmallBlockBytes), Key(SmallBlockBytes), Value(SmallBlockBytes),
      Buffer(SmallBlockBytes);
  App.Store("App");
  Key.Store("Key");
  Value.Store("value");
  const std::vector<uint8_t> Query =
      BytesOf(QueryRequest{RequestQuery, Handle_, QueryDataMode, App.Address(), Key.Address(),
                           Buffer.Address(), static_cast<int32_t>(SmallBlockBytes)});
  // The value it has: a write that reads it whole changes nothing.
  const std::vector<uint8_t> Write = BytesOf(
      WriteRequest{RequestWrite, Handle_, App.Address(), Key.Address(), Value.Address(), 5});
  int32_t Size = -2;
  ASSERT_EQ(Exchange(Query, &Size), 0) << "served before the cuts";
  // Everything up to the end of the last block, as it is while no request runs.
  ASSERT_LT(Value.Address(), Buffer.Address());
  const size_t Kept = Buffer.Address() + SmallBlockBytes - ArenaBase;
  int Fd = open((TestRoot() + "/arena").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(Fd, 0);
  std::vector<char> Before(Kept);
  ASSERT_EQ(pread(Fd, Before.data(), Kept, 0), static_cast<ssize_t>(Kept));
  // One raw connection for the whole loop, which tells the daemon its arena with its first
  // request, while the file is whole: a file told while it is cut short is refused for the
  // connection's life (a library connection that lingers out between two requests connects and
  // tells again with the next one, which may fall into a cut).
  RawClient Raw;
  ASSERT_TRUE(Raw.Connected());
  ASSERT_EQ(ReplyResult(Raw.Transact(Query, Fd)), 0);
  std::atomic<uint64_t> Cuts{0};
  CutterThread Cutter([&](const std::atomic<bool>& Done) {
    const off_t CutAt[] = {0, static_cast<off_t>(TableBytes / 2), 2048, 4096};
    for (uint64_t i = 0; !Done.load(std::memory_order_relaxed); ++i) {
      off_t At = CutAt[i % 4];
      if (ftruncate(Fd, At) != 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(i % 3 * 50));
      if (ftruncate(Fd, ArenaBytes) != 0) break;
      if (pwrite(Fd, Before.data() + At, Kept - static_cast<size_t>(At), At) < 0) break;
      Cuts.fetch_add(1, std::memory_order_relaxed);
      // Whole for a while, so that requests find it whole and then meet the next cut.
      std::this_thread::sleep_for(std::chrono::microseconds(2000 + i % 4 * 1000));
    }
  });
  int Failed = 0, Answered = 0;
  for (int i = 0; i < 4000 && !HasFatalFailure(); ++i) {
    ++Sent_;
    std::vector<uint8_t> Answer = Raw.Transact(i % 4 == 3 ? Write : Query);
    ASSERT_FALSE(Answer.empty()) << "request " << i;
    int32_t Result = ReplyResult(Answer);
    if (Result == -1) {
      ++Failed;
      if (i % 4 != 3) {
        EXPECT_EQ(ReplySize(Answer), 0) << "request " << i;
      }
    } else {
      ++Answered;
      // Names read from pages that were cut and not put back yet are empty: nothing matches.
      EXPECT_TRUE(Result == 0 || (Result == 1 && i % 4 != 3)) << "request " << i << ": " << Result;
    }
  }
  Cutter.Stop();
  // The table as it was, with no lock held.
  ASSERT_EQ(pwrite(Fd, Before.data(), Kept, 0), static_cast<ssize_t>(Kept));
  close(Fd);
  printf("arena cut below its table: %d requests failed, %d answered, %llu cuts\n", Failed,
         Answered, static_cast<unsigned long long>(Cuts.load()));
  EXPECT_GT(Cuts.load(), 0u);
  EXPECT_GT(Failed, 0) << "no request met a cut";
  EXPECT_GT(Answered, 0) << "no request came between the cuts";
  ASSERT_EQ(Exchange(Query, &Size), 0) << "served once the table is whole again";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Buffer.Bytes()), 5), "value");
  CheckIntact("a client cutting its arena below the table");
}

// While a monitor is attached and requests flow, a process of the user cuts the ring of served
// requests short, to nothing and to half, and grows it back, in a loop. The daemon writes an
// event for every request then, into pages that are gone: it must go on serving, and once the
// cuts stop a monitor can attach again and sees the requests that follow. The monitor here
// (this process) must not end either.
TEST_F(Hostile, AClientCuttingTheRingOfRequestsLeavesTheDaemonServing) {
  RingReader Reader;
  ASSERT_EQ(AttachRing(&Reader), 0u);
  const std::vector<uint8_t> SizeOnly = BytesOf(QueryRequest{RequestQuery, Handle_, 0, 0, 0, 0, 0});
  int32_t Size = 0;
  ASSERT_EQ(Exchange(SizeOnly, &Size), 0);
  RingEvent Event;
  bool Seen = false;
  for (int i = 0; i < 1000 && !Seen; ++i) {
    Seen = ReadEvent(&Reader, &Event);
    if (!Seen) SleepMs(1);
  }
  ASSERT_TRUE(Seen) << "the monitor saw no event before the cuts";
  const std::string RingPath = TestRoot() + "/" + RequestRingName;
  std::atomic<uint64_t> Cuts{0};
  CutterThread Cutter([&](const std::atomic<bool>& Done) {
    int Fd = open(RingPath.c_str(), O_RDWR | O_CLOEXEC);
    if (Fd < 0) return;
    for (uint64_t i = 0; !Done.load(std::memory_order_relaxed); ++i) {
      const off_t CutAt[] = {0, static_cast<off_t>(sizeof(RingHeader) / 2), 4096};
      if (ftruncate(Fd, CutAt[i % 3]) != 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (ftruncate(Fd, sizeof(RingHeader)) != 0) break;
      Cuts.fetch_add(1, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    close(Fd);
  });
  for (int i = 0; i < 1500 && !HasFatalFailure(); ++i) {
    ASSERT_EQ(Exchange(SizeOnly, &Size), 0) << "request " << i;
    // The monitor reads as it goes, meeting the cuts too.
    while (ReadEvent(&Reader, &Event)) {
    }
    // A sweep of the daemon (once a second) makes a new file now and then: cut that one too.
    if (i % 300 == 299) SleepMs(300);
  }
  Cutter.Stop();
  EXPECT_GT(Cuts.load(), 0u);
  CheckIntact("a client cutting the ring of requests");
  // Within a few of the daemon's sweeps a new ring is there, and a monitor sees requests again.
  DetachRing(&Reader);
  bool Again = false;
  for (int i = 0; i < 100 && !Again; ++i) {
    SleepMs(50);
    if (AttachRing(&Reader) != 0) continue;
    ASSERT_EQ(Exchange(SizeOnly, &Size), 0);
    for (int j = 0; j < 200 && !Again; ++j) {
      Again = ReadEvent(&Reader, &Event) && Event.Code == RequestQuery;
      if (!Again) SleepMs(1);
    }
    DetachRing(&Reader);
  }
  EXPECT_TRUE(Again) << "no monitor could watch the daemon after the cuts";
}

// A process of the user takes the arena table's lock and keeps it: one that sleeps holding it,
// and one stopped (as by Ctrl-Z) holding it. Meanwhile every request that names a block is
// answered, -1, after a short wait (none for a stopped holder; only the first waits its whole time
// for one that sleeps); requests that need no block (a size query, an open and a close of another
// profile) are answered as ever, and another program's allocation fails (8) in bounded time. Once
// the holder lets go, or is killed holding it, the same requests are served again. A holder that is
// at work, only slow, is waited for.
TEST_F(Hostile, AHeldOrStoppedArenaLockNeverStallsTheDaemon) {
  // The blocks come first: this process takes the table's lock itself to allocate.
  SharedBlock App(SmallBlockBytes), Key(SmallBlockBytes), Buffer(SmallBlockBytes);
  App.Store("App");
  Key.Store("Key");
  const std::vector<uint8_t> Query =
      BytesOf(QueryRequest{RequestQuery, Handle_, QueryDataMode, App.Address(), Key.Address(),
                           Buffer.Address(), static_cast<int32_t>(SmallBlockBytes)});
  const std::vector<uint8_t> SizeOnly = BytesOf(QueryRequest{RequestQuery, Handle_, 0, 0, 0, 0, 0});
  struct HolderCase {
    const char* Why;
    bool Stop;  // the holder stops itself with SIGSTOP once it holds the lock
    bool Kill;  // it is killed holding the lock, rather than letting go
  };
  const HolderCase Cases[] = {{"a holder that sleeps, then lets go", false, false},
                              {"a stopped holder, continued", true, false},
                              {"a stopped holder, killed holding the lock", true, true}};
  auto* Header = reinterpret_cast<ArenaHeader*>(ArenaBase);
  for (const HolderCase& K : Cases) {
    SCOPED_TRACE(K.Why);
    int Held[2], Go[2];
    ASSERT_EQ(pipe(Held), 0);
    ASSERT_EQ(pipe(Go), 0);
    pid_t Holder = fork();
    ASSERT_GE(Holder, 0);
    if (Holder == 0) {
      if (pthread_mutex_lock(&Header->Lock) != 0) _exit(2);
      char Byte = 1;
      if (write(Held[1], &Byte, 1) != 1) _exit(3);
      if (K.Stop) raise(SIGSTOP);
      if (read(Go[0], &Byte, 1) != 1) _exit(4);
      pthread_mutex_unlock(&Header->Lock);
      _exit(0);
    }
    char Byte = 0;
    ASSERT_EQ(read(Held[0], &Byte, 1), 1);
    int Status = 0;
    if (K.Stop) {
      ASSERT_EQ(waitpid(Holder, &Status, WUNTRACED), Holder);
      ASSERT_TRUE(WIFSTOPPED(Status));
    }
    if (K.Stop && !K.Kill) {
      // A program's own allocation fails in bounded time, and the next at once.
      for (int i = 0; i < 2; ++i) {
        uint32_t Address = 0;
        EXPECT_EQ(OmbrixAllocShared(SmallBlockBytes, &Address), OMBRIX_ERROR_NOT_ENOUGH_MEMORY);
      }
    }
    for (int i = 0; i < 3; ++i) {
      int32_t Size = -2;
      EXPECT_EQ(Exchange(Query, &Size), -1) << "a request that names blocks, " << i;
      EXPECT_EQ(Size, 0);
      EXPECT_EQ(Exchange(SizeOnly, &Size), 0) << "a size query needs no block";
      EXPECT_GT(Size, 0);
      int32_t Other = Exchange(OpenBytes(Dir_.File("OTHER.INI")));
      EXPECT_GT(Other, 0) << "an open of another profile";
      EXPECT_EQ(Exchange(CloseBytes(Other)), 0);
    }
    if (K.Kill) {
      kill(Holder, SIGKILL);
    } else {
      if (K.Stop) kill(Holder, SIGCONT);
      ASSERT_EQ(write(Go[1], &Byte, 1), 1);
    }
    ASSERT_EQ(waitpid(Holder, &Status, 0), Holder);
    for (int Fd : {Held[0], Held[1], Go[0], Go[1]}) close(Fd);
    int32_t Size = -2;
    EXPECT_EQ(Exchange(Query, &Size), 0) << "served again once the lock is free";
    uint32_t Address = 0;
    EXPECT_EQ(OmbrixAllocShared(SmallBlockBytes, &Address), 0) << "and allocations work again";
    EXPECT_EQ(OmbrixFreeShared(Address), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Buffer.Bytes()), 5), "value");
    CheckIntact(K.Why);
  }
  // A holder at work (running, as one slowed down by a busy machine is) is waited for: a request
  // that comes while it holds the lock for a fifth of a second is served once it lets go.
  int Held[2];
  ASSERT_EQ(pipe(Held), 0);
  pid_t Busy = fork();
  ASSERT_GE(Busy, 0);
  if (Busy == 0) {
    if (pthread_mutex_lock(&Header->Lock) != 0) _exit(2);
    char Byte = 1;
    if (write(Held[1], &Byte, 1) != 1) _exit(3);
    auto Until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    while (std::chrono::steady_clock::now() < Until) {
    }
    pthread_mutex_unlock(&Header->Lock);
    _exit(0);
  }
  char Byte = 0;
  ASSERT_EQ(read(Held[0], &Byte, 1), 1);
  memset(Buffer.Bytes(), 0, 8);
  int32_t Size = -2;
  EXPECT_EQ(Exchange(Query, &Size), 0) << "a holder at work is waited for";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Buffer.Bytes()), 5), "value");
  int Status = 0;
  EXPECT_EQ(waitpid(Busy, &Status, 0), Busy);
  close(Held[0]);
  close(Held[1]);
}

TEST_F(Hostile, DaemonSurvivesServesAndKeepsItsMemory) {
  std::mt19937_64 Rng(20261222);
  const int Rounds = 5;
  long Warm = 0;
  for (int Round = 0; Round < Rounds && !HasFatalFailure(); ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    RandomBytes(Rng, 150);
    CheckIntact("random bytes");
    EveryWrongLength(Rng, Round == 0);
    CheckIntact("every code at every wrong length");
    Addresses();
    CheckIntact("addresses of every kind");
    Limits();
    CheckIntact("names without an end and sizes at their limits");
    RacingThread();
    CheckIntact("a thread rewriting and freeing the blocks");
    QueueOfClients();
    CheckIntact("a hundred clients queueing");
    VanishingClients();
    CheckIntact("clients vanishing mid-request");
    WholeRequests();
    CheckIntact("snapshots and change sets whose blocks lie");
    if (Round == Rounds - 3) Warm = MemoryKiB(D_.Pid(), "RssAnon");
  }
  long End = MemoryKiB(D_.Pid(), "RssAnon");
  printf(
      "hostile: %llu requests sent; daemon's own memory (RssAnon) %ld KiB after three rounds, %ld "
      "KiB "
      "after %d; VmRSS %ld KiB\n",
      static_cast<unsigned long long>(Sent_.load()), Warm, End, Rounds,
      MemoryKiB(D_.Pid(), "VmRSS"));
  AddFigure("hostile requests sent", Sent_.load());
  AddFigure("daemon crashes", D_.WaitExit(0) == -1 && D_.SanitizerReport().empty() ? 0 : 1);
#ifdef OMBRIX_SANITIZER_BUILD
  printf("memory not compared: a sanitizer's own bookkeeping grows with every allocation\n");
#else
  // The daemon's own memory is its anonymous pages: heap and stacks. (VmRSS also counts the pages
  // of client blocks in the shared arena that it has read, and the blocks of killed clients stay
  // there until the arena needs their room, so it grows with the clients, not the daemon.) Three
  // rounds bring the heap near its working size; each later round repeats the same requests,
  // some 1300 of them over some 230 connections, and leaves the profiles as they were. Measured
  // here, the allocator still settles by 10 to 40 KiB a round, at times in one step of some 50
  // KiB. A leak of 72 bytes per request, or of 430 bytes per connection, would add more than the
  // 192 KiB allowed over the two measured rounds. (Leaks of single blocks on the request path are
  // the fuzz targets' to find: they run the decoder and the operations under LeakSanitizer.)
  EXPECT_LE(End - Warm, 192) << "the daemon's memory grew from " << Warm << " KiB to " << End
                             << " KiB";
#endif
}

}  // namespace
