// The shared memory arena's table over a plain buffer: the blocks it records and finds, the grants
// that keep a freed block, what it makes of entries that do not hold together, and its repair after
// a locker that died holding the lock.
#include "host/platform/arena_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "host/platform/processes.h"

namespace {

constexpr ULONG Rw = PAG_READ | PAG_WRITE | PAG_COMMIT | OBJ_GETTABLE;

// A laid-out table in ordinary memory; no file behind it, so freed units are only marked free.
class TableBuffer {
 public:
  TableBuffer() : Words_(TableBytes / sizeof(uint64_t) + 1) {
    EXPECT_TRUE(LayOutTable(Header(), 0));
  }
  ArenaHeader* Header() { return reinterpret_cast<ArenaHeader*>(Words_.data()); }
  ArenaEntry* Entries() { return Table(Header()); }

  // Records a block of Size bytes for this process, as an allocation does; its first unit.
  ULONG Allocate(ULONG Size) {
    ULONG Units = (Size + ArenaUnitBytes - 1) / ArenaUnitBytes;
    EXPECT_TRUE(LockTable(Header(), -1));
    int64_t Start = FindRoom(Header(), -1, Units);
    EXPECT_GE(Start, 0);
    RecordBlock(Entries(), static_cast<ULONG>(Start), Units, Size, Rw, Me(), MyTag());
    UnlockTable(Header());
    return static_cast<ULONG>(Start);
  }

  // The block that holds Address, as a call about it sees it (-1: none).
  int64_t BlockHolding(ULONG Address) {
    TableView View{};
    EXPECT_TRUE(LockTable(Header(), -1));
    ViewAddress(Header(), -1, HostPointerAt(Address), &View);
    UnlockTable(Header());
    return View.Start;
  }

  // Runs Step on the view of Address with the lock held, as this process.
  template <typename F>
  APIRET WithView(ULONG Address, F Step) {
    TableView View{};
    EXPECT_TRUE(LockTable(Header(), -1));
    ViewAddress(Header(), -1, HostPointerAt(Address), &View);
    View.Pid = Me();
    View.Tag = MyTag();
    APIRET Result = View.Start < 0 ? ERROR_INVALID_ADDRESS : Step(View);
    UnlockTable(Header());
    return Result;
  }

  static int32_t Me() { return static_cast<int32_t>(getpid()); }
  static uint32_t MyTag() { return ProcessTag(Me()); }

