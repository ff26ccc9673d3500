// Gettable shared memory across real processes: every test's processes are forked children with
// a namespace root of their own; the test process itself never maps the arena.
#include "host/platform/shared_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/platform/arena_mapping.h"
#include "host/platform/fault.h"
#include "host/platform/os2.h"
#include "tests/platform/child_process.h"

namespace {

// Exercises allocation, grants and freeing of gettable blocks through the Dos calls, first with
// one block shared by two processes and then through failures such as a killed owner, a full file
// system and a damaged table. A child that owns a block sends its address up the channel, and the
// test hands that address to a second child, which takes grants on it. The order of steps is kept
// by words sent over the channels: a child does its next step once the word for it arrives. Some
// tests also lock and read or rewrite the arena's table directly, since the Dos calls alone cannot
// show grant counts or create broken entries.
constexpr ULONG Gettable = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE;
constexpr uint32_t Go = 1;

void* At(uint32_t Address) { return HostPointerAt(Address); }

// A child that allocates a gettable block of Size bytes, reports its address and then does what
// the test asks: Go frees the block, any other word ends the child.
int OwnBlock(Channel& Parent, ULONG Size, ULONG Flags = Gettable) {
  PVOID Base = nullptr;
  APIRET Result = DosAllocSharedMem(&Base, nullptr, Size, Flags);
  EXPECT_EQ(Result, NO_ERROR);
  // NoWord stands for a failed allocation, so the tests check the first word against it before
  // they use it as an address.
  Parent.Send(Result == NO_ERROR ? HostAddressOf(Base) : NoWord);
  // Each Go is answered with the result of DosFreeMem, which a test may read with Next. Until a
  // word arrives the child just waits, and that keeps the block's owner alive while other
  // processes work on the block.
  for (uint32_t Word; (Word = Parent.Next()) == Go;) Parent.Send(DosFreeMem(Base));
  return 0;
}

TEST(SharedMemory, BlockIsReadAndWrittenByAnotherProcessAtTheSameAddress) {
  TestRoot Root;
  // Not a multiple of the page size, on purpose: 100000 bytes round up to 25 pages of 4096, which
  // is 102400, and the size query further down has to show the rounded figure.
  constexpr ULONG Size = 100000;
  Child Owner([&](Channel& Parent) {
    PVOID Base = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, Size, Gettable), NO_ERROR);
    auto* Bytes = static_cast<uint8_t*>(Base);
    std::vector<uint8_t> Zeros(Size, 0);
    EXPECT_EQ(memcmp(Bytes, Zeros.data(), Size), 0) << "a new block starts at 0";
    memcpy(Bytes, "from the owner", 15);
    Parent.Send(HostAddressOf(Base));
    EXPECT_EQ(Parent.Next(), Go);
    EXPECT_STREQ(reinterpret_cast<char*>(Bytes) + Size - 20, "from the server");
    EXPECT_EQ(DosFreeMem(Base), NO_ERROR);
    return 0;
  });
  uint32_t Address = Owner.Next();
  ASSERT_NE(Address, NoWord);
  EXPECT_EQ(Address % ArenaUnitBytes, 0u);
  Child Server([&](Channel&) {
    void* Inside = At(Address + 1000);
    // A grant is asked for by an address 1000 bytes into the block but covers the whole of it: the
    // next two lines read at offset 0 and write close to the end.
    EXPECT_EQ(DosGetSharedMem(Inside, PAG_READ | PAG_WRITE), NO_ERROR);
    EXPECT_STREQ(static_cast<char*>(At(Address)), "from the owner");
    // The text and its final 0 take 16 bytes, from offset 99980 to 99995, so they stay inside the
    // 100000 bytes asked for.
    strcpy(static_cast<char*>(At(Address + Size - 20)), "from the server");
    ULONG Left = 0;
    ULONG Flags = 0;
    EXPECT_EQ(DosQueryMem(Inside, &Left, &Flags), NO_ERROR);
    // The count runs from the address asked about and not from the block's base: 102400 - 1000 =
    // 101400.
    EXPECT_EQ(Left, 102400u - 1000) << "to the end of the block's last page";
    EXPECT_EQ(Flags & (PAG_READ | PAG_WRITE), PAG_READ | PAG_WRITE);
    EXPECT_EQ(DosFreeMem(Inside), NO_ERROR);
    return 0;
  });
  // The server must be done before the owner gets Go, because the owner then looks for the
  // server's text and frees the block.
  EXPECT_EQ(Server.Wait(), 0);
  Owner.Send(Go);
  EXPECT_EQ(Owner.Wait(), 0);
}

TEST(SharedMemory, GrantsAreRefusedOutsideGettableBlocks) {
  TestRoot Root;
  Child Run([](Channel&) {
    PVOID Block = nullptr;
    PVOID Private = nullptr;
    PVOID ReadOnly = nullptr;
    PVOID Freed = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Block, nullptr, 5000, Gettable), NO_ERROR);
    EXPECT_EQ(DosAllocSharedMem(&Private, nullptr, 5000, PAG_READ | PAG_WRITE | PAG_COMMIT),
              NO_ERROR);
    EXPECT_EQ(DosAllocSharedMem(&ReadOnly, nullptr, 5000, PAG_READ | PAG_COMMIT | OBJ_GETTABLE),
              NO_ERROR);
    EXPECT_EQ(DosAllocSharedMem(&Freed, nullptr, 5000, Gettable), NO_ERROR);
    // Nothing is allocated between this free and the checks that use Freed, so the address cannot
    // have become part of a newer block by then.
    EXPECT_EQ(DosFreeMem(Freed), NO_ERROR);
    int OnStack = 0;
    uint32_t B = HostAddressOf(Block);
    struct Case {
      const char* Why;
      void* Address;
      ULONG Flags;
      APIRET Expected;
    };
    // The blocks of 5000 bytes take two pages, 8192 bytes, so offset 8191 is the last one that can
    // be granted and 8192 the first that cannot. Both limits of the arena are tried from the
    // outside, at ArenaBase - 1 and at ArenaBase + ArenaBytes.
    const Case Cases[] = {
        {"the base of a gettable block", Block, PAG_READ, NO_ERROR},
        {"the last byte of its last page", At(B + 8191), PAG_READ | PAG_WRITE, NO_ERROR},
        {"beyond its last page, inside its unit", At(B + 8192), PAG_READ, ERROR_INVALID_ADDRESS},
        {"a block not allocated gettable", Private, PAG_READ, ERROR_INVALID_ADDRESS},
        {"a freed block", Freed, PAG_READ, ERROR_INVALID_ADDRESS},
        {"write access to a read-only block", ReadOnly, PAG_READ | PAG_WRITE, ERROR_ACCESS_DENIED},
        {"read access to a read-only block", ReadOnly, PAG_READ, NO_ERROR},
        {"the arena's own table", At(ArenaBase), PAG_READ, ERROR_INVALID_ADDRESS},
        {"just below the arena", At(ArenaBase - 1), PAG_READ, ERROR_INVALID_ADDRESS},
        {"just above the arena", At(ArenaBase + ArenaBytes), PAG_READ, ERROR_INVALID_ADDRESS},
        {"the stack", &OnStack, PAG_READ, ERROR_INVALID_ADDRESS},
        {"null", nullptr, PAG_READ, ERROR_INVALID_ADDRESS},
        {"write without read", Block, PAG_WRITE, ERROR_INVALID_PARAMETER},
        {"no access at all", Block, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& C : Cases) {
      SCOPED_TRACE(C.Why);
      EXPECT_EQ(DosGetSharedMem(C.Address, C.Flags), C.Expected);
      if (C.Expected == NO_ERROR) {
        // For a process that both owns a block and holds a grant on it, DosFreeMem gives back the
        // grant first, even when called with the base. The first row shows it: Block is freed by
        // its base here, yet the second row can still get a grant on it. Giving back after each
        // success also means that no row starts with a grant left from the one before.
        EXPECT_EQ(DosFreeMem(C.Address), NO_ERROR);
      }
    }
    // No grant is held any more at this point, so the call counts as the owner's own free, and
    // that takes the base and no inner address.
    EXPECT_EQ(DosFreeMem(At(B + 100)), ERROR_INVALID_ADDRESS) << "an owner frees by the base";
    EXPECT_EQ(DosFreeMem(Freed), ERROR_INVALID_ADDRESS) << "freed twice";
    PVOID Base = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 0, Gettable), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosAllocSharedMem(&Base, "\\SHAREMEM\\X", 10, Gettable), ERROR_INVALID_PARAMETER);
    // A block as large as the arena can never fit, because the table takes the arena's first
    // units.
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, ArenaBytes, Gettable), ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  });
  EXPECT_EQ(Run.Wait(), 0);
}

TEST(SharedMemory, TwoGrantsOfOneBlockAreGivenBackOneByOne) {
  TestRoot Root;
  Child Owner([](Channel& Parent) { return OwnBlock(Parent, 300); });
  uint32_t Address = Owner.Next();
  ASSERT_NE(Address, NoWord);
  Child Server([&](Channel&) {
    ULONG Size = 0;
    ULONG Flags = 0;
    EXPECT_EQ(DosGetSharedMem(At(Address + 10), PAG_READ), NO_ERROR);
    EXPECT_EQ(DosGetSharedMem(At(Address + 20), PAG_READ | PAG_WRITE), NO_ERROR);
    // Both grants are on the same block, so the access that is left tells which one went: had the
    // read-write grant been given back, the query below would show PAG_READ alone.
    EXPECT_EQ(DosFreeMem(At(Address + 10)), NO_ERROR);
    EXPECT_EQ(DosQueryMem(At(Address), &Size, &Flags), NO_ERROR);
    EXPECT_EQ(Flags & (PAG_READ | PAG_WRITE), PAG_READ | PAG_WRITE) << "the read grant went first";
    EXPECT_EQ(DosFreeMem(At(Address + 20)), NO_ERROR);
    // The query still succeeds without a grant because the owner has not freed the block; it
    // reports no access instead of an invalid address.
    EXPECT_EQ(DosQueryMem(At(Address), &Size, &Flags), NO_ERROR);
    EXPECT_EQ(Flags & (PAG_READ | PAG_WRITE), 0u) << "no grant is left";
    EXPECT_EQ(DosFreeMem(At(Address)), ERROR_ACCESS_DENIED) << "a third give-back";
    return 0;
  });
  EXPECT_EQ(Server.Wait(), 0);
  Owner.Send(Go);
  EXPECT_EQ(Owner.Next(), NO_ERROR) << "the owner's own free still works";
}