 private:
  std::vector<uint64_t> Words_;
};

ULONG AddressOf(ULONG Start, ULONG Offset = 0) {
  return static_cast<ULONG>(BaseOf(Start)) + Offset;
}

// The pid of a process that has ended and been reaped.
int32_t DeadPid() {
  pid_t Child = fork();
  if (Child == 0) _exit(0);
  int Status = 0;
  waitpid(Child, &Status, 0);
  return static_cast<int32_t>(Child);
}

TEST(ArenaTable, FindsABlockFromAnyAddressInItsExtentAndNothingPastIt) {
  TableBuffer T;
  ULONG First = T.Allocate(ArenaUnitBytes + 100);  // two units, an extent of one unit and a page
  ULONG Second = T.Allocate(10);
  EXPECT_EQ(First, TableUnits) << "the first block takes the first unit after the table";
  EXPECT_EQ(Second, First + 2);
  EXPECT_EQ(T.BlockHolding(AddressOf(First)), First);
  EXPECT_EQ(T.BlockHolding(AddressOf(First, ArenaUnitBytes + ArenaPageBytes - 1)), First);
  EXPECT_EQ(T.BlockHolding(AddressOf(First, ArenaUnitBytes + ArenaPageBytes)), -1)
      << "past the last page of the block's size";
  EXPECT_EQ(T.BlockHolding(AddressOf(Second, 4095)), Second);
  EXPECT_EQ(T.BlockHolding(AddressOf(0)), -1) << "the table's own units";
  EXPECT_EQ(T.BlockHolding(AddressOf(Second + 1)), -1) << "a free unit";
}

TEST(ArenaTable, AFreedBlockStaysUntilItsLastGrantGoesBack) {
  TableBuffer T;
  ULONG Start = T.Allocate(5000);
  auto Grant = [](const TableView& V) { return AddGrant(V, PAG_READ | PAG_WRITE); };
  bool WasGrant = false;
  auto Give = [&](ULONG Address) {
    return T.WithView(Address, [&](const TableView& V) {
      return GiveBack(V, HostPointerAt(Address), &WasGrant);
    });
  };
  ASSERT_EQ(T.WithView(AddressOf(Start, 100), Grant), NO_ERROR);
  ASSERT_EQ(T.WithView(AddressOf(Start), Grant), NO_ERROR);
  // This process is both holder and owner: its grants go back before its own block.
  EXPECT_EQ(Give(AddressOf(Start, 8)), NO_ERROR);
  EXPECT_TRUE(WasGrant);
  EXPECT_EQ(Give(AddressOf(Start)), NO_ERROR);
  EXPECT_TRUE(WasGrant);
  EXPECT_EQ(T.BlockHolding(AddressOf(Start)), Start) << "the owner has not freed it yet";
  EXPECT_EQ(Give(AddressOf(Start, 8)), ERROR_INVALID_ADDRESS)
      << "an owner frees a block by its base only";
  EXPECT_EQ(Give(AddressOf(Start)), NO_ERROR);
  EXPECT_FALSE(WasGrant);
  EXPECT_EQ(T.BlockHolding(AddressOf(Start)), -1) << "no grant left: the block is gone";
  EXPECT_EQ(T.Entries()[Start].State, UnitFree);
}

TEST(ArenaTable, AGrantOutlivesTheOwnersFreeAndAFreedBlockTakesNoNewGrant) {
  TableBuffer T;
  ULONG Start = T.Allocate(100);
  // Another live process (the parent of this one) holds a grant.
  T.Entries()[Start].Holders[0] = ArenaHolder{static_cast<int32_t>(getppid()),
                                              ProcessTag(static_cast<int32_t>(getppid())), 1, 0};
  bool WasGrant = true;
  EXPECT_EQ(T.WithView(AddressOf(Start),
                       [&](const TableView& V) {
                         return GiveBack(V, HostPointerAt(AddressOf(Start)), &WasGrant);
                       }),
            NO_ERROR);
  EXPECT_FALSE(WasGrant) << "the owner's free";
  EXPECT_EQ(T.BlockHolding(AddressOf(Start)), Start) << "still there for its holder";
  EXPECT_EQ(T.WithView(AddressOf(Start), [](const TableView& V) { return AddGrant(V, PAG_READ); }),
            ERROR_INVALID_ADDRESS);
}

TEST(ArenaTable, EntriesThatDoNotHoldTogetherAreNoBlock) {
  struct Case {
    const char* What;
    ArenaEntry Entry;
  };
  ArenaEntry Start{UnitStart, 0, 1, 100, 1, 0, Rw, 0, {}};
  const std::vector<Case> Cases = {
      {"no units",
       [&] {
         ArenaEntry E = Start;
         E.Units = 0;
         return E;
       }()},
      {"units past the arena's end",
       [&] {
         ArenaEntry E = Start;
         E.Units = ArenaUnitCount;
         return E;
       }()},
      {"a size of 0",
       [&] {
         ArenaEntry E = Start;
         E.Size = 0;
         return E;
       }()},
      {"a size past its units",
       [&] {
         ArenaEntry E = Start;
         E.Size = ArenaUnitBytes + 1;
         return E;
       }()},
      {"unknown flags",
       [&] {
         ArenaEntry E = Start;
         E.Flags = 0x80000000;
         return E;
       }()},
      {"an unknown state",
       [&] {
         ArenaEntry E = Start;
         E.State = 7;
         return E;
       }()},
  };
  for (const Case& C : Cases) {
    TableBuffer T;
    T.Entries()[TableUnits] = C.Entry;
    EXPECT_EQ(T.BlockHolding(AddressOf(TableUnits)), -1) << C.What;
  }
  // Parts that name a start after themselves, inside the table, or a start that is not theirs.
  TableBuffer T;
  ULONG Block = T.Allocate(100);
  ArenaEntry* E = T.Entries();
  E[Block + 1] = ArenaEntry{UnitPart, Block + 2, 0, 0, 0, 0, 0, 0, {}};
  E[Block + 3] = ArenaEntry{UnitPart, 0, 0, 0, 0, 0, 0, 0, {}};
  E[Block + 4] = ArenaEntry{UnitPart, Block, 0, 0, 0, 0, 0, 0, {}};
  for (ULONG Unit : {Block + 1, Block + 3, Block + 4}) {
    EXPECT_EQ(T.BlockHolding(AddressOf(Unit)), -1) << "unit " << Unit;
  }
}

TEST(ArenaTable, ALockerThatDiedMidAllocationLeavesPartsTheNextLockerFrees) {
  TableBuffer T;
  ULONG Whole = T.Allocate(3 * ArenaUnitBytes);
  // A block being recorded: its parts are written before its start, which never came.
  ArenaEntry* E = T.Entries();
  ULONG Torn = Whole + 3;
  for (ULONG i = 1; i < 3; i++) E[Torn + i] = ArenaEntry{UnitPart, Torn, 0, 0, 0, 0, 0, 0, {}};
  std::thread Dying([&] { ASSERT_EQ(pthread_mutex_lock(&T.Header()->Lock), 0); });
  Dying.join();  // ends holding the robust lock
  EXPECT_TRUE(LockTable(T.Header(), -1));
  UnlockTable(T.Header());
  EXPECT_EQ(E[Torn + 1].State, UnitFree);
  EXPECT_EQ(E[Torn + 2].State, UnitFree);
  EXPECT_EQ(T.BlockHolding(AddressOf(Whole, 2 * ArenaUnitBytes)), Whole) << "the whole block stays";
  EXPECT_TRUE(LockTable(T.Header(), -1)) << "the lock is usable again";
  UnlockTable(T.Header());
}

TEST(ArenaTable, SpaceRunningShortGivesBackWhatDeadProcessesLeft) {
  TableBuffer T;
  int32_t Dead = DeadPid();
  // Every unit taken by one block of a dead owner, and one grant of a dead holder on it.
  ULONG Units = ArenaUnitCount - TableUnits;
  ASSERT_TRUE(LockTable(T.Header(), -1));
  RecordBlock(T.Entries(), TableUnits, Units, Units * ArenaUnitBytes, Rw, Dead, 0);
  T.Entries()[TableUnits].Holders[1] = ArenaHolder{Dead, 0, 2, 1};
  UnlockTable(T.Header());
  EXPECT_EQ(T.Allocate(10), TableUnits) << "the dead owner's block was freed to make room";
  EXPECT_EQ(T.Entries()[TableUnits + 1].State, UnitFree);
}

}  // namespace