// The two children take turns: the server takes its grant, the owner frees First and allocates
// Second, the server writes and gives the grant back, and the owner allocates Third. The test
// passes the words between them, and sending one of them earlier would let a check run before the
// state it is about exists.
TEST(SharedMemory, BlockFreedDuringAGrantIsNotReusedUntilTheGrantIsGivenBack) {
  TestRoot Root;
  Child Owner([](Channel& Parent) {
    PVOID First = nullptr;
    PVOID Second = nullptr;
    PVOID Third = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&First, nullptr, 4096, Gettable), NO_ERROR);
    Parent.Send(HostAddressOf(First));
    EXPECT_EQ(Parent.Next(), Go);  // the server holds its grant
    EXPECT_EQ(DosFreeMem(First), NO_ERROR);
    EXPECT_EQ(DosGetSharedMem(First, PAG_READ), ERROR_INVALID_ADDRESS) << "no new grants";
    EXPECT_EQ(DosAllocSharedMem(&Second, nullptr, 4096, Gettable), NO_ERROR);
    EXPECT_NE(Second, First) << "the units stay taken while the grant is held";
    Parent.Send(HostAddressOf(Second));
    EXPECT_EQ(Parent.Next(), Go);  // the server has given its grant back
    // Third can be expected at First's address because allocation takes the lowest free units, and
    // First was the first block in this arena.
    EXPECT_EQ(DosAllocSharedMem(&Third, nullptr, 4096, Gettable), NO_ERROR);
    EXPECT_EQ(Third, First) << "now the units are free again";
    // The server wrote 0x5A at this offset after the owner's free, so a 0 shows that the units
    // were cleared before they were handed out again.
    EXPECT_EQ(static_cast<uint8_t*>(Third)[7], 0) << "and they start at 0";
    return 0;
  });
  uint32_t First = Owner.Next();
  ASSERT_NE(First, NoWord);
  Child Server([&](Channel& Parent) {
    EXPECT_EQ(DosGetSharedMem(At(First), PAG_READ | PAG_WRITE), NO_ERROR);
    Parent.Send(0);
    EXPECT_EQ(Parent.Next(), Go);                // the owner has freed the block
    static_cast<uint8_t*>(At(First))[7] = 0x5A;  // still this server's to write
    ULONG Size = 0;
    ULONG Flags = 0;
    EXPECT_EQ(DosQueryMem(At(First), &Size, &Flags), NO_ERROR);
    EXPECT_EQ(Size, 4096u);
    EXPECT_EQ(DosFreeMem(At(First)), NO_ERROR);
    // With the owner's free already done, giving back the last grant ends the block, so the
    // address is now invalid and not merely without access.
    EXPECT_EQ(DosQueryMem(At(First), &Size, &Flags), ERROR_INVALID_ADDRESS);
    return 0;
  });
  ASSERT_EQ(Server.Next(), 0u);
  Owner.Send(Go);
  uint32_t Second = Owner.Next();
  EXPECT_NE(Second, NoWord);
  Server.Send(Go);
  EXPECT_EQ(Server.Wait(), 0);
  Owner.Send(Go);
  EXPECT_EQ(Owner.Wait(), 0);
}

// The grants that process Pid holds on the block whose first unit holds Base.
uint32_t GrantsOf(void* Base, pid_t Pid) {
  auto* Header = static_cast<ArenaHeader*>(HostPointerAt(ArenaBase));
  // The unit number is the distance from ArenaBase in whole units: a block at ArenaBase + 5 *
  // ArenaUnitBytes has its entry at index 5. Base must be the block's base, since an address in a
  // later unit would pick that unit's entry.
  ULONG Unit = (HostAddressOf(Base) - ArenaBase) / ArenaUnitBytes;
  uint32_t Count = 0;
  pthread_mutex_lock(&Header->Lock);
  for (const ArenaHolder& H : Table(Header)[Unit].Holders) {
    // Counts are added up over the matching holders, so the total is right whether the process's
    // grants sit in one holder or in several.
    if (H.Pid == Pid) Count += H.Count;
  }
  pthread_mutex_unlock(&Header->Lock);
  return Count;
}

// The blocks a request's fields point into, for the grant tables below.
enum TestBlock { NoBlock, Big, Small, ReadOnly, Foreign, BlockKinds };

struct FieldAsk {
  TestBlock Block;  // NoBlock: the field is left out
  ULONG Offset;
  ULONG Flags;
};

// One request of three fields and what must come of it. Held tells which fields have a grant after
// the call: when a field fails, the ones before it keep their grants until the caller gives them
// back, and the ones after it are not tried.
struct FieldsCase {
  const char* Why;
  FieldAsk Fields[3];
  APIRET Expected;
  bool Held[3];
};

constexpr ULONG R = PAG_READ;
constexpr ULONG RW = PAG_READ | PAG_WRITE;

const FieldsCase GrantCases[] = {
    {"three fields in one block",
     {{Big, 16, R}, {Big, 100, R}, {Big, 5000, RW}},
     NO_ERROR,
     {true, true, true}},
    {"fields in two blocks, one of them twice",
     {{Big, 0, R}, {Small, 10, R}, {Big, 12287, RW}},
     NO_ERROR,
     {true, true, true}},
    {"an address of 0 is left out",
     {{Big, 0, R}, {NoBlock, 0, R}, {Small, 0, RW}},
     NO_ERROR,
     {true, false, true}},
    {"a request with no address at all",
     {{NoBlock, 0, R}, {NoBlock, 0, R}, {NoBlock, 0, RW}},
     NO_ERROR,
     {false, false, false}},
    {"read access to a read-only block",
     {{ReadOnly, 4000, R}, {NoBlock, 0, R}, {Small, 4095, RW}},
     NO_ERROR,
     {true, false, true}},
    {"field 2 in a block of another process",
     {{Big, 0, R}, {Foreign, 0, R}, {Small, 0, RW}},
     ERROR_ACCESS_DENIED,
     {true, false, false}},
    {"field 2 past its block's last page",
     {{Big, 0, R}, {Small, 4096, R}, {Small, 0, RW}},
     ERROR_INVALID_ADDRESS,
     {true, false, false}},
    {"field 2 asks to write a read-only block",
     {{Small, 0, R}, {ReadOnly, 0, RW}, {Big, 0, RW}},
     ERROR_ACCESS_DENIED,
     {true, false, false}},
    {"field 2 asks for no access that exists",
     {{Big, 0, R}, {Big, 8, PAG_WRITE}, {Small, 0, R}},
     ERROR_INVALID_PARAMETER,
     {true, false, false}},
    {"field 1 fails: nothing is held",
     {{Foreign, 0, R}, {Big, 0, R}, {Small, 0, RW}},
     ERROR_ACCESS_DENIED,
     {false, false, false}},
};

// Runs every row of GrantCases as a request of Client would be granted, checking what each field
// holds against the table and DosQueryMem, and that giving the fields back leaves no grant. With
// Counted (the dispatch point armed), also that each field asked for passed the dispatch point.
void CheckGrantCases(void* const* Bases, const HostProcess& Client, pid_t Self, bool Counted) {
  // The bytes of each block in whole pages, indexed by TestBlock: 10000 bytes take 12288, 300 take
  // 4096, 5000 take 8192 and the other process's 100 take 4096. These must follow the sizes that
  // the test below allocates.
  const ULONG Extent[BlockKinds] = {0, 12288, 4096, 8192, 4096};
  for (const FieldsCase& C : GrantCases) {
    SCOPED_TRACE(C.Why);
    uint32_t GetsBefore = Counted ? FaultCallCount(Service::GetSharedMem) : 0;
    uint32_t FreesBefore = Counted ? FaultCallCount(Service::FreeMem) : 0;
    HostGrant Fields[3];
    uint32_t Asked = 0;  // fields with an address, up to the one that fails
    uint32_t Held = 0;
    uint32_t Want[BlockKinds] = {};
    bool Stopped = false;
    for (int i = 0; i < 3; ++i) {
      const FieldAsk& F = C.Fields[i];
      void* Address = F.Block == NoBlock ? nullptr : static_cast<char*>(Bases[F.Block]) + F.Offset;
      Fields[i] = {Address, F.Flags, !C.Held[i], 77};  // wrong on purpose: the call sets both
      if (C.Held[i]) {
        Want[F.Block]++;
        Held++;
      }
      // A field without an address is not held either, but it must not count as the failure, so it
      // is passed over before Stopped is set. For "field 2 past its block's last page", field 1
      // and the failing field 2 are counted and field 3 is not, so Asked is 2.
      if (F.Block == NoBlock || Stopped) continue;
      Asked++;
      Stopped = !C.Held[i];
    }
    EXPECT_EQ(HostGetClientSharedMem(Fields, 3, &Client), C.Expected);
    if (Counted) {
      EXPECT_EQ(FaultCallCount(Service::GetSharedMem) - GetsBefore, Asked);
    }
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE("field " + std::to_string(i + 1));
      EXPECT_EQ(Fields[i].Held, C.Held[i]);
      if (!C.Held[i]) {
        EXPECT_EQ(Fields[i].Bytes, 0u);
        continue;
      }
      TestBlock B = C.Fields[i].Block;
      // Bytes is what remains from the field's address to the end of the block's last page: offset
      // 5000 in Big gives 12288 - 5000 = 7288, and offset 12287 gives 1.
      EXPECT_EQ(Fields[i].Bytes, Extent[B] - C.Fields[i].Offset);
      ULONG Size = 0;
      ULONG Flags = 0;
      EXPECT_EQ(DosQueryMem(Fields[i].Address, &Size, &Flags), NO_ERROR);
      EXPECT_EQ(Size, Fields[i].Bytes) << "what DosQueryMem says while the grant is out";
      // Only the access this field asked for is compared. Another field may have added more on the
      // same block, as in the first row, where the third field adds write access to what the first
      // one sees.
      EXPECT_EQ(Flags & C.Fields[i].Flags, C.Fields[i].Flags);
    }
    for (int B = Big; B < BlockKinds; ++B) {
      // Each held field counts as a grant of its own, so three fields in Big make 3 grants there.
      // The loop takes in Foreign as well, where a refused field must leave nothing behind.
      EXPECT_EQ(GrantsOf(Bases[B], Self), Want[B]) << "grants on block " << B;
    }
    // The whole array is passed even after a failed request: fields that are not held are skipped
    // without an error, which is why the number of FreeMem calls equals Held and not 3.
    EXPECT_EQ(HostFreeClientSharedMem(Fields, 3), NO_ERROR);
    if (Counted) {
      EXPECT_EQ(FaultCallCount(Service::FreeMem) - FreesBefore, Held);
    }
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Fields[i].Held);
    for (int B = Big; B < BlockKinds; ++B) {
      EXPECT_EQ(GrantsOf(Bases[B], Self), 0u) << "block " << B << " after the give-back";
    }
  }
}

TEST(SharedMemory, ARequestsFieldsAreGrantedInOrderUntilOneFailsAndGivenBackTogether) {
  TestRoot Root;
  Child Other([](Channel& Parent) { return OwnBlock(Parent, 100); });
  uint32_t ForeignBlock = Other.Next();
  ASSERT_NE(ForeignBlock, NoWord);
  Child Client([](Channel& Parent) {
    // The order is that of Big, Small and ReadOnly in TestBlock, because the test stores the
    // addresses under those indexes as they arrive.
    const struct {
      ULONG Size;
      ULONG Flags;
    } Asks[] = {{10000, Gettable}, {300, Gettable}, {5000, PAG_READ | PAG_COMMIT | OBJ_GETTABLE}};
    PVOID Bases[3] = {};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(DosAllocSharedMem(&Bases[i], nullptr, Asks[i].Size, Asks[i].Flags), NO_ERROR);
      Parent.Send(HostAddressOf(Bases[i]));
    }
    EXPECT_EQ(Parent.Next(), Go);
    for (PVOID Base : Bases) EXPECT_EQ(DosFreeMem(Base), NO_ERROR);
    Parent.Send(0);
    // Stays alive after the frees, so that when the server finds the blocks gone, it is the frees
    // that removed them and not the death of their owner.
    Parent.Next();
    return 0;
  });
  void* Bases[BlockKinds] = {nullptr};
  for (int B = Big; B <= ReadOnly; ++B) {
    Bases[B] = At(Client.Next());
    ASSERT_NE(HostAddressOf(Bases[B]), NoWord);
  }
  Bases[Foreign] = At(ForeignBlock);
  Child Server([&](Channel& Parent) {
    HostProcess Sender{};
    EXPECT_EQ(HostQueryProcess(Client.Pid(), &Sender), NO_ERROR);
    pid_t Self = getpid();
    {
      // The same rows run twice since the grants take a different path once the dispatch point is
      // armed, and both must give the same results. The pass without it comes first, because
      // FaultReset is what arms it.
      SCOPED_TRACE("the dispatch point not armed: one lock for all the fields");
      CheckGrantCases(Bases, Sender, Self, false);
    }
    {
      SCOPED_TRACE("the dispatch point armed: each field passes it on its own");
      FaultReset();
      CheckGrantCases(Bases, Sender, Self, true);
    }
    HostGrant Field[1] = {{Bases[Big], R, false, 0}};
    HostProcess Me{};
    EXPECT_EQ(HostQueryProcess(Self, &Me), NO_ERROR);
    // The block belongs to the client, so naming the server itself as the sender is refused: a
    // field may only point into memory of the process that sent the request.
    EXPECT_EQ(HostGetClientSharedMem(Field, 1, &Me), ERROR_ACCESS_DENIED) << "not the sender's";
    EXPECT_EQ(HostGetClientSharedMem(Field, 1, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(Field[0].Held);
    EXPECT_EQ(HostGetClientSharedMem(Field, 1, &Sender), NO_ERROR);
    EXPECT_EQ(HostFreeClientSharedMem(Field, 1), NO_ERROR);
    Parent.Send(0);
    EXPECT_EQ(Parent.Next(), Go);  // the client has freed its blocks
    for (int B = Big; B <= ReadOnly; ++B) {
      ULONG Size = 0;
      ULONG Flags = 0;
      EXPECT_EQ(DosQueryMem(Bases[B], &Size, &Flags), ERROR_INVALID_ADDRESS)
          << "block " << B << " went with its owner's free: no grant was left on it";
    }
    return 0;
  });
  ASSERT_EQ(Server.Next(), 0u);
  Client.Send(Go);
  EXPECT_EQ(Client.Next(), 0u);
  Server.Send(Go);
  EXPECT_EQ(Server.Wait(), 0);
}

// The calls a request's fields made at the dispatch point, in order, as "get OFFSET FLAGS" and
// "free OFFSET" (offsets from the block under test).
std::vector<std::string> SeamLog;
uint32_t SeamBase = 0;

// Only takes notes: it returns false and leaves the result alone, so the call goes on and the
// grants are real. For GetSharedMem the access asked for is in Args.Count, which gives "get 3 3"
// for a read-write field at offset 3.
bool LogGrantCalls(Service S, CallArgs& Args, APIRET*) {
  std::string Offset = std::to_string(HostAddressOf(Args.Buffer) - SeamBase);
  if (S == Service::GetSharedMem)
    SeamLog.push_back("get " + Offset + " " + std::to_string(Args.Count));
  if (S == Service::FreeMem) SeamLog.push_back("free " + Offset);
  return false;
}

TEST(SharedMemory, EachFieldOfARequestPassesTheDispatchPointInOrder) {
  TestRoot Root;
  Child Client([](Channel& Parent) { return OwnBlock(Parent, 20000); });
  uint32_t Block = Client.Next();
  ASSERT_NE(Block, NoWord);
  Child Server([&](Channel&) {
    HostProcess Sender{};
    EXPECT_EQ(HostQueryProcess(Client.Pid(), &Sender), NO_ERROR);
    // Set before the script is installed, because the script subtracts it from each address it
    // logs.
    SeamBase = Block;
    FaultSetScript(LogGrantCalls);
    struct Case {
      const char* Why;
      uint32_t FailAt;  // the GetSharedMem call that fails with ERROR_GEN_FAILURE; 0 none
      APIRET Expected;
      std::vector<std::string> Log;
    };
    const Case Cases[] = {
        {"every field granted, then given back in field order",
         0,
         NO_ERROR,
         {"get 1 1", "get 2 1", "get 3 3", "free 1", "free 2", "free 3"}},
        {"the second fails: the first is given back, the third never asked",
         2,
         ERROR_GEN_FAILURE,
         {"get 1 1", "get 2 1", "free 1"}},
        {"the third fails",
         3,
         ERROR_GEN_FAILURE,
         {"get 1 1", "get 2 1", "get 3 3", "free 1", "free 2"}},
    };
    for (const Case& C : Cases) {
      SCOPED_TRACE(C.Why);
      SeamLog.clear();
      // The count starts again with each call here: the first two rows make 3 + 2 = 5 GetSharedMem
      // calls, and still the last row's own third call is the one that fails.
      if (C.FailAt != 0) FaultFailNth(Service::GetSharedMem, C.FailAt, ERROR_GEN_FAILURE, false);
      // The fields lie at offsets 1, 2 and 3 of one block, so that each can be told apart in the
      // log.
      HostGrant Fields[3] = {{At(Block + 1), R, false, 0},
                             {At(Block + 2), R, false, 0},
                             {At(Block + 3), RW, false, 0}};
      EXPECT_EQ(HostGetClientSharedMem(Fields, 3, &Sender), C.Expected);
      EXPECT_EQ(HostFreeClientSharedMem(Fields, 3), NO_ERROR);
      EXPECT_EQ(SeamLog, C.Log);
      EXPECT_EQ(GrantsOf(At(Block), getpid()), 0u);
    }
    return 0;
  });
  EXPECT_EQ(Server.Wait(), 0);
}

// Fills the arena with blocks of Size bytes; the number allocated.
int FillArena(ULONG Size) {
  int Count = 0;
  // The addresses are not kept, so these blocks stay taken until the process that made them dies.
  for (PVOID Base; DosAllocSharedMem(&Base, nullptr, Size, Gettable) == NO_ERROR;) Count++;
  return Count;
}

TEST(SharedMemory, DeadProcessesBlocksAndGrantsAreReclaimedWhenSpaceIsNeeded) {
  TestRoot Root;
  // One process fills the arena and dies; a second holds a grant on a block whose owner freed it,
  // and dies too.
  Child Holder([](Channel& Parent) {
    uint32_t Address = Parent.Next();
    EXPECT_EQ(DosGetSharedMem(At(Address), PAG_READ), NO_ERROR);
    Parent.Send(0);
    Parent.Next();  // killed here
    return 0;
  });
  Child Filler([&](Channel& Parent) {
    PVOID Granted = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Granted, nullptr, ArenaUnitBytes, Gettable), NO_ERROR);
    // Holder was forked before Filler, so Filler has inherited the channel to it and can talk to
    // it directly.
    Holder.Send(HostAddressOf(Granted));
    EXPECT_EQ(Holder.Next(), 0u);
    EXPECT_EQ(DosFreeMem(Granted), NO_ERROR);
    // Large blocks take most of the space in few calls, and blocks of one unit then fill the gaps
    // that are too small for them. After both, even a request for 1 byte finds no unit.
    EXPECT_GT(FillArena(16u << 20), 0);
    EXPECT_GT(FillArena(ArenaUnitBytes), 0);
    PVOID Base = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 1, Gettable), ERROR_NOT_ENOUGH_MEMORY);
    Parent.Send(HostAddressOf(Granted));
    Parent.Next();
    return 0;
  });
  uint32_t Granted = Filler.Next();
  ASSERT_NE(Granted, NoWord);
  Child Late([](Channel& Parent) {
    PVOID Base = nullptr;
    // A full arena makes the allocation look for dead owners and holders, but Filler and Holder
    // are both alive here, so there is nothing to reclaim.
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 1, Gettable), ERROR_NOT_ENOUGH_MEMORY)
        << "both still live";
    Parent.Send(0);
    EXPECT_EQ(Parent.Next(), Go);
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 1, Gettable), NO_ERROR) << "the filler's units";
    Parent.Send(0);
    EXPECT_EQ(Parent.Next(), Go);
    EXPECT_GT(FillArena(ArenaUnitBytes), 100) << "the dead filler's space is free again";
    // The block held by the dead holder was the first one allocated, at the lowest free unit.
    PVOID Again = nullptr;
    // The arena is full again, now with this process's own blocks. The one unit not in their hands
    // is the block Filler freed, which the living Holder still has a grant on.
    EXPECT_EQ(DosAllocSharedMem(&Again, nullptr, 1, Gettable), ERROR_NOT_ENOUGH_MEMORY);
    Parent.Send(0);
    EXPECT_EQ(Parent.Next(), Go);
    EXPECT_EQ(DosAllocSharedMem(&Again, nullptr, 1, Gettable), NO_ERROR);
    EXPECT_EQ(HostAddressOf(Again), Parent.Next()) << "the block of the dead holder's grant";
    return 0;
  });
  EXPECT_EQ(Late.Next(), 0u);
  Filler.Kill();
  Late.Send(Go);
  EXPECT_EQ(Late.Next(), 0u);
  // The filler's blocks went; the one the holder still holds stays until the holder dies too.
  Late.Send(Go);
  EXPECT_EQ(Late.Next(), 0u);
  Holder.Kill();
  Late.Send(Go);
  Late.Send(Granted);
  EXPECT_EQ(Late.Wait(), 0);
}

TEST(SharedMemory, ArenaRangeTakenInAProcessFailsWithNotEnoughMemory) {
  TestRoot Root;
  Child Run([](Channel&) {
    // The arena has one fixed range of addresses in each process, so a single foreign page three
    // units into it is enough to keep it from being mapped.
    void* Want = HostPointerAt(ArenaBase + 3 * ArenaUnitBytes);
    void* Page = mmap(Want, 4096, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    EXPECT_EQ(Page, Want);
    memcpy(Page, "mine", 5);
    PVOID Base = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 100, Gettable), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(DosGetSharedMem(Want, PAG_READ), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_STREQ(static_cast<char*>(Page), "mine") << "nothing was mapped over it";
    munmap(Page, 4096);
    // The earlier failure is not remembered: mapping the arena is tried again by a later call and
    // works once the range is free.
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 100, Gettable), NO_ERROR) << "once it is free";
    return 0;
  });
  EXPECT_EQ(Run.Wait(), 0);
}

TEST(SharedMemory, AFullMemoryFileSystemFailsTheAllocationNotALaterWrite) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs of its own";
  TestRoot Root;
  // An exit code that tells the test to skip, since the mount is tried in the child but the skip
  // has to be declared in the test process.
  constexpr int NoMount = 77;
  Child Run([&](Channel&) {
    // A mount namespace of its own: the small tmpfs goes with this process.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", Root.Path().c_str(), "tmpfs", 0, "size=4m,mode=0700") != 0) {
      return NoMount;
    }
    PVOID Base = nullptr;
    // The file system holds 4 MiB in all and the arena's table needs a part of that, so a block of
    // 4 MiB cannot be backed.
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 4u << 20, Gettable), ERROR_NOT_ENOUGH_MEMORY);
    std::vector<PVOID> Blocks;
    for (PVOID Block; DosAllocSharedMem(&Block, nullptr, 512u << 10, Gettable) == NO_ERROR;) {
      Blocks.push_back(Block);
    }
    EXPECT_GE(Blocks.size(), 2u);
    // Every byte of every block can be written: the memory was reserved when it was allocated.
    for (PVOID Block : Blocks) memset(Block, 0xAB, 512u << 10);
    EXPECT_EQ(DosFreeMem(Blocks.back()), NO_ERROR);
    // The loop above ended because no further 512 KiB could be had, so this succeeds only if the
    // free just before returned its memory.
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 512u << 10, Gettable), NO_ERROR)
        << "a freed block's memory went back to the file system";
    memset(Base, 0xCD, 512u << 10);
    return 0;
  });
  int Code = Run.Wait();
  if (Code == NoMount) GTEST_SKIP() << "cannot mount a tmpfs here";
  EXPECT_EQ(Code, 0) << "128 + 7 would be SIGBUS";
}

ArenaHeader* TheArena() { return static_cast<ArenaHeader*>(HostPointerAt(ArenaBase)); }

void* UnitAddress(ULONG Unit) {
  return At(static_cast<uint32_t>(ArenaBase + Unit * ArenaUnitBytes));
}

TEST(SharedMemory, ATableLeftLockedByADeadProcessIsRepaired) {
  TestRoot Root;
  constexpr ULONG Orphan = ArenaUnitCount - 2;     // a part whose block was never recorded
  constexpr ULONG HalfFreed = ArenaUnitCount - 6;  // a block whose parts were already cleared
  Child Keeper([](Channel& Parent) { return OwnBlock(Parent, 10); });
  uint32_t Kept = Keeper.Next();
  ASSERT_NE(Kept, NoWord);
  Child Dying([](Channel& Parent) -> int {
    PVOID Block = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Block, nullptr, 10, Gettable), NO_ERROR);
    Parent.Send(HostAddressOf(Block));
    EXPECT_EQ(pthread_mutex_lock(&TheArena()->Lock), 0);
    ArenaEntry* Entries = Table(TheArena());
    // The part names the unit before it as its start, but that unit's entry is free, as if the
    // process had died between writing the two.
    Entries[Orphan].State = UnitPart;
    Entries[Orphan].Start = Orphan - 1;
    Entries[HalfFreed] = ArenaEntry{};
    Entries[HalfFreed].State = UnitStart;
    // The entry claims units ArenaUnitCount - 6 to ArenaUnitCount - 4, but the two after the first
    // are not marked as its parts. Its other fields are valid, so the missing parts are what gives
    // it away.
    Entries[HalfFreed].Units = 3;
    Entries[HalfFreed].Size = 3 * ArenaUnitBytes;
    Entries[HalfFreed].Flags = Gettable;
    // Leaves bytes other than 0 in the orphaned unit; without them the check for zeros at the end
    // would prove nothing.
    memset(UnitAddress(Orphan), 0x77, 100);
    _exit(0);  // dies holding the table's lock
  });
  uint32_t Dead = Dying.Next();
  ASSERT_NE(Dead, NoWord);
  // The lock's holder must be dead before the next child starts, or that child would meet a lock
  // that is merely taken.
  EXPECT_EQ(Dying.Wait(), 0);
  Child Next([&](Channel&) {
    EXPECT_EQ(DosGetSharedMem(At(Kept), PAG_READ), NO_ERROR) << "a whole block survives";
    EXPECT_EQ(DosGetSharedMem(At(Dead), PAG_READ), ERROR_INVALID_ADDRESS) << "its owner died";
    EXPECT_EQ(DosGetSharedMem(UnitAddress(Orphan), PAG_READ), ERROR_INVALID_ADDRESS);
    EXPECT_EQ(DosGetSharedMem(UnitAddress(HalfFreed), PAG_READ), ERROR_INVALID_ADDRESS);
    // Every unit but the kept block's is free again.
    EXPECT_EQ(FillArena(ArenaUnitBytes), static_cast<int>(ArenaUnitCount - TableUnits - 1));
    EXPECT_EQ(static_cast<uint8_t*>(UnitAddress(Orphan))[5], 0) << "handed out as zeros";
    return 0;
  });
  EXPECT_EQ(Next.Wait(), 0);
}

TEST(SharedMemory, EntriesThatDoNotHoldTogetherAreNoBlocks) {
  TestRoot Root;
  Child Run([](Channel&) {
    PVOID Block = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Block, nullptr, 10, Gettable), NO_ERROR);
    ULONG U = 100;  // well clear of the block above
    struct Case {
      const char* Why;
      ArenaEntry Entry;
      ArenaEntry Before;  // the entry of the unit before it
    };
    // Builds an entry that is right in everything but what its arguments make wrong, so that a row
    // fails for the reason it names.
    auto Start = [](ULONG Units, ULONG Size) {
      ArenaEntry E{};
      E.State = UnitStart;
      E.Units = Units;
      E.Size = Size;
      E.Flags = Gettable;
      return E;
    };
    auto Part = [](ULONG Of) {
      ArenaEntry E{};
      E.State = UnitPart;
      E.Start = Of;
      return E;
    };
    ArenaEntry Free{};
    ArenaEntry Unknown{};
    Unknown.State = 77;
    ArenaEntry Flagged = Start(1, 10);
    Flagged.Flags = 0x80000000 | Gettable;
    // Together the rows give the rules for an entry. A start needs at least one unit, must end
    // inside the arena, and has a size from 1 to its units' bytes. A part must name an earlier
    // unit that is a start and reaches it: Start(1, 10) at U - 1 covers that unit alone, so a part
    // at U is outside it.
    const Case Cases[] = {
        {"a block of no units", Start(0, 10), Free},
        {"a block past the arena's end", Start(ArenaUnitCount, 10), Free},
        {"a block larger than its units", Start(1, ArenaUnitBytes + 1), Free},
        {"a block of no bytes", Start(1, 0), Free},
        {"flags no block has", Flagged, Free},
        {"a state no unit has", Unknown, Free},
        {"a part of a free unit", Part(U - 1), Free},
        {"a part of a later unit", Part(U + 1), Free},
        {"a part of the table", Part(0), Free},
        {"a part its block does not reach", Part(U - 1), Start(1, 10)},
        {"a part of a part", Part(U - 1), Part(U - 2)},
    };
    ArenaEntry* Entries = Table(TheArena());
    for (const Case& C : Cases) {
      SCOPED_TRACE(C.Why);
      pthread_mutex_lock(&TheArena()->Lock);
      Entries[U - 1] = C.Before;
      Entries[U] = C.Entry;
      // Released before the calls below, which need the table themselves.
      pthread_mutex_unlock(&TheArena()->Lock);
      void* Address = static_cast<char*>(UnitAddress(U)) + 16;
      ULONG Size = 0;
      ULONG Flags = 0;
      EXPECT_EQ(DosGetSharedMem(Address, PAG_READ), ERROR_INVALID_ADDRESS);
      EXPECT_EQ(DosQueryMem(Address, &Size, &Flags), ERROR_INVALID_ADDRESS);
      EXPECT_EQ(DosFreeMem(Address), ERROR_INVALID_ADDRESS);
    }
    PVOID Another = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Another, nullptr, 10, Gettable), NO_ERROR)
        << "the rest still works";
    return 0;
  });
  EXPECT_EQ(Run.Wait(), 0);
}

TEST(SharedMemory, AReplacedArenaThatCannotBeMappedIsReportedAndTheOldOneKeptUntilItCan) {
  TestRoot Root;
  std::string Arena = Root.Path() + "/arena";
  Child Server([&](Channel&) {
    PVOID Base = nullptr;
    EXPECT_EQ(DosAllocSharedMem(&Base, nullptr, 100, Gettable), NO_ERROR);
    // This is the baseline: the watch compares the mapped arena with the file now at its path, and
    // here they are still the same.
    EXPECT_EQ(WatchArena(), NO_ERROR) << "the file mapped is still the arena";
    // Replaced by a file that other users may read: no arena of this user's.
    EXPECT_EQ(unlink(Arena.c_str()), 0);
    int Fd = open(Arena.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // The mode is set again after the open because the process's umask can take bits away from the
    // mode given to open.
    EXPECT_EQ(fchmod(Fd, 0644), 0);
    close(Fd);
    EXPECT_EQ(WatchArena(), ERROR_ACCESS_DENIED);
    ULONG Size = 0;
    ULONG Flags = 0;
    EXPECT_EQ(DosQueryMem(Base, &Size, &Flags), NO_ERROR) << "the old arena is still mapped";
    // Removed: the watch makes a new arena and maps it in the old one's place.
    EXPECT_EQ(unlink(Arena.c_str()), 0);
    EXPECT_EQ(WatchArena(), NO_ERROR);
    // The same address now lies in the new arena's empty table, so the old block is no longer
    // known; the query two steps earlier still found it.
    EXPECT_EQ(DosQueryMem(Base, &Size, &Flags), ERROR_INVALID_ADDRESS)
        << "the new arena holds no block there";
    EXPECT_EQ(access(Arena.c_str(), F_OK), 0);
    return 0;
  });
  EXPECT_EQ(Server.Wait(), 0);
}

}  // namespace
